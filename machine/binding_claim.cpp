#include "machine/binding_claim.h"

#include <arpa/inet.h>
#include <errno.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace machine {
namespace {

// The lock file holds one line: "PID PROGRAM BINDING".
constexpr size_t MAX_LOCK_TEXT = 4096;
constexpr size_t MAX_NAME_TAIL = 48;

std::string Errno(int e) { return std::strerror(e); }

// Every claim of this process, by lock name: one locked descriptor each,
// however many devices share it.
struct Held {
    int fd = -1;
    int count = 0;
};
std::mutex g_mutex;
std::map<std::string, Held>& Claims() {
    static auto* claims = new std::map<std::string, Held>;
    return *claims;
}

std::string ProgramName() {
    // The name the process was started as, as ps shows it (glibc's, from <errno.h>).
    const char* name = ::program_invocation_short_name;
    return name && *name ? name : "?";
}

// The lock directory, opened so that names inside are looked up from it and
// never through a link put in its place later.
int OpenLockDirectory(std::string* path) {
    *path = BindingLockDirectory();
    int fd = ::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw BindingError("lock directory " + *path + ": " + Errno(errno));
    return fd;
}

// Opens (creating) a lock file in the directory: a regular file, never
// through a symbolic link.
int OpenLockFile(const std::string& name, int flags) {
    std::string dir;
    const int dirFd = OpenLockDirectory(&dir);
    const int fd = ::openat(dirFd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
    const int e = errno;
    ::close(dirFd);
    if (fd < 0) {
        if (e == ENOENT && !(flags & O_CREAT)) return -1;
        throw BindingError("lock file " + dir + "/" + name + ": " + Errno(e));
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw BindingError("lock file " + dir + "/" + name + ": not a regular file");
    }
    return fd;
}

BindingHolder ReadHolder(int fd) {
    char text[MAX_LOCK_TEXT + 1];
    const ssize_t n = ::pread(fd, text, MAX_LOCK_TEXT, 0);
    BindingHolder h;
    if (n <= 0) return h;
    text[n] = 0;
    std::string line(text, static_cast<size_t>(n));
    if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
    char* end = nullptr;
    const long pid = std::strtol(line.c_str(), &end, 10);
    if (end == line.c_str() || *end != ' ' || pid <= 0) return h;
    std::string rest(end + 1);
    const auto space = rest.find(' ');
    h.pid = pid;
    h.program = rest.substr(0, space);
    h.binding = space == std::string::npos ? "" : rest.substr(space + 1);
    return h;
}

flock WholeFile(short type) {
    flock l{};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = 0;
    l.l_len = 0;
    return l;
}

uint64_t Fnv1a(const std::string& s) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

// A name readable in a directory listing: the tail of the path with anything
// but letters, digits, '.', '-' and '_' replaced.
std::string Tail(const std::string& s) {
    std::string t = s.size() > MAX_NAME_TAIL ? s.substr(s.size() - MAX_NAME_TAIL) : s;
    for (char& c : t)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') c = '_';
    return t;
}

// A file binding by the file itself: the same file reached through another
// spelling or a symbolic link meets the same lock. A file not there yet is
// named by its canonical directory.
std::string FileClaimName(const std::string& path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path, ec);
    if (ec) p = path;
    std::filesystem::path canonical = std::filesystem::weakly_canonical(p, ec);
    const std::string text = ec ? p.lexically_normal().string() : canonical.string();
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(Fnv1a(text)));
    return std::string("file-") + hash + "-" + Tail(std::filesystem::path(text).filename().string()) + ".lock";
}

std::string UdpClaimName(const char* direction, const std::string& address, uint16_t port) {
    return std::string("udp-") + direction + "-" + address + "-" + std::to_string(port) + ".lock";
}

bool IsMulticastAddress(const std::string& address) {
    in_addr a{};
    in6_addr a6{};
    if (inet_pton(AF_INET6, address.c_str(), &a6) == 1) return IN6_IS_ADDR_MULTICAST(&a6);
    return inet_pton(AF_INET, address.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 28) == 0xE;
}

}  // namespace

std::string BindingHolder::Text() const {
    if (pid <= 0) return "another process";
    return program + ", pid " + std::to_string(pid);
}

