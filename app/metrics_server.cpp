#include "app/metrics_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <vector>

#include "app/metrics.h"

namespace {

constexpr size_t MAX_HEAD_BYTES = 8192;
// After accept fails for want of descriptors, the listening socket rests this long.
constexpr int ACCEPT_BACKOFF_MS = 100;

bool ParsePort(const std::string& text, uint16_t& port) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long value = std::stoul(text);
    if (value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

// The socket address for an IP address text; false when it is none.
bool SocketAddress(const std::string& address, uint16_t port, sockaddr_storage& out, socklen_t& size) {
    out = {};
    const std::string ip = address == "localhost" ? "127.0.0.1" : address;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        size = sizeof(sockaddr_in);
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        size = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

std::string Response(int status, const char* reason, const char* type, const std::string& body, bool withBody) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
                       "\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nCache-Control: no-store\r\nConnection: close\r\n";
    if (status == 405) head += "Allow: GET, HEAD\r\n";
    return head + "\r\n" + (withBody ? body : std::string());
}

using Clock = std::chrono::steady_clock;

struct Connection {
    int fd;
    Clock::time_point deadline;
    std::string in, out;
    size_t sent = 0;
    bool answered = false;
    // The answer is out and the sending side shut: what the peer still
    // sends is read and dropped until it closes, so that no unread byte
    // turns the close into a reset that could lose the answer.
    bool draining = false;
};

}  // namespace

bool ParseListenAddress(const std::string& text, std::string& address, uint16_t& port) {
    address = "127.0.0.1";
    std::string portText = text;
    const size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        address = text.substr(0, colon);
        portText = text.substr(colon + 1);
        if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
            address = address.substr(1, address.size() - 2);
    }
    return !address.empty() && ParsePort(portText, port);
}

bool IsLoopbackAddress(const std::string& address) {
    return address.rfind("127.", 0) == 0 || address == "::1" || address == "localhost";
}

