#include "platform/ui/web/gate.h"

#include <arpa/inet.h>
#include <cerrno>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <map>

#include "platform/ui/web/counters.h"
#include "platform/ui/web/sessions.h"
#include "platform/ui/web/token.h"

namespace ui::web {

namespace {

constexpr qsizetype MAX_HEAD_BYTES = 8192;
constexpr int HEAD_TIMEOUT_MS = 10000;
constexpr const char* DEADLINE_NAME = "tsdeck-head-deadline";

// The peer's address, read before any socket object is made for it.
QByteArray PeerOf(qintptr descriptor) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getpeername(static_cast<int>(descriptor), reinterpret_cast<sockaddr*>(&address), &size) != 0) return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, text, sizeof text);
    else if (address.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr, text, sizeof text);
    return QByteArray(text);
}

// The head of an HTTP request, as far as the gate needs it.
struct RequestHead {
    QByteArray method, target;
    std::map<QByteArray, QByteArray> headers;  // names in lower case
    QByteArray Header(const char* name) const {
        auto it = headers.find(name);
        return it == headers.end() ? QByteArray() : it->second;
    }
};

bool ParseHead(const QByteArray& head, RequestHead& out) {
    const QList<QByteArray> lines = head.split('\n');
    if (lines.isEmpty()) return false;
    const QList<QByteArray> first = lines[0].trimmed().split(' ');
    if (first.size() != 3 || !first[2].startsWith("HTTP/1.")) return false;
    out.method = first[0];
    out.target = first[1];
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        if (line.isEmpty()) break;
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) return false;
        out.headers[line.left(colon).trimmed().toLower()] = line.mid(colon + 1).trimmed();
    }
    return true;
}

QByteArray Refusal(int status, const char* reason, const char* text) {
    const QByteArray body = QByteArray(text) + "\n";
    return "HTTP/1.1 " + QByteArray::number(status) + " " + reason +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// Answers with the refusal and closes the connection once it is written.
void Refuse(QTcpSocket* socket, int status, const char* reason, const char* text) {
    socket->disconnect();
    socket->write(Refusal(status, reason, text));
    socket->disconnectFromHost();
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    if (socket->state() == QAbstractSocket::UnconnectedState) socket->deleteLater();
}

}  // namespace

WebGate::WebGate(const AccessToken& token, const QSslConfiguration* tls, Sessions& sessions, const GateLimits& limits,
                 ExtraOrigins origins, std::shared_ptr<Counters> counters)
    : token_(token), tls_(tls), sessions_(sessions), limits_(limits), origins_(std::move(origins)) {
    counts_->counters = std::move(counters);
    counts_->waiting = WaitingConnections<const void*>(static_cast<size_t>(std::max(limits.pending, 1)),
                                                       static_cast<size_t>(std::max(limits.pendingPerPeer, 1)),
                                                       limits.grace);
}

// A child of each socket the gate accepted: counts the socket's end when it
// goes with it, whoever deletes it.
class Tracker final : public QObject {
public:
    static constexpr const char* NAME = "tsdeck-connection-tracker";
    Tracker(std::shared_ptr<WebGate::Counts> counts, QObject* owner) : QObject(owner), counts_(std::move(counts)) {
        setObjectName(NAME);
    }
    ~Tracker() override {
        if (fd >= 0) ::close(fd);
        --counts_->live;
        counts_->Admitted(this);
    }
    static Tracker* Of(QObject* owner) {
        return static_cast<Tracker*>(owner->findChild<QObject*>(NAME, Qt::FindDirectChildrenOnly));
    }

    int fd = -1;  // the descriptor, until a socket owns it

private:
    std::shared_ptr<WebGate::Counts> counts_;
};

void WebGate::Counts::Admitted(const void* tracker) {
    if (!waiting.Remove(tracker)) return;
    pending = static_cast<int>(waiting.Count());
    counters->pending.store(pending, std::memory_order_relaxed);
}

