/*
 * Routes HTTP requests under the token's base path: the embedded page files, a check the page
 * makes when its socket is refused, and /metrics when a metrics callback is given. Each handler
 * checks the request's credentials again through AccessToken::Check. A one-time code is redeemed
 * and answered with a See Other to the bare path that sets a session cookie; a token in the URL
 * gets the cookie along with the page. Requests refused for want of credentials are counted in the
 * shared counters.
 */
#include "platform/ui/web/page_server.h"

#include <QHttpServer>
#include <QHttpServerRequest>
#include <QUrlQuery>

#include "platform/ui/web/counters.h"
#include "platform/ui/web/gate.h"
#include "platform/ui/web/page.h"
#include "platform/ui/web/text.h"
#include "platform/ui/web/token.h"

namespace ui::web {

namespace {

QHttpServerResponse Text(const char* text, QHttpServerResponse::StatusCode status) {
    // Adds a newline after the text.
    return QHttpServerResponse("text/plain; charset=utf-8", QByteArray(text) + "\n", status);
}

// A See Other makes the browser follow with a GET; no-store keeps the redirect, and the code that
// led to it, out of caches.
QHttpServerResponse Redirect(const QByteArray& to) {
    QHttpServerResponse response(QHttpServerResponse::StatusCode::SeeOther);
    response.addHeader("Location", to);
    response.addHeader("Cache-Control", "no-store");
    return response;
}


}  // namespace

PageServer::PageServer(AccessToken& token, bool secure, std::function<bool()> full,
                       std::function<std::string()> metrics, Counters& counters)
    : token_(token),
      secure_(secure),
      full_(std::move(full)),
      metrics_(std::move(metrics)),
      counters_(counters),
      http_(std::make_unique<QHttpServer>()) {
    const QString base = QString::fromStdString(token_.BasePath());
    // Where the page used to be, and an address typed by hand: on to the page's own path.
    http_->route("/", [this](const QHttpServerRequest& r) {
        // The query is kept, so "/?code=abc" goes on to the base path with "?code=abc".
        const QByteArray query = r.url().query(QUrl::FullyEncoded).toUtf8();
        return Redirect(QByteArray::fromStdString(token_.BasePath()) + (query.isEmpty() ? "" : "?" + query));
    });
    http_->route(base, [this](const QHttpServerRequest& r) { return Serve(r, "index.html", "text/html; charset=utf-8"); });
    http_->route(base + "web.css",
                 [this](const QHttpServerRequest& r) { return Serve(r, "web.css", "text/css; charset=utf-8"); });
    http_->route(base + "web.js",
                 [this](const QHttpServerRequest& r) { return Serve(r, "web.js", "text/javascript; charset=utf-8"); });
    // The chart library, as npm installed it (the build embeds its dist files).
    http_->route(base + "uPlot.iife.min.js", [this](const QHttpServerRequest& r) {
        return Serve(r, "uPlot.iife.min.js", "text/javascript; charset=utf-8");
    });
    http_->route(base + "uPlot.min.css",
                 [this](const QHttpServerRequest& r) { return Serve(r, "uPlot.min.css", "text/css; charset=utf-8"); });
    http_->route(base + "check", [this](const QHttpServerRequest& r) { return Check(r); });
    // Registered only when a metrics callback was given.
    if (metrics_) http_->route("/metrics", [this](const QHttpServerRequest& r) { return Metrics(r); });
}

PageServer::~PageServer() = default;

void PageServer::Bind(WebGate* gate) { http_->bind(gate); }

QHttpServerResponse PageServer::Check(const QHttpServerRequest& request) const {
    const AccessToken::Carries carries = token_.Check(request.url(), request.value("cookie"));
    // A code alone is refused here, and this check never redeems one.
    if (carries != AccessToken::Carries::Session && carries != AccessToken::Carries::Token) {
        counters_.Refused(WebRefusal::Token);
        return Text(RefusalText(request.url()).c_str(), QHttpServerResponse::StatusCode::Unauthorized);
    }
    // Answers 503 while the pages are full, and the page tries again.
    if (full_())
        return Text("tsdeck serves as many pages as it may (32). Close a page elsewhere; this one tries again.",
                    QHttpServerResponse::StatusCode::ServiceUnavailable);
    return Text("ok", QHttpServerResponse::StatusCode::Ok);
}

QHttpServerResponse PageServer::Serve(const QHttpServerRequest& request, const char* file, const char* type) {
    const AccessToken::Carries carries = token_.Check(request.url(), request.value("cookie"));
    // 401 with a plain-words reason taken from the URL.
    if (carries == AccessToken::Carries::Nothing) {
        counters_.Refused(WebRefusal::Token);
        return Text(RefusalText(request.url()).c_str(), QHttpServerResponse::StatusCode::Unauthorized);
    }
    if (carries == AccessToken::Carries::Code) {
        // Used up here: the browser keeps a link that lets nobody else in.
        token_.Redeem(S(QUrlQuery(request.url()).queryItemValue("code", QUrl::FullyDecoded)));
        QHttpServerResponse response = Redirect(QByteArray::fromStdString(token_.BasePath()));
        response.addHeader("Set-Cookie", token_.SessionCookie(secure_));
        return response;
    }
    const std::optional<std::string_view> body = WebPageFile(file);
    // A name with no embedded file gets a 404.
    if (!body) return QHttpServerResponse(QHttpServerResponse::StatusCode::NotFound);
    QHttpServerResponse response(QByteArray(type), QByteArray(body->data(), static_cast<qsizetype>(body->size())));
    // The page is never cached, never sniffed as another type, never framed, and sends no referrer
    // that could carry the token onward; the policy keeps its scripts, styles and connections to
    // this server.
    response.addHeader("Cache-Control", "no-store");
    response.addHeader("X-Content-Type-Options", "nosniff");
    response.addHeader("X-Frame-Options", "DENY");
    response.addHeader("Referrer-Policy", "no-referrer");
    response.addHeader("Content-Security-Policy",
                       "default-src 'self'; connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
    // The page's own requests (style, script, socket) carry the token as a
    // cookie, so it need not appear in any other URL.
    if (carries == AccessToken::Carries::Token) response.addHeader("Set-Cookie", token_.SessionCookie(secure_));
    return response;
}

QHttpServerResponse PageServer::Metrics(const QHttpServerRequest& request) const {
    // A one-time code is for a browser's page: it neither opens the metrics
    // nor is spent on them.
    const AccessToken::Carries carries =
        token_.Check(request.url(), request.value("cookie"), request.value("authorization"));
    if (carries != AccessToken::Carries::Token && carries != AccessToken::Carries::Session) {
        counters_.Refused(WebRefusal::Token);
        QHttpServerResponse response = Text("tsdeck: /metrics needs the access token (Authorization: Bearer TOKEN)",
                                            QHttpServerResponse::StatusCode::Unauthorized);
        response.addHeader("WWW-Authenticate", "Bearer");
        return response;
    }
    // The method is checked after the credentials, so a request without them gets 401 whatever its
    // method.
    if (request.method() != QHttpServerRequest::Method::Get && request.method() != QHttpServerRequest::Method::Head)
        return Text("tsdeck: GET /metrics", QHttpServerResponse::StatusCode::MethodNotAllowed);
    // The callback runs on each request, so the text is current and must not wait.
    QHttpServerResponse response("text/plain; version=0.0.4; charset=utf-8", QByteArray::fromStdString(metrics_()));
    response.addHeader("Cache-Control", "no-store");
    return response;
}

}  // namespace ui::web
