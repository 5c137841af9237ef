/*
 * Serves the host's dialogs to browsers. Create checks the options, makes the Qt application,
 * loads TLS and the root, then starts the sessions and windows, opens the gate with limits taken
 * from the free descriptors, and hooks the event loop. Other threads reach the UI thread through
 * an eventfd: Wake adds to its counter, and a socket notifier drains it, runs posted work and
 * serves pending sends. A single-shot QTimer drives the host's timers. Modal runs, message boxes
 * and file dialogs open a window, announce it to the pages and wait in WindowList::Wait until it
 * is answered.
 */
#include "platform/ui/web/host.h"

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>

#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>

#include "platform/ui/dialog.h"
#include "platform/ui/web/counters.h"
#include "platform/ui/web/gate.h"
#include "platform/ui/web/page_server.h"
#include "platform/ui/web/protocol.h"
#include "platform/ui/web/sessions.h"
#include "platform/ui/web/text.h"
#include "platform/ui/web/tls.h"
#include "platform/ui/web/token.h"
#include "platform/ui/web/windows.h"
#include "platform/user/clock.h"

namespace ui {

using web::Q;
using web::S;

// The host's parts: the Qt application and its loop's wake-up, the gate and
// the page server (HTTP), the pages' sessions (WebSocket) and the open windows.
struct WebHost::Impl {
    // Kept in Impl because QCoreApplication needs argc and argv to stay valid for as long as it
    // lives.
    int argc = 1;
    char arg0[8] = "tsdeck";
    char* argv[2] = {arg0, nullptr};
    std::unique_ptr<QCoreApplication> app;
    // -1 while there is no eventfd, before StartLoop and after the destructor closes it; Wake
    // checks this.
    int wakeFd = -1;
    std::unique_ptr<QSocketNotifier> waker;
    // One notifier per WatchReadable call, kept until the destructor clears them.
    std::vector<std::unique_ptr<QSocketNotifier>> watches;
    std::unique_ptr<QTimer> timer;
    // Shared with the gate's connection clean-up, which may outlast the host's parts.
    std::shared_ptr<web::Counters> counters = std::make_shared<web::Counters>();
    std::unique_ptr<web::AccessToken> token;
    std::unique_ptr<QSslConfiguration> tls;
    std::unique_ptr<web::Sessions> pages;
    std::unique_ptr<web::WindowList> windows;
    std::unique_ptr<web::PageServer> http;
    // Deleted by hand only when listen fails, since Bind has not yet passed it to the page server.
    web::WebGate* gate = nullptr;  // owned by the page server
    std::vector<std::string> sites;  // scheme, address and port of each address served
    // The port actually bound, so an option of 0 becomes the port the system chose.
    uint16_t port = 0;
    std::string root;
    // The chart's points of the last minutes, for the pages that come.
    std::function<std::optional<WebSample>()> sample;
    std::unique_ptr<QTimer> chartTimer;
    std::deque<web::ChartPoint> chart;
    // Adding a tick count gives wall time: at 1,000,000 ms system time and tick 5000, this is
    // 995,000, so tick 6000 later maps to 1,001,000.
    int64_t chartEpochMs = 0;  // the system time in ms at tick 0 (as the first point found them)

