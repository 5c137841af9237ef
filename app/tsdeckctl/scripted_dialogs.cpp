/*
 * Implements the play and record verbs of tsdeckctl by driving the player's and recorder's dialogs
 * headlessly, clicking, typing and selecting through ui::Operator as an operator would. Each verb
 * parses its arguments into an options struct, boots the platform, installs a SignalCatcher and a
 * ScriptHost, opens its dialog and runs a loop that pumps the dialog a slice at a time, writes its
 * messages to standard error and a status line on a terminal, and stops it on a signal or a limit.
 * The summary goes to standard output and the outcome becomes the exit status; recording can also
 * write a JSON event log fed by the recorder's event sink.
 */
#include "app/tsdeckctl/scripted_dialogs.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <memory>
#include <optional>

#include "app/app_resources.h"
#include "app/confirm_dialog.h"
#include "app/platform_boot.h"
#include "app/player/play_thread.h"
#include "app/player/dialog.h"
#include "app/player/pcr_pacer.h"
#include "app/recorder/record_thread.h"
#include "app/recorder/dialog.h"
#include "card/card_client.h"
#include "platform/ui/headless_host.h"
#include "platform/ui/operator.h"
#include "platform/user/clock.h"
#include "platform/user/file.h"
#include "ts/pcr_timeline.h"
#include "ts/ts_check.h"
#include "ts/ts_packet.h"
#include "usbtx/usbtx.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
// Only play returns this, when a signal stopped it; 130 follows the shell's 128 plus SIGINT's
// number. Record ends on a signal with EXIT_OK.
constexpr int EXIT_SIGNAL = 130;

// How often the loop looks at signals and the clock between sends it serves.
constexpr milliseconds LOOP_SLICE{50};
// Period of the status line on a terminal.
constexpr milliseconds STATUS_EVERY{1000};

// Set only from the signal handler and cleared by each SignalCatcher; the loops read it through
// Caught to stop the run.
std::atomic<int> g_signal{0};

extern "C" void OnSignal(int signo) { g_signal.store(signo); }

// INT and TERM stop the run as the operator's Stop would; restored when done.
class SignalCatcher {
public:
    // Clears a signal caught by an earlier run, then sends INT and TERM to OnSignal, keeping the
    // old actions so the destructor can put them back.
    SignalCatcher() {
        g_signal.store(0);
        struct sigaction action {};
        action.sa_handler = OnSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &oldInt_);
        sigaction(SIGTERM, &action, &oldTerm_);
    }
    ~SignalCatcher() {
        sigaction(SIGINT, &oldInt_, nullptr);
        sigaction(SIGTERM, &oldTerm_, nullptr);
    }
    bool Caught() const { return g_signal.load() != 0; }

private:
    struct sigaction oldInt_ {}, oldTerm_ {};
};

// The dialogs' host for a script: headless, on the real clock, every
// message box and notice written to standard error as it appears.
class ScriptHost {
public:
    // clock_ is declared before realClock_, so it exists when the scope is built on it; the hook
    // answers only confirm dialogs and leaves any other modal dialog to the host.
    explicit ScriptHost(const char* verb) : verb_(verb), realClock_(std::make_unique<platform::ScopedClock>(clock_)) {
        host_.SetModalHook([this](ui::Dialog& d) {
            // ConfirmDialog notices: the text goes to the operator, the
            // answer is OK (the player ignores it for its notices).
            if (d.Template().id == IDD_CONFIRM) {
                Say(d.ItemText(ConfirmDialog::IDC_CONFIRM_TEXT));
                ++notices_;
                d.EndDialog(ui::IDOK);
            }
        });
    }
    // Ends the clock scope before the other members go, while clock_ and host_ still exist.
    ~ScriptHost() { realClock_.reset(); }

    ui::HeadlessHost& Host() { return host_; }
    // Writes the message boxes shown since the last call; returns how many.
    size_t FlushMessages() {
        // seen_ keeps its place between calls, so each message box is written once, whatever its
        // buttons; callers use the returned count to notice a refusal or failure the dialog
        // reported.
        const auto& messages = host_.Messages();
        size_t shown = 0;
        for (; seen_ < messages.size(); ++seen_, ++shown) Say(messages[seen_].text);
        return shown;
    }
    size_t Notices() const { return notices_; }
    // Serves the dialog for up to one slice: sends, posted work, due timers.
    void Pump(ui::Dialog& dialog, const std::function<bool()>& done) {
        // Waits while serving the dialog until done() holds or LOOP_SLICE passes, then runs what
        // the host has queued.
        dialog.WaitServing(done, LOOP_SLICE);
        host_.Dispatch();
    }
    void Status(const std::string& line) {
        if (!isatty(STDERR_FILENO)) return;
        // \r goes back to the line's start and the ANSI erase-to-end code clears the rest of a
        // longer earlier line; on a pipe or file nothing is written, so standard error holds the
        // messages alone.
        std::fprintf(stderr, "\r%s\033[K", line.c_str());
        statusShown_ = true;
    }
    void EndStatus() {
        // Moves past the last status line so it stays on screen and the next output starts on a
        // fresh line.
        if (statusShown_) std::fputc('\n', stderr);
        statusShown_ = false;
    }
    void Say(const std::string& text) {
        EndStatus();
        // Trailing newlines are dropped so each message is one line after the verb: "disk full\n"
        // prints as "tsdeckctl play: disk full".
        std::string line = text;
        while (!line.empty() && line.back() == '\n') line.pop_back();
        std::fprintf(stderr, "%s: %s\n", verb_, line.c_str());
    }

private:
    const char* verb_;
    ui::HeadlessHost host_;
    platform::RealClock clock_;
    std::unique_ptr<platform::ScopedClock> realClock_;
    size_t seen_ = 0;
    size_t notices_ = 0;
    bool statusShown_ = false;
};

bool ParseCount(const std::string& text, int& value) {
    // At most nine digits keeps atoi within int; leading zeros pass, "007" gives 7, and "0" passes
    // with 0, which callers refuse where they need 1 or more.
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    value = std::atoi(text.c_str());
    return true;
}

std::string Absolute(const std::string& path) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    // A path that cannot be made absolute comes back as given; otherwise "." and "name/.." parts
    // are removed without touching the disk.
    return error ? path : absolute.lexically_normal().string();
}

