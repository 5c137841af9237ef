#include "app/metrics_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <sys/ioctl.h>
#include <thread>

#include "app/metrics.h"
#include "platform/ui/waiting_connections.h"

namespace {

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

using Status = QHttpServerResponder::StatusCode;

void Answer(QHttpServerResponder& responder, Status status, const QByteArray& type, const QByteArray& body,
            bool withBody = true) {
    // Written head by head: a HEAD's answer says the length a GET's body has.
    responder.writeStatusLine(status);
    responder.writeHeaders({{"Content-Type", type},
                            {"Content-Length", QByteArray::number(body.size())},
                            {"Cache-Control", "no-store"}});
    if (status == Status::MethodNotAllowed) responder.writeHeader("Allow", "GET, HEAD");
    responder.writeBody(withBody ? body : QByteArray());
}

void AnswerText(QHttpServerResponder& responder, Status status, const char* text) {
    Answer(responder, status, "text/plain; charset=utf-8", QByteArray(text) + "\n");
}

// The listening socket, adopted from Listen, and what bounds a connection:
// how many are held, how long each lives and how much each may send. Over
// the limit, the connection that has been quiet longest without sending its
// request gives way to the newcomer, so that idle sockets or partial heads,
// however many, never keep a scrape out; when every place holds a request
// being answered, the newcomer is closed.
class BoundedServer final : public QTcpServer {
protected:
    void incomingConnection(qintptr descriptor) override {
        if (m_live >= MetricsServer::MAX_CONNECTIONS) {
            auto quiet = m_waiting.Quietest(nullptr, [](QTcpSocket* const& s) {
                int unread = 0;
                return ::ioctl(static_cast<int>(s->socketDescriptor()), FIONREAD, &unread) == 0 && unread > 0;
            });
            if (!quiet) {
                ::close(static_cast<int>(descriptor));
                return;
            }
            m_waiting.Remove(*quiet);
            (*quiet)->abort();
            (*quiet)->deleteLater();
        }
        auto* socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            ::close(static_cast<int>(descriptor));
            return;
        }
        ++m_live;
        m_waiting.Add(socket, {});
        // Torn down with the server, the sockets find these connections gone.
        connect(socket, &QObject::destroyed, this, [this, socket] {
            --m_live;
            m_waiting.Remove(socket);
        });
        auto end = [socket] {
            socket->abort();
            socket->deleteLater();
        };
        QTimer::singleShot(MetricsServer::CONNECTION_TIMEOUT_MS, socket, end);
        // Connected before the HTTP server's own reader, this sees each
        // piece before the server takes it in.
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, end, received = qint64{0}]() mutable {
            received += socket->bytesAvailable();
            if (received > MetricsServer::MAX_REQUEST_BYTES) return end();
            // Its head complete, it is a request being answered, no longer a place to take.
            if (socket->peek(MetricsServer::MAX_REQUEST_BYTES).contains("\r\n\r\n")) m_waiting.Remove(socket);
            else m_waiting.Heard(socket);
        });
        addPendingConnection(socket);
        emit newConnection();
    }

private:
    int m_live = 0;
    // Connections that have not sent a whole request head yet, quietest first.
    WaitingConnections<QTcpSocket*> m_waiting{MetricsServer::MAX_CONNECTIONS, MetricsServer::MAX_CONNECTIONS};
};

// "name" or "name:port" as a Host header gives it, the name in lower case
// (an IPv6 address keeps its brackets).
std::pair<QByteArray, QByteArray> SplitHost(const QByteArray& host) {
    const QByteArray h = host.trimmed().toLower();
    const qsizetype close = h.lastIndexOf(']');
    const qsizetype colon = h.lastIndexOf(':');
    if (colon > close && (close >= 0 || h.indexOf(':') == colon)) return {h.left(colon), h.mid(colon + 1)};
    return {h, {}};
}

}  // namespace

