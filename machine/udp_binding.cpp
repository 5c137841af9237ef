#include "machine/udp_binding.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <random>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "machine/port_binding.h"
#include "ts/ts_packet.h"

namespace machine {
namespace {

constexpr size_t TS_PACKET_SIZE = TS_PACKET_SIZE_188;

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

// The index of the interface a binding names; 0 for none named.
unsigned InterfaceIndex(const std::string& iface, const std::string& name) {
    if (iface.empty()) return 0;
    const unsigned index = ::if_nametoindex(iface.c_str());
    if (index == 0) throw BindingError(name + ": ?iface=" + iface + ": no such interface");
    return index;
}

// "udp://ADDR:PORT" as a binding names it, brackets and all.
std::string UdpText(const std::string& address, uint16_t port, bool rtp) {
    const bool v6 = address.find(':') != std::string::npos;
    return (rtp ? "rtp://" : "udp://") + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

class UdpInput : public InputBinding {
public:
    explicit UdpInput(const ParsedInputBinding& binding) : m_namedRtp(binding.rtp) {
        const SocketAddress sa = SockAddr(binding.address, binding.port);
        const std::string name = UdpText(binding.address, binding.port, binding.rtp);
        const unsigned ifindex = InterfaceIndex(binding.iface, name);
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
        // What the system granted (its limit may be lower than asked), as it
        // reports it: doubled for its own overhead. A datagram of seven
        // packets costs about twice its bytes of that: half is payload.
        socklen_t length = sizeof rcvbuf;
        if (::getsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &length) == 0 && rcvbuf > 0)
            m_holds = static_cast<size_t>(rcvbuf) / 2;
        if (::bind(m_fd, sa.Get(), sa.length) != 0) {
            std::string e = Errno();
            ::close(m_fd);
            throw BindingError(name + ": bind: " + e);
        }
        if (sa.multicast) {
            // The protocol-independent joins: one call for either family, on
            // the interface named (0: the one the group's route takes), for
            // one sender when a source is named (the kernel drops the rest).
            const int level = sa.family == AF_INET6 ? IPPROTO_IPV6 : IPPROTO_IP;
            int joined;
            if (binding.source.empty()) {
                group_req req{};
                req.gr_interface = ifindex;
                std::memcpy(&req.gr_group, &sa.storage, sa.length);
                joined = ::setsockopt(m_fd, level, MCAST_JOIN_GROUP, &req, sizeof req);
            } else {
                group_source_req req{};
                req.gsr_interface = ifindex;
                std::memcpy(&req.gsr_group, &sa.storage, sa.length);
                const SocketAddress source = SockAddr(binding.source, 0);
                std::memcpy(&req.gsr_source, &source.storage, source.length);
                joined = ::setsockopt(m_fd, level, MCAST_JOIN_SOURCE_GROUP, &req, sizeof req);
            }
            if (joined != 0) {
                std::string e = Errno();
                ::close(m_fd);
                throw BindingError(name + ": join" + (binding.source.empty() ? "" : " from " + binding.source) + ": " + e);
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
    int ReadyFd() const override { return m_fd; }
    size_t HoldsBytes() const override { return m_holds; }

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
    size_t m_holds = 0;
    bool m_namedRtp;
    RtpSequence m_sequence;
    std::unique_ptr<uint8_t[]> m_batch;  // BATCH slots of SLOT bytes
    iovec m_iov[BATCH] = {};
    mmsghdr m_msgs[BATCH] = {};
    size_t m_received = 0, m_next = 0;  // datagrams in the batch, and the next one to take
    size_t m_pos = 0, m_end = 0;        // the current datagram's bytes not yet read
};

class UdpOutput : public OutputBinding {
public:
    explicit UdpOutput(const ParsedOutputBinding& binding)
        : m_rtp(binding.rtp),
          m_batchNs(binding.batchNs),
          m_datagramBytes(binding.packets * TS_PACKET_SIZE),
          m_stripNull(binding.stripNull),
          m_rtpClockPcr(binding.rtpClockPcr) {
        if (binding.ssrc) m_ssrc = *binding.ssrc;
        if (m_stripNull) m_kept.reset(new uint8_t[BATCH * UDP_DATAGRAM_BYTES]);
        const SocketAddress sa = SockAddr(binding.address, binding.port);
        const std::string name = UdpText(binding.address, binding.port, binding.rtp);
        const unsigned ifindex = InterfaceIndex(binding.iface, name);
        m_fd = ::socket(sa.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0) throw BindingError(name + ": socket: " + Errno());
        // A multicast stream stays on the local network unless asked to go
        // further; a unicast one goes as far as the system lets it, unless
        // asked otherwise.
        const int ttl = binding.ttl > 0 ? binding.ttl : 1;
        bool set = true;
        if (sa.family == AF_INET6) {
            const int loop = 1, index = static_cast<int>(ifindex);
            if (sa.multicast) {
                set = ::setsockopt(m_fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof ttl) == 0 &&
                      ::setsockopt(m_fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop, sizeof loop) == 0 &&
                      (ifindex == 0 || ::setsockopt(m_fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) == 0);
            } else if (binding.ttl > 0) {
                set = ::setsockopt(m_fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl) == 0;
            }
        } else if (sa.multicast) {
            const unsigned char mttl = static_cast<unsigned char>(ttl), loop = 1;
            ip_mreqn via{};
            via.imr_ifindex = static_cast<int>(ifindex);
            set = ::setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_TTL, &mttl, sizeof mttl) == 0 &&
                  ::setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) == 0 &&
                  (ifindex == 0 || ::setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) == 0);
        } else if (binding.ttl > 0) {
            set = ::setsockopt(m_fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) == 0;
        }
        if (!set || ::connect(m_fd, sa.Get(), sa.length) != 0) {
            std::string e = Errno();
            ::close(m_fd);
            throw BindingError(name + ": " + e);
        }
    }
    ~UdpOutput() override { ::close(m_fd); }
    void Write(const uint8_t* data, size_t n) override {
        if (m_stripNull) {
            WritePackets(data, n);
            return;
        }
        // Whole datagrams; a partial one waits for the rest. Those that are
        // whole go in one call, straight from `data` where they lie there
        // whole.
        if (m_fill > 0) {
            const size_t take = std::min(n, m_datagramBytes - m_fill);
            std::memcpy(m_datagram + m_fill, data, take);
            m_fill += take;
            data += take;
            n -= take;
            if (m_fill < m_datagramBytes) return;
            Queue(m_datagram, m_datagramBytes);
        }
        for (; n >= m_datagramBytes; data += m_datagramBytes, n -= m_datagramBytes) Queue(data, m_datagramBytes);
        Flush();
        std::memcpy(m_datagram, data, n);
        m_fill = n;
    }

    // Without null packets the schedule plays packet by packet: each packet
    // reaches the binding when it is due, and a datagram leaves as its last
    // packet comes, so its time follows the content.
    size_t Datagram() const override { return m_stripNull ? TS_PACKET_SIZE : m_datagramBytes; }
    size_t Held() const override { return m_stripNull ? m_packetFill : m_fill; }
    int64_t MayWaitNs() const override { return m_batchNs; }
    void EndDatagram() override {
        if (m_stripNull) {
            // A packet cut short is no null packet: it goes with the rest.
            std::memcpy(m_datagram + m_fill, m_packet, m_packetFill);
            m_fill += m_packetFill;
            m_position += m_packetFill;
            m_packetFill = 0;
        }
        if (m_fill == 0) return;
        Queue(m_datagram, m_fill);
        Flush();
        m_fill = 0;
    }

private:
    static constexpr size_t BATCH = 64;
    // What one segmented send may carry: the kernel's limit on segments,
    // and the largest UDP payload.
    static constexpr size_t MAX_SEGMENTS = 64;
    static constexpr size_t MAX_SEGMENTED_BYTES = 65'000;

    // The packets of a stream whose null packets stay behind, gathered into
    // datagrams of the others. A datagram ends early with a PCR packet, so
    // that the PCR leaves when its packet is due.
    void WritePackets(const uint8_t* data, size_t n) {
        while (n > 0) {
            const size_t take = std::min(n, TS_PACKET_SIZE - m_packetFill);
            std::memcpy(m_packet + m_packetFill, data, take);
            m_packetFill += take;
            data += take;
            n -= take;
            if (m_packetFill < TS_PACKET_SIZE) break;
            m_packetFill = 0;
            const uint64_t position = m_position;
            m_position += TS_PACKET_SIZE;
            if (m_packet[0] == TS_SYNC_BYTE && TsPid(m_packet) == TS_NULL_PID) continue;
            if (m_fill == 0) m_datagramPosition = position;
            std::memcpy(m_datagram + m_fill, m_packet, TS_PACKET_SIZE);
            m_fill += TS_PACKET_SIZE;
            if (m_fill == m_datagramBytes || (m_packet[0] == TS_SYNC_BYTE && TsCarriesPcr(m_packet))) {
                // Kept with the others of this call, to leave together.
                if (m_queued == BATCH) Flush();
                uint8_t* kept = m_kept.get() + m_queued * UDP_DATAGRAM_BYTES;
                std::memcpy(kept, m_datagram, m_fill);
                Queue(kept, m_fill, m_datagramPosition);
                m_fill = 0;
            }
        }
        Flush();
    }

    // A datagram to send; `position` is where its first byte lies in the
    // stream (for a PCR clock).
    void Queue(const uint8_t* datagram, size_t bytes, std::optional<uint64_t> position = std::nullopt) {
        if (!position) {
            position = m_position;
            m_position += bytes;
        }
        if (m_queued == BATCH) Flush();
        const size_t i = m_queued++;
        if (m_rtp) {
            // Version 2, payload type 33, the next sequence number, the
            // 90 kHz time (of sending, or of the first byte by the PCRs),
            // this output's SSRC.
            uint32_t time;
            if (m_rtpClockPcr) {
                for (size_t p = 0; p + TS_PACKET_SIZE <= bytes; p += TS_PACKET_SIZE)
                    m_pcrClock.Packet(datagram + p, *position + p);
                time = m_pcrClock.At(*position).value_or(0);
            } else {
                if (i == 0) m_rtpTime = RtpTimeNow();
                time = m_rtpTime;
            }
            uint8_t* h = m_headers[i];
            const uint8_t header[12] = {0x80, 33, uint8_t(m_seq >> 8), uint8_t(m_seq), uint8_t(time >> 24),
                                        uint8_t(time >> 16), uint8_t(time >> 8), uint8_t(time),
                                        uint8_t(m_ssrc >> 24), uint8_t(m_ssrc >> 16), uint8_t(m_ssrc >> 8), uint8_t(m_ssrc)};
            std::memcpy(h, header, sizeof header);
            ++m_seq;
            m_iov[i][0] = {h, sizeof header};
            m_iov[i][1] = {const_cast<uint8_t*>(datagram), bytes};
        } else {
            m_iov[i][0] = {const_cast<uint8_t*>(datagram), bytes};
        }
        m_msgs[i] = {};
        m_msgs[i].msg_hdr.msg_iov = m_iov[i];
        m_msgs[i].msg_hdr.msg_iovlen = m_rtp ? 2 : 1;
    }

    void Flush() {
        size_t sent = 0;
        while (sent < m_queued) {
            const size_t run = m_segment ? SegmentRun(sent) : m_queued - sent;
            const size_t upTo = sent + run;
            if (run > 1 && m_segment && SendSegmented(sent, run)) {
                sent = upTo;
                continue;
            }
            // One call per datagram inside the kernel. A refused send (no
            // listener, full buffer) loses that datagram, as a network does;
            // the card keeps its pace.
            while (sent < upTo) {
                const int r = ::sendmmsg(m_fd, m_msgs + sent, static_cast<unsigned>(upTo - sent), MSG_NOSIGNAL);
                sent += r > 0 ? static_cast<size_t>(r) : 1;
            }
        }
        m_queued = 0;
    }

    size_t Bytes(size_t i) const {
        size_t n = 0;
        for (size_t k = 0; k < m_msgs[i].msg_hdr.msg_iovlen; ++k) n += m_iov[i][k].iov_len;
        return n;
    }

    // The queued datagrams from `first` on that can leave as one segmented
    // send: equal in size, the last one perhaps shorter, within what one
    // send carries.
    size_t SegmentRun(size_t first) const {
        const size_t size = Bytes(first);
        const size_t most = std::min<size_t>(MAX_SEGMENTS, MAX_SEGMENTED_BYTES / size);
        size_t n = 1;
        while (first + n < m_queued && n < most && Bytes(first + n) == size) ++n;
        if (first + n < m_queued && n < most && Bytes(first + n) < size) ++n;
        return n;
    }

    // `n` datagrams from `first` on in one send that the stack cuts into
    // datagrams (UDP segmentation offload): the UDP and IP work is done once
    // for the batch. False when the send was refused; a socket or system
    // that does not take it is not asked again.
    bool SendSegmented(size_t first, size_t n) {
        iovec iov[2 * MAX_SEGMENTS];
        size_t k = 0;
        for (size_t i = first; i < first + n; ++i)
            for (size_t j = 0; j < m_msgs[i].msg_hdr.msg_iovlen; ++j) iov[k++] = m_iov[i][j];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
        msghdr message{};
        message.msg_iov = iov;
        message.msg_iovlen = k;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t size = static_cast<uint16_t>(Bytes(first));
        std::memcpy(CMSG_DATA(c), &size, sizeof size);
        if (::sendmsg(m_fd, &message, MSG_NOSIGNAL) >= 0) return true;
        if (errno == EINVAL || errno == EIO || errno == ENOPROTOOPT || errno == EOPNOTSUPP) m_segment = false;
        return false;
    }

    static uint32_t RtpTimeNow() {
        return static_cast<uint32_t>(
            static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) / 1000 * 9 / 100);
    }

