#include "platform/ui/web/token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QList>
#include <QUrl>
#include <QUrlQuery>
#include <cerrno>
#include <cstring>
#include <filesystem>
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

namespace {

bool PlainToken(const std::string& token) {
    return token.size() >= 16 &&
           token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~") ==
               std::string::npos;
}

bool NewTokenFile(const std::string& path, std::string& token, std::string& error) {
    token = NewWebToken();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const std::string line = token + "\n";
    const bool written = fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (!written) error = "cannot write the token file " + path + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return written;
}

}  // namespace

bool WebTokenFromFile(const std::string& path, std::string& token, std::string& error) {
    // Not following a link, and not waiting on a FIFO put in its place.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) return NewTokenFile(path, token, error);
    if (fd < 0) {
        error = "cannot read the token file " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    const bool statted = ::fstat(fd, &st) == 0;
    char buffer[256];
    const ssize_t n = statted && S_ISREG(st.st_mode) ? ::read(fd, buffer, sizeof buffer - 1) : -1;
    ::close(fd);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    if (!statted || !S_ISREG(st.st_mode)) {
        error = "the token file " + path + " is not a regular file";
    } else if (st.st_uid != ::geteuid()) {
        error = "the token file " + path + " belongs to another user (uid " + std::to_string(st.st_uid) +
                "): it must be your own";
    } else if (st.st_mode & 077) {
        error = "the token file " + path + " may be read or written by others (mode " + mode +
                "): chmod 600 it";
    } else if (n < 0) {
        error = "cannot read the token file " + path + ": " + std::strerror(errno);
    } else {
        token.assign(buffer, static_cast<size_t>(n));
        token = token.substr(0, token.find('\n'));
        while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) token.pop_back();
        if (PlainToken(token)) return true;
        error = "the token in " + path + " must be at least 16 letters, digits or -_.~";
    }
    return false;
}

bool PathInside(const std::string& root, const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path base = fs::canonical(root, ec);
    if (ec) return false;
    const fs::path full = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) return false;
    // Component by component, so that /data2 is not inside /data.
    auto b = base.begin(), f = full.begin();
    for (; b != base.end(); ++b, ++f)
        if (f == full.end() || *f != *b) return false;
    return true;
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
