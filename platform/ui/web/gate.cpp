#include "platform/ui/web/gate.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <map>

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

WebGate::WebGate(const AccessToken& token, const QSslConfiguration* tls, Sessions& sessions, const GateLimits& limits)
    : token_(token), tls_(tls), sessions_(sessions), limits_(limits) {}

// A child of each socket the gate accepted: counts the socket's end when it
// goes with it, whoever deletes it.
class Tracker final : public QObject {
public:
    Tracker(std::shared_ptr<WebGate::Counts> counts, QTcpSocket* socket)
        : QObject(socket), counts_(std::move(counts)), socket_(socket) {}
    ~Tracker() override {
        --counts_->live;
        counts_->Admitted(socket_);
    }

private:
    std::shared_ptr<WebGate::Counts> counts_;
    const QTcpSocket* socket_;
};

void WebGate::Counts::Admitted(const QTcpSocket* socket) {
    auto w = waiting.find(socket);
    if (w == waiting.end()) return;
    auto it = perPeer.find(w->second);
    if (it != perPeer.end() && --it->second <= 0) perPeer.erase(it);
    waiting.erase(w);
    --pending;
}

void WebGate::incomingConnection(qintptr descriptor) {
    // Over a limit: closed before anything is read or allocated for it.
    const QByteArray peer = PeerOf(descriptor);
    Counts& counts = *counts_;
    auto same = counts.perPeer.find(peer);
    if (counts.live >= limits_.connections || counts.pending >= limits_.pending ||
        (same != counts.perPeer.end() && same->second >= limits_.pendingPerPeer)) {
        ::close(static_cast<int>(descriptor));
        ++counts.refused;
        return;
    }
    QTcpSocket* socket;
    if (tls_) {
        auto* s = new QSslSocket(this);
        s->setSslConfiguration(*tls_);
        socket = s;
    } else {
        socket = new QTcpSocket(this);
    }
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        ::close(static_cast<int>(descriptor));
        return;
    }
    ++counts.live;
    ++counts.pending;
    ++counts.perPeer[peer];
    counts.waiting[socket] = peer;
    // Whoever owns the socket by then, and whatever it disconnected, its
    // end is counted here.
    new Tracker(counts_, socket);
    if (tls_) static_cast<QSslSocket*>(socket)->startServerEncryption();
    // A client that never finishes its head is not kept waiting for.
    auto* deadline = new QTimer(socket);
    deadline->setObjectName(DEADLINE_NAME);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, socket, [socket] {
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
        if (peeked.size() > MAX_HEAD_BYTES)
            Refuse(socket, 431, "Request Header Fields Too Large", "tsdeck: request too large");
        return;
    }
    RequestHead head;
    if (!ParseHead(peeked.left(end), head)) {
        Refuse(socket, 400, "Bad Request", "tsdeck: bad request");
        return;
    }
    const QUrl target(QString::fromLatin1(head.target));
    if (!token_.CarriedBy(target, head.Header("cookie"))) {
        Refuse(socket, 401, "Unauthorized", RefusalText(target));
        return;
    }
    delete socket->findChild<QTimer*>(DEADLINE_NAME, Qt::FindDirectChildrenOnly);
    counts_->Admitted(socket);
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
    if (host.isEmpty() || origin != scheme + host) {
        Refuse(socket, 403, "Forbidden", "tsdeck: the WebSocket must come from tsdeck's own page");
        return false;
    }
    if (sessions_.Full()) {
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
