// The web host's gate: reads the head of each new connection before anyone
// else sees it. Requests without the access token are refused here;
// WebSocket upgrades that pass (and come from a page of this server) go to
// the pages' sessions, everything else to the HTTP server bound to the gate.
// UI thread only.
#pragma once

#include <QByteArray>
#include <QSslConfiguration>
#include <QTcpServer>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "platform/ui/waiting_connections.h"

class QTcpSocket;

namespace ui::web {

class AccessToken;
class Sessions;
struct Counters;

// How many connections the gate holds at most. Those that have not shown
// the token yet are few, in all and per peer address, so that anyone who
// can reach the port cannot use up the process's descriptors or memory:
// over those limits one quiet past its grace gives way to the newcomer
// (see WaitingConnections); over the limit of all connections the
// newcomer is refused.
struct GateLimits {
    int pending = 64;         // connections that have not shown the token
    int pendingPerPeer = 8;   // of those, from one peer address
    int connections = 256;    // every connection, pages and requests included
    std::chrono::milliseconds grace{2000};  // a newcomer's time to start talking
};

// Origins a page's WebSocket may come from besides the server's own.
using ExtraOrigins = std::vector<QByteArray>;

class WebGate final : public QTcpServer {
public:
    // tls: the configuration to serve TLS with (nullptr: plain TCP); the
    // token, tls and sessions must outlive the gate. What it refuses and
    // holds is counted in counters.
    WebGate(const AccessToken& token, const QSslConfiguration* tls, Sessions& sessions, const GateLimits& limits,
            ExtraOrigins origins, std::shared_ptr<Counters> counters);

    // Connections closed at accept for being over a limit, so far.
    uint64_t Refused() const { return counts_->refused; }
    // Connections held now that have not shown the token.
    int Pending() const { return counts_->pending; }

    // Shared with the sockets' clean-up, which may run as the gate goes away.
    struct Counts {
        int live = 0, pending = 0;
        uint64_t refused = 0;
        // The pending ones, by tracker, quietest first.
        WaitingConnections<const void*> waiting{64, 8};
        std::shared_ptr<Counters> counters;  // pending mirrored, for other threads
        // Forgets that the connection has yet to show the token (once).
        void Admitted(const void* tracker);
    };

protected:
    void incomingConnection(qintptr descriptor) override;


private:
    // TLS: waits for the first byte, then serves a TLS hello or answers
    // plain HTTP with a hint. tracker counts the connection.
    void Sniff(qintptr descriptor, QObject* tracker);
    void Serve(qintptr descriptor, QObject* tracker, bool tls);
    void Inspect(QTcpSocket* socket);
    // Closes a connection that has not shown the token, to make room.
    void Evict(const void* tracker);
    // False when the upgrade was refused.
    bool PassUpgrade(QTcpSocket* socket, const QByteArray& host, const QByteArray& origin);
    void PassRequest(QTcpSocket* socket);



    const AccessToken& token_;
    const QSslConfiguration* tls_;
    Sessions& sessions_;
    GateLimits limits_;
    ExtraOrigins origins_;
    std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

}  // namespace ui::web
