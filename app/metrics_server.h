// tsdeck --metrics: a plain HTTP server on a thread of its own that answers
// GET /metrics (and HEAD) with the text a render function gives, without a
// token, for a scraper on the same machine; any other path is 404. It never
// touches the dialogs or the UI thread: what it serves is read from atomic
// words, so a scraper, however slow, holds up nothing but itself.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

// "[ADDR:]PORT" as the command line gives it: ADDR an IPv4 address, an IPv6
// one in brackets or "localhost" (127.0.0.1 when not given); PORT 0 to
// 65535. False when the text is not of that form.
bool ParseListenAddress(const std::string& text, std::string& address, uint16_t& port);
// Whether only this machine can reach address (127.x, ::1, localhost).
bool IsLoopbackAddress(const std::string& address);

class MetricsServer {
public:
    // Binds address:port (port 0: any free one) and starts serving; nullptr
    // with a one-line reason in error. render runs on the server's thread.
    static std::unique_ptr<MetricsServer> Start(const std::string& address, uint16_t port,
                                                std::function<std::string()> render, std::string& error);
    // Stops serving, closes every connection and joins the thread.
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    uint16_t Port() const { return port_; }
    // The line to print at start: where the metrics are, and who may read them.
    std::string Announcement() const;

    // Connections served at once; more are closed as they are accepted.
    static constexpr int MAX_CONNECTIONS = 16;
    // A connection must have sent its request and taken the answer by then.
    static constexpr int CONNECTION_TIMEOUT_MS = 5000;

private:
    MetricsServer() = default;
    void Run();

    std::string address_;
    uint16_t port_ = 0;
    int listenFd_ = -1;
    int wakeFd_ = -1;  // written once to stop the thread
    std::function<std::string()> render_;
    std::thread thread_;
};

// The --metrics option of the program, on either host.
struct MetricsEndpoint {
    std::string address;
    uint16_t port = 0;
};
// Its value, [ADDR:]PORT; false with a one-line reason in error.
bool ParseMetricsOption(const std::string& value, MetricsEndpoint& endpoint, std::string& error);
// Serves the process's metrics (Metrics::Process) there and says where on
// out; nullptr after one line on err when it cannot.
std::unique_ptr<MetricsServer> ServeMetrics(const MetricsEndpoint& endpoint, std::FILE* out, std::FILE* err);
