#include "machine/srt_binding.h"

#include <srt/srt.h>
#include <sys/syslog.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <thread>

#include "machine/machine_log.h"
#include "machine/port_binding.h"

namespace machine {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto WATCH_EVERY = std::chrono::milliseconds(20);   // a connection's state, an accept, a connect in progress
constexpr auto CALL_AGAIN_AFTER = std::chrono::milliseconds(250);
constexpr auto CONNECT_TIMEOUT = std::chrono::seconds(3);     // as libsrt's own caller default
constexpr auto STATS_EVERY = std::chrono::milliseconds(100);  // srt_bstats takes the socket's locks
// A caller waits this long at its opening for the first connection, so that
// a play's first bytes find the link up when the listener is there; past it
// the link keeps calling in the background.
constexpr auto FIRST_CALL_WAIT = std::chrono::seconds(1);
// A closing output gives SRT this long beyond its latency to have what it
// holds acknowledged (sent and not yet acknowledged, or not yet sent).
constexpr auto DRAIN_BEYOND_LATENCY = std::chrono::seconds(1);
constexpr size_t SRT_MESSAGE_BYTES = UDP_DATAGRAM_BYTES;      // seven packets, SRT's live payload
constexpr size_t MAX_MESSAGE_BYTES = 1500;                    // a peer may send up to 1456

std::string SrtText(const std::string& address, uint16_t port) {
    const bool v6 = address.find(':') != std::string::npos;
    return "srt://" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

std::string LastError() { return srt_getlasterror_str(); }

void Startup() {
    static std::once_flag once;
    std::call_once(once, [] {
        srt_startup();
        // A caller that finds no listener yet is our normal case: libsrt
        // would say so on stderr at every attempt.
        srt_setloglevel(LOG_CRIT);
    });
}

// The address a binding connects to or listens on (a listener without a
// host: any IPv4 address).
sockaddr_storage Address(const std::string& address, uint16_t port, int* length) {
    sockaddr_storage ss{};
    in6_addr a6{};
    if (inet_pton(AF_INET6, address.c_str(), &a6) == 1) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(port);
        s6->sin6_addr = a6;
        *length = sizeof *s6;
    } else {
        auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(port);
        if (address.empty()) s4->sin_addr.s_addr = htonl(INADDR_ANY);
        else inet_pton(AF_INET, address.c_str(), &s4->sin_addr);
        *length = sizeof *s4;
    }
    return ss;
}

// One SRT connection at a time, made and watched by its own thread: a
// caller connects (again after a break), a listener accepts the next caller.
// The engine's thread takes the socket with Socket() and sends or receives
// on it without waiting; a socket the watcher closed under it only makes its
// call fail (libsrt ids are not reused).
class SrtLink {
public:
    SrtLink(const std::string& address, uint16_t port, const SrtOptions& options, bool sender)
        : m_name(SrtText(address, port)), m_options(options), m_sender(sender) {
        Startup();
        m_address = Address(address, port, &m_addressLength);
        if (options.listener) {
            m_listen = srt_create_socket();
            const int yes = 1, no = 0;
            if (m_listen == SRT_INVALID_SOCK || !Configure(m_listen) ||
                srt_setsockflag(m_listen, SRTO_RCVSYN, &no, sizeof no) != 0 ||
                srt_setsockflag(m_listen, SRTO_REUSEADDR, &yes, sizeof yes) != 0 ||
                srt_bind(m_listen, reinterpret_cast<const sockaddr*>(&m_address), m_addressLength) != 0 ||
                srt_listen(m_listen, 1) != 0) {
                const std::string e = LastError();
                if (m_listen != SRT_INVALID_SOCK) srt_close(m_listen);
                throw BindingError(m_name + ": listen: " + e);
            }
        }
        m_thread = std::thread([this] { Run(); });
        if (!options.listener) {
            std::unique_lock lock(m_mutex);
            m_wake.wait_for(lock, FIRST_CALL_WAIT, [&] { return m_connections > 0; });
        }
    }
    ~SrtLink() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
        if (m_listen != SRT_INVALID_SOCK) srt_close(m_listen);
    }
    const std::string& Name() const { return m_name; }