std::vector<std::string> MetricsHostNames(const std::string& address) {
    std::set<std::string> names;
    auto add = [&names](const QHostAddress& a) {
        QHostAddress plain = a;
        plain.setScopeId(QString());
        const std::string text = plain.toString().toLower().toStdString();
        names.insert(plain.protocol() == QAbstractSocket::IPv6Protocol ? "[" + text + "]" : text);
    };
    const bool any = address == "0.0.0.0" || address == "::";
    if (IsLoopbackAddress(address) || any) {
        names.insert("localhost");
        add(QHostAddress(QHostAddress::LocalHost));
        add(QHostAddress(QHostAddress::LocalHostIPv6));
    }
    if (address != "localhost") add(QHostAddress(QString::fromStdString(address)));
    if (any) {
        for (const QHostAddress& a : QNetworkInterface::allAddresses()) add(a);
        const QString host = QHostInfo::localHostName().toLower();
        if (!host.isEmpty()) {
            names.insert(host.toStdString());
            const QString domain = QHostInfo::localDomainName().toLower();
            if (!domain.isEmpty()) names.insert((host + "." + domain).toStdString());
        }
    }
    names.erase("[::]");
    names.erase("0.0.0.0");
    return {names.begin(), names.end()};
}

// The server's thread: Qt's HTTP server on an event loop of its own, until Stop.
class MetricsServer::Thread {
public:
    // Takes listenFd whatever happens.
    Thread(int listenFd, std::function<std::string()> render, const std::vector<std::string>& hosts, uint16_t port)
        : m_listenFd(listenFd),
          m_render(std::move(render)),
          m_hosts(hosts.begin(), hosts.end()),
          m_port(port),
          m_wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~Thread() {
        // Through a descriptor, not a posted Qt event: the loop's thread
        // sees all that came before the write (ThreadSanitizer too).
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(m_wakeFd, &one, sizeof one);
        if (m_thread.joinable()) m_thread.join();
        if (m_wakeFd >= 0) ::close(m_wakeFd);
    }

    // Empty once the server answers; else why it does not.
    std::string Start() {
        m_thread = std::thread([this] { Run(); });
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_error.has_value(); });
        return *m_error;
    }

private:
    void Run() {
        // First: the loop gives this thread the event dispatcher that the
        // sockets below register with.
        QEventLoop loop;
        QHttpServer http;
        http.route("/metrics", [this](const QHttpServerRequest& request, QHttpServerResponder&& responder) {
            // A page of another site that a browser on this machine opens
            // may rename itself to this address (DNS rebinding): its Host
            // header still says the site's name, never one of these.
            const auto [name, port] = SplitHost(request.value("Host"));
            if (!m_hosts.count(name.toStdString()) || (!port.isEmpty() && port.toUInt() != m_port))
                return AnswerText(responder, Status::MisdirectedRequest,
                                  "tsdeck: the metrics answer only to the names of the address they listen on");
            const auto method = request.method();
            if (method != QHttpServerRequest::Method::Get && method != QHttpServerRequest::Method::Head)
                return AnswerText(responder, Status::MethodNotAllowed, "tsdeck: GET /metrics");
            Answer(responder, Status::Ok, "text/plain; version=0.0.4; charset=utf-8",
                   QByteArray::fromStdString(m_render()), method == QHttpServerRequest::Method::Get);
        });
        http.setMissingHandler([](const QHttpServerRequest&, QHttpServerResponder&& responder) {
            AnswerText(responder, Status::NotFound, "tsdeck: only /metrics is served here");
        });
        auto* tcp = new BoundedServer();
        if (m_wakeFd < 0 || !tcp->setSocketDescriptor(m_listenFd)) {
            ::close(m_listenFd);
            delete tcp;
            Started("cannot serve metrics: the listening socket was refused");
            return;
        }
        http.bind(tcp);  // the HTTP server owns it from here
        // Written once to stop; readable from then on, so a stop asked for
        // before the loop runs ends it as soon as it does.
        QSocketNotifier wake(m_wakeFd, QSocketNotifier::Read);
        QObject::connect(&wake, &QSocketNotifier::activated, &loop, [&loop] { loop.quit(); });
        Started("");
        loop.exec();
    }
    void Started(const std::string& error) {
        std::lock_guard lock(m_mutex);
        m_error = error;
        m_changed.notify_all();
    }

    const int m_listenFd;
    const std::function<std::string()> m_render;
    const std::set<std::string> m_hosts;
    const uint16_t m_port;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<std::string> m_error;
    const int m_wakeFd;
};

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

