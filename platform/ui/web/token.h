// The web host's access token, and what a request may carry instead of it:
// the token in its URL's query ("token") or as "Authorization: Bearer
// TOKEN" (a scraper's way), a one-time code ("code") from a URL tsdeck
// printed, or the session cookie a page gets for either.
#pragma once

#include <QByteArray>
#include <cstdint>
#include <string>
#include <vector>

class QUrl;

namespace ui::web {

class AccessToken {
public:
    explicit AccessToken(std::string text) : text_(std::move(text)) {}
    const std::string& Text() const { return text_; }

    // The instance's own cookie name and path, from the port it listens on,
    // so that two instances on one host, or other services there, neither
    // see nor overwrite each other's cookie (cookies ignore the port).
    void SetInstance(uint16_t port);
    // "/tsdeck-PORT/": where the page lives.
    const std::string& BasePath() const { return base_; }

    // A new one-time code for a URL: it lets one browser in, once, and is
    // void from then on (so that what the browser's history keeps is useless).
    std::string NewCode();
    // Voids the code; whether it was one not yet used.
    bool Redeem(const std::string& code);

    // What a request for url with this Cookie and Authorization header
    // carries (a bearer token counts as the token). Comparisons take as long
    // whatever the request carries.
    enum class Carries { Nothing, Token, Session, Code };
    Carries Check(const QUrl& url, const QByteArray& cookieHeader, const QByteArray& authorization = {}) const;
    bool CarriedBy(const QUrl& url, const QByteArray& cookieHeader, const QByteArray& authorization = {}) const {
        return Check(url, cookieHeader, authorization) != Carries::Nothing;
    }
    // A Set-Cookie value with a new session for a page's own requests
    // (style, script, socket). A session is signed with the token: it holds
    // across restarts with the same token and ends when the token changes.
    QByteArray SessionCookie(bool secure) const;

private:
    bool ValidSession(const std::string& value) const;
    std::string Sign(const std::string& nonce) const;

    std::string text_;
    std::string base_ = "/";
    std::string cookieName_ = "tsdeck";
    std::vector<std::string> codes_;  // not yet used, oldest first
};

// What a request that carries neither token nor session is told: one line.
const char* RefusalText(const QUrl& url);

}  // namespace ui::web
