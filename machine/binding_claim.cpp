#include "machine/binding_claim.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace machine {
namespace {

constexpr const char* UDP_CLAIM_PREFIX = "tsdeck-claim/udp-";
constexpr const char* GIVES_WAY_SUFFIX = "/gives-way";
constexpr auto GIVE_WAY_POLL = std::chrono::milliseconds(10);

std::string Errno(int e) { return std::strerror(e); }

// Every claim of this process, by what it claims: one hold each, however
// many devices share it.
struct Held {
    int fd = -1;         // the file, or the listening socket
    int givesWayFd = -1; // the socket that says a look holds it
    bool file = false;
    int count = 0;
};
std::mutex g_mutex;
std::map<std::string, Held>& Claims() {
    static auto* claims = new std::map<std::string, Held>;
    return *claims;
}

// An abstract local socket's address for name.
socklen_t AbstractAddress(const std::string& name, sockaddr_un* sa) {
    *sa = {};
    sa->sun_family = AF_UNIX;
    const size_t n = std::min(name.size(), sizeof sa->sun_path - 1);
    std::memcpy(sa->sun_path + 1, name.data(), n);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

int Socket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

// A listening socket bound to name, or -1 with errno.
int Listen(const std::string& name) {
    const int fd = Socket();
    if (fd < 0) return -1;
    sockaddr_un sa;
    const socklen_t len = AbstractAddress(name, &sa);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// A connection to the socket bound to name, or -1: the holder's credentials
// come with it, and while it is open the holder can see it is wanted.
int Connect(const std::string& name) {
    const int fd = Socket();
    if (fd < 0) return -1;
    sockaddr_un sa;
    const socklen_t len = AbstractAddress(name, &sa);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

ClaimHolder PeerOf(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return {};
    return HolderOfPid(cred.pid);
}

// The holder of the socket named name, as far as we can see; pid 0 when no
// one answers.
ClaimHolder SocketHolder(const std::string& name, bool* bound) {
    const int fd = Connect(name);
    *bound = fd >= 0 || errno == EAGAIN;  // a full queue is still a holder
    ClaimHolder h = PeerOf(fd);
    if (fd >= 0) ::close(fd);
    if (*bound) {
        bool givesWay = false;
        const int probe = Connect(name + GIVES_WAY_SUFFIX);
        givesWay = probe >= 0;
        if (probe >= 0) ::close(probe);
        h.givesWay = givesWay;
    }
    return h;
}

BindingHolder WithBinding(ClaimHolder h, const std::string& binding) {
    BindingHolder b;
    static_cast<ClaimHolder&>(b) = std::move(h);
    b.binding = binding;
    return b;
}

// Opens the file a claim is held on; -1 when there is none to hold (a pipe,
// a device, an input that is not there: its binding says why).
int OpenClaimedFile(const ClaimKey& key, std::string* id) {
    struct stat st{};
    if (::stat(key.path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return -1;
    // An output is created here when missing, through a dangling link too:
    // the claim is then on the file the link leads to, the one it writes.
    const int flags = key.role == FileClaimRole::Writer ? O_WRONLY | O_CREAT : O_RDONLY;
    const int fd = ::open(key.path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (key.role == FileClaimRole::Reader) return -1;
        throw BindingError("file:" + key.path + ": " + Errno(errno));
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    *id = "file:" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    return fd;
}

void TakeFile(const ClaimKey& key, const std::string& binding, std::string* id) {
    std::string fileId;
    const int fd = OpenClaimedFile(key, &fileId);
    if (fd < 0) return;
    std::lock_guard lock(g_mutex);
    if (auto it = Claims().find(fileId); it != Claims().end()) {
        ::close(fd);
        ++it->second.count;
        *id = fileId;
        return;
    }
    ClaimHolder holder;
    const int e = ClaimFile(fd, key.role, &holder);
    if (e) {
        ::close(fd);
        if (e == EBUSY) throw BindingHeld(binding, WithBinding(holder, binding));
        throw BindingError(binding + ": claim: " + Errno(e));
    }
    Claims()[fileId] = Held{fd, -1, true, 1};
    *id = fileId;
}

void TakeUdp(const ClaimKey& key, const std::string& binding, std::string* id) {
    const std::string claimId = "udp:" + key.name;
    {
        std::lock_guard lock(g_mutex);
        if (auto it = Claims().find(claimId); it != Claims().end()) {
            ++it->second.count;
            *id = claimId;
            return;
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CLAIM_GIVE_WAY_WAIT_MS);
    int wanting = -1;  // our connection to a holder that gives way: it sees us waiting
    for (;;) {
        std::unique_lock lock(g_mutex);
        const int fd = Listen(key.name);
        if (fd >= 0) {
            if (wanting >= 0) ::close(wanting);
            const int givesWayFd = ClaimsGiveWay() ? Listen(key.name + GIVES_WAY_SUFFIX) : -1;
            Claims()[claimId] = Held{fd, givesWayFd, false, 1};
            *id = claimId;
            return;
        }
        const int e = errno;
        lock.unlock();
        if (e != EADDRINUSE) {
            if (wanting >= 0) ::close(wanting);
            throw BindingError(binding + ": claim: " + Errno(e));
        }
        bool bound = false;
        ClaimHolder holder = SocketHolder(key.name, &bound);
        if (!holder.givesWay || std::chrono::steady_clock::now() >= deadline) {
            if (wanting >= 0) ::close(wanting);
            throw BindingHeld(binding, WithBinding(holder, binding));
        }
        if (wanting < 0) wanting = Connect(key.name);
        std::this_thread::sleep_for(GIVE_WAY_POLL);
    }
}

bool IsMulticastAddress(const std::string& address) {
    in_addr a{};
    in6_addr a6{};
    if (inet_pton(AF_INET6, address.c_str(), &a6) == 1) return IN6_IS_ADDR_MULTICAST(&a6);
    return inet_pton(AF_INET, address.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 28) == 0xE;
}

// One spelling per endpoint: the system's own text of the address, an
// IPv4-mapped IPv6 address as the IPv4 address it is.
std::string NormalAddress(const std::string& address) {
    char text[INET6_ADDRSTRLEN] = {};
    in6_addr a6{};
    in_addr a{};
    if (inet_pton(AF_INET6, address.c_str(), &a6) == 1) {
        if (IN6_IS_ADDR_V4MAPPED(&a6)) {
            std::memcpy(&a, &a6.s6_addr[12], 4);
            return inet_ntop(AF_INET, &a, text, sizeof text);
        }
        return inet_ntop(AF_INET6, &a6, text, sizeof text);
    }
    if (inet_pton(AF_INET, address.c_str(), &a) == 1) return inet_ntop(AF_INET, &a, text, sizeof text);
    return address;
}

ClaimKey UdpKey(const char* direction, const std::string& address, uint16_t port) {
    ClaimKey k;
    k.kind = ClaimKey::Kind::Udp;
    k.name = std::string(UDP_CLAIM_PREFIX) + direction + "/" + NormalAddress(address) + "/" + std::to_string(port);
    return k;
}

// SRT runs over UDP: a listener's port is a local endpoint, as a udp://
// input's is (the two meet, whichever direction the stream takes); a
// caller's is the far end it sends to, as a udp:// output's is.
ClaimKey SrtKey(const SrtOptions& srt, const std::string& address, uint16_t port) {
    if (srt.listener) return UdpKey("in", address.empty() ? "0.0.0.0" : address, port);
    return UdpKey("out", address, port);
}

ClaimKey FileKey(const std::string& path, FileClaimRole role) {
    ClaimKey k;
    k.kind = ClaimKey::Kind::File;
    k.path = path;
    k.role = role;
    return k;
}

}  // namespace

BindingHeld::BindingHeld(const std::string& binding, BindingHolder holder)
    : BindingError(binding + " is in use by " + holder.Text()), m_holder(std::move(holder)) {}

std::unique_ptr<BindingClaim> BindingClaim::Take(const ClaimKey& key, const std::string& binding) {
    std::string id;
    if (key.kind == ClaimKey::Kind::File) TakeFile(key, binding, &id);
    else TakeUdp(key, binding, &id);
    return std::unique_ptr<BindingClaim>(new BindingClaim(id));
}

BindingClaim::~BindingClaim() {
    if (m_id.empty()) return;
    std::lock_guard lock(g_mutex);
    auto& claims = Claims();
    auto it = claims.find(m_id);
    if (it == claims.end() || --it->second.count > 0) return;
    if (it->second.givesWayFd >= 0) ::close(it->second.givesWayFd);
    ::close(it->second.fd);  // lets go
    claims.erase(it);
}

std::optional<BindingHolder> BindingHolderElsewhere(const ClaimKey& key) {
    if (key.kind == ClaimKey::Kind::File) {
        ClaimHolder h;
        if (!FileClaimHeld(key.path, key.role, &h)) return std::nullopt;
        if (h.pid == ::getpid()) return std::nullopt;
        return WithBinding(h, "");
    }
    {
        std::lock_guard lock(g_mutex);
        if (Claims().count("udp:" + key.name)) return std::nullopt;
    }
    bool bound = false;
    ClaimHolder h = SocketHolder(key.name, &bound);
    if (!bound) return std::nullopt;
    return WithBinding(h, "");
}

std::optional<BindingHolder> UdpInputHolderOnPort(uint16_t port) {
    // The claims are in the system's list of local sockets; those of an input
    // on this port, whatever its address, are the candidates.
    std::ifstream unixSockets("/proc/net/unix");
    const std::string prefix = std::string("@") + UDP_CLAIM_PREFIX + "in/";
    const std::string suffix = "/" + std::to_string(port);
    std::string line;
    while (std::getline(unixSockets, line)) {
        const auto at = line.find(prefix);
        if (at == std::string::npos) continue;
        const std::string name = line.substr(at + 1);
        if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        {
            std::lock_guard lock(g_mutex);
            if (Claims().count("udp:" + name)) continue;
        }
        bool bound = false;
        ClaimHolder h = SocketHolder(name, &bound);
        if (bound) return WithBinding(h, "");
    }
    return std::nullopt;
}

bool ClaimsWanted() {
    std::lock_guard lock(g_mutex);
    for (const auto& [id, held] : Claims()) {
        if (held.file) {
            if (FileClaimWanted(held.fd)) return true;
            continue;
        }
        pollfd p{held.fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) return true;
    }
    return false;
}

std::optional<ClaimKey> ClaimKeyOf(const ParsedInputBinding& binding) {
    switch (binding.kind) {
    case ParsedInputBinding::Kind::File: return FileKey(binding.path, FileClaimRole::Reader);
    case ParsedInputBinding::Kind::Udp:
        if (IsMulticastAddress(binding.address)) return std::nullopt;
        return UdpKey("in", binding.address, binding.port);
    case ParsedInputBinding::Kind::Srt: return SrtKey(binding.srt, binding.address, binding.port);
    default: return std::nullopt;
    }
}

std::optional<ClaimKey> ClaimKeyOf(const ParsedOutputBinding& binding) {
    switch (binding.kind) {
    case ParsedOutputBinding::Kind::File: return FileKey(binding.path, FileClaimRole::Writer);
    case ParsedOutputBinding::Kind::Udp: return UdpKey("out", binding.address, binding.port);
    case ParsedOutputBinding::Kind::Srt: return SrtKey(binding.srt, binding.address, binding.port);
    default: return std::nullopt;
    }
}

}  // namespace machine