std::unique_ptr<MetricsServer> MetricsServer::Start(const std::string& address, uint16_t port,
                                                    std::function<std::string()> render, std::string& error) {
    const std::string where =
        (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" + std::to_string(port);
    sockaddr_storage socketAddress{};
    socklen_t size = 0;
    if (!SocketAddress(address, port, socketAddress, size)) {
        error = "--metrics " + where + ": not an IP address to listen on: " + address;
        return nullptr;
    }
    std::unique_ptr<MetricsServer> server(new MetricsServer());
    server->address_ = address;
    server->render_ = std::move(render);
    server->listenFd_ = ::socket(socketAddress.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (server->listenFd_ < 0 ||
        ::setsockopt(server->listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(server->listenFd_, reinterpret_cast<sockaddr*>(&socketAddress), size) != 0 ||
        ::listen(server->listenFd_, 16) != 0) {
        const int code = errno;
        error = "cannot listen on " + where + " for metrics: " + std::strerror(code);
        return nullptr;  // the destructor closes what was opened
    }
    sockaddr_storage bound{};
    socklen_t boundSize = sizeof bound;
    ::getsockname(server->listenFd_, reinterpret_cast<sockaddr*>(&bound), &boundSize);
    server->port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                      : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    server->wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (server->wakeFd_ < 0) {
        error = std::string("cannot serve metrics: ") + std::strerror(errno);
        return nullptr;
    }
    try {
        server->thread_ = std::thread(&MetricsServer::Run, server.get());
    } catch (const std::system_error& e) {
        error = std::string("cannot start the metrics thread: ") + e.what();
        return nullptr;
    }
    return server;
}

MetricsServer::~MetricsServer() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    if (wakeFd_ >= 0) ::close(wakeFd_);
    if (listenFd_ >= 0) ::close(listenFd_);
}

std::string MetricsServer::Announcement() const {
    const bool any = address_ == "0.0.0.0" || address_ == "::";
    const std::string host = address_.find(':') != std::string::npos ? "[" + address_ + "]" : address_;
    std::string line = any ? "tsdeck: metrics at /metrics on port " + std::to_string(port_) +
                                 " of every address of this machine"
                           : "tsdeck: metrics at http://" + host + ":" + std::to_string(port_) + "/metrics";
    if (!IsLoopbackAddress(address_))
        line += " (no token: anyone who can reach " + (any ? std::string("this machine") : address_) +
                " reads them)";
    return line;
}

void MetricsServer::Run() {
    std::vector<Connection> connections;
    Clock::time_point acceptResumes{};
    // Answers a connection's request once its head is complete.
    auto answer = [this](Connection& c) {
        const size_t end = c.in.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (c.in.size() <= MAX_HEAD_BYTES) return;
            c.out = Response(431, "Request Header Fields Too Large", "text/plain; charset=utf-8",
                             "tsdeck: request too large\n", true);
        } else {
            // "METHOD TARGET HTTP/1.x"; the query does not matter.
            const std::string_view line(c.in.data(), c.in.find("\r\n"));
            const size_t a = line.find(' '), b = a == std::string_view::npos ? a : line.find(' ', a + 1);
            const std::string_view method = line.substr(0, a);
            std::string_view target = b == std::string_view::npos ? std::string_view() : line.substr(a + 1, b - a - 1);
            target = target.substr(0, target.find('?'));
            if (b == std::string_view::npos || line.substr(b + 1).rfind("HTTP/1.", 0) != 0) {
                c.out = Response(400, "Bad Request", "text/plain; charset=utf-8", "tsdeck: bad request\n", true);
            } else if (target != "/metrics") {
                c.out = Response(404, "Not Found", "text/plain; charset=utf-8",
                                 "tsdeck: only /metrics is served here\n", true);
            } else if (method != "GET" && method != "HEAD") {
                c.out = Response(405, "Method Not Allowed", "text/plain; charset=utf-8", "tsdeck: GET /metrics\n",
                                 true);
            } else {
                c.out = Response(200, "OK", "text/plain; version=0.0.4; charset=utf-8", render_(), method == "GET");
            }
        }
        c.answered = true;
    };
    for (;;) {
        const auto now = Clock::now();
        std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}, {now >= acceptResumes ? listenFd_ : -1, POLLIN, 0}};
        int timeout = now >= acceptResumes ? -1
                                           : static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                  acceptResumes - now)
                                                                  .count()) + 1;
        for (const Connection& c : connections) {
            fds.push_back({c.fd, static_cast<short>(c.answered && !c.draining ? POLLOUT : POLLIN), 0});
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now).count() + 1;
            if (timeout < 0 || left < timeout) timeout = static_cast<int>(std::max<int64_t>(left, 0));
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
        if (fds[0].revents) break;
        if (fds[1].revents & POLLIN) {
            for (;;) {
                const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) {
                    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                        acceptResumes = Clock::now() + std::chrono::milliseconds(ACCEPT_BACKOFF_MS);
                    break;
                }
                if (static_cast<int>(connections.size()) >= MAX_CONNECTIONS) {
                    ::close(fd);
                    continue;
                }
                connections.push_back({fd, Clock::now() + std::chrono::milliseconds(CONNECTION_TIMEOUT_MS), {}, {}});
            }
        }
        // The connections polled are the first fds.size() - 2 of the list:
        // those accepted just now were not polled yet.
        const size_t polled = fds.size() - 2;
        for (size_t i = 0; i < polled; ++i) {
            Connection& c = connections[i];
            const short revents = fds[i + 2].revents;
            bool done = Clock::now() >= c.deadline || (revents & (POLLERR | POLLNVAL));
            if (!done && (!c.answered || c.draining) && (revents & (POLLIN | POLLHUP))) {
                char buffer[4096];
                const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
                if (n > 0 && !c.draining) {
                    c.in.append(buffer, static_cast<size_t>(n));
                    answer(c);
                } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    done = true;
                }
            }
            if (!done && c.answered && !c.draining) {
                const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
                if (n > 0) c.sent += static_cast<size_t>(n);
                else if (errno != EAGAIN && errno != EINTR) done = true;
                if (!done && c.sent == c.out.size()) {
                    ::shutdown(c.fd, SHUT_WR);
                    c.draining = true;
                }
            }
            if (done) {
                ::close(c.fd);
                c.fd = -1;
            }
        }
        std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });
    }
    for (const Connection& c : connections) ::close(c.fd);
}

bool ParseMetricsOption(const std::string& value, MetricsEndpoint& endpoint, std::string& error) {
    if (ParseListenAddress(value, endpoint.address, endpoint.port)) return true;
    error = "--metrics wants [ADDR:]PORT, not \"" + value + "\"";
    return false;
}

std::unique_ptr<MetricsServer> ServeMetrics(const MetricsEndpoint& endpoint, std::FILE* out, std::FILE* err) {
    std::string error;
    std::unique_ptr<MetricsServer> server =
        MetricsServer::Start(endpoint.address, endpoint.port, [] { return Metrics::Process().Render(); }, error);
    if (!server) {
        std::fprintf(err, "tsdeck: %s\n", error.c_str());
        return nullptr;
    }
    std::fprintf(out, "%s\n", server->Announcement().c_str());
    std::fflush(out);
    return server;
}