    void StartPages(WebHost& host, const WebHostOptions& options);
    bool Listen(const QHostAddress& address, const WebHostOptions& options, std::string& error);
    bool StartLoop(WebHost& host, std::string& error);
    void TakeChartPoint();
};

// The sessions greet a page with every window's state and hand what pages
// send to the windows.
void WebHost::Impl::StartPages(WebHost& host, const WebHostOptions& options) {
    // The lambdas reach windows through this, so they rely on windows being set just below before
    // any session calls them.
    pages = std::make_unique<web::Sessions>(
        [this, &host] {
            // Everyone else first hears what changed, so that the snapshots
            // below start where the others are.
            windows->Flush();
            // The greeting starts with hello, then each window's snapshot, then the chart's
            // history when there is one.
            std::vector<QJsonObject> greeting{QJsonObject{{"t", "hello"}, {"program", Q(host.ProgramName())}}};
            for (QJsonObject& snapshot : windows->Snapshots()) greeting.push_back(std::move(snapshot));
            if (!chart.empty()) greeting.push_back(web::ChartMessage(chart));
            return greeting;
        },
        [this](const web::ClientMessage& m) { windows->Apply(m); },
        web::PageLimits{options.maxUnreadBytes, options.pingInterval});
    // The window list sends through the sessions and gets the root for file dialogs.
    windows = std::make_unique<web::WindowList>(*pages, root);
    pages->SetCounters(counters.get());
    pages->SetPause([this] { return windows->Unwinding(); });
}

namespace {

// The descriptors still free now, as the soft limit allows.
int FreeDescriptors() {
    // When getrlimit fails or the soft limit is infinite, 1 << 20 stands for plenty.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
    std::error_code ec;
    int open = 0;
    // Counts the entries of /proc/self/fd; if the directory cannot be read, ec ends the loop and
    // open stays 0.
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++open;
    // The cap keeps the cast to int in range; with a soft limit of 1024 and 40 open, 984 are free.
    return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20)) - open;
}

}  // namespace

bool WebHost::Impl::Listen(const QHostAddress& address, const WebHostOptions& options, std::string& error) {
    // The host's connections come out of what is free beyond the reserve.
    web::GateLimits limits{options.maxPending, options.maxPendingPerPeer, 256, options.pendingGrace};
    // With 984 free and a reserve of 128, at most 856 connections, or the preset cap if that is
    // lower.
    limits.connections = std::min(limits.connections, FreeDescriptors() - options.descriptorReserve);
    // A negative result, once the reserve exceeds what is free, fails here too.
    if (limits.connections < 8) {
        error = "too few file descriptors left to serve pages (raise the limit: ulimit -n)";
        return false;
    }
    // Connections without the token may take at most half: 100 connections allow at most 50
    // pending.
    limits.pending = std::min(limits.pending, limits.connections / 2);
    web::ExtraOrigins origins;
    for (const std::string& o : options.origins) origins.push_back(QByteArray::fromStdString(o));
    // tls is null for plain HTTP; counters is shared so the gate may keep it past the host's
    // parts.
    gate = new web::WebGate(*token, tls.get(), *pages, limits, std::move(origins), counters);
    if (!gate->listen(address, options.port)) {
        error = "cannot listen on " + options.address + ":" + std::to_string(options.port) + ": " +
                S(gate->errorString());
        delete gate;
        return false;
    }
    port = gate->serverPort();
    // Set from the bound port, since the page server wants the token's instance set before it is
    // built.
    token->SetInstance(port);
    // full reports whether the sessions hold as many pages as they may.
    http = std::make_unique<web::PageServer>(*token, tls != nullptr, [this] { return pages->Full(); },
                                             options.metrics, *counters);
    http->Bind(gate);
    // Listening on every address: a URL for each of the machine's.
    std::vector<QHostAddress> shown{address};
    if (address == QHostAddress::AnyIPv4 || address == QHostAddress::AnyIPv6 || address == QHostAddress::Any) {
        shown.clear();
        for (const QHostAddress& a : QNetworkInterface::allAddresses()) {
            const bool v4 = a.protocol() == QAbstractSocket::IPv4Protocol;
            // AnyIPv4 skips IPv6 addresses; link-local addresses are skipped for every wildcard.
            if ((address == QHostAddress::AnyIPv4 && !v4) || a.isLinkLocal()) continue;
            shown.push_back(a);
        }
    }
    for (const QHostAddress& a : shown) {
        QHostAddress plain = a;
        // Drops the scope id so the URL carries no interface suffix.
        plain.setScopeId(QString());
        const bool v6 = plain.protocol() == QAbstractSocket::IPv6Protocol;
        const std::string text = S(plain.toString());
        sites.push_back(std::string(tls ? "https://" : "http://") + (v6 ? "[" + text + "]" : text) + ":" +
                        std::to_string(port));
    }
    // With no interface address left, loopback stands in, so sites is never empty and Url's
    // front() has an element.
    if (sites.empty()) sites.push_back(std::string(tls ? "https://" : "http://") + "127.0.0.1:" + std::to_string(port));
    return true;
}