// A private store that nothing else reads, removed at the end.
class TempStore {
public:
    // mkdtemp replaces the six X's in place and creates a directory with owner-only permissions;
    // when it fails dir_ stays empty and Ok reports false.
    TempStore() {
        char pattern[] = "/tmp/tsdeckctl.XXXXXX";
        if (mkdtemp(pattern)) dir_ = pattern;
    }
    ~TempStore() {
        if (dir_.empty()) return;
        std::error_code error;
        // The error_code form keeps the destructor from throwing; a directory that cannot be
        // removed is left where it is.
        std::filesystem::remove_all(dir_, error);
    }
    bool Ok() const { return !dir_.empty(); }
    // The store file's path inside the private directory; meaningful only when Ok.
    std::string Path() const { return dir_ + "/" + STORE_FILE_NAME; }

private:
    std::string dir_;
};

const char* const PLAY_USAGE =
    "usage: tsdeckctl play [--mode single|single-loop|normal|loop] [--output pci|usb]\n"
    "                      [--device N] [--rate MBIT] [--start N] [--duration HH:MM:SS]\n"
    "                      [--store PATH] [--seamless] [--pcr-paced] FILE...\n"
    "Plays the files as the player does: added to a playlist (each measured), then played\n"
    "in the mode's button to the card (devices numbered from 1) or the USB box. --rate sets\n"
    "every row's rate in Mbit/s (above 0, at most 213.700); --start the row to start at\n"
    "(from 1). INT, TERM or the end of --duration stop the play. The playlist lives in a\n"
    "private store unless --store. The summary gives the bytes the output played and,\n"
    "apart, the bytes handed over to it.\n"
    "--seamless keeps every PID's continuity counter running where a loop restarts a file\n"
    "or the play moves to the next, and flags the PCR's jump with the discontinuity indicator.\n"
    "--pcr-paced plays each file at one rate at or above its peak between PCRs (printed\n"
    "before the summary), each packet when its PCRs say, null packets between: a receiver\n"
    "sees the file's own timing, VBR too. Every file needs PCRs; --rate does not go with it.\n"
    "Exit: 0 played to the end, 1 the output failed, 2 usage or refused, 130 signal.\n";

const char* const RECORD_USAGE =
    "usage: tsdeckctl record FILE [--time HH:MM:SS | --size MB] [--device N] [--buffer MB]\n"
    "                        [--log FILE] [--no-check]\n"
    "Records the card's ASI input into FILE as the recorder does, until the time or size\n"
    "limit, or until INT or TERM. Devices are numbered from 1. The file starts on the first\n"
    "whole packet and ends after the last. Blocks wait for the disk in a queue of --buffer\n"
    "MB (default 256, from 1; rounded up to 0.5 MB blocks); a disk further behind loses\n"
    "blocks, which are counted. The stream is checked as it passes: the status line and\n"
    "the summary count continuity errors (cc), sync losses, transport errors and lost\n"
    "blocks. --log writes one JSON line per event (lock, rate, continuity break, queue\n"
    "high-water, writer stall, the end). --no-check writes the bytes as they come, with\n"
    "no check and no counts (to measure what the check costs).\n"
    "Exit: 0 at the limit or on a signal, 1 refused, a write failure or nothing captured,\n"
    "2 usage.\n";

// Writes the reason and then the whole usage text to standard error, and returns EXIT_USAGE for
// the caller to return at once.
int UsageError(const char* verb, const std::string& what, const char* usage) {
    std::fprintf(stderr, "tsdeckctl %s: %s\n%s", verb, what.c_str(), usage);
    return EXIT_USAGE;
}

// Takes the value of an option at args[i + 1].
bool OptionValue(const std::vector<std::string>& args, size_t& i, std::string& value) {
    // An option given last has no value: for {"--mode"}, i + 1 is 1, not below the size 1, so
    // false. Otherwise i moves onto the value so the caller's loop skips it.
    if (i + 1 >= args.size()) return false;
    value = args[++i];
    return true;
}

