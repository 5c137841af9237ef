#include "platform/ui/web/sessions.h"

#include <QPointer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/ui/web/counters.h"
#include "platform/ui/web/text.h"

namespace ui::web {

namespace {

constexpr int MAX_CLIENTS = 32;
// What a page may send: a burst as large as a fast operator's, then a
// steady rate well above what typing or clicking makes.
constexpr double MESSAGE_BURST = 400;
constexpr double MESSAGES_PER_SECOND = 200;
// A page from an address whose last page was closed for sending too fast
// is let in once that page's allowance has refilled this far: connecting
// again at once would cost the dialogs more than the messages it may send.
constexpr double REJOIN_ALLOWANCE = MESSAGE_BURST / 4;
// How long the queued messages are applied before the sockets are read again.
constexpr std::chrono::milliseconds WORK_SLICE{4};

}  // namespace

Sessions::Sessions(Greeting greeting, Handler handler, const PageLimits& limits)
    : greeting_(std::move(greeting)),
      handler_(std::move(handler)),
      limits_(limits),
      server_(std::make_unique<QWebSocketServer>(QStringLiteral("tsdeck"), QWebSocketServer::NonSecureMode)) {
    QObject::connect(server_.get(), &QWebSocketServer::newConnection, server_.get(), [this] {
        while (QWebSocket* s = server_->nextPendingConnection()) Accept(std::unique_ptr<QWebSocket>(s));
    });
    workTimer_.setSingleShot(true);
    QObject::connect(&workTimer_, &QTimer::timeout, [this] { Work(); });
    QObject::connect(&pingTimer_, &QTimer::timeout, [this] { Ping(); });
    pingTimer_.start(limits_.pingInterval);
}

Sessions::~Sessions() = default;

bool Sessions::Full() const { return static_cast<int>(clients_.size()) + held_ >= MAX_CLIENTS; }

std::chrono::milliseconds Sessions::Cooling(const QString& peer) const {
    const auto it = spent_.find(peer);
    if (it == spent_.end()) return {};
    const double seconds = (REJOIN_ALLOWANCE - it->second.allowance) / MESSAGES_PER_SECOND -
                           std::chrono::duration<double>(std::chrono::steady_clock::now() - it->second.at).count();
    return std::chrono::milliseconds(seconds > 0 ? static_cast<int64_t>(std::ceil(seconds * 1000)) : 0);
}

void Sessions::Adopt(QTcpSocket* socket) {
    const std::chrono::milliseconds wait = Cooling(socket->peerAddress().toString());
    if (wait.count() <= 0) {
        server_->handleConnection(socket);
        return;
    }
    // Held until then, counted among the pages, its head unread.
    ++held_;
    QTimer::singleShot(wait, server_.get(), [this, s = QPointer<QTcpSocket>(socket)] {
        --held_;
        if (!s) return;
        if (s->state() != QAbstractSocket::ConnectedState) {
            s->deleteLater();
            return;
        }
        server_->handleConnection(s);
        emit s->readyRead();
    });
}

void Sessions::Broadcast(const QJsonObject& message) {
    const QString text = Q(ToText(message));
    for (Client& c : clients_) SendTo(*c.socket, text);
}

Sessions::Client* Sessions::Find(uint64_t number) {
    for (Client& c : clients_)
        if (c.number == number) return &c;
    return nullptr;
}

bool Sessions::Allowed(Client& c) {
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - c.refilled).count();
    c.refilled = now;
    c.allowance = std::min(MESSAGE_BURST, c.allowance + seconds * MESSAGES_PER_SECOND);
    if (c.allowance < 1) return false;
    c.allowance -= 1;
    return true;
}

void Sessions::Count(WebRefusal why) {
    if (counters_) counters_->Refused(why);
}

void Sessions::CountPages() {
    if (counters_) counters_->pages.store(Count(), std::memory_order_relaxed);
    // Every page hears it, the one that came or stayed alike.
    if (Count() != toldPages_) {
        toldPages_ = Count();
        Broadcast(PagesMessage(toldPages_));
    }
}

void Sessions::Shed(Client& c, QWebSocketProtocol::CloseCode code, WebRefusal why, const char* reason) {
    Count(why);
    std::fprintf(stderr, "tsdeck: web: a page %s; its connection is closed\n", reason);
    const uint64_t number = c.number;
    std::erase_if(work_, [number](const Pending& p) { return p.page == number; });
    QWebSocket& s = *c.socket;
    s.disconnect(&s, &QWebSocket::textMessageReceived, nullptr, nullptr);
    if (s.bytesToWrite() > limits_.maxUnreadBytes) {
        // Nothing more would reach it: the close frame would wait behind the rest.
        s.abort();
    } else {
        s.close(code, QString::fromUtf8(reason));
    }
}

void Sessions::Ping() {
    for (Client& c : clients_) {
        if (c.socket->state() != QAbstractSocket::ConnectedState) continue;
        if (c.awaitingPong) {
            Count(WebRefusal::Unanswered);
            std::fprintf(stderr, "tsdeck: web: a page stopped answering; its connection is closed\n");
            c.socket->abort();
            continue;
        }
        c.awaitingPong = true;
        c.socket->ping();
    }
}

