#include "machine/port_binding.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <fcntl.h>
#include <random>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "machine/ts_generator.h"
#include "ts/packet_grid.h"
#include "ts/ts_packet.h"

namespace machine {
namespace {

// Parses "MBIT" strictly: a positive decimal number and nothing else.
double ParseMbit(std::string_view s, std::string_view whole) {
    std::string str(s);
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(str.c_str(), &end);
    if (str.empty() || end != str.c_str() + str.size() || errno != 0 || !std::isfinite(v) || v <= 0)
        throw BindingError("bad rate \"" + str + "\" in \"" + std::string(whole) + "\" (Mbit/s expected)");
    return v;
}

// "ADDR:PORT" after udp:// or rtp://: a dotted IPv4 address, or an IPv6
// address in brackets ("[::1]:5000", "[ff15::1]:5000"), kept without them
// and in its canonical form (one spelling, one lock).
void ParseUdp(std::string_view rest, std::string_view whole, std::string& address, uint16_t& port) {
    const std::string w(whole);
    std::string_view host, p;
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
            throw BindingError("\"" + w + "\": [IPV6]:PORT expected");
        host = rest.substr(1, close - 1);
        p = rest.substr(close + 2);
        in6_addr a6{};
        if (inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1)
            throw BindingError("\"" + w + "\": \"" + std::string(host) + "\" is not an IPv6 address");
        char text[INET6_ADDRSTRLEN];
        address = inet_ntop(AF_INET6, &a6, text, sizeof text);
    } else {
        const auto colon = rest.rfind(':');
        if (colon == std::string_view::npos)
            throw BindingError("\"" + w + "\": ADDR:PORT expected (IPv6 in brackets: [ADDR]:PORT)");
        host = rest.substr(0, colon);
        p = rest.substr(colon + 1);
        in_addr a{};
        if (inet_pton(AF_INET, std::string(host).c_str(), &a) != 1)
            throw BindingError("\"" + w + "\": \"" + std::string(host) +
                               "\" is not an IPv4 address (IPv6 in brackets: [ADDR]:PORT)");
        address = std::string(host);
    }
    unsigned v = 0;
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    if (p.empty() || ec != std::errc() || ptr != p.data() + p.size() || v == 0 || v > 65535)
        throw BindingError("\"" + w + "\": bad port \"" + std::string(p) + "\"");
    port = static_cast<uint16_t>(v);
}

// A socket address of either family, from a parsed binding's address.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
    bool multicast = false;
    const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

SocketAddress SockAddr(const std::string& address, uint16_t port) {
    SocketAddress sa;
    in6_addr a6{};
    if (inet_pton(AF_INET6, address.c_str(), &a6) == 1) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&sa.storage);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(port);
        s6->sin6_addr = a6;
        sa.length = sizeof *s6;
        sa.family = AF_INET6;
        sa.multicast = IN6_IS_ADDR_MULTICAST(&a6);
    } else {
        auto* s4 = reinterpret_cast<sockaddr_in*>(&sa.storage);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &s4->sin_addr);
        sa.length = sizeof *s4;
        sa.multicast = (ntohl(s4->sin_addr.s_addr) >> 28) == 0xE;
    }
    return sa;
}