bool WebHost::Impl::StartLoop(WebHost& host, std::string& error) {
    // Non-blocking, so the drain loop below ends when the counter is read back to zero instead of
    // blocking.
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0) {
        error = "cannot create the UI thread's wake-up descriptor";
        return false;
    }
    waker = std::make_unique<QSocketNotifier>(wakeFd, QSocketNotifier::Read);
    WebHost* self = &host;
    QObject::connect(waker.get(), &QSocketNotifier::activated, [self] {
        uint64_t count;
        // Each read takes the whole counter, so however many Wake calls came, one activation
        // serves them all.
        while (::read(self->impl_->wakeFd, &count, sizeof count) == sizeof count) {
        }
        // Posted work runs before the sends, so replies it queues go out in the same pass.
        self->RunPosted();
        self->Sends()->ServeAll();
    });
    timer = std::make_unique<QTimer>();
    // Fires once; its handler fires the due timers and TimersChanged rearms it for the next.
    timer->setSingleShot(true);
    QObject::connect(timer.get(), &QTimer::timeout, [self] {
        self->FireDueTimers(true);
        self->TimersChanged();
    });
    // Without a sample callback no chart timer runs and the pages get no chart.
    if (sample) {
        chartTimer = std::make_unique<QTimer>();
        QObject::connect(chartTimer.get(), &QTimer::timeout, [self] { self->impl_->TakeChartPoint(); });
        chartTimer->start(WEB_CHART_INTERVAL);
    }
    // Binds the send queue to the creating thread; SetWake makes sends queued from elsewhere wake
    // this loop.
    host.Sends()->BindToCurrentThread();
    host.Sends()->SetWake([self] { self->Wake(); });
    return true;
}

// One point for every page now, kept for the pages to come. A tick without
// an input watched adds none: the chart has a gap there.
void WebHost::Impl::TakeChartPoint() {
    const std::optional<WebSample> s = sample();
    // nullopt adds no point, leaving a gap in the chart.
    if (!s) return;
    // In ms of the tick count from the system time it had at the first point:
    // a point a second, never two at one time nor one before the last.
    const uint64_t tick = platform::TickMs();
    // Set once, at the first point: after that the chart never becomes empty again and the epoch
    // is no longer 0.
    if (chart.empty() && chartEpochMs == 0) chartEpochMs = platform::SystemSeconds() * 1000 - static_cast<int64_t>(tick);
    chart.push_back({chartEpochMs + static_cast<int64_t>(tick), s->bitsPerSecond, s->errors});
    // With WEB_CHART_POINTS at 300, the 301st point pushes out the oldest.
    if (chart.size() > WEB_CHART_POINTS) chart.pop_front();
    // Only the new point goes out; the whole history goes only to a page being greeted.
    pages->Broadcast(web::ChartMessage({chart.back()}));
}

WebHost::WebHost() : impl_(std::make_unique<Impl>()) {}