    // The connection up now, or SRT_INVALID_SOCK. Engine thread.
    SRTSOCKET Socket() const { return m_socket.load(std::memory_order_acquire); }

    // SRT's figures, refreshed at most every STATS_EVERY. Engine thread.
    SrtCounts Counts() {
        const auto now = Clock::now();
        if (now < m_nextStats) return m_counts;
        m_nextStats = now + STATS_EVERY;
        std::lock_guard lock(m_statsMutex);
        SrtCounts c = m_ended;
        const SRTSOCKET s = m_socket.load(std::memory_order_acquire);
        SRT_TRACEBSTATS perf{};
        if (s != SRT_INVALID_SOCK && srt_bstats(s, &perf, 0) == 0) {
            c.connected = srt_getsockstate(s) == SRTS_CONNECTED;
            Add(c, perf);
            c.rttMs = perf.msRTT;
        }
        c.unconnectedBytes = m_unsent;
        m_counts = c;
        return c;
    }
    // Bytes the engine could not hand to SRT. Engine thread.
    void Unsent(size_t n) { m_unsent += n; }
    uint64_t UnsentBytes() const { return m_unsent; }

    // Waits until the far end has what the connection carried: SRT first
    // has every packet acknowledged (bounded by the latency and a second),
    // then the receiver holds each for the latency before handing it on, and
    // a close would make it drop what it holds.
    void Drain() {
        const SRTSOCKET s = Socket();
        if (s == SRT_INVALID_SOCK) return;
        int latencyMs = static_cast<int>(m_options.latencyMs);
        int length = sizeof latencyMs;
        srt_getsockflag(s, SRTO_PEERLATENCY, &latencyMs, &length);  // as the two ends agreed
        const auto latency = std::chrono::milliseconds(std::max(latencyMs, 0));
        const auto deadline = Clock::now() + latency + DRAIN_BEYOND_LATENCY;
        size_t blocks = 0, bytes = 0;
        while (srt_getsockstate(s) == SRTS_CONNECTED && srt_getsndbuffer(s, &blocks, &bytes) == 0 && bytes > 0 &&
               Clock::now() < deadline && Wait(std::chrono::milliseconds(5))) {
        }
        if (srt_getsockstate(s) == SRTS_CONNECTED) Wait(latency + std::chrono::milliseconds(20));
    }

private:
    bool Configure(SRTSOCKET s) {
        const int live = SRTT_LIVE, latency = static_cast<int>(m_options.latencyMs);
        const int timeout = static_cast<int>(std::chrono::milliseconds(CONNECT_TIMEOUT).count());
        bool ok = srt_setsockflag(s, SRTO_TRANSTYPE, &live, sizeof live) == 0 &&
                  srt_setsockflag(s, SRTO_LATENCY, &latency, sizeof latency) == 0 &&
                  srt_setsockflag(s, SRTO_CONNTIMEO, &timeout, sizeof timeout) == 0;
        if (ok && !m_options.passphrase.empty())
            ok = srt_setsockflag(s, SRTO_PASSPHRASE, m_options.passphrase.data(),
                                 static_cast<int>(m_options.passphrase.size())) == 0;
        if (ok && m_options.pbkeylen != 0) {
            const int keylen = static_cast<int>(m_options.pbkeylen);
            ok = srt_setsockflag(s, SRTO_PBKEYLEN, &keylen, sizeof keylen) == 0;
        }
        if (ok && !m_options.streamId.empty() && !m_options.listener)
            ok = srt_setsockflag(s, SRTO_STREAMID, m_options.streamId.data(),
                                 static_cast<int>(m_options.streamId.size())) == 0;
        return ok;
    }