// "udp://ADDR:PORT" as a binding names it, brackets and all.
std::string UdpText(const std::string& address, uint16_t port, bool rtp) {
    const bool v6 = address.find(':') != std::string::npos;
    return (rtp ? "rtp://" : "udp://") + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

std::string Errno() { return std::strerror(errno); }

// ---- inputs ----

class NullInput : public InputBinding {
public:
    uint64_t RateBitsPerSecond() const override { return 0; }
    size_t Read(uint8_t*, size_t) override { return 0; }
    bool Arrives() const override { return false; }
};

class GeneratorInput : public InputBinding {
public:
    explicit GeneratorInput(uint64_t rate) : m_gen(rate) {}
    uint64_t RateBitsPerSecond() const override { return m_gen.RateBitsPerSecond(); }
    size_t Read(uint8_t* dst, size_t max) override {
        m_gen.Read(dst, max);
        return max;
    }
    std::optional<size_t> Skip(uint64_t n) override {
        m_gen.Skip(n);
        return m_gen.IntoPacket();
    }

private:
    TsGenerator m_gen;
};

class FileInput : public InputBinding {
public:
    FileInput(const std::string& path, uint64_t rate) : m_rate(rate) {
        m_file = std::fopen(path.c_str(), "rb");
        if (!m_file) throw BindingError("file:" + path + ": " + Errno());
        if (std::fseek(m_file, 0, SEEK_END) != 0 || std::ftell(m_file) <= 0) {
            std::fclose(m_file);
            throw BindingError("file:" + path + ": empty or not seekable");
        }
        std::rewind(m_file);
    }
    ~FileInput() override { std::fclose(m_file); }
    uint64_t RateBitsPerSecond() const override { return m_rate; }
    size_t Read(uint8_t* dst, size_t max) override {
        size_t done = 0;
        int emptyReads = 0;
        while (done < max) {
            size_t n = std::fread(dst + done, 1, max - done, m_file);
            done += n;
            if (done < max) {
                // The end: play it again from the start.
                std::clearerr(m_file);
                std::rewind(m_file);
                if (n == 0 && ++emptyReads > 1) {
                    // The file shrank to nothing under us: send stuffing rather than spin.
                    std::memset(dst + done, 0xFF, max - done);
                    break;
                }
            }
        }
        return max;
    }

private:
    std::FILE* m_file = nullptr;
    uint64_t m_rate;
};

class UdpInput : public InputBinding {
public:
    UdpInput(const std::string& address, uint16_t port, bool rtp) : m_namedRtp(rtp) {
        const SocketAddress sa = SockAddr(address, port);
        const std::string name = UdpText(address, port, rtp);
        m_fd = ::socket(sa.family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (m_fd < 0) throw BindingError(name + ": socket: " + Errno());
        // A unicast port is this card's alone: bound without SO_REUSEADDR, so
        // that no other socket on the host shares its datagrams. A multicast
        // group is for several listeners; each joins it.
        if (sa.multicast) {
            int one = 1;
            ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        }
        if (sa.family == AF_INET6) {
            int one = 1;  // this address only, not its IPv4-mapped twin
            ::setsockopt(m_fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        }
        int rcvbuf = 8 << 20;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        if (::bind(m_fd, sa.Get(), sa.length) != 0) {
            std::string e = Errno();
            ::close(m_fd);
            throw BindingError(name + ": bind: " + e);
        }
        if (sa.multicast) {
            int joined;
            if (sa.family == AF_INET6) {
                ipv6_mreq mreq{};
                mreq.ipv6mr_multiaddr = reinterpret_cast<const sockaddr_in6*>(&sa.storage)->sin6_addr;
                mreq.ipv6mr_interface = 0;
                joined = ::setsockopt(m_fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq, sizeof mreq);
            } else {
                ip_mreq mreq{};
                mreq.imr_multiaddr = reinterpret_cast<const sockaddr_in*>(&sa.storage)->sin_addr;
                mreq.imr_interface.s_addr = htonl(INADDR_ANY);
                joined = ::setsockopt(m_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq);
            }
            if (joined != 0) {
                std::string e = Errno();
                ::close(m_fd);
                throw BindingError(name + ": join: " + e);
            }
        }
        // Left uninitialised: only the pages datagrams land in are touched.
        m_batch.reset(new uint8_t[BATCH * SLOT]);
        for (size_t i = 0; i < BATCH; ++i) {
            m_iov[i] = {m_batch.get() + i * SLOT, SLOT};
            m_msgs[i].msg_hdr.msg_iov = &m_iov[i];
            m_msgs[i].msg_hdr.msg_iovlen = 1;
        }
    }
    ~UdpInput() override { ::close(m_fd); }
    uint64_t RateBitsPerSecond() const override { return 0; }
    size_t Read(uint8_t* dst, size_t max) override {
        size_t done = 0;
        while (done < max) {
            if (m_pos == m_end && !NextDatagram()) break;  // nothing more has arrived
            size_t take = std::min(max - done, m_end - m_pos);
            std::memcpy(dst + done, m_batch.get() + m_pos, take);
            m_pos += take;
            done += take;
        }
        return done;
    }
    RtpCounts Rtp() const override { return m_sequence.Counts(); }

private:
    // Datagrams are taken from the socket BATCH at a time, each into a slot
    // that holds the largest there can be.
    static constexpr size_t BATCH = 32;
    static constexpr size_t SLOT = 65536;

    // Makes the next datagram with bytes for the stream the current one
    // ([m_pos, m_end) in m_batch), receiving a batch when these are used up.
    bool NextDatagram() {
        for (;;) {
            if (m_next == m_received) {
                const int got = ::recvmmsg(m_fd, m_msgs, BATCH, MSG_DONTWAIT, nullptr);
                if (got <= 0) return false;
                m_received = static_cast<size_t>(got);
                m_next = 0;
            }
            const size_t slot = m_next++;
            const uint8_t* d = m_batch.get() + slot * SLOT;
            const size_t n = m_msgs[slot].msg_len;
            size_t from = 0, to = n;
            // TS starts with its sync byte, which no RTP version 2 header does.
            if (n > 0 && d[0] != TS_SYNC_BYTE) {
                if (auto rtp = ParseRtp(d, n, m_namedRtp)) {
                    from = rtp->offset;
                    to = rtp->offset + rtp->length;
                    if (!m_sequence.Saw(rtp->seq)) from = to;
                }
            }
            if (from == to) continue;  // empty, or a repeat dropped
            m_pos = slot * SLOT + from;
            m_end = slot * SLOT + to;
            return true;
        }
    }

    int m_fd = -1;
    bool m_namedRtp;
    RtpSequence m_sequence;
    std::unique_ptr<uint8_t[]> m_batch;  // BATCH slots of SLOT bytes
    iovec m_iov[BATCH] = {};
    mmsghdr m_msgs[BATCH] = {};
    size_t m_received = 0, m_next = 0;  // datagrams in the batch, and the next one to take
    size_t m_pos = 0, m_end = 0;        // the current datagram's bytes not yet read
};

// ---- outputs ----

class NullOutput : public OutputBinding {
public:
    void Write(const uint8_t*, size_t) override {}
};

class FileOutput : public OutputBinding {
public:
    // Created when missing, but emptied only when the first bytes come: a
    // card opened only to look at it leaves the last play's file as it was.
    explicit FileOutput(const std::string& path) : m_path(path) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) throw BindingError("file:" + path + ": " + Errno());
        m_file = ::fdopen(fd, "wb");
        if (!m_file) {
            std::string e = Errno();
            ::close(fd);
            throw BindingError("file:" + path + ": " + e);
        }
    }
    ~FileOutput() override { std::fclose(m_file); }
    void Write(const uint8_t* data, size_t n) override {
        if (!m_started) {
            m_started = true;
            // A regular file starts afresh; a pipe or a device has nothing to empty.
            struct stat st{};
            if (::fstat(::fileno(m_file), &st) == 0 && S_ISREG(st.st_mode)) {
                if (::ftruncate(::fileno(m_file), 0) != 0) Failed("truncate");
                std::rewind(m_file);
            }
        }
        if (std::fwrite(data, 1, n, m_file) != n) Failed("write");
    }

private:
    void Failed(const char* what) {
        if (m_failed) return;
        m_failed = true;  // a full disk: say so once, keep the card running
        std::fprintf(stderr, "machine: file:%s: %s failed: %s\n", m_path.c_str(), what, Errno().c_str());
    }

    std::string m_path;
    std::FILE* m_file = nullptr;
    bool m_started = false;
    bool m_failed = false;
};

class UdpOutput : public OutputBinding {
public:
    UdpOutput(const std::string& address, uint16_t port, bool rtp, int64_t batchNs) : m_rtp(rtp), m_batchNs(batchNs) {
        const SocketAddress sa = SockAddr(address, port);
        const std::string name = UdpText(address, port, rtp);
        m_fd = ::socket(sa.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0) throw BindingError(name + ": socket: " + Errno());
        if (sa.multicast && sa.family == AF_INET6) {
            int hops = 1, loop = 1;
            ::setsockopt(m_fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
            ::setsockopt(m_fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop, sizeof loop);
        } else if (sa.multicast) {
            unsigned char ttl = 1, loop = 1;
            ::setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
            ::setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
        }
        if (::connect(m_fd, sa.Get(), sa.length) != 0) {
            std::string e = Errno();
            ::close(m_fd);
            throw BindingError(name + ": " + e);
        }
    }
    ~UdpOutput() override { ::close(m_fd); }
    void Write(const uint8_t* data, size_t n) override {
        // Whole datagrams of 7 packets; a partial one waits for the rest.
        // Those that are whole go in one call, straight from `data` where
        // they lie there whole.
        if (m_fill > 0) {
            const size_t take = std::min(n, UDP_DATAGRAM_BYTES - m_fill);
            std::memcpy(m_datagram + m_fill, data, take);
            m_fill += take;
            data += take;
            n -= take;
            if (m_fill < UDP_DATAGRAM_BYTES) return;
            Queue(m_datagram);
        }
        for (; n >= UDP_DATAGRAM_BYTES; data += UDP_DATAGRAM_BYTES, n -= UDP_DATAGRAM_BYTES) Queue(data);
        Flush();
        std::memcpy(m_datagram, data, n);
        m_fill = n;
    }

    size_t Datagram() const override { return UDP_DATAGRAM_BYTES; }
    size_t Held() const override { return m_fill; }
    int64_t MayWaitNs() const override { return m_batchNs; }

private:
    static constexpr size_t BATCH = 64;

    void Queue(const uint8_t* datagram) {
        if (m_queued == BATCH) Flush();
        const size_t i = m_queued++;
        if (m_rtp) {
            // Version 2, payload type 33, the next sequence number, the
            // 90 kHz time of sending, this output's SSRC.
            if (i == 0) m_rtpTime = RtpTimeNow();
            uint8_t* h = m_headers[i];
            const uint8_t header[12] = {0x80, 33, uint8_t(m_seq >> 8), uint8_t(m_seq), uint8_t(m_rtpTime >> 24),
                                        uint8_t(m_rtpTime >> 16), uint8_t(m_rtpTime >> 8), uint8_t(m_rtpTime),
                                        uint8_t(m_ssrc >> 24), uint8_t(m_ssrc >> 16), uint8_t(m_ssrc >> 8), uint8_t(m_ssrc)};
            std::memcpy(h, header, sizeof header);
            ++m_seq;
            m_iov[i][0] = {h, sizeof header};
            m_iov[i][1] = {const_cast<uint8_t*>(datagram), UDP_DATAGRAM_BYTES};
        } else {
            m_iov[i][0] = {const_cast<uint8_t*>(datagram), UDP_DATAGRAM_BYTES};
        }
        m_msgs[i] = {};
        m_msgs[i].msg_hdr.msg_iov = m_iov[i];
        m_msgs[i].msg_hdr.msg_iovlen = m_rtp ? 2 : 1;
    }

    void Flush() {
        // A refused send (no listener, full buffer) loses that datagram, as a
        // network does; the card keeps its pace.
        for (size_t sent = 0; sent < m_queued;) {
            const int r = ::sendmmsg(m_fd, m_msgs + sent, static_cast<unsigned>(m_queued - sent), MSG_NOSIGNAL);
            sent += r > 0 ? static_cast<size_t>(r) : 1;
        }
        m_queued = 0;
    }

    static uint32_t RtpTimeNow() {
        return static_cast<uint32_t>(
            static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) / 1000 * 9 / 100);
    }

    int m_fd = -1;
    bool m_rtp;
    int64_t m_batchNs;
    uint16_t m_seq = static_cast<uint16_t>(std::random_device{}());
    uint32_t m_ssrc = std::random_device{}();
    uint32_t m_rtpTime = 0;
    uint8_t m_datagram[UDP_DATAGRAM_BYTES];
    size_t m_fill = 0;
    mmsghdr m_msgs[BATCH] = {};
    iovec m_iov[BATCH][2] = {};
    uint8_t m_headers[BATCH][12] = {};
    size_t m_queued = 0;
};

}  // namespace