std::unique_ptr<WebHost> WebHost::Create(const WebHostOptions& options, std::string& error) {
    // Qt allows one application object per process, and this one is made below.
    if (QCoreApplication::instance()) {
        error = "a Qt application exists already in this process";
        return nullptr;
    }
    // A certificate and key come as a pair: both or neither.
    if (options.certFile.empty() != options.keyFile.empty()) {
        error = "TLS needs both --web-cert and --web-key";
        return nullptr;
    }
    // Only "localhost" is mapped by name; anything else must be a literal address, since
    // QHostAddress parses no host names.
    const QHostAddress address = options.address == "localhost" ? QHostAddress(QHostAddress::LocalHost)
                                                                 : QHostAddress(Q(options.address));
    if (address.isNull()) {
        error = "not an IP address to listen on: " + options.address;
        return nullptr;
    }
    for (const std::string& o : options.origins) {
        // An origin is a scheme and host (and port), without path or slash.
        const QUrl url(Q(o));
        if (!url.isValid() || (url.scheme() != "http" && url.scheme() != "https") || url.host().isEmpty() ||
            !url.path().isEmpty() || url.hasQuery() || o.back() == '/') {
            error = "--web-origin wants an origin such as https://deck.example.org, not \"" + o + "\"";
            return nullptr;
        }
    }
    std::unique_ptr<WebHost> host(new WebHost());
    Impl& impl = *host->impl_;
    impl.app = std::make_unique<QCoreApplication>(impl.argc, impl.argv);
    // Before the root becomes the current directory: relative names are
    // where the caller is.
    if (!options.certFile.empty()) {
        // LoadTls fills error itself when it returns null.
        impl.tls = web::LoadTls(options.certFile, options.keyFile, error);
        if (!impl.tls) return nullptr;
    }
    if (!options.root.empty()) {
        std::error_code ec;
        if (!std::filesystem::is_directory(options.root, ec)) {
            error = "--web-root " + options.root + " is not a directory";
            return nullptr;
        }
        // Stored in canonical form, symlinks resolved, so PathInside compares against the real
        // directory.
        impl.root = std::filesystem::canonical(options.root, ec).string();
        // Relative names typed in a page land in the root too.
        std::filesystem::current_path(impl.root, ec);
    }
    impl.token = std::make_unique<web::AccessToken>(options.token.empty() ? NewWebToken() : options.token);
    // The sessions must exist before Listen, since the gate is handed *pages.
    impl.StartPages(*host, options);
    impl.sample = options.sample;
    // On failure the host is destroyed here, so the destructor copes with a host started only
    // partly.
    if (!impl.Listen(address, options, error) || !impl.StartLoop(*host, error)) return nullptr;
    return host;
}

WebHost::~WebHost() {
    // Sends stop waking the loop first, before the eventfd they would write to is closed below.
    Sends()->SetWake(nullptr);
    CloseSends();
    if (impl_->pages) impl_->pages->CloseAll();
    impl_->watches.clear();
    impl_->timer.reset();
    impl_->windows.reset();
    // The notifier goes before its descriptor is closed.
    impl_->waker.reset();
    if (impl_->wakeFd >= 0) ::close(impl_->wakeFd);
    impl_->wakeFd = -1;
    // The page server owns the gate, which hands upgrades to the sessions.
    impl_->http.reset();
    impl_->pages.reset();
    // Waits up to ten seconds for pool threads still running before the application goes.
    QThreadPool::globalInstance()->waitForDone(10000);
    impl_->app.reset();
}

// Urls spends a fresh code on every site although only the first URL is returned.
std::string WebHost::Url() { return Urls().front(); }
std::vector<std::string> WebHost::Urls() {
    std::vector<std::string> urls;
    // One code per site, so each URL is redeemed once on its own.
    const std::vector<std::string> codes = impl_->token->NewCodes(impl_->sites.size());
    for (size_t i = 0; i < impl_->sites.size(); ++i)
        urls.push_back(impl_->sites[i] + impl_->token->BasePath() + "?code=" + codes[i]);
    return urls;
}
std::string WebHost::TokenUrl() const {
    // Carries the token itself, not a code, so it stays usable; only the first site is used.
    return impl_->sites.front() + impl_->token->BasePath() + "?token=" + impl_->token->Text();
}
const std::string& WebHost::Token() const { return impl_->token->Text(); }
uint16_t WebHost::Port() const { return impl_->port; }
int WebHost::ClientCount() const { return impl_->pages->Count(); }
uint64_t WebHost::BytesSent() const { return impl_->pages->BytesSent(); }
uint64_t WebHost::RefusedConnections() const { return impl_->gate->Refused(); }
int WebHost::PendingConnections() const { return impl_->gate->Pending(); }
WebHostStats WebHost::Stats() const { return impl_->counters->Read(); }

const char* WebRefusalName(WebRefusal refusal) {
    // The names follow WebRefusal's order; a value outside it gives "unknown".
    static constexpr const char* NAMES[WEB_REFUSAL_KINDS] = {
        "connection_limit", "pending_cap", "peer_cap", "token",   "origin",      "page_limit",
        "bad_request",      "slow_request", "flood",   "unread", "bad_message", "unanswered",
    };
    const int i = static_cast<int>(refusal);
    return i >= 0 && i < WEB_REFUSAL_KINDS ? NAMES[i] : "unknown";
}

