// The web host's access token, and what a request may carry instead of it:
// the token in its URL's query ("token") or as "Authorization: Bearer
// TOKEN" (a scraper's way), a one-time code ("code") from a URL tsdeck
// printed, or the session cookie a page gets for either.
#pragma once

#include <QByteArray>
#include <chrono>
#include <cstdint>
#include <functional>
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

    // New one-time codes for the URLs printed together (one per address
    // served): the first of them used lets one browser in, once, and voids
    // them all (so that what the browser's history keeps, and the other
    // lines printed with it, are useless). Unused, they expire after
    // CODE_LIFETIME.
    std::vector<std::string> NewCodes(size_t count);
    std::string NewCode() { return NewCodes(1).front(); }
    // Voids the code and those printed with it; whether it was one not yet
    // used or expired.
    bool Redeem(const std::string& code);
    static constexpr std::chrono::minutes CODE_LIFETIME{10};
    // Tests: the clock codes expire by (the steady clock otherwise).
    void SetClock(std::function<std::chrono::steady_clock::time_point()> now) { now_ = std::move(now); }

    // What a request for url with this Cookie and Authorization header
    // carries (a bearer token counts as the token; another scheme, such as
    // the Basic credentials a reverse proxy forwards, is no business of
    // tsdeck's and is ignored). Comparisons take as long whatever the
    // request carries.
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
    // The unused, unexpired code equal to code (end(): none).
    struct Code {
        std::string text;
        uint64_t batch;
        std::chrono::steady_clock::time_point expires;
    };
    std::vector<Code>::const_iterator FindCode(const std::string& code) const;

    std::string text_;
    std::string base_ = "/";
    std::string cookieName_ = "tsdeck";
    std::vector<Code> codes_;  // not yet used, oldest first
    uint64_t batches_ = 0;
    std::function<std::chrono::steady_clock::time_point()> now_ = [] { return std::chrono::steady_clock::now(); };
};

// What a request that carries neither token nor session is told: one line.
std::string RefusalText(const QUrl& url);

}  // namespace ui::web