std::optional<RtpPayload> ParseRtp(const uint8_t* d, size_t n, bool anyPayloadType) {
    if (n < 12 || (d[0] >> 6) != 2) return std::nullopt;
    if (!anyPayloadType && (d[1] & 0x7F) != 33) return std::nullopt;
    size_t header = 12 + 4 * size_t(d[0] & 0x0F);  // and the CSRCs
    if (d[0] & 0x10) {                              // an extension: 4 bytes, then its length in words
        if (n < header + 4) return std::nullopt;
        header += 4 + 4 * ((size_t(d[header + 2]) << 8) | d[header + 3]);
    }
    size_t end = n;
    if (d[0] & 0x20) {  // padding: its length in the last byte
        const size_t pad = d[n - 1];
        if (pad == 0 || pad > n) return std::nullopt;
        end = n - pad;
    }
    if (header > end) return std::nullopt;
    return RtpPayload{header, end - header, static_cast<uint16_t>((d[2] << 8) | d[3])};
}

bool RtpSequence::Saw(uint16_t seq) {
    const size_t slot = seq % WINDOW;
    if (m_started && m_valid[slot] && m_seen[slot] == seq &&
        static_cast<int16_t>(static_cast<uint16_t>(seq - m_next)) < 0) {
        ++m_counts.duplicates;
        return false;
    }
    ++m_counts.datagrams;
    const int16_t ahead = static_cast<int16_t>(static_cast<uint16_t>(seq - m_next));
    if (!m_started || ahead < -MAX_MISORDER) {
        // The first, or a sender that started again: a new count of what follows.
        m_started = true;
        std::fill(std::begin(m_valid), std::end(m_valid), false);
        m_next = static_cast<uint16_t>(seq + 1);
    } else if (ahead >= 0) {
        // In order, or after a gap: those between are missing (until they come).
        m_counts.lost += static_cast<uint64_t>(ahead);
        for (uint16_t s = m_next; s != seq; ++s) m_valid[s % WINDOW] = false;
        m_next = static_cast<uint16_t>(seq + 1);
    } else {
        // Late: one of a gap counted lost has come after all.
        ++m_counts.reordered;
        if (m_counts.lost > 0) --m_counts.lost;
    }
    m_seen[slot] = seq;
    m_valid[slot] = true;
    return true;
}