    int m_fd = -1;
    bool m_rtp;
    int64_t m_batchNs;
    size_t m_datagramBytes;
    bool m_stripNull;
    bool m_rtpClockPcr;
    uint16_t m_seq = static_cast<uint16_t>(std::random_device{}());
    uint32_t m_ssrc = std::random_device{}();
    uint32_t m_rtpTime = 0;
    PcrClock m_pcrClock;
    uint64_t m_position = 0;          // stream bytes before the next datagram (or packet, without nulls)
    uint64_t m_datagramPosition = 0;  // without nulls: where the datagram in hand begins
    uint8_t m_datagram[UDP_DATAGRAM_BYTES];
    size_t m_fill = 0;
    uint8_t m_packet[TS_PACKET_SIZE];  // without nulls: the packet in hand
    std::unique_ptr<uint8_t[]> m_kept;  // without nulls: the datagrams queued, BATCH of them
    size_t m_packetFill = 0;
    mmsghdr m_msgs[BATCH] = {};
    iovec m_iov[BATCH][2] = {};
    uint8_t m_headers[BATCH][12] = {};
    size_t m_queued = 0;
    bool m_segment = true;  // segmented sends work here (until refused as unknown)
};

}  // namespace

std::unique_ptr<InputBinding> OpenUdpInput(const ParsedInputBinding& binding) {
    return std::make_unique<UdpInput>(binding);
}

