// The web host: serves the dialogs to web browsers instead of drawing
// windows. An HTTP server hands out one static page; each page keeps a
// WebSocket to the host, which sends it the state of every open window and
// then what changes, and applies what the operator does there through the
// operator API. Modal runs, message boxes and file dialogs wait in nested
// event loops until a page answers, so dialog code runs exactly as on the Qt
// host. Several pages may watch and operate; closing every one of them
// changes nothing.
//
// Every request needs the access token (in the URL, or as a bearer token
// for GET /metrics), a one-time code from a URL the host made, or the
// session cookie a page gets for either; a WebSocket needs it too and must
// come from a page of this server (its Origin names the host it connected to). The thread that creates
// the host is its UI thread; no display is needed.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/host.h"

namespace ui {

// One point of the pages' chart: the input the program watches and the
// errors counted on it so far (a counter: the page charts its increments).
struct WebSample {
    uint64_t bitsPerSecond = 0;
    uint64_t errors = 0;
};

struct WebHostOptions {
    std::string address = "127.0.0.1";  // the address to listen on
    uint16_t port = 0;                   // 0: any free port
    std::string token;                   // empty: a random one
    std::string certFile, keyFile;       // PEM files: serve over TLS
    // Page origins accepted besides the server's own (a reverse proxy that
    // terminates TLS: "https://name").
    std::vector<std::string> origins;
    // Non-empty: every path a page gives must resolve, symlinks followed,
    // inside this directory.
    std::string root;
    // Connections that have not shown the token yet, in all and per peer
    // address: over these, one quiet for longer than pendingGrace is closed
    // to make room for a newcomer (while none is, the newcomer waits beside
    // them, up to a peer's worth more).
    int maxPending = 64, maxPendingPerPeer = 8;
    std::chrono::milliseconds pendingGrace{2000};
    // Descriptors the host never takes, whatever connects, so that the
    // program's own files (cards, recordings, the store) always open.
    int descriptorReserve = 128;
    // What a page may leave unread before it is closed, and how often pages
    // are pinged: one that has not answered a ping by the next is closed.
    int64_t maxUnreadBytes = 8 << 20;
    std::chrono::milliseconds pingInterval{15000};
    // The text of GET /metrics (Prometheus' text format), which needs the
    // token as the pages do, or as "Authorization: Bearer TOKEN". Called on
    // the UI thread; it must not wait. Empty: /metrics is not served.
    std::function<std::string()> metrics;
    // The pages' chart: called on the UI thread every WEB_CHART_INTERVAL to
    // take a point; it must not wait. nullopt: no input is watched now (no
    // point). Empty: the pages have no chart.
    std::function<std::optional<WebSample>()> sample;
};

constexpr std::chrono::milliseconds WEB_CHART_INTERVAL{1000};
// The points a page is greeted with: the last five minutes.
constexpr size_t WEB_CHART_POINTS = 300;

// Why the host refused a connection or a request, or closed a page.
enum class WebRefusal : int {
    ConnectionLimit,  // at accept: as many connections as the host may hold
    PendingCap,       // at accept: as many without the token as may wait
    PeerCap,          // at accept: as many without the token from that peer
    Token,            // no token, session or unused code (401)
    Origin,           // a WebSocket from another site's page (403)
    PageLimit,        // a WebSocket over the page limit (503)
    BadRequest,       // a malformed or oversized request head, plain HTTP to TLS
    SlowRequest,      // a request head not complete in time
    Flood,            // a page that sent faster than an operator can
    Unread,           // a page that left too much unread
    BadMessage,       // a page that sent a malformed message
    Unanswered,       // a page whose peer stopped answering pings
};
constexpr int WEB_REFUSAL_KINDS = static_cast<int>(WebRefusal::Unanswered) + 1;
// The reason as a label: "connection_limit", "pending_cap", ...
const char* WebRefusalName(WebRefusal refusal);

// What the host holds and has refused so far.
struct WebHostStats {
    int pages = 0;    // pages connected now
    int pending = 0;  // connections that have not shown the token yet
    std::array<uint64_t, WEB_REFUSAL_KINDS> refused{};  // by WebRefusal
};

class WebHost final : public Host {
public:
    // Starts listening, or returns nullptr with a one-line reason in error.
    static std::unique_ptr<WebHost> Create(const WebHostOptions& options, std::string& error);
    ~WebHost() override;

    // A URL an operator opens in one browser: it carries a one-time code
    // that the page exchanges for a session cookie, and is void from then
    // on. Each call makes a fresh one (up to 16 wait unused at a time).
    std::string Url();
    // As Url, one for each address served: listening on every address
    // (0.0.0.0, ::), one per address of the machine's interfaces.
    std::vector<std::string> Urls();
    // The URL with the token itself, for scripts that keep the token.
    std::string TokenUrl() const;
    const std::string& Token() const;
    uint16_t Port() const;
    // Pages connected now.
    int ClientCount() const;
    // Bytes sent to pages so far (message payloads), for the benchmark.
    uint64_t BytesSent() const;
    // Connections closed at accept for being over a limit, and those held
    // now that have not shown the token.
    uint64_t RefusedConnections() const;
    int PendingConnections() const;
    // Pages, pending connections and refusals by reason. Any thread, for as
    // long as the host lives.
    WebHostStats Stats() const;
    // UI thread: runs the event loop until done() holds or timeout (real
    // time) passes, serving pages, posts, sends and timers. True when done() held.
    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

    // Ends every open modal run as Cancel does, innermost first, after
    // answering the message boxes and file dialogs above them as their
    // Escape would.
    void CancelModalRuns() override;
    // Runs onReadable on the UI thread whenever fd has data, for as long as
    // the host lives; the caller reads the data and owns the descriptor.
    void WatchReadable(int fd, std::function<void()> onReadable);

    int RunModal(Dialog& dialog) override;
    int ShowMessageBox(Dialog* owner, const std::string& caption, const std::string& text,
                       MessageButtons buttons) override;
    std::optional<std::string> AskFileName(Dialog* owner, const FileDialogRequest& request) override;
    int ShowPopupMenu(Dialog& owner, const std::vector<MenuItem>& items) override;
    // Pages have no notification area: a dialog that would hide in one is
    // minimised instead, and stays on the page.
    bool TrayAvailable() const override { return false; }
    // Under a root: a path that leads outside it.
    std::string PathRefusal(const std::string& path) const override;
    bool SharedByOperators() const override { return true; }

    void WindowChanged(Dialog& dialog) override;
    void ControlChanged(Dialog& dialog, int id) override;
    void TimersChanged() override;
    void DialogEnded(Dialog& dialog) override;

    struct Impl;

protected:
    void Wake() override;

private:
    WebHost();
    std::unique_ptr<Impl> impl_;
};

// A fresh random access token (hex).
std::string NewWebToken();

// The token kept in a token file, or a new one written to it (readable by
// its owner only) when the file does not exist. A file that is not a
// regular file of the user running the program, or that others may read
// or write, is refused: false with a one-line reason in error.
bool WebTokenFromFile(const std::string& path, std::string& token, std::string& error);

// Whether path (relative ones from the current directory) resolves,
// symlinks followed, inside the directory root (itself resolved).
bool PathInside(const std::string& root, const std::string& path);

}  // namespace ui