void Sessions::CloseAll() {
    Broadcast(QJsonObject{{"t", "bye"}});
    for (auto& c : clients_) {
        c.socket->disconnect();
        c.socket->close(QWebSocketProtocol::CloseCodeGoingAway, "tsdeck has ended");
        c.socket->flush();
    }
    clients_.clear();
    CountPages();
}

void Sessions::Accept(std::unique_ptr<QWebSocket> socket) {
    socket->setMaxAllowedIncomingMessageSize(MAX_MESSAGE_BYTES);
    socket->setMaxAllowedIncomingFrameSize(MAX_MESSAGE_BYTES);
    const uint64_t number = nextClient_++;
    QWebSocket* s = socket.get();
    QObject::connect(s, &QWebSocket::textMessageReceived, s,
                     [this, number](const QString& text) { Received(number, text); });
    QObject::connect(s, &QWebSocket::pong, s, [this, number](quint64, const QByteArray&) {
        if (Client* c = Find(number)) c->awaitingPong = false;
    });
    QObject::connect(s, &QWebSocket::binaryMessageReceived, s, [this, number](const QByteArray&) {
        Count(WebRefusal::BadMessage);
        Drop(number, QWebSocketProtocol::CloseCodeDatatypeNotSupported, "text messages only");
    });
    QObject::connect(s, &QWebSocket::disconnected, s, [this, number] {
        // Later: the socket is still in its own signal.
        QTimer::singleShot(0, server_.get(), [this, number] {
            std::erase_if(clients_, [number](const Client& c) { return c.number == number; });
            CountPages();
        });
    });
    // The page joins the others after its greeting: what the greeting has
    // the others hear first does not reach it as well.
    for (const QJsonObject& message : greeting_()) SendTo(*s, message);
    Client c{number, std::move(socket), MESSAGE_BURST, std::chrono::steady_clock::now()};
    if (auto it = spent_.find(c.socket->peerAddress().toString()); it != spent_.end()) {
        // Allowed() refills it from then on.
        c.allowance = it->second.allowance;
        c.refilled = it->second.at;
    }
    clients_.push_back(std::move(c));
    CountPages();
}

void Sessions::Drop(uint64_t number, QWebSocketProtocol::CloseCode code, const QString& reason) {
    for (Client& c : clients_)
        if (c.number == number) c.socket->close(code, reason);
}

void Sessions::Received(uint64_t number, const QString& text) {
    Client* c = Find(number);
    if (!c) return;
    if (!Allowed(*c)) {
        // Left behind for the address's next page; what has refilled fully is forgotten.
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(spent_, [now](const auto& e) {
            return now - e.second.at > std::chrono::duration<double>(MESSAGE_BURST / MESSAGES_PER_SECOND);
        });
        spent_[c->socket->peerAddress().toString()] = Spent{c->allowance, c->refilled};
        Shed(*c, QWebSocketProtocol::CloseCodePolicyViolated, WebRefusal::Flood,
             "sent messages faster than an operator can");
        return;
    }
    std::string why;
    std::optional<ClientMessage> m = ParseClientMessage(S(text), why);
    if (!m) {
        Count(WebRefusal::BadMessage);
        std::fprintf(stderr, "tsdeck: web: a page sent a bad message (%s); its connection is closed\n", why.c_str());
        Drop(number, QWebSocketProtocol::CloseCodePolicyViolated, Q(why));
        return;
    }
    c->lastTurn = std::max(c->lastTurn, turn_) + 1;
    const auto at = std::upper_bound(work_.begin(), work_.end(), c->lastTurn,
                                     [](uint64_t turn, const Pending& p) { return turn < p.turn; });
    work_.insert(at, Pending{number, c->lastTurn, std::move(*m)});
    if (!workTimer_.isActive()) workTimer_.start(0);
}

void Sessions::Work() {
    // One at a time: a message may run a modal loop, in which the next ones
    // (the answer to the box it opened) are applied.
    const auto slice = std::chrono::steady_clock::now() + WORK_SLICE;
    while (!work_.empty() && !(pause_ && pause_())) {
        if (std::chrono::steady_clock::now() >= slice) {
            // The sockets first: another page's message may be waiting there.
            workTimer_.start(0);
            return;
        }
        Pending next = std::move(work_.front());
        work_.pop_front();
        turn_ = std::max(turn_, next.turn);
        handler_(next.message);
        if (next.message.seq) SendTo(next.page, AckMessage(*next.message.seq));
    }
}

void Sessions::Resume() {
    if (!work_.empty() && !workTimer_.isActive()) workTimer_.start(0);
}

void Sessions::SendTo(QWebSocket& socket, const QJsonObject& message) { SendTo(socket, Q(ToText(message))); }

void Sessions::SendTo(QWebSocket& socket, const QString& text) {
    if (socket.state() != QAbstractSocket::ConnectedState) return;
    bytesSent_ += static_cast<uint64_t>(text.size());
    socket.sendTextMessage(text);
    if (socket.bytesToWrite() > limits_.maxUnreadBytes)
        for (Client& c : clients_)
            if (c.socket.get() == &socket) Shed(c, QWebSocketProtocol::CloseCodePolicyViolated, WebRefusal::Unread,
                                                     "left too much unread");
}

void Sessions::SendTo(uint64_t number, const QJsonObject& message) {
    for (Client& c : clients_)
        if (c.number == number) SendTo(*c.socket, message);
}

}  // namespace ui::web