    void Add(SrtCounts& c, const SRT_TRACEBSTATS& p) const {
        auto u = [](int64_t v) { return static_cast<uint64_t>(std::max<int64_t>(v, 0)); };
        if (m_sender) {
            c.packets += u(p.pktSentTotal);
            c.lost += u(p.pktSndLossTotal);
            c.retransmitted += u(p.pktRetransTotal);
            c.dropped += u(p.pktSndDropTotal);
        } else {
            c.packets += u(p.pktRecvTotal);
            c.lost += u(p.pktRcvLossTotal);
            c.retransmitted += u(p.pktRcvRetrans);
            c.dropped += u(p.pktRcvDropTotal);
        }
    }

    // Waits `d`, or less when the link is closing; false then.
    bool Wait(std::chrono::milliseconds d) {
        std::unique_lock lock(m_mutex);
        return !m_wake.wait_for(lock, d, [&] { return m_stop; });
    }

    // A caller's connection, made without blocking so that a close never
    // waits for the time-out; SRT_INVALID_SOCK when there is none this time.
    SRTSOCKET Call() {
        const SRTSOCKET s = srt_create_socket();
        const int no = 0;
        if (s == SRT_INVALID_SOCK) return s;
        if (!Configure(s) || srt_setsockflag(s, SRTO_RCVSYN, &no, sizeof no) != 0 ||
            srt_connect(s, reinterpret_cast<const sockaddr*>(&m_address), m_addressLength) == SRT_ERROR) {
            srt_close(s);
            return SRT_INVALID_SOCK;
        }
        const auto deadline = Clock::now() + CONNECT_TIMEOUT + std::chrono::seconds(1);
        for (;;) {
            const SRT_SOCKSTATUS state = srt_getsockstate(s);
            if (state == SRTS_CONNECTED) return s;
            if (state != SRTS_CONNECTING && state != SRTS_OPENED) break;
            if (Clock::now() >= deadline || !Wait(WATCH_EVERY)) break;
        }
        srt_close(s);
        return SRT_INVALID_SOCK;
    }

    SRTSOCKET Accept() {
        sockaddr_storage peer{};
        int length = sizeof peer;
        return srt_accept(m_listen, reinterpret_cast<sockaddr*>(&peer), &length);
    }

    void Run() {
        while (Wait(std::chrono::milliseconds(0))) {
            const SRTSOCKET s = m_options.listener ? Accept() : Call();
            if (s == SRT_INVALID_SOCK) {
                if (!Wait(m_options.listener ? WATCH_EVERY : CALL_AGAIN_AFTER)) break;
                continue;
            }
            const int no = 0;
            srt_setsockflag(s, SRTO_SNDSYN, &no, sizeof no);
            srt_setsockflag(s, SRTO_RCVSYN, &no, sizeof no);
            {
                std::lock_guard lock(m_statsMutex);
                ++m_ended.connections;
            }
            m_socket.store(s, std::memory_order_release);  // pairs with Socket()'s acquire
            {
                std::lock_guard lock(m_mutex);
                ++m_connections;
            }
            m_wake.notify_all();
            while (srt_getsockstate(s) == SRTS_CONNECTED && Wait(WATCH_EVERY)) {
            }
            // Its figures join those of the connections before it.
            std::lock_guard lock(m_statsMutex);
            SRT_TRACEBSTATS perf{};
            if (srt_bstats(s, &perf, 0) == 0) Add(m_ended, perf);
            m_socket.store(SRT_INVALID_SOCK, std::memory_order_release);
            srt_close(s);
        }
    }

    const std::string m_name;
    const SrtOptions m_options;
    const bool m_sender;
    sockaddr_storage m_address{};
    int m_addressLength = 0;
    SRTSOCKET m_listen = SRT_INVALID_SOCK;
    std::atomic<SRTSOCKET> m_socket{SRT_INVALID_SOCK};
    std::mutex m_mutex;  // m_stop, m_connections
    std::condition_variable m_wake;
    bool m_stop = false;
    uint64_t m_connections = 0;
    std::mutex m_statsMutex;  // m_ended, and a connection's figures as it ends
    SrtCounts m_ended;
    // Engine thread only.
    SrtCounts m_counts;
    Clock::time_point m_nextStats{};
    uint64_t m_unsent = 0;
    std::thread m_thread;  // last: starts once the rest is made
};