std::string SecondsText(double seconds) {
    char text[32];
    // Three decimals: 12.3456 becomes "12.346".
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

// ---- play ----

struct PlayOptions {
    PlayMode mode = PLAY_NORMAL;
    int output = OUTPUT_PCI;
    int device = 1;
    // Holds RateText of the parsed kbit/s, the form typed into the dialog's rate field; an empty
    // optional keeps each row's measured rate.
    std::optional<std::string> rate;
    int start = 0;  // 0: none given
    // -1: no limit; the play runs until it ends or a signal comes.
    int durationSeconds = -1;
    // Empty until RunScriptedPlay puts a private store's path here, unless --store gave one.
    std::string store;
    bool seamless = false;
    bool pcrPaced = false;
    std::vector<std::string> files;
};

// The ASI output's maximum, in kbit/s.
constexpr int MAX_PLAY_RATE_KBPS = static_cast<int>(ASI_MAX_RATE_BPS / 1000);

// A rate in Mbit/s as an operator writes it ("38", "38.05", "38.050"):
// kbit/s, or -1 when it is no such number, not above 0 or above the maximum.
int ParsePlayRate(const std::string& text) {
    // Split at the first point: "38.05" has whole "38" and fraction "05"; without a point the
    // fraction is empty.
    const size_t point = text.find('.');
    const std::string whole = text.substr(0, point);
    const std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
    auto digits = [](const std::string& t) {
        return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (whole.empty() || whole.size() > 6 || !digits(whole)) return -1;
    // A point needs one to three digits after it, so "38." and "38.0001" are refused.
    if (point != std::string::npos && (fraction.empty() || fraction.size() > 3 || !digits(fraction))) return -1;
    // The fraction is padded to three digits, thousandths of a Mbit/s: "38.05" gives 38 * 1000 +
    // 50 = 38050 kbit/s. Six whole digits at most keep the product within int.
    const int kbps = std::atoi(whole.c_str()) * 1000 + std::atoi((fraction + std::string(3 - fraction.size(), '0')).c_str());
    // Zero, as in "0" or "0.000", and anything above the output's maximum come back as -1.
    return kbps > 0 && kbps <= MAX_PLAY_RATE_KBPS ? kbps : -1;
}

// Options and files may come in any order, and a later option overrides an earlier one; each usage
// error returns at once with EXIT_USAGE after its text.
int ParsePlay(const std::vector<std::string>& args, PlayOptions& o) {
    bool optionsDone = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::string v;
        // A word not starting with '-', a lone "-", and every word after "--" are files, so a file
        // named like an option can follow "--".
        if (optionsDone || a.empty() || a[0] != '-' || a == "-") {
            o.files.push_back(a);
        } else if (a == "--") {
            optionsDone = true;
        } else if (a == "--mode") {
            if (!OptionValue(args, i, v)) return UsageError("play", "--mode needs a value", PLAY_USAGE);
            if (v == "single") o.mode = PLAY_SINGLE;
            else if (v == "single-loop") o.mode = PLAY_SINGLE_LOOP;
            else if (v == "normal") o.mode = PLAY_NORMAL;
            else if (v == "loop") o.mode = PLAY_LOOP;
            else return UsageError("play", "unknown mode '" + v + "'", PLAY_USAGE);
        } else if (a == "--output") {
            if (!OptionValue(args, i, v)) return UsageError("play", "--output needs a value", PLAY_USAGE);
            if (v == "pci") o.output = OUTPUT_PCI;
            else if (v == "usb") o.output = OUTPUT_USB;
            else return UsageError("play", "unknown output '" + v + "' (pci or usb)", PLAY_USAGE);
        } else if (a == "--device") {
            if (!OptionValue(args, i, v) || !ParseCount(v, o.device) || o.device < 1)
                return UsageError("play", "--device needs a number from 1", PLAY_USAGE);
        } else if (a == "--rate") {
            if (!OptionValue(args, i, v) || v.empty()) return UsageError("play", "--rate needs a value", PLAY_USAGE);
            const int kbps = ParsePlayRate(v);
            if (kbps <= 0)
                return UsageError("play",
                                  "--rate '" + v + "' is no rate the output plays: Mbit/s above 0 and at most " +
                                      RateText(MAX_PLAY_RATE_KBPS) + ", with up to three decimals",
                                  PLAY_USAGE);
            // Stored reformatted, so "38.05" reaches the dialog as RateText's form of 38050
            // kbit/s.
            o.rate = RateText(static_cast<uint32_t>(kbps));
        } else if (a == "--start") {
            if (!OptionValue(args, i, v) || !ParseCount(v, o.start) || o.start < 1)
                return UsageError("play", "--start needs a row number from 1", PLAY_USAGE);
        } else if (a == "--duration") {
            // The value is assigned inside the condition, so a refused text leaves -1 and the
            // error; plain seconds of up to six digits pass too.
            if (!OptionValue(args, i, v) || (o.durationSeconds = ParseDurationText(v)) < 0)
                return UsageError("play", "--duration needs HH:MM:SS", PLAY_USAGE);
        } else if (a == "--seamless") {
            o.seamless = true;
        } else if (a == "--pcr-paced") {
            o.pcrPaced = true;
        } else if (a == "--store") {
            if (!OptionValue(args, i, v) || v.empty()) return UsageError("play", "--store needs a path", PLAY_USAGE);
            o.store = v;
        } else {
            return UsageError("play", "unknown option '" + a + "'", PLAY_USAGE);
        }
    }
    if (o.files.empty()) return UsageError("play", "no file given", PLAY_USAGE);
    // Checked after the loop, so the pair is refused in either order.
    if (o.pcrPaced && o.rate)
        return UsageError("play", "--rate does not go with --pcr-paced, which plays each file at its own peak",
                          PLAY_USAGE);
    return EXIT_OK;
}

// The rate a PCR-paced play of the file runs at, as the play thread will
// find it when it opens the file; says why not when it cannot be paced.
std::optional<PcrPacing> PlanPaced(ScriptHost& script, const std::string& path, int output) {
    // Opens the file as the play thread would read it, regular files only; each failure writes one
    // line naming the file and returns nullopt, which the caller turns into EXIT_USAGE.
    File file;
    if (!file.Open(path, File::modeRead | File::shareDenyNone | File::typeBinary | File::typeRegularOnly)) {
        script.Say("cannot open " + path);
        return std::nullopt;
    }
    PcrTimeline timeline;
    PcrPacing pacing;
    try {
        FileTsSource source(file);
        if (!ScanPcrTimeline(source, timeline)) {
            script.Say(path + ": cannot pace by PCR: no transport stream packets found");
            return std::nullopt;
        }
        // The PCI card is planned for 188-byte packets and the ASI maximum, the USB box for the
        // file's own packet size and the box's maximum.
        pacing = PlanPcrPacing(timeline, output == OUTPUT_PCI ? TS_PACKET_SIZE_188 : timeline.grid.packetSize,
                               output == OUTPUT_PCI ? ASI_MAX_RATE_BPS : USBTX_MAX_RATE_BPS);
    } catch (const FileError& e) {
        script.Say(path + ": cannot pace by PCR: " + std::strerror(e.systemError()));
        return std::nullopt;
    }
    if (!pacing.ok) {
        script.Say(path + ": cannot pace by PCR: " + pacing.error);
        return std::nullopt;
    }
    return pacing;
}

// Joins the status, played and loop texts, the progress as a percentage, and the path of the row
// being played.
std::string PlayStatusLine(PlayerDialog& d) {
    std::string line = d.ItemText(PlayerDialog::IDC_STATUS) + "  " + d.ItemText(PlayerDialog::IDC_PLAYED) + "  " +
                       d.ItemText(PlayerDialog::IDC_LOOP);
    const int pos = d.ProgressPos(PlayerDialog::IDC_PROGRESS);
    const ui::Control& bar = d.Item(PlayerDialog::IDC_PROGRESS);
    const int range = bar.rangeMax - bar.rangeMin;
    // The product is taken in 64 bits before dividing: a bar from 0 to 1000 at 250 shows 25%; an
    // empty range shows 0%.
    line += "  " + std::to_string(range > 0 ? static_cast<int>(100LL * (pos - bar.rangeMin) / range) : 0) + "%";
    const int row = ThePlayRequest.currentIndex.load();
    // currentIndex may lie outside the list, as -1 before any row plays, so the path is added only
    // for a real row.
    if (row >= 0 && row < d.ListRowCount(PlayerDialog::IDC_LIST))
        line += "  " + d.ListText(PlayerDialog::IDC_LIST, row, COL_PATH);
    return line;
}

// Does what an operator would, in order: choose output and device, add each file, set rates,
// choose the start row, click the mode's button, then serve the dialog until the play ends, a
// signal comes or the duration passes. Refusals return EXIT_USAGE after saying why on standard
// error.
int PlayWithDialog(ScriptHost& script, PlayerDialog& d, const PlayOptions& o, const SignalCatcher& signals) {
    ui::Operator op(d);
    // Selected only when it differs from the dialog's current output.
    if (d.ComboSelection(PlayerDialog::IDC_INTERFACE) != o.output) op.Select(PlayerDialog::IDC_INTERFACE, o.output);
    script.FlushMessages();
    // Read after the output is chosen; with no devices the run is refused, naming the output.
    const int devices = d.ComboCount(PlayerDialog::IDC_DEVICE);
    if (devices == 0) {
        script.Say(o.output == OUTPUT_PCI ? "no card" : "no USB box");
        return EXIT_USAGE;
    }
    if (o.device > devices) {
        script.Say("no device " + std::to_string(o.device) + " (" + std::to_string(devices) + " found)");
        return EXIT_USAGE;
    }
    // --device counts from 1, the combo from 0.
    op.Select(PlayerDialog::IDC_DEVICE, o.device - 1);

    for (const std::string& file : o.files) {
        if (o.pcrPaced) {
            // Planned before the file is added, so the rate is printed and a file that cannot be
            // paced stops the run before anything plays.
            const std::optional<PcrPacing> pacing = PlanPaced(script, Absolute(file), o.output);
            if (!pacing) return EXIT_USAGE;
            std::printf("%s: PCR-paced at %s Mbit/s (peak %.3f, mean %.3f Mbit/s)\n", file.c_str(),
                        RateText(pacing->kbps).c_str(), pacing->peakBps / 1e6, pacing->meanBps / 1e6);
        }
        const int before = d.ListRowCount(PlayerDialog::IDC_LIST);
        const size_t noticesBefore = script.Notices();
        // Primes the headless host's file dialog with the path, so the Add click below gets it as
        // if the operator had picked it.
        script.Host().AnswerFileDialog(Absolute(file));
        op.Click(PlayerDialog::IDC_ADD);
        const size_t messages = script.FlushMessages();
        // No new row: the file was not added. If a message box gave the reason it has already been
        // written; otherwise one line says so.
        if (d.ListRowCount(PlayerDialog::IDC_LIST) == before) {
            if (messages == 0) script.Say("cannot open " + file);
            return EXIT_USAGE;
        }
        const int row = d.ListRowCount(PlayerDialog::IDC_LIST) - 1;
        // A rate of 0 means measuring found none, and without --rate such a row is refused; the
        // extra "no rate measured" line is written only when no notice came while adding.
        if (!o.rate && d.ListText(PlayerDialog::IDC_LIST, row, COL_RATE) == RateText(0)) {
            if (script.Notices() == noticesBefore) script.Say(file + ": no rate measured");
            script.Say(file + ": rate 0.000, give --rate");
            return EXIT_USAGE;
        }
    }
    const int rows = d.ListRowCount(PlayerDialog::IDC_LIST);
    // Each row is clicked, the rate typed and Set clicked, one row at a time as the operator
    // would.
    if (o.rate) {
        for (int row = 0; row < rows; ++row) {
            op.ClickRow(PlayerDialog::IDC_LIST, row);
            op.Type(PlayerDialog::IDC_BITRATE, *o.rate);
            op.Click(PlayerDialog::IDC_SET_RATE);
        }
        // Row -1 after the loop, so the last row given its rate is not left selected as the start;
        // --start selects its own row next.
        op.ClickRow(PlayerDialog::IDC_LIST, -1);
    }
    if (o.start > 0) {
        if (o.start > rows) {
            script.Say("no row " + std::to_string(o.start) + " (" + std::to_string(rows) + " in the list)");
            return EXIT_USAGE;
        }
        // --start counts rows from 1, the list from 0.
        op.ClickRow(PlayerDialog::IDC_LIST, o.start - 1);
    }

    // Indexed by o.mode, so this order must follow PlayMode's values: single, single-loop, normal,
    // loop.
    static const int BUTTONS[] = {PlayerDialog::IDC_SINGLE_PLAY, PlayerDialog::IDC_SINGLE_LOOP,
                                  PlayerDialog::IDC_NORMAL_PLAY, PlayerDialog::IDC_LOOP_PLAY};
    // Taken before the click, so --duration and the average both count from the moment play is
    // asked.
    const auto started = Clock::now();
    op.Click(BUTTONS[o.mode]);
    script.FlushMessages();
    if (d.LastPlayEnd() == PlayEnd::None) return EXIT_USAGE;  // refused; the dialog said why

    // No deadline without --duration; "00:00:00" gives one already past, so the loop stops the
    // play at its first look.
    const std::optional<Clock::time_point> deadline =
        o.durationSeconds >= 0 ? std::optional(started + std::chrono::seconds(o.durationSeconds)) : std::nullopt;
    auto nextStatus = Clock::now();
    bool stoppedBySignal = false;
    while (d.PlayThreadRunning()) {
        // done ends the slice early when the thread stops or a signal comes, so Stop follows a
        // signal within one slice.
        script.Pump(d, [&] { return !d.PlayThreadRunning() || signals.Caught(); });
        script.FlushMessages();
        const bool expired = deadline && Clock::now() >= *deadline;
        // A signal or the deadline is handled as the operator's Stop; only a signal changes the
        // exit status, a deadline ends with the play's own result.
        if (signals.Caught() || expired) {
            stoppedBySignal = signals.Caught();
            op.Click(PlayerDialog::IDC_STOP);
            // Waits up to ten seconds for the thread to end before the summary reads the counters.
            d.WaitPlayThreadEnded(static_cast<uint32_t>(std::chrono::milliseconds(10'000).count()));
            break;
        }
        if (Clock::now() >= nextStatus) {
            script.Status(PlayStatusLine(d));
            // Adding STATUS_EVERY keeps a steady cadence; the first status is written at once
            // because nextStatus starts at now.
            nextStatus += STATUS_EVERY;
        }
    }
    // Measured before the wait below, so the average covers the play alone.
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // The dialog tells an output that failed at its next status tick.
    const auto tellBy = Clock::now() + std::chrono::milliseconds(2000);
    // Serves the dialog for up to two seconds so an output failure is reported before the summary,
    // ending early once the dialog has told it.
    while (d.OutputFailureUntold() && Clock::now() < tellBy) {
        script.Pump(d, [&] { return !d.OutputFailureUntold(); });
        script.FlushMessages();
    }
    script.EndStatus();
    const PlayEnd end = d.LastPlayEnd();
    // What left the output (the card counts whole blocks out of its FIFO,
    // the box what its library sent it), and what the player handed over.
    uint64_t played = 0;
    if (o.output == OUTPUT_PCI)
        played = CardPlayedBytes();
    else
        GetSentBytes(&played);
    const uint64_t handed = PlayedBytes.load();
    // Example: 375000000 bytes played in 100 s give 375000000 * 8 / 100 / 1e6 = 30.000 Mbit/s;
    // zero seconds gives 0.
    std::printf("files %d  bytes played %llu  handed over %llu  seconds %s  average %s Mbit/s\n", rows,
                static_cast<unsigned long long>(played), static_cast<unsigned long long>(handed),
                SecondsText(seconds).c_str(), SecondsText(seconds > 0 ? played * 8.0 / seconds / 1e6 : 0).c_str());
    std::fflush(stdout);
    // A signal wins over any failure the play reported; Failed, OutputFailed and Gone give 1, any
    // other end 0.
    if (stoppedBySignal) return EXIT_SIGNAL;
    if (end == PlayEnd::Failed || end == PlayEnd::OutputFailed || end == PlayEnd::Gone) return EXIT_FAILED;
    return EXIT_OK;
}

// ---- record ----

struct RecordOptions {
    std::string file;
    // -1: no time limit.
    int timeSeconds = -1;
    // The megabytes text as given, typed into the dialog's space field, which reads it.
    std::optional<std::string> size;
    int device = 1;
    // Blocks of DMA_BLOCK_SIZE in the write-behind queue, as QueueBlocksFromText returns them.
    uint32_t queueBlocks = WRITE_BEHIND_DEFAULT_BLOCKS;
    std::string log;
    // False for --no-check: bytes are written with no stream check and no counts.
    bool check = true;
};

// Whole megabytes of queue, as blocks of 512 KiB; 0 when the text is not a
// number from 1 to 65536 with up to three decimals.
uint32_t QueueBlocksFromText(const std::string& text) {
    // Only digits and at most one point, at most nine characters, not starting with the point;
    // SpaceLimitFromText then turns the text into KiB.
    size_t digits = 0, dots = 0;
    for (char c : text) {
        if (c == '.') ++dots;
        else if (c >= '0' && c <= '9') ++digits;
        else return 0;
    }
    if (digits == 0 || dots > 1 || text.size() > 9 || text[0] == '.') return 0;
    const uint32_t kib = SpaceLimitFromText(text);
    // 1 MB is 1024 KiB and 65536 MB is 65536 * 1024 KiB; outside that gives 0, which the caller
    // refuses.
    if (kib < 1024 || kib > 65536u * 1024) return 0;
    // Rounds up to whole blocks: with 512 KiB blocks, 1024 KiB gives 2 blocks and 1025 KiB gives
    // 3.
    return (kib + DMA_BLOCK_SIZE / 1024 - 1) / (DMA_BLOCK_SIZE / 1024);
}

// Options come in any order as in ParsePlay, but with exactly one file: the first non-option word,
// where a lone "-" counts as a word.
int ParseRecord(const std::vector<std::string>& args, RecordOptions& o) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::string v;
        if (a == "--time") {
            // 86400 s is a day; the dialog's time limit takes at most 23:59:59.
            if (!OptionValue(args, i, v) || (o.timeSeconds = ParseDurationText(v)) < 0 || o.timeSeconds >= 86400)
                return UsageError("record", "--time needs HH:MM:SS, at most 23:59:59", RECORD_USAGE);
        } else if (a == "--size") {
            if (!OptionValue(args, i, v) || v.empty()) return UsageError("record", "--size needs megabytes", RECORD_USAGE);
            o.size = v;
        } else if (a == "--device") {
            if (!OptionValue(args, i, v) || !ParseCount(v, o.device) || o.device < 1)
                return UsageError("record", "--device needs a number from 1", RECORD_USAGE);
        } else if (a == "--buffer") {
            if (!OptionValue(args, i, v) || (o.queueBlocks = QueueBlocksFromText(v)) == 0)
                return UsageError("record", "--buffer needs megabytes from 1 to 65536, not '" + v + "'",
                                  RECORD_USAGE);
        } else if (a == "--log") {
            if (!OptionValue(args, i, v) || v.empty()) return UsageError("record", "--log needs a file", RECORD_USAGE);
            o.log = v;
        } else if (a == "--no-check") {
            o.check = false;
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            return UsageError("record", "unknown option '" + a + "'", RECORD_USAGE);
        } else if (o.file.empty()) {
            o.file = a;
        } else {
            return UsageError("record", "one file only", RECORD_USAGE);
        }
    }
    if (o.file.empty()) return UsageError("record", "no file given", RECORD_USAGE);
    // Both limits at once are refused after parsing, whatever their order.
    if (o.timeSeconds >= 0 && o.size) return UsageError("record", "--time or --size, not both", RECORD_USAGE);
    return EXIT_OK;
}

// The recording's event log: one JSON object a line, each with "t", the
// seconds since the log began. Written from the UI thread (lock, rate, the
// end) and, through the recorder's event sink, from its capture and writer
// threads.
class RecordLog {
public:
    // Lines for packets (continuity, sync, transport errors) beyond this
    // many are counted in the end line only: a dead input must not fill a disk.
    static constexpr uint64_t PACKET_EVENTS_MAX = 10000;
    // A rate that moves more than this share from the last one told is told.
    static constexpr double RATE_CHANGE = 0.01;

    // start_ is set even when the open fails, so "t" counts from the open; the caller reads errno
    // for the reason.
    bool Open(const std::string& path) {
        file_ = std::fopen(path.c_str(), "w");
        start_ = Clock::now();
        return file_ != nullptr;
    }
    ~RecordLog() {
        if (file_) std::fclose(file_);
    }
    bool IsOpen() const { return file_ != nullptr; }

    // Any thread.
    void Event(const RecordEvent& e) {
        // Each line's fields are formatted into this buffer; snprintf cuts a longer text to fit.
        char fields[160];
        switch (e.kind) {
        case RecordEvent::SyncFound:
            std::snprintf(fields, sizeof fields, "\"event\":\"sync\",\"offset\":%llu,\"packet_size\":%d", U(e.offset),
                          e.packetSize);
            break;
        case RecordEvent::SyncLost:
            std::snprintf(fields, sizeof fields, "\"event\":\"sync_lost\",\"offset\":%llu", U(e.offset));
            break;
        case RecordEvent::Continuity:
            std::snprintf(fields, sizeof fields,
                          "\"event\":\"continuity\",\"pid\":%d,\"offset\":%llu,\"expected\":%d,\"got\":%d", e.pid,
                          U(e.offset), e.expected, e.got);
            break;
        case RecordEvent::TransportError:
            std::snprintf(fields, sizeof fields, "\"event\":\"transport_error\",\"pid\":%d,\"offset\":%llu", e.pid,
                          U(e.offset));
            break;
        case RecordEvent::QueueHigh:
            std::snprintf(fields, sizeof fields, "\"event\":\"queue_high\",\"blocks\":%llu,\"bytes\":%llu",
                          U(e.blocks), U(e.blocks * DMA_BLOCK_SIZE));
            break;
        case RecordEvent::Overflow:
            std::snprintf(fields, sizeof fields, "\"event\":\"overflow\",\"lost_bytes\":%llu,\"offset\":%llu",
                          U(e.blocks * DMA_BLOCK_SIZE), U(e.offset));
            break;
        case RecordEvent::WriterStall:
            std::snprintf(fields, sizeof fields, "\"event\":\"writer_stall\",\"ms\":%llu", U(e.ms));
            break;
        case RecordEvent::Abandoned:
            std::snprintf(fields, sizeof fields, "\"event\":\"abandoned\",\"lost_bytes\":%llu",
                          U(e.blocks * DMA_BLOCK_SIZE));
            break;
        }
        const bool packetEvent = e.kind == RecordEvent::SyncFound || e.kind == RecordEvent::SyncLost ||
                                 e.kind == RecordEvent::Continuity || e.kind == RecordEvent::TransportError;
        // Sync, sync-lost, continuity and transport-error lines share one counter: fetch_add gives
        // the count before this event, so the first PACKET_EVENTS_MAX are written and the rest
        // only counted.
        if (packetEvent && packetEvents_.fetch_add(1) >= PACKET_EVENTS_MAX) return;
        Line(fields);
    }
    // UI thread: the lock and rate as the status shows them.
    // Before the first lock (the card measures for half a second) nothing is told.
    void Input(bool locked, int kbps) {
        // Lock lines only on a change: the first lock is "lock", later ones "lock_regained".
        if (locked != locked_) {
            Line(locked ? (everLocked_ ? "\"event\":\"lock_regained\"" : "\"event\":\"lock\"")
                        : "\"event\":\"lock_lost\"");
            locked_ = locked;
            everLocked_ = everLocked_ || locked;
        }
        // The first locked look always tells the rate, since toldKbps_ starts at -1; later ones
        // only on a move above 1%: from 38000, 38400 is told (400 > 380), 38300 is not.
        if (locked && (toldKbps_ <= 0 || std::abs(kbps - toldKbps_) > RATE_CHANGE * toldKbps_)) {
            char fields[96];
            std::snprintf(fields, sizeof fields, "\"event\":\"rate\",\"kbps\":%d,\"previous_kbps\":%d", kbps,
                          toldKbps_ < 0 ? 0 : toldKbps_);
            Line(fields);
            toldKbps_ = kbps;
        }
    }
    // Fields made by the caller, without the braces and "t".
    void Text(const std::string& fields) { Line(fields.c_str()); }
    uint64_t PacketEventsUntold() const {
        const uint64_t n = packetEvents_.load();
        return n > PACKET_EVENTS_MAX ? n - PACKET_EVENTS_MAX : 0;
    }

private:
    static unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }
    void Line(const char* fields) {
        // An unopened log drops each line after taking the lock.
        const double t = std::chrono::duration<double>(Clock::now() - start_).count();
        std::lock_guard lock(mutex_);
        if (!file_) return;
        std::fprintf(file_, "{\"t\":%.3f,%s}\n", t, fields);
        // Flushed per line, so a log read while recording ends with whole lines.
        std::fflush(file_);
    }

    std::FILE* file_ = nullptr;
    Clock::time_point start_;
    std::mutex mutex_;
    std::atomic<uint64_t> packetEvents_{0};
    bool locked_ = false;
    bool everLocked_ = false;
    int toldKbps_ = -1;
};

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
        else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else out += static_cast<char>(c);
    }
    return out + "\"";
}

