// tsdeck --metrics: GET /metrics (and HEAD) answered with the text a render
// function gives, without a token, for a scraper on the same machine; any
// other path is 404. Qt's HTTP server answers, the one the web host uses,
// on a thread and event loop of its own: it never touches the dialogs or the
// UI thread, and what it serves is read from atomic words, so a scraper,
// however slow, holds up nothing but itself.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// "[ADDR:]PORT" as the command line gives it: ADDR an IPv4 address, an IPv6
// one in brackets or "localhost" (127.0.0.1 when not given); PORT 0 to
// 65535. False when the text is not of that form.
bool ParseListenAddress(const std::string& text, std::string& address, uint16_t& port);
// Whether only this machine can reach address (127.x, ::1, localhost).
bool IsLoopbackAddress(const std::string& address);
// The names a request to the metrics may give as its Host (in lower case,
// IPv6 addresses in brackets; the port, when given, must be the server's):
// the address itself; on loopback also localhost, 127.0.0.1 and [::1]; on
// every address (0.0.0.0, ::) also each address of the machine and its host
// name. A request naming anything else is answered 421 without the figures.
std::vector<std::string> MetricsHostNames(const std::string& address);

// Listening starts as soon as the server is made, so that a port in use is
// said before anything else starts; answering starts with Serve, once the
// host's application (Qt's event loops need one) exists. Made, served and
// destroyed on one thread.
class MetricsServer {
public:
    // Binds address:port (port 0: any free one); nullptr with a one-line
    // reason in error. render runs on the server's thread.
    static std::unique_ptr<MetricsServer> Listen(const std::string& address, uint16_t port,
                                                 std::function<std::string()> render, std::string& error);
    // Closes every connection, stops listening and joins the thread.
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // Starts answering on the server's own thread; the process's
    // QCoreApplication must exist until Stop or the destructor. False with
    // a one-line reason in error.
    bool Serve(std::string& error);
    // Stops answering and listening, and joins the thread; the port is
    // free again once this returns.
    void Stop();

    uint16_t Port() const { return m_port; }
    // The line to print at start: where the metrics are, and who may read them.
    std::string Announcement() const;

    // Connections served at once; more are closed as they are accepted.
    static constexpr int MAX_CONNECTIONS = 16;
    // A connection is closed this long after it was accepted: time enough
    // for a request and its answer.
    static constexpr int CONNECTION_TIMEOUT_MS = 5000;
    // A connection that sends more than this (a scrape's request is a few
    // hundred bytes) is closed.
    static constexpr int MAX_REQUEST_BYTES = 8192;

private:
    class Thread;
    MetricsServer() = default;

    std::string m_address;
    uint16_t m_port = 0;
    int m_listenFd = -1;  // until the thread's server owns it
    std::function<std::string()> m_render;
    std::unique_ptr<Thread> m_thread;
};

// The --metrics option of the program, on either host.
struct MetricsEndpoint {
    std::string address;
    uint16_t port = 0;
};
// Its value, [ADDR:]PORT; false with a one-line reason in error.
bool ParseMetricsOption(const std::string& value, MetricsEndpoint& endpoint, std::string& error);
// Listens there for the process's metrics (Metrics::Process) and says where
// on out; nullptr after one line on err when it cannot. Serve it once the
// host exists (ServeMetrics below).
std::unique_ptr<MetricsServer> ListenForMetrics(const MetricsEndpoint& endpoint, std::FILE* out, std::FILE* err);
// Starts answering when there is a server; false after one line on err
// when it cannot.
bool ServeMetrics(MetricsServer* server, std::FILE* err);
