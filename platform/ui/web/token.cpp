/*
 * Makes, stores and checks the web host's access secrets. A token is 32 random hex digits:
 * WebTokenFromFile reads it from a regular file that only the current user owns and may access, or
 * creates that file with a new token when none exists. PathInside follows a path's links as open
 * would and says whether the result lies under a root directory. AccessToken keeps one-time codes
 * in batches and signs session cookies with an HMAC keyed by the token. Check weighs a bearer
 * header, then a query token, then the cookie, then a code, and every secret comparison takes the
 * same time wherever the strings differ.
 */
#include "platform/ui/web/token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QList>
#include <QMessageAuthenticationCode>
#include <QUrl>
#include <QUrlQuery>
#include <cerrno>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <random>
#include <vector>

#include "platform/ui/web/host.h"
#include "platform/ui/web/text.h"

namespace ui {

// Each of the 32 characters takes the low four bits of one random_device draw, giving 128 bits as
// lowercase hex that always pass PlainToken.
std::string NewWebToken() {
    std::random_device random;
    std::string token;
    static const char* HEX = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) token += HEX[random() & 15];
    return token;
}

namespace {

// At least 16 characters, all of them URL-unreserved, so the token goes into a query string or a
// header without escaping.
bool PlainToken(const std::string& token) {
    return token.size() >= 16 &&
           token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~") ==
               std::string::npos;
}

bool NewTokenFile(const std::string& path, std::string& token, std::string& error) {
    token = NewWebToken();
    // O_EXCL fails if something appeared at path in the meantime, O_NOFOLLOW refuses a link there,
    // and 0600 keeps the new file to its owner.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const std::string line = token + "\n";
    // Only a full write of the token and its newline counts; errno from open or write goes into
    // the message.
    const bool written = fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (!written) error = "cannot write the token file " + path + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return written;
}

}  // namespace

bool WebTokenFromFile(const std::string& path, std::string& token, std::string& error) {
    // Not following a link, and not waiting on a FIFO put in its place.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // Only a missing file leads to a new token; any other open error is reported, so an existing
    // file is never replaced.
    if (fd < 0 && errno == ENOENT) return NewTokenFile(path, token, error);
    if (fd < 0) {
        error = "cannot read the token file " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    const bool statted = ::fstat(fd, &st) == 0;
    char buffer[256];
    // Reads at most 255 bytes, and only from a regular file; otherwise n is -1 and the checks
    // below choose the message.
    const ssize_t n = statted && S_ISREG(st.st_mode) ? ::read(fd, buffer, sizeof buffer - 1) : -1;
    ::close(fd);
    char mode[8];
    // The permission bits in octal for the message: a file at 0644 shows "0644" and fails the 077
    // test below.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    // The checks run in order (kind of file, owner, permissions, then the read), so the most basic
    // problem is the one named.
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
        // Only the first line counts, with trailing carriage returns and spaces trimmed, so a file
        // ending in "\r\n" still yields the plain token.
        token = token.substr(0, token.find('\n'));
        while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) token.pop_back();
        if (PlainToken(token)) return true;
        error = "the token in " + path + " must be at least 16 letters, digits or -_.~";
    }
    return false;
}

namespace {

// Where path leads, every symbolic link followed as the system's open would
// follow it: a link whose target does not exist (yet) still leads there,
// since creating the file creates it at the target. Components that do not
// exist are taken as written. False after too many links (a loop).
bool Resolved(const std::filesystem::path& path, std::filesystem::path& out) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // absolute() only puts the current directory in front; it resolves neither links nor "..",
    // which the loop below handles.
    const fs::path start = fs::absolute(path, ec);
    if (ec) return false;
    std::vector<fs::path> rest(start.begin(), start.end());
    std::reverse(rest.begin(), rest.end());  // the next component last
    fs::path at = "/";
    int links = 0;
    while (!rest.empty()) {
        const fs::path part = rest.back();
        rest.pop_back();
        // Skips the root, the empty part a trailing slash leaves, and ".".
        if (part.empty() || part == "/" || part == ".") continue;
        if (part == "..") {
            // ".." applies to the path resolved so far, as the kernel applies it, not to the text
            // as written; the parent of "/" is "/".
            at = at.parent_path();
            continue;
        }
        const fs::path next = at / part;
        // A missing component, or one whose status cannot be read, is not a link and is appended
        // as written.
        if (!fs::is_symlink(fs::symlink_status(next, ec))) {
            at = next;
            continue;
        }
        // More than 40 links are taken as a loop.
        if (++links > 40) return false;
        const fs::path target = fs::read_symlink(next, ec);
        if (ec) return false;
        // A relative target goes on from the link's directory, an absolute one from the root. Its
        // parts are pushed in reverse, so they come next and in order: /a/l pointing to ../b,
        // followed by c, resolves to /b/c.
        if (target.is_absolute()) at = "/";
        std::vector<fs::path> parts(target.begin(), target.end());
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) rest.push_back(*it);
    }
    out = at;
    return true;
}

}  // namespace

bool PathInside(const std::string& root, const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // The root must exist; canonical resolves it, so both sides are compared in resolved form.
    const fs::path base = fs::canonical(root, ec);
    if (ec) return false;
    fs::path full;
    if (!Resolved(path, full)) return false;
    // Component by component, so that /data2 is not inside /data.
    auto b = base.begin(), f = full.begin();
    for (; b != base.end(); ++b, ++f)
        if (f == full.end() || *f != *b) return false;
    return true;
}