// The card's input RTP counts (what the network lost before the card), when
// its input takes RTP.
std::optional<machine::RtpCounts> InputRtp(machine::Machine& machine, int device) {
    // device counts from 1; a number beyond the cards found gives no counts.
    if (device < 1 || static_cast<size_t>(device) > machine.CardCount()) return std::nullopt;
    const machine::RtpCounts rtp = machine.Card(device - 1).Counters().rtp;
    // No datagrams means the input takes no RTP, so the counts are left out rather than shown as
    // zeros.
    if (rtp.datagrams == 0) return std::nullopt;
    return rtp;
}

// The recording's counts, for the status line and the summary.
std::string RecordCountsText(const std::optional<machine::RtpCounts>& rtp = std::nullopt) {
    char text[300];
    // Reads the recorder's live counters, so the status line and the summary show the same fields;
    // the queue shows the blocks queued now and the high-water mark.
    std::snprintf(text, sizeof text, "cc %llu  sync %llu  te %llu  lost %llu blocks  queue %u/%u",
                  static_cast<unsigned long long>(RecordStatus.continuityErrors.load()),
                  static_cast<unsigned long long>(RecordStatus.syncLosses.load()),
                  static_cast<unsigned long long>(RecordStatus.transportErrors.load()),
                  static_cast<unsigned long long>(RecordStatus.droppedBlocks.load()), RecordStatus.queuedBlocks.load(),
                  RecordStatus.queueHighBlocks.load());
    if (!rtp) return text;
    return std::string(text) + "  rtp lost " + std::to_string(rtp->lost) + " reordered " + std::to_string(rtp->reordered);
}