void WebHost::Wake() {
    if (impl_->wakeFd < 0) return;
    uint64_t one = 1;
    // The result is ignored: a write that fails because the counter is full still leaves it
    // readable, so the loop still wakes.
    [[maybe_unused]] ssize_t n = ::write(impl_->wakeFd, &one, sizeof one);
}

// done() is checked between 5 ms slices of the event loop; the deadline is checked only before
// each slice, so a run may pass it by one slice.
bool WebHost::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

int WebHost::RunModal(Dialog& dialog) {
    web::WindowList& windows = *impl_->windows;
    web::Window& w = windows.Open(web::Window::Kind::Dialog);
    w.dialog = &dialog;
    // Created before the mirror, which is built on the dialog.
    dialog.Create();
    w.mirror = std::make_unique<web::DialogMirror>(w.number, dialog);
    windows.Announce(w);
    RunModalHook(dialog);
    windows.Wait(w, [&dialog] { return dialog.Ended(); });
    const int result = dialog.Result();
    // Flushed before Destroy so the pages see the dialog's last state.
    windows.Flush();
    dialog.Destroy();
    windows.Close(w);
    return result;
}

// These three may come while the host is going away, its windows gone.
void WebHost::DialogEnded(Dialog& dialog) {
    if (impl_->windows) impl_->windows->Ended(dialog);
}

void WebHost::WindowChanged(Dialog&) {
    if (impl_->windows) impl_->windows->ScheduleFlush();
}

void WebHost::ControlChanged(Dialog&, int) {
    if (impl_->windows) impl_->windows->ScheduleFlush();
}

void WebHost::TimersChanged() {
    // No timer before StartLoop has run.
    if (!impl_->timer) return;
    std::optional<uint64_t> due = Timers().NextDue();
    if (!due) {
        impl_->timer->stop();
        return;
    }
    const uint64_t now = platform::TickMs();
    // At most a second, so that a clock moved by a test is noticed too.
    const uint64_t wait = *due > now ? std::min<uint64_t>(*due - now, 1000) : 0;
    impl_->timer->start(static_cast<int>(wait));
}

int WebHost::ShowMessageBox(Dialog* owner, const std::string& caption, const std::string& text,
                            MessageButtons buttons) {
    web::WindowList& windows = *impl_->windows;
    const int ownerNumber = windows.OwnerNumber(owner);
    web::Window& w = windows.Open(web::Window::Kind::Message);
    w.buttons = buttons;
    w.open = web::MessageBoxSnapshot(w.number, ownerNumber, caption, text, buttons);
    // The Escape answer is read from the snapshot, so cancelling answers as the page's Escape
    // would.
    w.escape = w.open.value("escape").toInt();
    windows.Announce(w);
    windows.Wait(w, [&w] { return w.answer.has_value(); });
    // Read before Close, while the window still exists.
    const int answer = *w.answer;
    windows.Close(w);
    return answer;
}

std::optional<std::string> WebHost::AskFileName(Dialog* owner, const FileDialogRequest& request) {
    web::WindowList& windows = *impl_->windows;
    const int ownerNumber = windows.OwnerNumber(owner);
    web::Window& w = windows.Open(web::Window::Kind::File);
    web::StartFileDialog(w, request, impl_->root);
    w.owner = ownerNumber;
    windows.Announce(w);
    windows.Wait(w, [&w] { return w.answered; });
    // Copied out before Close; an unanswered dialog leaves it as nullopt.
    std::optional<std::string> path = w.path;
    windows.Close(w);
    return path;
}

std::string WebHost::PathRefusal(const std::string& path) const {
    // An empty string means the path is allowed; without a root every path is.
    if (impl_->root.empty() || PathInside(impl_->root, path)) return {};
    return "it leads outside " + impl_->root + ", the directory pages may use";
}

void WebHost::CancelModalRuns() { impl_->windows->CancelAll(); }

void WebHost::WatchReadable(int fd, std::function<void()> onReadable) {
    auto notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, std::move(onReadable));
    impl_->watches.push_back(std::move(notifier));
}

int WebHost::ShowPopupMenu(Dialog&, const std::vector<MenuItem>&) {
    // Only a notification-area icon opens one, and pages have none.
    return 0;
}

}  // namespace ui