namespace {

// The descriptor a tracked connection reads from: its own until a socket owns it.
int DescriptorOf(const Tracker* tracker) {
    if (tracker->fd >= 0) return tracker->fd;
    auto* socket = static_cast<QTcpSocket*>(tracker->parent());
    return static_cast<int>(socket->socketDescriptor());
}

// Bytes came that nobody has read yet: a request on its way.
bool Talking(const Tracker* tracker) {
    int unread = 0;
    const int fd = DescriptorOf(tracker);
    return fd >= 0 && ::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0;
}

}  // namespace

void WebGate::incomingConnection(qintptr descriptor) {
    const QByteArray peer = PeerOf(descriptor);
    Counts& counts = *counts_;
    if (counts.live >= limits_.connections) {
        // Every place is taken, by pages and requests that showed the token:
        // refused before anything is read, with a line a browser shows.
        if (!tls_) {
            const QByteArray busy = Refusal(503, "Service Unavailable",
                                            "tsdeck: too many connections at once; try again in a moment");
            [[maybe_unused]] ssize_t sent = ::send(static_cast<int>(descriptor), busy.data(),
                                                   static_cast<size_t>(busy.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::shutdown(static_cast<int>(descriptor), SHUT_WR);
        }
        ::close(static_cast<int>(descriptor));
        ++counts.refused;
        counts.counters->Refused(WebRefusal::ConnectionLimit);
        return;
    }
    // Over a limit of those without the token: one quiet past its grace
    // makes room, so that idle sockets, however fast they come back, never
    // lock out a browser whose first byte is slow to come.
    const std::string peerKey = peer.toStdString();
    const bool peerFull = counts.waiting.CountOf(peerKey) >= static_cast<size_t>(limits_.pendingPerPeer);
    if (std::optional<const void*> quiet = counts.waiting.GiveWay(
            peerKey, [](const void* t) { return Talking(static_cast<const Tracker*>(t)); })) {
        ++counts.refused;
        counts.counters->Refused(peerFull ? WebRefusal::PeerCap : WebRefusal::PendingCap);
        Evict(*quiet);
    }
    ++counts.live;
    // Whoever owns the connection by then, and whatever it disconnected,
    // its end is counted here.
    auto* tracker = new Tracker(counts_, this);
    counts.waiting.Add(tracker, peerKey);
    counts.pending = static_cast<int>(counts.waiting.Count());
    counts.counters->pending.store(counts.pending, std::memory_order_relaxed);
    if (tls_) {
        tracker->fd = static_cast<int>(descriptor);
        Sniff(descriptor, tracker);
        return;
    }
    Serve(descriptor, tracker, false);
}

void WebGate::Evict(const void* quiet) {
    auto* tracker = static_cast<Tracker*>(const_cast<void*>(quiet));
    counts_->Admitted(tracker);
    if (tracker->fd >= 0) {
        // Still sniffed on the gate's side: its notifier and descriptor go with it.
        delete tracker;
        return;
    }
    auto* socket = static_cast<QTcpSocket*>(tracker->parent());
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

void WebGate::Sniff(qintptr descriptor, QObject* owner) {
    // A TLS port: the first byte tells a TLS hello (22) from plain HTTP,
    // which gets a short hint instead of an empty reply. Read in place, so
    // that the hello is still there for the TLS socket.
    auto* tracker = static_cast<Tracker*>(owner);
    auto* notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, tracker);
    auto* deadline = new QTimer(notifier);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, tracker, [this, tracker] {
        counts_->counters->Refused(WebRefusal::SlowRequest);
        tracker->deleteLater();
    });
    deadline->start(HEAD_TIMEOUT_MS);
    connect(notifier, &QSocketNotifier::activated, tracker, [this, descriptor, tracker, notifier] {
        unsigned char first = 0;
        const ssize_t n = ::recv(tracker->fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        notifier->setEnabled(false);
        notifier->deleteLater();
        if (n == 1 && first == 22) {
            // A TLS hello: a client that speaks, whose request follows the handshake.
            counts_->waiting.Heard(tracker);
            tracker->fd = -1;
            Serve(descriptor, tracker, true);
            return;
        }
        if (n == 1) {
            // The request read first: a socket closed with unread data resets, losing the hint.
            char request[MAX_HEAD_BYTES];
            [[maybe_unused]] ssize_t read = ::recv(tracker->fd, request, sizeof request, MSG_DONTWAIT);
            counts_->counters->Refused(WebRefusal::BadRequest);
            const QByteArray hint = Refusal(400, "Bad Request", "tsdeck: this port speaks TLS: open it with https://");
            [[maybe_unused]] ssize_t sent =
                ::send(tracker->fd, hint.data(), static_cast<size_t>(hint.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::shutdown(tracker->fd, SHUT_WR);
        }
        tracker->deleteLater();
    });
}

void WebGate::Serve(qintptr descriptor, QObject* tracker, bool tls) {
    QTcpSocket* socket;
    if (tls) {
        auto* s = new QSslSocket(this);
        s->setSslConfiguration(*tls_);
        socket = s;
    } else {
        socket = new QTcpSocket(this);
    }
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        ::close(static_cast<int>(descriptor));
        delete tracker;
        return;
    }
    tracker->setParent(socket);
    if (tls) static_cast<QSslSocket*>(socket)->startServerEncryption();
    // A client that never finishes its head is not kept waiting for.
    auto* deadline = new QTimer(socket);
    deadline->setObjectName(DEADLINE_NAME);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, socket, [this, socket] {
        counts_->counters->Refused(WebRefusal::SlowRequest);
        socket->abort();
        socket->deleteLater();
    });
    deadline->start(HEAD_TIMEOUT_MS);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { Inspect(socket); });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
}

void WebGate::Inspect(QTcpSocket* socket) {
    const QByteArray peeked = socket->peek(MAX_HEAD_BYTES + 1);
    const qsizetype end = peeked.indexOf("\r\n\r\n");
    if (end < 0) {
        if (QObject* tracker = Tracker::Of(socket)) counts_->waiting.Heard(tracker);
        if (peeked.size() > MAX_HEAD_BYTES) {
            counts_->counters->Refused(WebRefusal::BadRequest);
            Refuse(socket, 431, "Request Header Fields Too Large", "tsdeck: request too large");
        }
        return;
    }
    RequestHead head;
    if (!ParseHead(peeked.left(end), head)) {
        counts_->counters->Refused(WebRefusal::BadRequest);
        Refuse(socket, 400, "Bad Request", "tsdeck: bad request");
        return;
    }
    const QUrl target(QString::fromLatin1(head.target));
    if (!token_.CarriedBy(target, head.Header("cookie"), head.Header("authorization"))) {
        counts_->counters->Refused(WebRefusal::Token);
        Refuse(socket, 401, "Unauthorized", RefusalText(target).c_str());
        return;
    }
    delete socket->findChild<QTimer*>(DEADLINE_NAME, Qt::FindDirectChildrenOnly);
    if (QObject* tracker = Tracker::Of(socket)) counts_->Admitted(tracker);
    socket->disconnect(this);
    socket->disconnect(socket);
    if (head.Header("upgrade").toLower() == "websocket") {
        if (!PassUpgrade(socket, head.Header("host"), head.Header("origin"))) return;
    } else {
        PassRequest(socket);
    }
    // The head is still unread: let its new owner find it, outside this handler.
    QTimer::singleShot(0, socket, [socket] { emit socket->readyRead(); });
}

bool WebGate::PassUpgrade(QTcpSocket* socket, const QByteArray& host, const QByteArray& origin) {
    // Only the page served here may open the socket: a page of another site
    // in the same browser may know the address, never its origin.
    const QByteArray scheme = tls_ ? "https://" : "http://";
    const bool extra = std::find(origins_.begin(), origins_.end(), origin) != origins_.end();
    if (!extra && (host.isEmpty() || origin != scheme + host)) {
        counts_->counters->Refused(WebRefusal::Origin);
        Refuse(socket, 403, "Forbidden", "tsdeck: the WebSocket must come from tsdeck's own page");
        return false;
    }
    if (sessions_.Full()) {
        counts_->counters->Refused(WebRefusal::PageLimit);
        Refuse(socket, 503, "Service Unavailable", "tsdeck: too many pages connected");
        return false;
    }
    sessions_.Adopt(socket);
    return true;
}

void WebGate::PassRequest(QTcpSocket* socket) {
    addPendingConnection(socket);
    emit newConnection();
}

}  // namespace ui::web