std::unique_ptr<MetricsServer> MetricsServer::Listen(const std::string& address, uint16_t port,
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
    server->m_address = address;
    server->m_render = std::move(render);
    server->m_listenFd = ::socket(socketAddress.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (server->m_listenFd < 0 ||
        ::setsockopt(server->m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(server->m_listenFd, reinterpret_cast<sockaddr*>(&socketAddress), size) != 0 ||
        ::listen(server->m_listenFd, MAX_CONNECTIONS) != 0) {
        const int code = errno;
        error = "cannot listen on " + where + " for metrics: " + std::strerror(code);
        return nullptr;  // the destructor closes what was opened
    }
    sockaddr_storage bound{};
    socklen_t boundSize = sizeof bound;
    ::getsockname(server->m_listenFd, reinterpret_cast<sockaddr*>(&bound), &boundSize);
    server->m_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                       : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return server;
}

MetricsServer::~MetricsServer() { Stop(); }

bool MetricsServer::Serve(std::string& error) {
    if (m_thread || m_listenFd < 0) return true;
    if (!QCoreApplication::instance()) {
        error = "cannot serve metrics before the program's application exists";
        return false;
    }
    m_thread = std::make_unique<Thread>(m_listenFd, m_render, MetricsHostNames(m_address), m_port);
    m_listenFd = -1;
    error = m_thread->Start();
    if (error.empty()) return true;
    m_thread.reset();
    return false;
}

void MetricsServer::Stop() {
    m_thread.reset();
    if (m_listenFd >= 0) ::close(m_listenFd);
    m_listenFd = -1;
}

std::string MetricsServer::Announcement() const {
    const bool any = m_address == "0.0.0.0" || m_address == "::";
    const std::string host = m_address.find(':') != std::string::npos ? "[" + m_address + "]" : m_address;
    std::string line = any ? "tsdeck: metrics at /metrics on port " + std::to_string(m_port) +
                                 " of every address of this machine"
                           : "tsdeck: metrics at http://" + host + ":" + std::to_string(m_port) + "/metrics";
    if (!IsLoopbackAddress(m_address))
        line += " (no token: anyone who can reach " + (any ? std::string("this machine") : m_address) +
                " reads them)";
    return line;
}

bool ParseMetricsOption(const std::string& value, MetricsEndpoint& endpoint, std::string& error) {
    if (ParseListenAddress(value, endpoint.address, endpoint.port)) return true;
    error = "--metrics wants [ADDR:]PORT, not \"" + value + "\"";
    return false;
}

std::unique_ptr<MetricsServer> ListenForMetrics(const MetricsEndpoint& endpoint, std::FILE* out, std::FILE* err) {
    std::string error;
    std::unique_ptr<MetricsServer> server =
        MetricsServer::Listen(endpoint.address, endpoint.port, [] { return Metrics::Process().Render(); }, error);
    if (!server) {
        std::fprintf(err, "tsdeck: %s\n", error.c_str());
        return nullptr;
    }
    std::fprintf(out, "%s\n", server->Announcement().c_str());
    std::fflush(out);
    return server;
}

bool ServeMetrics(MetricsServer* server, std::FILE* err) {
    std::string error;
    if (!server || server->Serve(error)) return true;
    std::fprintf(err, "tsdeck: %s\n", error.c_str());
    return false;
}