uint64_t PlayTo(uint64_t due, uint64_t sent, size_t datagram, size_t held) {
    if (datagram == 0) return due;
    // Datagrams begin at schedule bytes begun + j * g: the one in hand (when
    // held > 0, begun under this schedule or an earlier one) and those after.
    const int64_t g = static_cast<int64_t>(datagram);
    const int64_t begun = static_cast<int64_t>(sent) - static_cast<int64_t>(held);
    const int64_t d = static_cast<int64_t>(due);
    const int64_t whole = d >= begun ? (d - begun) / g + 1 : (held > 0 ? 1 : 0);
    return static_cast<uint64_t>(begun + whole * g);
}

bool PacketGrid::Lock(const PendingBytes& bytes, uint64_t from) {
    // A stream that moved (a new one, a cut) has its next packet within one
    // packet of where the old grid ended: the search looks no further, so a
    // send's look stays short on bytes that are no packets. It reads a copy
    // of the bytes the runs of those offsets reach.
    uint8_t window[TS_GRID_SYNC_RUN * TS_MAX_PACKET_SIZE];
    const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof window, bytes.End() - std::min(from, bytes.End())));
    for (size_t i = 0; i < n; ++i) window[i] = bytes.At(from + i);
    const TsGrid grid = FindPacketGrid(window, n, 0, {.span = TS_MAX_PACKET_SIZE}).grid;
    m_size = static_cast<size_t>(grid.packetSize);
    if (m_size == 0) return false;
    m_phase = (from + grid.phase) % m_size;
    return true;
}

