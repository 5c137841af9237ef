// What the network tests share: a private network namespace whose loopback
// carries multicast, a receiver that reads each datagram's TTL, and a peer
// program (ffmpeg, multicat, srt-live-transmit) run for a bounded time.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace machine::test {

// Runs body on a thread of its own in a new network namespace whose
// loopback is up, with multicast and a route for the multicast range; the
// sockets it makes, the threads and programs it starts, live there. The
// reason when the namespace cannot be made (not root, no namespaces).
inline std::optional<std::string> InNetNamespace(const std::function<void()>& body) {
    std::optional<std::string> why;
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            why = std::string("cannot make a network namespace: ") + std::strerror(errno);
            return;
        }
        if (std::system("ip link set lo up multicast on && ip route add 224.0.0.0/4 dev lo") != 0) {
            why = "cannot set up the namespace's loopback for multicast (ip link, ip route)";
            return;
        }
        body();
    }).join();
    return why;
}

// A peer program, its output to `log`; ended (SIGTERM, then SIGKILL) when
// it goes out of scope if it has not ended by then.
class Peer {
public:
    Peer(std::vector<std::string> args, const std::string& log) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Peer() {
        if (m_pid <= 0 || m_status) return;
        ::kill(m_pid, SIGTERM);
        if (!Wait(std::chrono::seconds(3))) {
            ::kill(m_pid, SIGKILL);
            Wait(std::chrono::seconds(3));
        }
    }
    bool Started() const { return m_pid > 0; }
    // Waits for its end (bounded); its exit status, or nullopt while it runs.
    std::optional<int> Wait(std::chrono::milliseconds within) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (!m_status) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return m_status;
    }
    void Stop() {
        if (m_pid > 0 && !m_status) ::kill(m_pid, SIGTERM);
    }

private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

// True once a program is found on the PATH.
inline bool HavePeer(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// The system's UDP sockets in this thread's namespace: whether one is bound
// to `port` (a peer that is ready to receive).
inline bool UdpPortBound(uint16_t port) {
    char hex[5];
    std::snprintf(hex, sizeof hex, "%04X", port);
    for (const char* table : {"/proc/thread-self/net/udp", "/proc/thread-self/net/udp6"}) {
        std::ifstream in(table);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local;
            if (fields >> slot >> local && local.size() > 5 && local.substr(local.size() - 4) == hex) return true;
        }
    }
    return false;
}

// How many sockets of this thread's namespace joined the IPv4 group on lo.
inline int GroupUsers(const std::string& group) {
    in_addr a{};
    inet_pton(AF_INET, group.c_str(), &a);
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", a.s_addr);
    std::ifstream in("/proc/thread-self/net/igmp");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string first;
        int users = 0;
        if (fields >> first >> users && first == hex) return users;
    }
    return 0;
}

// A receiver joined to an IPv4 group on lo that reads each datagram's TTL.
struct GroupReceiver {
    int fd = -1;
    GroupReceiver(const std::string& group, uint16_t port) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int one = 1, buffer = 8 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
        ::setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        inet_pton(AF_INET, group.c_str(), &sa.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ip_mreqn join{};
        join.imr_multiaddr = sa.sin_addr;
        join.imr_ifindex = static_cast<int>(if_nametoindex("lo"));
        ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join);
    }
    ~GroupReceiver() { ::close(fd); }
    struct Datagram {
        std::vector<uint8_t> bytes;
        int ttl = -1;
    };
    // The next datagram, waiting up to `within`; nullopt when none came.
    std::optional<Datagram> Receive(int withinMs = 2000) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, withinMs) != 1) return std::nullopt;
        Datagram d;
        d.bytes.resize(65536);
        iovec iov{d.bytes.data(), d.bytes.size()};
        alignas(cmsghdr) char control[64];
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd, &m, 0);
        d.bytes.resize(n > 0 ? size_t(n) : 0);
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) std::memcpy(&d.ttl, CMSG_DATA(c), sizeof d.ttl);
        return d;
    }
};

// A port nothing in this namespace uses now.
inline uint16_t FreeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

}  // namespace machine::test
