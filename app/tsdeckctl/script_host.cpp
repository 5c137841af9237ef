/*
 * Holds what the scripted play and record verbs share: a catcher for SIGINT and SIGTERM that only
 * records the signal for the run's loop to poll, and a headless dialog host. The host writes
 * message boxes and confirm notices to standard error after the verb, answers notices with OK, and
 * keeps a real clock in scope for its lifetime. The file also holds a terminal status line
 * rewritten in place and parsers for counts, durations and paths.
 */
#include "app/tsdeckctl/script_host.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/app_resources.h"
#include "app/confirm_dialog.h"
#include "platform/ui/dialog.h"

namespace {

std::atomic<int> caughtSignal{0};

// The handler only stores the number in a lock-free atomic; the run's loop reads it through
// Caught.
extern "C" void OnSignal(int signo) { caughtSignal.store(signo); }

}  // namespace

SignalCatcher::SignalCatcher() {
    caughtSignal.store(0);
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // The previous actions are kept so the destructor can put them back; the flag is shared, so
    // one catcher at a time.
    sigaction(SIGINT, &action, &m_oldInt);
    sigaction(SIGTERM, &action, &m_oldTerm);
}

SignalCatcher::~SignalCatcher() {
    sigaction(SIGINT, &m_oldInt, nullptr);
    sigaction(SIGTERM, &m_oldTerm, nullptr);
}

bool SignalCatcher::Caught() const { return caughtSignal.load() != 0; }

ScriptHost::ScriptHost(const char* verb)
    : m_verb(verb), m_realClock(std::make_unique<platform::ScopedClock>(m_clock)) {
    m_host.SetModalHook([this](ui::Dialog& d) {
        // ConfirmDialog notices: the text goes to the operator, the
        // answer is OK (the player ignores it for its notices).
        if (d.Template().id == IDD_CONFIRM) {
            Say(d.ItemText(ConfirmDialog::IDC_CONFIRM_TEXT));
            ++m_notices;
            d.EndDialog(ui::IDOK);
        }
    });
}

// Ends the clock scope first, while m_clock and m_host still exist.
ScriptHost::~ScriptHost() { m_realClock.reset(); }

size_t ScriptHost::FlushMessages() {
    // m_seen keeps its place between calls, so each message is looked at once; Yes/No questions
    // are passed over but still counted as seen. Example: three new messages, one of them Yes/No,
    // give two lines and a return of 2.
    const auto& messages = m_host.Messages();
    size_t shown = 0;
    // A question (Yes/No) is the script's to answer, not a message.
    for (; m_seen < messages.size(); ++m_seen)
        if (messages[m_seen].buttons != ui::MessageButtons::YesNo) {
            Say(messages[m_seen].text);
            ++shown;
        }
    return shown;
}

void ScriptHost::Pump(ui::Dialog& dialog, const std::function<bool()>& done, std::chrono::milliseconds lookEvery) {
    dialog.WaitServing(done, LOOP_SLICE, lookEvery);
    m_host.Dispatch();
}

void ScriptHost::Status(const std::string& line) {
    if (!isatty(STDERR_FILENO)) return;
    // \r goes back to the line's start and the ANSI erase-to-end code clears what a longer earlier
    // status left.
    std::fprintf(stderr, "\r%s\033[K", line.c_str());
    m_statusShown = true;
}

void ScriptHost::EndStatus() {
    if (m_statusShown) std::fputc('\n', stderr);
    m_statusShown = false;
}

void ScriptHost::Say(const std::string& text) {
    EndStatus();
    std::string line = text;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    std::fprintf(stderr, "%s: %s\n", m_verb, line.c_str());
}

bool ParseCount(const std::string& text, int& value) {
    // At most nine digits keeps atoi within int, 999999999 at most; leading zeros pass, "007"
    // gives 7, and "0" gives true with 0.
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    value = std::atoi(text.c_str());
    return true;
}

int ParseDurationText(const std::string& text) {
    // Plain seconds, as a script counts them.
    if (!text.empty() && text.size() <= 6 && text.find_first_not_of("0123456789") == std::string::npos)
        return std::atoi(text.c_str());
    int h = 0, m = 0, s = 0;
    char tail = 0;
    // Each field takes at most two digits and the trailing %c must match nothing, so sscanf
    // returns 3 only when the text ends after the seconds: "1:2:3" and "01:02:03" both give 3723,
    // "01:02:03x" gives -1.
    if (text.size() < 5 || std::sscanf(text.c_str(), "%2d:%2d:%2d%c", &h, &m, &s, &tail) != 3) return -1;
    for (char c : text)
        if (c != ':' && (c < '0' || c > '9')) return -1;
    if (h < 0 || m < 0 || m > 59 || s < 0 || s > 59) return -1;
    return h * 3600 + m * 60 + s;
}

std::string Absolute(const std::string& path) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    // A path that cannot be made absolute comes back as given; otherwise "." and "name/.." parts
    // are removed without touching the disk.
    return error ? path : absolute.lexically_normal().string();
}

std::unique_ptr<PlatformBoot> BootFor(const char* verb) {
    std::string error;
    auto platform = PlatformBoot::Start(&error);
    if (!platform) std::fprintf(stderr, "tsdeckctl %s: %s\n", verb, error.c_str());
    return platform;
}