std::optional<uint64_t> PacketGrid::FirstPcr(const PendingBytes& bytes, uint64_t from, uint64_t to) {
    from = std::max(from, bytes.from);
    to = std::min(to, bytes.End());
    // What an earlier call found still holds for the bytes it covered.
    if (m_found && *m_found >= from && (from >= m_clearFrom && from <= m_clearTo))
        return *m_found < to ? m_found : std::nullopt;
    uint64_t start = from;
    if (from >= m_clearFrom && from <= m_clearTo) start = std::max(from, m_clearTo);
    else m_clearFrom = m_clearTo = from;
    m_found.reset();
    if (m_size == 0 && !Lock(bytes, start)) return std::nullopt;
    uint64_t p = start + (m_phase + m_size - start % m_size) % m_size;
    bool relocked = false;
    while (p < to && p + 6 <= bytes.End()) {
        if (bytes.At(p) != TS_SYNC_BYTE) {
            // The grid moved (a new stream, a cut): find it again, once.
            if (relocked || !Lock(bytes, p)) return std::nullopt;
            relocked = true;
            p += (m_phase + m_size - p % m_size) % m_size;
            continue;
        }
        uint8_t header[6];
        for (size_t i = 0; i < sizeof header; ++i) header[i] = bytes.At(p + i);
        if (TsCarriesPcr(header)) {
            m_clearTo = p;
            m_found = p;
            return p;
        }
        p += m_size;
        m_clearTo = p;
    }
    return std::nullopt;
}

