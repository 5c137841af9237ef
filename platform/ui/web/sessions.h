// The pages' WebSocket sessions on the web host: takes the sockets the gate
// lets through, greets each page with the state of every open window,
// validates what a page sends (a bad message closes its connection) and
// queues it, and hands the messages on one at a time once the loop is free
// of every socket's handler, since applying one may run a nested modal
// loop. Each message a page numbered is acknowledged once applied. Each
// page's messages are applied in the order it sent them, the pages' taking
// turns, and the loop reads the sockets again every few milliseconds of
// applying: one page's backlog never holds up another page's click.
//
// No page can hold up the dialogs or the other pages: one that sends faster
// than an operator could, or leaves unread more than a bound of what it was
// sent, is closed with the reason, its queued messages dropped; one whose
// peer stopped answering pings is closed too. A page closed for sending too
// fast leaves its allowance behind: the next page from the same address
// starts with what it has refilled to since, and waits until that is a
// working amount, so that connecting again neither renews it nor costs the
// dialogs more than the messages it brings. UI thread only.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QTimer>
#include <QWebSocketProtocol>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "platform/ui/web/host.h"
#include "platform/ui/web/protocol.h"

class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

namespace ui::web {

// The bounds a page must keep to stay connected.
struct PageLimits {
    // What a page may leave unread before it is taken for gone.
    int64_t maxUnreadBytes = 8 << 20;
    // A page whose peer has not answered one ping by the next is gone.
    std::chrono::milliseconds pingInterval{15000};
};

struct Counters;

class Sessions {
public:
    // The messages a new page gets first.
    using Greeting = std::function<std::vector<QJsonObject>()>;
    // Applies one validated message and sends its effects.
    using Handler = std::function<void(const ClientMessage&)>;

    Sessions(Greeting greeting, Handler handler, const PageLimits& limits = {});
    ~Sessions();

    // Whether as many pages are connected (or held) as may be.
    bool Full() const;
    // Takes a WebSocket upgrade the gate let through; its head is still unread.
    // One from an address whose last page was closed for sending too fast
    // is held until that page's allowance has refilled to a working amount.
    void Adopt(QTcpSocket* socket);
    // Sends a message to every page.
    void Broadcast(const QJsonObject& message);
    // While pause() holds, the pages' messages wait; Resume() goes on with them.
    void SetPause(std::function<bool()> pause) { pause_ = std::move(pause); }
    // Pages connected and pages closed for breaking a bound are counted
    // there from now on; it must outlive the sessions.
    void SetCounters(Counters* counters) { counters_ = counters; }
    void Resume();
    // Says goodbye to every page and closes its connection.
    void CloseAll();

    int Count() const { return static_cast<int>(clients_.size()); }
    // Bytes sent to pages so far (message payloads).
    uint64_t BytesSent() const { return bytesSent_; }

private:
    struct Client {
        uint64_t number;
        std::unique_ptr<QWebSocket> socket;
        // The page's allowance of messages, refilled at a steady rate.
        double allowance;
        std::chrono::steady_clock::time_point refilled;
        bool awaitingPong = false;
        uint64_t lastTurn = 0;  // the turn of its message queued last
    };
    // A validated message waiting for the loop. Pages take turns: a page's
    // next message gets the turn after its previous one, and never one
    // already applied, so that a page with many waiting goes on taking one
    // turn in each round while another's next message joins the next round.
    struct Pending {
        uint64_t page;
        uint64_t turn;
        ClientMessage message;
    };

    Client* Find(uint64_t number);
    // How long a new page from peer must wait before it is let in.
    std::chrono::milliseconds Cooling(const QString& peer) const;
    // Whether the client may send one more message now.
    static bool Allowed(Client& c);
    // Closes a page that broke a bound, says why on stderr, forgets its messages.
    void Shed(Client& c, QWebSocketProtocol::CloseCode code, WebRefusal why, const char* reason);
    void Count(WebRefusal why);
    void CountPages();
    void Ping();

    void Accept(std::unique_ptr<QWebSocket> socket);
    void Drop(uint64_t number, QWebSocketProtocol::CloseCode code, const QString& reason);
    void Received(uint64_t number, const QString& text);
    void Work();
    void SendTo(QWebSocket& socket, const QJsonObject& message);
    void SendTo(QWebSocket& socket, const QString& text);
    void SendTo(uint64_t number, const QJsonObject& message);

    // What pages closed for sending too fast had left, by peer address.
    struct Spent {
        double allowance;
        std::chrono::steady_clock::time_point at;
    };
    std::map<QString, Spent> spent_;
    int held_ = 0;  // new pages waiting to be let in
    int toldPages_ = 0;  // the count of pages they were last told

    Greeting greeting_;
    Handler handler_;
    PageLimits limits_;
    std::function<bool()> pause_;
    Counters* counters_ = nullptr;
    std::unique_ptr<QWebSocketServer> server_;
    std::vector<Client> clients_;
    uint64_t nextClient_ = 1;
    uint64_t bytesSent_ = 0;
    // Validated messages waiting for the loop, by turn (and arrival within one).
    std::deque<Pending> work_;
    uint64_t turn_ = 0;  // the latest turn applied
    QTimer workTimer_;
    QTimer pingTimer_;
};

}  // namespace ui::web
