// The web host's access token, and where a request carries it: in its URL's
// query ("token"), else in the cookie the page gets with it.
#pragma once

#include <QByteArray>
#include <string>

class QUrl;

namespace ui::web {

class AccessToken {
public:
    explicit AccessToken(std::string text) : text_(std::move(text)) {}
    const std::string& Text() const { return text_; }
    // Whether a request for url with this Cookie header carries the token.
    // The comparison takes as long whatever the request carries.
    bool CarriedBy(const QUrl& url, const QByteArray& cookieHeader) const;
    // A Set-Cookie value that gives a page the token for its own requests
    // (style, script, socket), so that it need not appear in their URLs.
    QByteArray Cookie(bool secure) const;

private:
    std::string text_;
};

}  // namespace ui::web
