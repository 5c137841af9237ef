// The web host's HTTP side: serves the page's three files over the gate's
// connections, each request checked for the access token again (the gate
// saw only a connection's first). UI thread only.
#pragma once

#include <QHttpServerResponse>
#include <memory>

class QHttpServer;
class QHttpServerRequest;

namespace ui::web {

class AccessToken;
class WebGate;

class PageServer {
public:
    // secure: the page is served over TLS (its cookie then says so).
    PageServer(const AccessToken& token, bool secure);
    ~PageServer();
    // Serves the connections the gate passes on; the server owns the gate from here.
    void Bind(WebGate* gate);

private:
    QHttpServerResponse Serve(const QHttpServerRequest& request, const char* file, const char* type) const;

    const AccessToken& token_;
    bool secure_;
    std::unique_ptr<QHttpServer> http_;
};

}  // namespace ui::web