BindingHeld::BindingHeld(const std::string& binding, BindingHolder holder)
    : BindingError(binding + " is in use by " + holder.Text()), m_holder(std::move(holder)) {}

std::string BindingLockDirectory() {
    // $XDG_RUNTIME_DIR is the user's own (0700) by its definition; a relative
    // one is to be ignored. Without it, a directory of the user's own in /tmp:
    // a shared one there could be made by another user, who could then hold
    // or replace every lock in it.
    std::string base;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') base = std::string(runtime) + "/tsdeck";
    else base = "/tmp/tsdeck-" + std::to_string(::geteuid());
    if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST)
        throw BindingError("lock directory " + base + ": " + Errno(errno));
    struct stat st{};
    if (::lstat(base.c_str(), &st) != 0) throw BindingError("lock directory " + base + ": " + Errno(errno));
    if (!S_ISDIR(st.st_mode)) throw BindingError("lock directory " + base + ": not a directory");
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)))
        throw BindingError("lock directory " + base + ": not this user's own (owner " + std::to_string(st.st_uid) +
                           ", writable by others: " + ((st.st_mode & (S_IWGRP | S_IWOTH)) ? "yes" : "no") + ")");
    return base;
}

std::unique_ptr<BindingClaim> BindingClaim::Take(const std::string& lockName, const std::string& binding) {
    std::lock_guard lock(g_mutex);
    auto& claims = Claims();
    if (auto it = claims.find(lockName); it != claims.end()) {
        ++it->second.count;
        return std::unique_ptr<BindingClaim>(new BindingClaim(lockName));
    }
    const int fd = OpenLockFile(lockName, O_RDWR | O_CREAT);
    flock l = WholeFile(F_WRLCK);
    if (::fcntl(fd, F_OFD_SETLK, &l) != 0) {
        const int e = errno;
        if (e == EAGAIN || e == EACCES) {
            BindingHolder holder = ReadHolder(fd);
            ::close(fd);
            throw BindingHeld(binding, holder);
        }
        ::close(fd);
        throw BindingError(binding + ": lock " + lockName + ": " + Errno(e));
    }
    // Ours now: say who holds it. A claimant that reads the file between the
    // lock and this write sees no name and says "another process".
    const std::string text = std::to_string(::getpid()) + " " + ProgramName() + " " + binding + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        // The lock holds all the same; only the name is missing.
    }
    claims[lockName] = Held{fd, 1};
    return std::unique_ptr<BindingClaim>(new BindingClaim(lockName));
}

BindingClaim::~BindingClaim() {
    std::lock_guard lock(g_mutex);
    auto& claims = Claims();
    auto it = claims.find(m_lockName);
    if (it == claims.end() || --it->second.count > 0) return;
    // The file stays: removing it would let a claimant that opened it just
    // before lock a file that no longer has the name, beside a new one.
    ::ftruncate(it->second.fd, 0);
    ::close(it->second.fd);  // drops the lock
    claims.erase(it);
}

std::optional<BindingHolder> BindingHolderElsewhere(const std::string& lockName) {
    {
        std::lock_guard lock(g_mutex);
        if (Claims().count(lockName)) return std::nullopt;
    }
    int fd;
    try {
        fd = OpenLockFile(lockName, O_RDONLY);
    } catch (const BindingError&) {
        return std::nullopt;  // a claim will say what is wrong
    }
    if (fd < 0) return std::nullopt;  // never claimed
    flock l = WholeFile(F_WRLCK);
    std::optional<BindingHolder> holder;
    if (::fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK) holder = ReadHolder(fd);
    ::close(fd);
    return holder;
}

std::optional<std::string> ClaimName(const ParsedInputBinding& binding) {
    switch (binding.kind) {
    case ParsedInputBinding::Kind::File: return FileClaimName(binding.path);
    case ParsedInputBinding::Kind::Udp:
        if (IsMulticastAddress(binding.address)) return std::nullopt;
        return UdpClaimName("in", binding.address, binding.port);
    default: return std::nullopt;
    }
}

std::optional<std::string> ClaimName(const ParsedOutputBinding& binding) {
    switch (binding.kind) {
    case ParsedOutputBinding::Kind::File: return FileClaimName(binding.path);
    case ParsedOutputBinding::Kind::Udp: return UdpClaimName("out", binding.address, binding.port);
    default: return std::nullopt;
    }
}

}  // namespace machine
