// The web host's HTTP side: serves the page's three files under the
// instance's own path, and the metrics at /metrics when the host has them,
// over the gate's connections, each request checked for the access token
// again (the gate saw only a connection's first). A one-time code is
// exchanged there for a session cookie. UI thread only.
#pragma once

#include <QHttpServerResponse>
#include <functional>
#include <memory>
#include <string>

class QHttpServer;
class QHttpServerRequest;

namespace ui::web {

class AccessToken;
class WebGate;
struct Counters;

class PageServer {
public:
    // secure: the page is served over TLS (its cookie then says so); full:
    // whether as many pages are connected as may be; metrics: the text of
    // GET /metrics (empty: not served); requests refused for want of the
    // token are counted in counters. The token's instance must be set.
    PageServer(AccessToken& token, bool secure, std::function<bool()> full, std::function<std::string()> metrics,
               Counters& counters);
    ~PageServer();
    // Serves the connections the gate passes on; the server owns the gate from here.
    void Bind(WebGate* gate);

private:
    QHttpServerResponse Serve(const QHttpServerRequest& request, const char* file, const char* type);
    // What a page asks when its socket was refused: why, in plain words.
    QHttpServerResponse Check(const QHttpServerRequest& request) const;
    // GET /metrics, for the token alone (a query or a bearer token) or a session.
    QHttpServerResponse Metrics(const QHttpServerRequest& request) const;

    AccessToken& token_;
    bool secure_;
    std::function<bool()> full_;
    std::function<std::string()> metrics_;
    Counters& counters_;
    std::unique_ptr<QHttpServer> http_;
};

}  // namespace ui::web
