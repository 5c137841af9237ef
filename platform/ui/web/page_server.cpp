#include "platform/ui/web/page_server.h"

#include <QHttpServer>
#include <QHttpServerRequest>

#include "platform/ui/web/gate.h"
#include "platform/ui/web/page.h"
#include "platform/ui/web/token.h"

namespace ui::web {

PageServer::PageServer(const AccessToken& token, bool secure)
    : token_(token), secure_(secure), http_(std::make_unique<QHttpServer>()) {
    http_->route("/", [this](const QHttpServerRequest& r) { return Serve(r, "index.html", "text/html; charset=utf-8"); });
    http_->route("/web.css", [this](const QHttpServerRequest& r) { return Serve(r, "web.css", "text/css; charset=utf-8"); });
    http_->route("/web.js",
                 [this](const QHttpServerRequest& r) { return Serve(r, "web.js", "text/javascript; charset=utf-8"); });
}

PageServer::~PageServer() = default;

void PageServer::Bind(WebGate* gate) { http_->bind(gate); }

QHttpServerResponse PageServer::Serve(const QHttpServerRequest& request, const char* file, const char* type) const {
    if (!token_.CarriedBy(request.url(), request.value("cookie"))) {
        return QHttpServerResponse("text/plain", "tsdeck: this needs the access token that tsdeck printed at start\n",
                                   QHttpServerResponse::StatusCode::Unauthorized);
    }
    const std::optional<std::string_view> body = WebPageFile(file);
    if (!body) return QHttpServerResponse(QHttpServerResponse::StatusCode::NotFound);
    QHttpServerResponse response(QByteArray(type), QByteArray(body->data(), static_cast<qsizetype>(body->size())));
    response.addHeader("Cache-Control", "no-store");
    response.addHeader("X-Content-Type-Options", "nosniff");
    response.addHeader("X-Frame-Options", "DENY");
    response.addHeader("Referrer-Policy", "no-referrer");
    response.addHeader("Content-Security-Policy",
                       "default-src 'self'; connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
    // The page's own requests (style, script, socket) carry the token as a
    // cookie, so it need not appear in any other URL.
    response.addHeader("Set-Cookie", token_.Cookie(secure_));
    return response;
}

}  // namespace ui::web