void SleepUntilClosely(int64_t deadlineNs, bool spin) {
    constexpr int64_t STEP_NS = 50'000;
    const int64_t spinNs = spin ? 20'000 : 0;
    for (;;) {
        timespec now;
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t t = int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
        if (t >= deadlineNs) return;
        if (deadlineNs - t <= spinNs) continue;  // the last stretch: spin
        const int64_t until = std::min(deadlineNs - spinNs, t + STEP_NS);
        const timespec ts{static_cast<time_t>(until / 1'000'000'000), static_cast<long>(until % 1'000'000'000)};
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    }
}

NextSend NextDatagramSend(uint64_t next, size_t datagram, uint64_t lateBytes, uint64_t guardBytes,
                          const PendingBytes& bytes, PacketGrid& grid) {
    using Timing = NextSend::Timing;
    const uint64_t d = datagram;
    if (d == 0 || lateBytes < d) return {next, Timing::Each};
    // The last datagram that may go with `next`: within lateBytes of it and
    // wholly in hand.
    uint64_t last = next;
    if (bytes.End() >= next + d) last = std::min(next + lateBytes / d * d, next + (bytes.End() - next) / d * d - d);
    const std::optional<uint64_t> pcr = grid.FirstPcr(bytes, next, last + d + guardBytes);
    if (!pcr) return {last, Timing::Batch};
    const uint64_t p = next + (*pcr - next) / d * d;  // the datagram that holds it
    const uint64_t quiet = QUIET_BEFORE_PCR * d;
    if (p == next) return {next, Timing::Pcr, p};
    if (p - next > quiet) return {std::min(last, p - quiet - d), Timing::Pcr, p};
    return {p - d, Timing::Pcr, p};
}

ParsedInputBinding ParseInputBinding(std::string_view text) {
    ParsedInputBinding s;
    s.text = std::string(text);
    if (text == "null") {
        s.kind = ParsedInputBinding::Kind::Null;
    } else if (text == "generator" || text.starts_with("generator:")) {
        s.kind = ParsedInputBinding::Kind::Generator;
        s.mbit = text == "generator" ? DEFAULT_GENERATOR_MBIT : ParseMbit(text.substr(10), text);
        if (s.mbit < GEN_MIN_MBIT || s.mbit > GEN_MAX_MBIT)
            throw BindingError("\"" + s.text + "\": the generator's rate must be between 0.2 and 1000 Mbit/s");
    } else if (text.starts_with("file:")) {
        s.kind = ParsedInputBinding::Kind::File;
        auto rest = text.substr(5);
        auto at = rest.rfind('@');
        if (at != std::string_view::npos) {
            s.mbit = ParseMbit(rest.substr(at + 1), text);
            rest = rest.substr(0, at);
        }
        if (rest.empty()) throw BindingError("\"" + s.text + "\": file:PATH expected");
        s.path = std::string(rest);
    } else if (text.starts_with("udp://") || text.starts_with("rtp://")) {
        s.kind = ParsedInputBinding::Kind::Udp;
        s.rtp = text.starts_with("rtp://");
        ParseUdp(text.substr(6), text, s.address, s.port);
    } else {
        throw BindingError("\"" + s.text +
                           "\" is not an input (null, generator[:MBIT], file:PATH[@MBIT], udp://ADDR:PORT, rtp://ADDR:PORT)");
    }
    return s;
}