// Sets the recorder up as an operator would, starts it, serves it until it ends or a signal comes,
// then prints the summary and writes the log's end line. Unlike play, each refusal returns
// EXIT_FAILED, and a signal ends with EXIT_OK.
int RecordWithDialog(ScriptHost& script, RecorderDialog& d, const RecordOptions& o, const SignalCatcher& signals,
                     machine::Machine& machine) {
    using R = RecorderDialog;
    ui::Operator op(d);
    // A message box right after opening, or no device at all, means recording cannot begin; the
    // message has already been written.
    if (script.FlushMessages() > 0 || d.ComboCount(R::IDC_DEVICE) == 0) return EXIT_FAILED;
    if (o.device > d.ComboCount(R::IDC_DEVICE)) {
        script.Say("no device " + std::to_string(o.device) + " (" + std::to_string(d.ComboCount(R::IDC_DEVICE)) +
                   " found)");
        return EXIT_FAILED;
    }
    RecordLog log;
    // The log opens before recording starts, so an unwritable log path refuses the run with
    // nothing recorded.
    if (!o.log.empty() && !log.Open(o.log)) {
        script.Say("cannot write the log " + o.log + ": " + std::strerror(errno));
        return EXIT_FAILED;
    }
    // The queue size and the check switch are set before the Record click that starts the
    // recorder.
    WriteBehindBlocks.store(o.queueBlocks);
    RecordStreamCheck.store(o.check ? 1 : 0);
    // The sink captures log by reference and is set only when the log is open.
    if (log.IsOpen()) RecordThread::SetEventSink([&log](const RecordEvent& e) { log.Event(e); });
    // Clears the sink on every return from here; declared after log, it is destroyed before log,
    // so no event reaches a destroyed log.
    struct SinkReset {
        ~SinkReset() { RecordThread::SetEventSink(nullptr); }
    } sinkReset;
    op.Select(R::IDC_DEVICE, o.device - 1);
    op.Type(R::IDC_FILE, Absolute(o.file));
    // The limit checkbox is clicked only when its state differs from whether a limit was given,
    // since a click toggles it.
    const bool limited = o.timeSeconds >= 0 || o.size;
    if (d.IsChecked(R::IDC_RECORD_SIZE) != limited) op.Click(R::IDC_RECORD_SIZE);
    if (o.timeSeconds >= 0) {
        op.Click(R::IDC_RECORD_TIMES);
        // Splits the seconds for the time field: 3723 gives 1, 2 and 3.
        op.SetTime(R::IDC_TIME_LIMIT, o.timeSeconds / 3600, o.timeSeconds % 3600 / 60, o.timeSeconds % 60);
    } else if (o.size) {
        op.Click(R::IDC_RECORD_SPACE);
        op.Type(R::IDC_SPACE, *o.size);
    }
    op.Click(R::IDC_RECORD);
    // A message box after Record, or no running thread, means the start was refused.
    if (script.FlushMessages() > 0 || !d.RecordThreadRunning()) return EXIT_FAILED;
    if (log.IsOpen())
        log.Text("\"event\":\"start\",\"file\":" + JsonString(Absolute(o.file)) + ",\"queue_bytes\":" +
                 std::to_string(uint64_t{o.queueBlocks} * DMA_BLOCK_SIZE) + ",\"check\":" +
                 (o.check ? "true" : "false"));
    // The lock and the rate as the status tick shows them.
    auto logInput = [&] {
        if (!log.IsOpen()) return;
        // The lock is read from the label's text; any other text counts as unlocked.
        const bool locked = d.ItemText(R::IDC_LOCK) == "ASI Lock";
        unsigned whole = 0, fraction = 0;
        // "38.050" gives 38 and 50, so 38 * 1000 + 50 = 38050 kbit/s; text that does not parse
        // leaves 0.
        std::sscanf(d.ItemText(R::IDC_RATE).c_str(), "%u.%u", &whole, &fraction);
        log.Input(locked, static_cast<int>(whole * 1000 + fraction));
    };

    auto nextStatus = Clock::now();
    bool failed = false;
    while (d.RecordThreadRunning()) {
        script.Pump(d, [&] { return !d.RecordThreadRunning() || signals.Caught(); });
        // While recording, a message box counts as a write failure; the loop keeps serving until
        // the thread ends.
        if (script.FlushMessages() > 0) failed = true;  // the write failed
        // Only a signal stops the recording from here; time and size limits end the thread by
        // themselves.
        if (signals.Caught()) {
            op.Click(R::IDC_STOP);
            d.WaitRecordThreadEnded(10'000);
            break;
        }
        // Looked at each slice, though the log writes only on a lock change or a rate move.
        logInput();
        if (Clock::now() >= nextStatus) {
            script.Status(d.ItemText(R::IDC_ELAPSED) + "  " + d.ItemText(R::IDC_SIZE) + "  " +
                          d.ItemText(R::IDC_LOCK) + "  " + d.ItemText(R::IDC_RATE) + "  " +
                          RecordCountsText(InputRtp(machine, o.device)));
            nextStatus += STATUS_EVERY;
        }
    }
    // The status ticks that follow show the final size and time, and tell
    // of a write that failed at the end.
    const auto settle = Clock::now() + std::chrono::milliseconds(3 * RecorderDialog::STATUS_INTERVAL_MS);
    while (Clock::now() < settle) script.Pump(d, [] { return false; });
    // Messages from the settling slices above count as failures too.
    if (script.FlushMessages() > 0) failed = true;
    script.EndStatus();
    std::error_code error;
    // file_size fails when the file is missing; the error then skips the empty-file check and the
    // log gives file_bytes 0.
    const uint64_t fileBytes = std::filesystem::file_size(Absolute(o.file), error);
    const uint64_t captured = RecordStatus.capturedBytes.load();
    std::printf("%s  %s  %s  %s\n", Absolute(o.file).c_str(), d.ItemText(R::IDC_ELAPSED).c_str(),
                d.ItemText(R::IDC_SIZE).c_str(), RecordCountsText(InputRtp(machine, o.device)).c_str());
    std::fflush(stdout);
    if (log.IsOpen()) {
        char fields[400];
        // events_not_logged counts the packet lines beyond the cap, which only the counters hold.
        std::snprintf(fields, sizeof fields,
                      "\"event\":\"end\",\"captured_bytes\":%llu,\"file_bytes\":%llu,\"packet_size\":%d,"
                      "\"packets\":%llu,\"continuity_errors\":%llu,\"sync_losses\":%llu,\"transport_errors\":%llu,"
                      "\"lost_blocks\":%llu,\"queue_high_blocks\":%u,\"writer_stalls\":%llu,\"events_not_logged\":%llu,"
                      "\"write_failed\":%s",
                      static_cast<unsigned long long>(captured), static_cast<unsigned long long>(error ? 0 : fileBytes),
                      RecordStatus.packetSize.load(), static_cast<unsigned long long>(RecordStatus.packets.load()),
                      static_cast<unsigned long long>(RecordStatus.continuityErrors.load()),
                      static_cast<unsigned long long>(RecordStatus.syncLosses.load()),
                      static_cast<unsigned long long>(RecordStatus.transportErrors.load()),
                      static_cast<unsigned long long>(RecordStatus.droppedBlocks.load()),
                      RecordStatus.queueHighBlocks.load(),
                      static_cast<unsigned long long>(RecordStatus.writerStalls.load()),
                      static_cast<unsigned long long>(log.PacketEventsUntold()), failed ? "true" : "false");
        std::string text = fields;
        // RTP figures are added only when the card's input takes RTP.
        if (auto rtp = InputRtp(machine, o.device))
            text += ",\"rtp_datagrams\":" + std::to_string(rtp->datagrams) + ",\"rtp_lost\":" +
                    std::to_string(rtp->lost) + ",\"rtp_reordered\":" + std::to_string(rtp->reordered);
        log.Text(text);
    }
    // A failed write wins over the empty-file check below.
    if (failed) return EXIT_FAILED;
    // An empty recording is no recording: say why.
    if (!error && fileBytes == 0) {
        // No captured bytes means no input reached the card; bytes without a written packet mean
        // no transport stream was found in them.
        if (captured == 0)
            script.Say("nothing captured: no input from the card (" + d.ItemText(R::IDC_LOCK) + "); " +
                       Absolute(o.file) + " is empty");
        else
            script.Say("nothing captured: no transport stream packets in the " + std::to_string(captured) +
                       " bytes of input; " + Absolute(o.file) + " is empty");
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

// Prints one line naming the verb when the platform cannot start; the callers then return
// EXIT_FAILED.
std::unique_ptr<PlatformBoot> BootFor(const char* verb) {
    std::string error;
    auto platform = PlatformBoot::Start(&error);
    if (!platform) std::fprintf(stderr, "tsdeckctl %s: %s\n", verb, error.c_str());
    return platform;
}

}  // namespace

// Only "H:M:S" forms here: each field at most two digits, so "1:2:3" gives 3723 and "100:00:00"
// gives -1; minutes and seconds above 59 are refused.
int ParseDurationText(const std::string& text) {
    int h = 0, m = 0, s = 0;
    char tail = 0;
    // The %c must match nothing, so sscanf returns 3 only when the text ends after the seconds;
    // "01:02:03x" gives 4 and so -1.
    if (text.size() < 5 || std::sscanf(text.c_str(), "%2d:%2d:%2d%c", &h, &m, &s, &tail) != 3) return -1;
    // sscanf's %d would take signs and leading spaces; this pass refuses them.
    for (char c : text)
        if (c != ':' && (c < '0' || c > '9')) return -1;
    if (h < 0 || m < 0 || m > 59 || s < 0 || s > 59) return -1;
    return h * 3600 + m * 60 + s;
}

// --help or -h anywhere, even after "--", prints the usage to standard output and ends with
// EXIT_OK before any other check.
int RunScriptedPlay(const std::vector<std::string>& args) {
    for (const auto& a : args)
        if (a == "--help" || a == "-h") {
            std::fputs(PLAY_USAGE, stdout);
            return EXIT_OK;
        }
    PlayOptions o;
    if (const int rc = ParsePlay(args, o); rc != EXIT_OK) return rc;
    // Made before the platform and the dialog, so its directory is removed only after they are
    // gone; with --store it is made but unused.
    TempStore temp;
    if (o.store.empty()) {
        if (!temp.Ok()) {
            std::fputs("tsdeckctl play: cannot make a private store in /tmp\n", stderr);
            return EXIT_FAILED;
        }
        o.store = temp.Path();
    }
    auto platform = BootFor("play");
    if (!platform) return EXIT_FAILED;
    // Installed before the dialog opens, so a signal that comes while files are added stops the
    // play at the loop's first look.
    SignalCatcher signals;
    int rc;
    {
        // The inner scope ends the dialog and host before the catcher and platform, so Close runs
        // with the platform still up and signals still caught.
        ScriptHost script("tsdeckctl play");
        PlayerDialog dialog(script.Host(), o.store);
        dialog.SetMeasureDiagnostics(nullptr);  // standard output carries the summary alone
        dialog.SetSeamless(o.seamless);
        dialog.SetPcrPaced(o.pcrPaced);
        script.Host().Open(dialog);
        script.FlushMessages();
        rc = PlayWithDialog(script, dialog, o, signals);
        // The dialog's own way out: the play stopped, the thread joined, the output closed.
        script.Host().Close(dialog);
        // Writes the messages that closing produced.
        script.FlushMessages();
    }
    return rc;
}

int RunScriptedRecord(const std::vector<std::string>& args) {
    for (const auto& a : args)
        if (a == "--help" || a == "-h") {
            std::fputs(RECORD_USAGE, stdout);
            return EXIT_OK;
        }
    RecordOptions o;
    if (const int rc = ParseRecord(args, o); rc != EXIT_OK) return rc;
    auto platform = BootFor("record");
    if (!platform) return EXIT_FAILED;
    SignalCatcher signals;
    int rc;
    {
        ScriptHost script("tsdeckctl record");
        RecorderDialog dialog(script.Host());
        script.Host().Open(dialog);
        // The card counts for RTP come from the booted platform's machine.
        rc = RecordWithDialog(script, dialog, o, signals, platform->Machine());
        script.Host().Close(dialog);
        script.FlushMessages();
    }
    return rc;
}