class SrtInput : public InputBinding {
public:
    explicit SrtInput(const ParsedInputBinding& b) : m_link(b.address, b.port, b.srt, false) {}
    uint64_t RateBitsPerSecond() const override { return 0; }
    size_t Read(uint8_t* dst, size_t max) override {
        size_t done = 0;
        while (done < max) {
            if (m_pos == m_end) {
                const SRTSOCKET s = m_link.Socket();
                if (s == SRT_INVALID_SOCK) break;
                const int n = srt_recvmsg(s, reinterpret_cast<char*>(m_message), sizeof m_message);
                if (n <= 0) break;  // nothing more has arrived (or the link broke: its watcher sees it)
                m_pos = 0;
                m_end = static_cast<size_t>(n);
            }
            const size_t take = std::min(max - done, m_end - m_pos);
            std::memcpy(dst + done, m_message + m_pos, take);
            m_pos += take;
            done += take;
        }
        return done;
    }
    std::optional<SrtCounts> Srt() override { return m_link.Counts(); }

private:
    SrtLink m_link;
    uint8_t m_message[MAX_MESSAGE_BYTES];
    size_t m_pos = 0, m_end = 0;
};

class SrtOutput : public OutputBinding {
public:
    explicit SrtOutput(const ParsedOutputBinding& b) : m_link(b.address, b.port, b.srt, true) {}
    ~SrtOutput() override {
        EndDatagram();
        m_link.Drain();
        if (const uint64_t unsent = m_link.UnsentBytes())
            MachineLog(m_link.Name() + ": " + std::to_string(unsent) + " bytes not sent (no connection up, or SRT's buffer full)");
    }
    void Write(const uint8_t* data, size_t n) override {
        if (m_fill > 0) {
            const size_t take = std::min(n, SRT_MESSAGE_BYTES - m_fill);
            std::memcpy(m_message + m_fill, data, take);
            m_fill += take;
            data += take;
            n -= take;
            if (m_fill < SRT_MESSAGE_BYTES) return;
            Send(m_message, SRT_MESSAGE_BYTES);
            m_fill = 0;
        }
        for (; n >= SRT_MESSAGE_BYTES; data += SRT_MESSAGE_BYTES, n -= SRT_MESSAGE_BYTES) Send(data, SRT_MESSAGE_BYTES);
        std::memcpy(m_message, data, n);
        m_fill = n;
    }
    size_t Datagram() const override { return SRT_MESSAGE_BYTES; }
    size_t Held() const override { return m_fill; }
    int64_t MayWaitNs() const override { return DEFAULT_UDP_BATCH_US * 1000; }
    void EndDatagram() override {
        if (m_fill == 0) return;
        Send(m_message, m_fill);
        m_fill = 0;
    }
    std::optional<SrtCounts> Srt() override { return m_link.Counts(); }

private:
    void Send(const uint8_t* d, size_t n) {
        // SRT stamps each message as it is handed over and delivers it that
        // long after, plus the latency: the pace of the calls is the pace on
        // the far side. Without a connection, or with SRT's buffer full, the
        // bytes are lost here and counted.
        const SRTSOCKET s = m_link.Socket();
        if (s == SRT_INVALID_SOCK || srt_sendmsg(s, reinterpret_cast<const char*>(d), static_cast<int>(n), -1, 1) < 0)
            m_link.Unsent(n);
    }

    SrtLink m_link;
    uint8_t m_message[SRT_MESSAGE_BYTES];
    size_t m_fill = 0;
};

}  // namespace

std::unique_ptr<InputBinding> OpenSrtInput(const ParsedInputBinding& binding) {
    return std::make_unique<SrtInput>(binding);
}

std::unique_ptr<OutputBinding> OpenSrtOutput(const ParsedOutputBinding& binding) {
    return std::make_unique<SrtOutput>(binding);
}

}  // namespace machine