ParsedOutputBinding ParseOutputBinding(std::string_view text) {
    ParsedOutputBinding s;
    s.text = std::string(text);
    if (text == "null") {
        s.kind = ParsedOutputBinding::Kind::Null;
    } else if (text.starts_with("file:")) {
        s.kind = ParsedOutputBinding::Kind::File;
        s.path = std::string(text.substr(5));
        if (s.path.empty()) throw BindingError("\"" + s.text + "\": file:PATH expected");
    } else if (text.starts_with("udp://") || text.starts_with("rtp://")) {
        s.kind = ParsedOutputBinding::Kind::Udp;
        s.rtp = text.starts_with("rtp://");
        std::string_view rest = text.substr(6);
        if (const auto q = rest.find('?'); q != std::string_view::npos) {
            const std::string_view option = rest.substr(q + 1);
            rest = rest.substr(0, q);
            unsigned us = 0;
            const std::string_view value = option.substr(std::min(option.size(), std::string_view("batch=").size()));
            auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), us);
            if (!option.starts_with("batch=") || value.empty() || ec != std::errc() ||
                ptr != value.data() + value.size() || us > MAX_UDP_BATCH_US)
                throw BindingError("\"" + s.text + "\": the only option is ?batch=MICROSECONDS, 0 to " +
                                   std::to_string(MAX_UDP_BATCH_US));
            s.batchNs = int64_t{us} * 1000;
        }
        ParseUdp(rest, text, s.address, s.port);
    } else {
        throw BindingError("\"" + s.text + "\" is not an output (null, file:PATH, udp://ADDR:PORT[?batch=US], rtp://ADDR:PORT[?batch=US])");
    }
    return s;
}

namespace {
// The rate a file input plays at: the one written, else the file's PCRs'.
uint64_t FileInputRate(const ParsedInputBinding& binding) {
    uint64_t rate = binding.mbit > 0 ? static_cast<uint64_t>(std::llround(binding.mbit * 1e6)) : 0;
    if (rate == 0) {
        rate = MeasureFilePcrRate(binding.path);
        if (rate == 0) {
            if (std::FILE* f = std::fopen(binding.path.c_str(), "rb")) std::fclose(f);
            else throw BindingError("file:" + binding.path + ": " + Errno());
            throw BindingError("file:" + binding.path + ": no PCRs to take a rate from; give one as file:PATH@MBIT");
        }
    }
    return rate;
}
}  // namespace

bool IsOutside(const ParsedInputBinding& binding) {
    return binding.kind == ParsedInputBinding::Kind::File || binding.kind == ParsedInputBinding::Kind::Udp;
}
bool IsOutside(const ParsedOutputBinding& binding) {
    return binding.kind == ParsedOutputBinding::Kind::File || binding.kind == ParsedOutputBinding::Kind::Udp;
}

void CheckInput(const ParsedInputBinding& binding) {
    if (binding.kind != ParsedInputBinding::Kind::File) return;
    FileInput readable(binding.path, FileInputRate(binding));  // opened read-only, closed again at once
}

void CheckOutput(const ParsedOutputBinding& binding) {
    if (binding.kind != ParsedOutputBinding::Kind::File) return;
    const std::string& path = binding.path;
    if (::access(path.c_str(), F_OK) == 0) {
        if (::access(path.c_str(), W_OK) != 0) throw BindingError("file:" + path + ": " + Errno());
        return;
    }
    if (errno != ENOENT) throw BindingError("file:" + path + ": " + Errno());
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (::access(dir.c_str(), W_OK | X_OK) != 0) throw BindingError("file:" + path + ": " + Errno());
}

std::unique_ptr<InputBinding> OpenInput(const ParsedInputBinding& binding) {
    switch (binding.kind) {
    case ParsedInputBinding::Kind::Null: return std::make_unique<NullInput>();
    case ParsedInputBinding::Kind::Generator:
        return std::make_unique<GeneratorInput>(static_cast<uint64_t>(std::llround(binding.mbit * 1e6)));
    case ParsedInputBinding::Kind::File: return std::make_unique<FileInput>(binding.path, FileInputRate(binding));
    case ParsedInputBinding::Kind::Udp: return std::make_unique<UdpInput>(binding.address, binding.port, binding.rtp);
    }
    return nullptr;
}

