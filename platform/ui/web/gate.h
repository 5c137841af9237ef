// The web host's gate: reads the head of each new connection before anyone
// else sees it. Requests without the access token are refused here;
// WebSocket upgrades that pass (and come from a page of this server) go to
// the pages' sessions, everything else to the HTTP server bound to the gate.
// UI thread only.
#pragma once

#include <QByteArray>
#include <QSslConfiguration>
#include <QTcpServer>

class QTcpSocket;

namespace ui::web {

class AccessToken;
class Sessions;

class WebGate final : public QTcpServer {
public:
    // tls: the configuration to serve TLS with (nullptr: plain TCP); the
    // token, tls and sessions must outlive the gate.
    WebGate(const AccessToken& token, const QSslConfiguration* tls, Sessions& sessions);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void Inspect(QTcpSocket* socket);
    // False when the upgrade was refused.
    bool PassUpgrade(QTcpSocket* socket, const QByteArray& host, const QByteArray& origin);
    void PassRequest(QTcpSocket* socket);

    const AccessToken& token_;
    const QSslConfiguration* tls_;
    Sessions& sessions_;
};

}  // namespace ui::web