std::unique_ptr<OutputBinding> OpenUdpOutput(const ParsedOutputBinding& binding) {
    return std::make_unique<UdpOutput>(binding);
}

void PcrClock::Packet(const uint8_t* packet, uint64_t position) {
    PcrSample sample;
    if (packet[0] != TS_SYNC_BYTE || !ParsePcr(packet, sample)) return;
    const int pid = TsPid(packet);
    if (m_pid < 0) m_pid = pid;
    if (pid != m_pid) return;
    const uint64_t ticks = static_cast<uint64_t>(sample.Ticks());
    if (m_have && position > m_position) {
        const uint64_t dt = (ticks + PCR_WRAP_TICKS - m_ticks) % PCR_WRAP_TICKS;
        m_ticksPerByte = static_cast<double>(dt) / static_cast<double>(position - m_position);
    }
    m_have = true;
    m_ticks = ticks;
    m_position = position;
}

std::optional<uint32_t> PcrClock::At(uint64_t position) const {
    if (!m_have) return std::nullopt;
    const double offset = (static_cast<double>(position) - static_cast<double>(m_position)) * m_ticksPerByte;
    const int64_t ticks = static_cast<int64_t>(m_ticks) + static_cast<int64_t>(offset);
    // The 33-bit base, of which RTP carries the low 32 bits.
    const int64_t wrap = static_cast<int64_t>(PCR_WRAP_TICKS);
    return static_cast<uint32_t>(static_cast<uint64_t>(((ticks % wrap) + wrap) % wrap) / 300);
}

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

}  // namespace machine