std::unique_ptr<OutputBinding> OpenOutput(const ParsedOutputBinding& binding) {
    switch (binding.kind) {
    case ParsedOutputBinding::Kind::Null: return std::make_unique<NullOutput>();
    case ParsedOutputBinding::Kind::File: return std::make_unique<FileOutput>(binding.path);
    case ParsedOutputBinding::Kind::Udp: return std::make_unique<UdpOutput>(binding.address, binding.port, binding.rtp, binding.batchNs);
    }
    return nullptr;
}

void MemoryOutput::Write(const uint8_t* data, size_t n) {
    std::lock_guard lock(m_mutex);
    m_bytes.insert(m_bytes.end(), data, data + n);
    m_cv.notify_all();
}
size_t MemoryOutput::Size() {
    std::lock_guard lock(m_mutex);
    return m_bytes.size();
}
std::vector<uint8_t> MemoryOutput::Bytes() {
    std::lock_guard lock(m_mutex);
    return m_bytes;
}
bool MemoryOutput::WaitBytes(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [&] { return m_bytes.size() >= n; });
}

void CountingOutput::Write(const uint8_t*, size_t n) {
    std::lock_guard lock(m_mutex);
    m_count += n;
    m_cv.notify_all();
}
uint64_t CountingOutput::Count() {
    std::lock_guard lock(m_mutex);
    return m_count;
}
bool CountingOutput::WaitBytes(uint64_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [&] { return m_count >= n; });
}

namespace {
struct Pcr {
    int pid = -1;
    uint64_t ticks = 0;
    uint64_t pos = 0;  // of its packet in the file
};
// The PCR of a whole packet at file offset pos, if it carries one.
std::optional<Pcr> PacketPcr(const uint8_t* p, uint64_t pos) {
    PcrSample sample;
    if (p[0] != TS_SYNC_BYTE || !ParsePcr(p, sample)) return std::nullopt;
    return Pcr{TsPid(p), static_cast<uint64_t>(sample.Ticks()), pos};
}
}  // namespace

uint64_t MeasureFilePcrRate(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return 0;
    std::fseek(f, 0, SEEK_END);
    long size = std::ftell(f);
    constexpr size_t SPAN = 8 << 20;  // the first PCR is near the start, the last near the end
    std::vector<uint8_t> head(std::min<size_t>(SPAN, size > 0 ? size_t(size) : 0));
    std::rewind(f);
    head.resize(std::fread(head.data(), 1, head.size(), f));
    const TsGrid grid = FindTsGrid(head.data(), head.size());
    if (grid.packetSize == 0) {
        std::fclose(f);
        return 0;
    }
    const size_t pkt = static_cast<size_t>(grid.packetSize);
    const uint64_t start = grid.phase;
    std::optional<Pcr> first;
    for (size_t pos = start; pos + pkt <= head.size() && !first; pos += pkt) first = PacketPcr(&head[pos], pos);
    if (!first) {
        std::fclose(f);
        return 0;
    }
    uint64_t tailStart = size_t(size) > SPAN ? uint64_t(size) - SPAN : 0;
    tailStart = tailStart <= start ? start : start + (tailStart - start) / pkt * pkt;
    std::vector<uint8_t> tail(uint64_t(size) - tailStart);
    std::fseek(f, static_cast<long>(tailStart), SEEK_SET);
    tail.resize(std::fread(tail.data(), 1, tail.size(), f));
    std::fclose(f);
    std::optional<Pcr> last;
    for (size_t pos = 0; pos + pkt <= tail.size(); pos += pkt) {
        auto p = PacketPcr(&tail[pos], tailStart + pos);
        if (p && p->pid == first->pid && p->pos > first->pos) last = p;
    }
    if (!last) return 0;
    uint64_t dt = (last->ticks + PCR_WRAP_TICKS - first->ticks) % PCR_WRAP_TICKS;
    if (dt == 0) return 0;
    unsigned __int128 bits = static_cast<unsigned __int128>(last->pos - first->pos) * 8 * SYSTEM_CLOCK_FREQ;
    return static_cast<uint64_t>(bits / dt);
}

}  // namespace machine
