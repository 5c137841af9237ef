#include "platform/ui/web/token.h"

#include <QList>
#include <QUrl>
#include <QUrlQuery>
#include <random>

#include "platform/ui/web/host.h"
#include "platform/ui/web/text.h"

namespace ui {

std::string NewWebToken() {
    std::random_device random;
    std::string token;
    static const char* HEX = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) token += HEX[random() & 15];
    return token;
}

namespace web {

namespace {

constexpr const char* COOKIE_NAME = "tsdeck_token";

// Compares without an early exit, so the time taken tells nothing about the token.
bool SameSecret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The token a request carries: in its query, else in the page's cookie.
std::string RequestToken(const QUrl& url, const QByteArray& cookieHeader) {
    QUrlQuery query(url);
    if (query.hasQueryItem("token")) return S(query.queryItemValue("token", QUrl::FullyDecoded));
    for (const QByteArray& part : cookieHeader.split(';')) {
        const QByteArray kv = part.trimmed();
        const qsizetype eq = kv.indexOf('=');
        if (eq > 0 && kv.left(eq) == COOKIE_NAME) return kv.mid(eq + 1).toStdString();
    }
    return {};
}

}  // namespace

bool AccessToken::CarriedBy(const QUrl& url, const QByteArray& cookieHeader) const {
    return SameSecret(RequestToken(url, cookieHeader), text_);
}

QByteArray AccessToken::Cookie(bool secure) const {
    return QByteArray(COOKIE_NAME) + "=" + QByteArray::fromStdString(text_) + "; Path=/; HttpOnly; SameSite=Strict" +
           (secure ? "; Secure" : "");
}

}  // namespace web
}  // namespace ui