namespace web {

namespace {

// Compares without an early exit, so the time taken tells nothing about the secret.
bool SameSecret(const std::string& a, const std::string& b) {
    // Only the length can show in the timing; unequal lengths fail at once.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// At most this many codes are kept; NewCodes drops the oldest beyond this, even if they are
// unexpired.
constexpr size_t MAX_CODES = 16;

}  // namespace

void AccessToken::SetInstance(uint16_t port) {
    // Port 8443, for example, gives a cookie name ending in "-8443" and the base path "/" + that
    // name + "/".
    cookieName_ = "tsdeck-" + std::to_string(port);
    base_ = "/" + cookieName_ + "/";
}

std::vector<std::string> AccessToken::NewCodes(size_t count) {
    // The codes of one call share a batch number and an expiry time, so redeeming one voids the
    // others.
    const uint64_t batch = ++batches_;
    const auto expires = now_() + CODE_LIFETIME;
    std::vector<std::string> made;
    for (size_t i = 0; i < count; ++i) {
        codes_.push_back({NewWebToken(), batch, expires});
        made.push_back(codes_.back().text);
    }
    if (codes_.size() > MAX_CODES) codes_.erase(codes_.begin(), codes_.end() - MAX_CODES);
    return made;
}

std::vector<AccessToken::Code>::const_iterator AccessToken::FindCode(const std::string& code) const {
    // Every code is compared, so the time taken tells nothing of which matched.
    auto found = codes_.end();
    const auto now = now_();
    // Expired codes stay in the list but never match; they leave only through the MAX_CODES trim
    // or a redeemed batch.
    for (auto it = codes_.begin(); it != codes_.end(); ++it)
        if (SameSecret(it->text, code) && now < it->expires) found = it;
    return found;
}

bool AccessToken::Redeem(const std::string& code) {
    auto it = FindCode(code);
    if (it == codes_.end()) return false;
    const uint64_t batch = it->batch;
    // Erases every code of the batch, the one used included, so the other URLs printed with it
    // stop working.
    std::erase_if(codes_, [batch](const Code& c) { return c.batch == batch; });
    return true;
}

std::string AccessToken::Sign(const std::string& nonce) const {
    // HMAC-SHA256 of "session:" + nonce, keyed by the token and given in hex; a new token
    // invalidates every cookie signed before it.
    return QMessageAuthenticationCode::hash(QByteArray::fromStdString("session:" + nonce),
                                            QByteArray::fromStdString(text_), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

bool AccessToken::ValidSession(const std::string& value) const {
    // A cookie value is nonce.signature, and it is valid when the part after the first dot equals
    // the signature recomputed over the part before it.
    const size_t dot = value.find('.');
    if (dot == std::string::npos) return false;
    return SameSecret(value.substr(dot + 1), Sign(value.substr(0, dot)));
}

AccessToken::Carries AccessToken::Check(const QUrl& url, const QByteArray& cookieHeader,
                                        const QByteArray& authorization) const {
    // "Bearer TOKEN": the scheme's name in any case, the token as given. A
    // wrong bearer token refuses; other schemes are a proxy's own affair.
    const QByteArray bearer = authorization.trimmed();
    // A "bearer " prefix in any case, followed by at least one more character, decides alone by
    // the token, ignoring the query and the cookie.
    if (bearer.size() > 7 && bearer.left(7).toLower() == "bearer ")
        return SameSecret(bearer.mid(7).trimmed().toStdString(), text_) ? Carries::Token : Carries::Nothing;
    QUrlQuery query(url);
    // A query token comes next and likewise decides alone, even when a valid cookie is sent too.
    if (query.hasQueryItem("token"))
        return SameSecret(S(query.queryItemValue("token", QUrl::FullyDecoded)), text_) ? Carries::Token
                                                                                         : Carries::Nothing;
    for (const QByteArray& part : cookieHeader.split(';')) {
        const QByteArray kv = part.trimmed();
        const qsizetype eq = kv.indexOf('=');
        // Only a cookie with this instance's name and a valid signature counts; any other cookie,
        // or a badly signed one, falls through to the code.
        if (eq > 0 && kv.left(eq).toStdString() == cookieName_ && ValidSession(kv.mid(eq + 1).toStdString()))
            return Carries::Session;
    }
    // Check only looks the code up; it stays usable until Redeem voids its batch.
    if (query.hasQueryItem("code") && FindCode(S(query.queryItemValue("code", QUrl::FullyDecoded))) != codes_.end())
        return Carries::Code;
    return Carries::Nothing;
}

QByteArray AccessToken::SessionCookie(bool secure) const {
    const std::string nonce = NewWebToken();
    // A fresh nonce for each cookie, which is scoped to the instance's path, hidden from scripts
    // and withheld from cross-site requests; Secure is added only when secure is set.
    return QByteArray::fromStdString(cookieName_ + "=" + nonce + "." + Sign(nonce) + "; Path=" + base_) +
           "; HttpOnly; SameSite=Strict" + (secure ? "; Secure" : "");
}

std::string RefusalText(const QUrl& url) {
    // A request that tried a code is told how to get a new link, with the lifetime (10 minutes)
    // and this process's id for the signal; any other request gets the token line.
    if (QUrlQuery(url).hasQueryItem("code"))
        return "tsdeck: this link was used already or has expired: each link tsdeck prints lets one browser in, "
               "within " + std::to_string(AccessToken::CODE_LIFETIME.count()) +
               " minutes. For a new link, run kill -USR1 " + std::to_string(::getpid()) +
               " on the machine tsdeck runs on: it prints one";
    return "tsdeck: this needs the access token that tsdeck printed at start";
}

}  // namespace web
}  // namespace ui
