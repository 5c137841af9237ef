#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "machine/binding_claim.h"
#include "machine/machine.h"
#include "machine/port_binding.h"
#include "machine/ts_generator.h"
#include "tests/machine/card_host.h"
#include "tests/support/file_helpers.h"
#include "tests/support/process_helpers.h"

namespace machine::test {
namespace {

// A UDP socket on 127.0.0.1 with a port the system chose.
// (AF_INET6: on ::1.)
struct Socket {
    int fd;
    uint16_t port = 0;
    explicit Socket(int family = AF_INET) : fd(::socket(family, SOCK_DGRAM, 0)) {
        int buf = 4 << 20;  // room for a whole block of datagrams, so none is lost to a slow reader
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) != 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        if (family == AF_INET6) {
            auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
            sa->sin6_family = AF_INET6;
            sa->sin6_addr = in6addr_loopback;
            ::bind(fd, reinterpret_cast<sockaddr*>(sa), sizeof *sa);
        } else {
            auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
            sa->sin_family = AF_INET;
            sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(fd, reinterpret_cast<sockaddr*>(sa), sizeof *sa);
        }
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
        port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }
    // Sends one datagram to the loopback address of the socket's family.
    void SendTo(int family, uint16_t to, const uint8_t* p, size_t n) {
        sockaddr_storage ss{};
        socklen_t len;
        if (family == AF_INET6) {
            auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
            sa->sin6_family = AF_INET6;
            sa->sin6_addr = in6addr_loopback;
            sa->sin6_port = htons(to);
            len = sizeof *sa;
        } else {
            auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
            sa->sin_family = AF_INET;
            sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sa->sin_port = htons(to);
            len = sizeof *sa;
        }
        ::sendto(fd, p, n, 0, reinterpret_cast<sockaddr*>(&ss), len);
    }
    ~Socket() { ::close(fd); }
    // One datagram, waiting on the socket (bounded), or empty.
    std::vector<uint8_t> Receive() {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1) return {};
        std::vector<uint8_t> d(65536);
        ssize_t n = ::recv(fd, d.data(), d.size(), 0);
        d.resize(n > 0 ? size_t(n) : 0);
        return d;
    }
};

TEST(Bindings, ParseGoodAndBadTexts) {
    struct Row {
        std::string text;
        bool input;
        bool ok;
    } rows[] = {
        {"null", true, true},
        {"generator", true, true},
        {"generator:38", true, true},
        {"generator:0.2", true, true},
        {"file:/tmp/a.ts", true, true},
        {"file:/tmp/a.ts@12.5", true, true},
        {"udp://239.1.1.1:1234", true, true},
        {"udp://127.0.0.1:5000", false, true},
        {"file:/tmp/out.ts", false, true},
        {"generator:", true, false},
        {"generator:abc", true, false},
        {"generator:0", true, false},
        {"generator:5000", true, false},
        {"generator:-3", true, false},
        {"file:", true, false},
        {"file:/tmp/a.ts@", true, false},
        {"udp://1.2.3:80", true, false},
        {"udp://127.0.0.1", true, false},
        {"udp://127.0.0.1:0", true, false},
        {"udp://127.0.0.1:70000", false, false},
        {"udp://localhost:5000", false, false},
        {"udp://[::1]:5000", true, true},
        {"udp://[::1]:5000", false, true},
        {"udp://[ff15::1]:1234", true, true},   // IPv6 multicast
        {"udp://[ff15::1]:1234", false, true},
        {"udp://::1:5000", false, false},       // IPv6 without brackets
        {"udp://[::1]5000", true, false},
        {"udp://[::1]:", true, false},
        {"udp://[1.2.3.4]:5000", true, false},
        {"udp://[::g]:5000", false, false},
        {"rtp://239.1.1.1:1234", true, true},
        {"rtp://[::1]:5000", false, true},
        {"rtp://127.0.0.1", false, false},
        {"udp://127.0.0.1:5000?batch=0", false, true},
        {"rtp://[::1]:5000?batch=10000", false, true},
        {"udp://127.0.0.1:5000?batch=10001", false, false},
        {"udp://127.0.0.1:5000?batch=", false, false},
        {"udp://127.0.0.1:5000?batch=-1", false, false},
        {"udp://127.0.0.1:5000?wait=5", false, false},
        {"udp://127.0.0.1:5000?batch=5", true, false},  // an output's option
        {"generator:38", false, false},  // not an output
        {"tcp://127.0.0.1:5000", false, false},
        {"", true, false},
    };
    for (const Row& r : rows) {
        bool ok = true;
        try {
            if (r.input) ParseInputBinding(r.text);
            else ParseOutputBinding(r.text);
        } catch (const BindingError&) {
            ok = false;
        }
        EXPECT_EQ(ok, r.ok) << (r.input ? "input " : "output ") << r.text;
    }
    EXPECT_EQ(ParseOutputBinding("udp://[0:0::1]:5000").address, "::1");  // one spelling, one lock
    EXPECT_EQ(ParseOutputBinding("udp://127.0.0.1:5000").batchNs, DEFAULT_UDP_BATCH_US * 1000);
    const ParsedOutputBinding batched = ParseOutputBinding("rtp://[::1]:5000?batch=250");
    EXPECT_EQ(batched.batchNs, 250'000);
    EXPECT_EQ(batched.address, "::1");
    EXPECT_EQ(batched.port, 5000);
    ParsedInputBinding s = ParseInputBinding("file:/x/y.ts@7.5");
    EXPECT_EQ(s.path, "/x/y.ts");
    EXPECT_DOUBLE_EQ(s.mbit, 7.5);
    EXPECT_DOUBLE_EQ(ParseInputBinding("generator").mbit, DEFAULT_GENERATOR_MBIT);
}

TEST(Bindings, UdpOutputSendsWholeDatagramsOfSevenPackets) {
  for (auto [family, host] : {std::pair{AF_INET, "127.0.0.1"}, {AF_INET6, "[::1]"}}) {
    SCOPED_TRACE(host);
    Socket rx(family);
    auto out = OpenOutput(ParseOutputBinding(std::string("udp://") + host + ":" + std::to_string(rx.port)));
    // More datagrams in one write than the output sends in one call.
    const size_t datagrams = 70;
    std::vector<uint8_t> bytes(UDP_DATAGRAM_BYTES * datagrams + 100);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13 + i / 4096);
    out->Write(bytes.data(), 500);  // pieces that do not follow datagram edges
    out->Write(bytes.data() + 500, bytes.size() - 500);
    for (size_t d = 0; d < datagrams; ++d) {
        auto got = rx.Receive();
        ASSERT_EQ(got.size(), UDP_DATAGRAM_BYTES) << d;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + d * UDP_DATAGRAM_BYTES)) << d;
    }
  }
}

TEST(Bindings, ADatagramIsPlayedWholeWhenItsFirstByteIsDue) {
    const struct {
        uint64_t due, sent;
        size_t datagram, held;
        uint64_t playTo;
    } rows[] = {
        {500, 100, 0, 0, 500},          // a byte stream: what is due
        {0, 0, 1316, 0, 1316},          // the first datagram at the start
        {1315, 1316, 1316, 0, 1316},    // the next not yet
        {1316, 1316, 1316, 0, 2632},    // the next as its first byte is due
        {5000, 1316, 1316, 0, 5264},    // three begun since: all three whole
        {1000, 1000, 1316, 1000, 1316}, // a short FIFO left a datagram in hand: the rest of it
        {0, 0, 1316, 500, 816},         // a new schedule completes the earlier one's datagram first
    };
    for (const auto& r : rows)
        EXPECT_EQ(PlayTo(r.due, r.sent, r.datagram, r.held), r.playTo)
            << r.due << " " << r.sent << " " << r.datagram << " " << r.held;
}

// Which datagrams of a paced output wait to leave together and which leave
// on their own time, over a stream whose PCR packets the table places; the
// stream lies in a ring split at `wrap`, as a FIFO holds it.
TEST(Bindings, DatagramsWaitForCompanyButOneWithAPcrLeavesOnTime) {
    constexpr uint64_t D = UDP_DATAGRAM_BYTES;
    using Timing = NextSend::Timing;
    struct Row {
        const char* what;
        size_t packet;              // 188 or 204
        std::vector<size_t> pcrs;   // packets with a PCR
        size_t bytes;               // of the stream in hand
        size_t wrap;                // where the ring's first part ends
        uint64_t next, late, guard; // in bytes
        uint64_t at;
        Timing timing;
        std::optional<uint64_t> pcr;
    } rows[] = {
        {"none may wait", 188, {}, 40 * D, 40 * D, 3 * D, D - 1, 0, 3 * D, Timing::Each, {}},
        {"no PCR: ten wait for the eleventh", 188, {}, 40 * D, 40 * D, 3 * D, 10 * D + 5, 5 * D, 13 * D, Timing::Batch, {}},
        {"a PCR in the next datagram goes now", 188, {7 * 8}, 40 * D, 40 * D, 8 * D, 10 * D, 0, 8 * D, Timing::Pcr, 8 * D},
        {"a PCR ahead: a call, then two, then it", 188, {7 * 8 + 4}, 40 * D, 40 * D, 0, 10 * D, 0, 5 * D, Timing::Pcr, 8 * D},
        {"the short call before the PCR", 188, {7 * 8 + 4}, 40 * D, 40 * D, 6 * D, 10 * D, 0, 7 * D, Timing::Pcr, 8 * D},
        {"a PCR beyond the window and the guard", 188, {7 * 20}, 40 * D, 40 * D, 0, 10 * D, 9 * D, 10 * D, Timing::Batch, {}},
        {"a PCR within the guard: the call is timed closely", 188, {7 * 20}, 40 * D, 40 * D, 0, 10 * D, 10 * D, 10 * D,
         Timing::Pcr, 20 * D},
        {"only datagrams wholly in hand wait", 188, {}, 5 * D + 100, 5 * D + 100, 0, 10 * D, 0, 4 * D, Timing::Batch, {}},
        {"a PCR header across the ring's wrap", 188, {7 * 9 + 2}, 40 * D, (7 * 9 + 2) * 188 + 3, 2 * D, 10 * D, 0, 6 * D,
         Timing::Pcr, 9 * D},
        {"204-byte packets", 204, {20}, 40 * D, 17 * D, D, 10 * D, 0, 2 * D, Timing::Pcr, 3 * D},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<uint8_t> ts(r.bytes, 0xFF);
        for (size_t i = 0; i * r.packet + 6 <= ts.size(); ++i) {
            uint8_t* p = &ts[i * r.packet];
            p[0] = 0x47;
            p[1] = 0x01;
            p[2] = 0x00;
            p[3] = 0x10;
            if (std::find(r.pcrs.begin(), r.pcrs.end(), i) != r.pcrs.end()) {
                p[3] = 0x30;
                p[4] = 7;
                p[5] = 0x10;
            }
        }
        // The ring: its second part first in memory, as after a wrap.
        std::vector<uint8_t> ring(ts.begin() + r.wrap, ts.end());
        ring.insert(ring.end(), ts.begin(), ts.begin() + r.wrap);
        const PendingBytes pending{0, ring.data() + (ts.size() - r.wrap), r.wrap, ring.data(), ts.size() - r.wrap};
        PacketGrid grid;
        const NextSend send = NextDatagramSend(r.next, D, r.late, r.guard, pending, grid);
        EXPECT_EQ(send.at, r.at);
        EXPECT_EQ(send.timing, r.timing);
        EXPECT_EQ(send.pcr, r.pcr);
    }
    // Bytes that are not packets: nothing is found, the datagrams wait.
    std::vector<uint8_t> noise(20 * D);
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 7 + i / 251);
    PacketGrid grid;
    const NextSend send = NextDatagramSend(0, D, 5 * D, 5 * D, PendingBytes{0, noise.data(), noise.size()}, grid);
    EXPECT_EQ(send.at, 5 * D);
    EXPECT_EQ(send.pcr, std::nullopt);
    // A grid found once follows a stream whose packets move (a cut): the
    // first PCR after the cut is found.
    std::vector<uint8_t> cut(30 * D, 0xFF);
    const size_t shifted = 10 * 188 + 100;
    for (size_t at = 0; at < shifted; at += 188) {
        cut[at] = 0x47;
        cut[at + 3] = 0x10;
    }
    for (size_t at = shifted; at + 188 <= cut.size(); at += 188) {
        cut[at] = 0x47;
        cut[at + 3] = 0x10;
    }
    const size_t pcrAt = shifted + 30 * 188;
    cut[pcrAt + 3] = 0x30, cut[pcrAt + 4] = 7, cut[pcrAt + 5] = 0x10;
    PacketGrid follows;
    EXPECT_EQ(follows.FirstPcr(PendingBytes{0, cut.data(), cut.size()}, 0, 5 * 188), std::nullopt);
    EXPECT_EQ(follows.FirstPcr(PendingBytes{0, cut.data(), cut.size()}, 0, cut.size()), pcrAt);
}

// At 8 Mbit/s (a packet every 188 µs of the card's clock) the datagram that
// carries a packet has left by the packet's due time, and not before its
// own first packet is due.
TEST(Bindings, PacedUdpOutputSendsEachDatagramWhenItsFirstPacketIsDue) {
    bus::Reset();
    {
        Host host;
        ManualClock clock;
        Socket rx;
        Machine m;
        CardOptions o;
        o.clock = clock.Fn();
        o.output = OpenOutput(ParseOutputBinding("udp://127.0.0.1:" + std::to_string(rx.port)));
        AsiCard& card = m.AddCard(std::move(o));
        host.Use(card);
        for (size_t i = 0; i < CARD_BLOCK_SIZE; ++i) host.buffer[i] = static_cast<uint8_t>(i * 7 + i / 188);
        host.InitSdram();
        host.Write(REG_RUN, 0);
        int seen = host.Rises();
        host.Arm(false, host.busAddress);
        ASSERT_EQ(host.AwaitInterrupt(seen), INTCSR_REQUEST);
        host.Write(REG_OUT_RATE, 1'000'000);  // bytes per second: byte i is due i µs after the start
        host.Write(REG_DIRECTION, 0);
        host.Write(REG_RUN, 1);
        ASSERT_TRUE(card.WaitUntil([](const CardCounters& c) { return c.outputStarts == 1; }, WAIT));
        const int64_t start = clock.now.load();  // the clock stood still: the schedule began now
        size_t received = 0;
        auto receiveUpTo = [&](size_t datagrams) {
            for (; received < datagrams; ++received) {
                auto got = rx.Receive();
                ASSERT_EQ(got.size(), UDP_DATAGRAM_BYTES) << received;
                ASSERT_TRUE(std::equal(got.begin(), got.end(), host.buffer.begin() + received * UDP_DATAGRAM_BYTES))
                    << received;
            }
        };
        auto sentAt = [&](size_t datagrams) {
            EXPECT_TRUE(card.WaitUntil([&](const CardCounters& c) {
                return c.outputBytes == datagrams * UDP_DATAGRAM_BYTES;
            }, WAIT)) << card.Counters().outputBytes << " at " << clock.now.load() - start << " ns";
        };
        receiveUpTo(1);  // packets 0 to 6: packet 0 was due at once
        for (size_t packet : {3, 7, 13, 14, 15, 100, 699}) {
            SCOPED_TRACE(packet);
            const int64_t due = start + int64_t(packet) * 188'000;
            const size_t datagram = packet / UDP_PACKETS_PER_DATAGRAM;
            if (packet % UDP_PACKETS_PER_DATAGRAM == 0) {
                // A nanosecond before: the engine has looked (two passes) and sent nothing more.
                clock.now = due - 1;
                const uint64_t passes = card.Counters().enginePasses;
                ASSERT_TRUE(card.WaitUntil([&](const CardCounters& c) { return c.enginePasses >= passes + 2; }, WAIT));
                sentAt(datagram);
            }
            clock.now = std::max(clock.now.load(), due);
            sentAt(datagram + 1);
            receiveUpTo(datagram + 1);
        }
        EXPECT_EQ(card.Counters().underflowBytes, 0u);
    }
    bus::Reset();
}

TEST(Bindings, UdpInputDeliversDatagramsInOrder) {
  for (auto [family, host] : {std::pair{AF_INET, "127.0.0.1"}, {AF_INET6, "[::1]"}}) {
    SCOPED_TRACE(host);
    // Find a free port, then let the binding have it.
    uint16_t port;
    {
        Socket probe(family);
        port = probe.port;
    }
    auto in = OpenInput(ParseInputBinding(std::string("udp://") + host + ":" + std::to_string(port)));
    EXPECT_EQ(in->RateBitsPerSecond(), 0u);
    Socket tx(family);
    std::vector<uint8_t> sent;
    for (int d = 0; d < 5; ++d) {
        std::vector<uint8_t> dg(UDP_DATAGRAM_BYTES, static_cast<uint8_t>(d + 1));
        tx.SendTo(family, port, dg.data(), dg.size());
        sent.insert(sent.end(), dg.begin(), dg.end());
    }
    std::vector<uint8_t> got;
    uint8_t buf[1000];  // smaller than a datagram: the rest waits for the next read
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.size() < sent.size() && std::chrono::steady_clock::now() < deadline) {
        size_t n = in->Read(buf, sizeof buf);
        got.insert(got.end(), buf, buf + n);
        if (n == 0) std::this_thread::yield();
    }
    EXPECT_EQ(got, sent);
  }
}

// An RTP datagram: version 2, the payload type, the sequence number, then
// `csrcs` CSRCs, an extension of `extWords` words (none when negative), the
// payload and `pad` bytes of padding.
std::vector<uint8_t> RtpDatagram(uint16_t seq, uint8_t type, const std::vector<uint8_t>& payload, int csrcs = 0,
                                 int extWords = -1, uint8_t pad = 0) {
    std::vector<uint8_t> d = {uint8_t(0x80 | (pad ? 0x20 : 0) | (extWords >= 0 ? 0x10 : 0) | csrcs), type,
                              uint8_t(seq >> 8), uint8_t(seq), 0, 1, 2, 3, 0xCA, 0xFE, 0xBA, 0xBE};
    d.insert(d.end(), 4 * size_t(csrcs), 0x11);
    if (extWords >= 0) {
        d.insert(d.end(), {0xBE, 0xDE, 0, uint8_t(extWords)});
        d.insert(d.end(), 4 * size_t(extWords), 0x22);
    }
    d.insert(d.end(), payload.begin(), payload.end());
    if (pad) {
        d.insert(d.end(), pad - 1, 0);
        d.push_back(pad);
    }
    return d;
}

// A sender that reorders, drops and repeats across the sequence number's
// wrap, with CSRCs, an extension and padding on the way: the input keeps the
// TS alone, in the order it came, the repeat dropped, and counts what it saw.
TEST(Bindings, RtpInputKeepsTheStreamAndCountsLostAndReordered) {
    const struct {
        const char* scheme;
        uint8_t type;
        bool rtp;  // taken as RTP
    } rows[] = {
        {"udp://", 33, true},   // MPEG-2 TS over RTP, recognised
        {"rtp://", 96, true},   // named RTP: any payload type
        {"udp://", 96, false},  // not TS's payload type: datagrams as they are
    };
    struct Sent {
        uint16_t seq;
        int csrcs, extWords;
        uint8_t pad;
    };
    const Sent sends[] = {{65530, 0, -1, 0}, {65531, 2, -1, 0}, {65533, 0, 1, 0}, {65535, 0, -1, 0}, {65534, 0, -1, 0},
                          {0, 0, -1, 4},     {0, 0, -1, 4},     {3, 0, -1, 0},    {1, 0, -1, 0},     {4, 0, -1, 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.scheme) + " type " + std::to_string(row.type));
        uint16_t port;
        {
            Socket probe;
            port = probe.port;
        }
        auto in = OpenInput(ParseInputBinding(row.scheme + std::string("127.0.0.1:") + std::to_string(port)));
        Socket tx;
        std::vector<uint8_t> expected;
        size_t index = 0;
        for (const Sent& send : sends) {
            std::vector<uint8_t> ts(UDP_DATAGRAM_BYTES);
            TsGenerator(10'000'000).Read(ts.data(), ts.size());
            ts[5] = static_cast<uint8_t>(index++);  // each datagram its own
            auto d = RtpDatagram(send.seq, row.type, ts, send.csrcs, send.extWords, send.pad);
            tx.SendTo(AF_INET, port, d.data(), d.size());
            const bool repeat = &send != sends && send.seq == (&send - 1)->seq;
            if (!row.rtp) expected.insert(expected.end(), d.begin(), d.end());
            else if (!repeat) expected.insert(expected.end(), ts.begin(), ts.end());
        }
        std::vector<uint8_t> got(expected.size() + 1);
        size_t n = 0;
        for (auto deadline = std::chrono::steady_clock::now() + WAIT;
             n < expected.size() && std::chrono::steady_clock::now() < deadline;)
            n += in->Read(got.data() + n, got.size() - n);
        got.resize(n);
        EXPECT_EQ(got, expected);
        const RtpCounts c = in->Rtp();
        // Missing at the end: 65532 and 2; late: 65534 and 1; 0 came twice.
        EXPECT_EQ(c.datagrams, row.rtp ? 9u : 0u);
        EXPECT_EQ(c.lost, row.rtp ? 2u : 0u);
        EXPECT_EQ(c.reordered, row.rtp ? 2u : 0u);
        EXPECT_EQ(c.duplicates, row.rtp ? 1u : 0u);
    }
}

// The card's counters carry its input's RTP counts, from the binding's open on.
// The input takes what has arrived many datagrams at a time: full and short
// TS datagrams, empty ones, RTP ones and their repeats, over more than one
// batch and read in pieces of every size, come out as the TS alone, in order.
TEST(Bindings, UdpInputBatchesMixShortEmptyAndRtpDatagrams) {
    uint16_t port;
    {
        Socket probe;
        port = probe.port;
    }
    auto in = OpenInput(ParseInputBinding("udp://127.0.0.1:" + std::to_string(port)));
    Socket tx;
    std::vector<uint8_t> expected;
    TsGenerator gen(10'000'000);
    uint16_t seq = 100;
    std::vector<uint8_t> last;
    for (int i = 0; i < 100; ++i) {
        std::vector<uint8_t> ts(i % 5 == 1 ? 188 : i % 5 == 2 ? 0 : UDP_DATAGRAM_BYTES);
        gen.Read(ts.data(), ts.size());
        std::vector<uint8_t> d = ts;
        if (i % 5 == 3) d = RtpDatagram(seq++, 33, ts);
        if (i % 5 == 4) d = last;  // the RTP datagram again: dropped
        else expected.insert(expected.end(), ts.begin(), ts.end());
        tx.SendTo(AF_INET, port, d.data(), d.size());
        last = d;
    }
    const size_t pieces[] = {1, 700, 5000, 100000};
    std::vector<uint8_t> got(expected.size() + 100000);
    size_t n = 0;
    for (auto [k, deadline] = std::pair{size_t(0), std::chrono::steady_clock::now() + WAIT};
         n < expected.size() && std::chrono::steady_clock::now() < deadline; ++k)
        n += in->Read(got.data() + n, pieces[k % 4]);
    got.resize(n);
    EXPECT_EQ(got, expected);
    const RtpCounts c = in->Rtp();
    EXPECT_EQ(c.datagrams, 20u);
    EXPECT_EQ(c.duplicates, 20u);
    EXPECT_EQ(c.lost, 0u);
    EXPECT_EQ(c.reordered, 0u);
}

TEST(Bindings, CardCountsItsInputsRtpSequence) {
    bus::Reset();
    {
        uint16_t port;
        {
            Socket probe;
            port = probe.port;
        }
        Machine m;
        CardOptions o;
        o.input = OpenInput(ParseInputBinding("rtp://127.0.0.1:" + std::to_string(port)));
        AsiCard& card = m.AddCard(std::move(o));
        Socket tx;
        std::vector<uint8_t> ts(UDP_DATAGRAM_BYTES);
        TsGenerator(10'000'000).Read(ts.data(), ts.size());
        for (uint16_t seq : {7, 9, 10, 8, 12}) {
            auto d = RtpDatagram(seq, 33, ts);
            tx.SendTo(AF_INET, port, d.data(), d.size());
        }
        EXPECT_TRUE(card.WaitUntil([](const CardCounters& c) {
            return c.rtp.datagrams == 5 && c.rtp.lost == 1 && c.rtp.reordered == 1;
        }, WAIT)) << card.Counters().rtp.lost << " " << card.Counters().rtp.reordered;
    }
    bus::Reset();
}

TEST(Bindings, RtpOutputNumbersAndTimesEachDatagram) {
    Socket rx;
    auto out = OpenOutput(ParseOutputBinding("rtp://127.0.0.1:" + std::to_string(rx.port)));
    const size_t datagrams = 70;  // more than one call sends
    std::vector<uint8_t> bytes(UDP_DATAGRAM_BYTES * datagrams);
    TsGenerator(10'000'000).Read(bytes.data(), bytes.size());
    out->Write(bytes.data(), bytes.size());
    std::optional<std::vector<uint8_t>> first;
    uint32_t lastTime = 0;
    for (size_t d = 0; d < datagrams; ++d) {
        auto got = rx.Receive();
        ASSERT_EQ(got.size(), 12 + UDP_DATAGRAM_BYTES) << d;
        EXPECT_EQ(got[0], 0x80) << d;  // version 2, no padding, extension or CSRCs
        EXPECT_EQ(got[1], 33) << d;    // MPEG-2 TS
        auto rtp = ParseRtp(got.data(), got.size(), false);
        ASSERT_TRUE(rtp) << d;
        const uint32_t time = (uint32_t(got[4]) << 24) | (got[5] << 16) | (got[6] << 8) | got[7];
        if (!first) {
            first = got;
        } else {
            EXPECT_EQ(rtp->seq, uint16_t(((*first)[2] << 8 | (*first)[3]) + d)) << d;
            EXPECT_TRUE(std::equal(got.begin() + 8, got.begin() + 12, first->begin() + 8)) << "one SSRC";
            EXPECT_GE(int32_t(time - lastTime), 0) << d;
        }
        lastTime = time;
        EXPECT_TRUE(std::equal(got.begin() + 12, got.end(), bytes.begin() + d * UDP_DATAGRAM_BYTES)) << d;
    }
}

// An IPv6 group: the output sends to it, an input that joined it receives.
TEST(Bindings, Ipv6MulticastGroupCarriesDatagrams) {
    uint16_t port;
    {
        Socket probe(AF_INET6);
        port = probe.port;
    }
    const std::string group = "udp://[ff15::7:5e]:" + std::to_string(port);
    std::unique_ptr<InputBinding> in;
    try {
        in = OpenInput(ParseInputBinding(group));
    } catch (const BindingError& e) {
        GTEST_SKIP() << "this host joins no IPv6 group: " << e.what();
    }
    auto out = OpenOutput(ParseOutputBinding(group));
    std::vector<uint8_t> bytes(UDP_DATAGRAM_BYTES);
    TsGenerator(10'000'000).Read(bytes.data(), bytes.size());
    out->Write(bytes.data(), bytes.size());
    std::vector<uint8_t> got(bytes.size());
    size_t n = 0;
    for (auto deadline = std::chrono::steady_clock::now() + WAIT; n < got.size() && std::chrono::steady_clock::now() < deadline;)
        n += in->Read(got.data() + n, got.size() - n);
    EXPECT_EQ(got, bytes);
}

TEST(Bindings, FileInputLoopsAtItsPcrRate) {
    std::string path = ::testing::TempDir() + "/gen.ts";
    const uint64_t rate = 5'000'000;
    std::vector<uint8_t> ts(188 * 10000);
    TsGenerator(rate).Read(ts.data(), ts.size());
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(ts.data(), 1, ts.size(), f);
    std::fclose(f);

    uint64_t measured = MeasureFilePcrRate(path);
    EXPECT_NEAR(double(measured), double(rate), rate * 1e-6);
    auto in = OpenInput(ParseInputBinding("file:" + path));
    EXPECT_EQ(in->RateBitsPerSecond(), measured);
    EXPECT_EQ(OpenInput(ParseInputBinding("file:" + path + "@12"))->RateBitsPerSecond(), 12'000'000u);
    // Played in a loop: the end joins the start.
    std::vector<uint8_t> got(ts.size() + 500);
    in->Read(got.data(), got.size());
    EXPECT_TRUE(std::equal(ts.begin(), ts.end(), got.begin()));
    EXPECT_TRUE(std::equal(got.begin() + ts.size(), got.end(), ts.begin()));
}

TEST(Bindings, OpenFailuresNameTheBinding) {
    std::string noPcr = ::testing::TempDir() + "/nopcr.bin";
    std::FILE* f = std::fopen(noPcr.c_str(), "wb");
    std::fputs("not a transport stream", f);
    std::fclose(f);
    struct Row {
        std::string text;
        bool input;
        std::string says;
    } rows[] = {
        {"file:/nonexistent/dir/x.ts", true, "file:/nonexistent/dir/x.ts"},
        {"file:" + noPcr, true, "@MBIT"},
        {"file:/nonexistent/dir/out.ts", false, "file:/nonexistent/dir/out.ts"},
    };
    for (const Row& r : rows) {
        try {
            if (r.input) OpenInput(ParseInputBinding(r.text));
            else OpenOutput(ParseOutputBinding(r.text));
            ADD_FAILURE() << r.text << " opened";
        } catch (const BindingError& e) {
            EXPECT_NE(std::string(e.what()).find(r.says), std::string::npos) << e.what();
        }
    }
}

// A card whose ASI ports are bound to UDP on 127.0.0.1, end to end: what
// arrives in datagrams is captured into host memory, and a block played out
// leaves as 7-packet datagrams.
TEST(Bindings, CardCapturesFromUdpAndPlaysToUdp) {
    bus::Reset();
    {
        Host host;
        uint16_t inPort;
        {
            Socket probe;
            inPort = probe.port;
        }
        Socket rx;
        Machine m;
        CardOptions o;
        o.input = OpenInput(ParseInputBinding("udp://127.0.0.1:" + std::to_string(inPort)));
        o.output = OpenOutput(ParseOutputBinding("udp://127.0.0.1:" + std::to_string(rx.port)));
        AsiCard& card = m.AddCard(std::move(o));
        host.Use(card);
        host.InitSdram();
        host.Start(true);
        uint64_t passes = card.Counters().enginePasses;
        ASSERT_TRUE(card.WaitUntil([&](const CardCounters& c) { return c.enginePasses >= passes + 2; }, WAIT));

        // In: a block's worth of stream in datagrams, a few at a time so
        // that the socket never overflows; each batch awaited by the count.
        std::vector<uint8_t> stream((CARD_BLOCK_SIZE / UDP_DATAGRAM_BYTES + 1) * UDP_DATAGRAM_BYTES);
        TsGenerator(10'000'000).Read(stream.data(), stream.size());
        Socket tx;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(inPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (size_t off = 0; off < stream.size();) {
            for (int i = 0; i < 20 && off < stream.size(); ++i, off += UDP_DATAGRAM_BYTES)
                ::sendto(tx.fd, stream.data() + off, UDP_DATAGRAM_BYTES, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            ASSERT_TRUE(card.WaitUntil([&](const CardCounters& c) { return c.inputBytes == off; }, WAIT)) << off;
        }
        int seen = host.Rises();
        host.Arm(true, host.busAddress);
        ASSERT_EQ(host.AwaitInterrupt(seen), INTCSR_REQUEST);
        EXPECT_TRUE(std::equal(stream.begin(), stream.begin() + CARD_BLOCK_SIZE, host.buffer.begin()));

        // Out: that block played at 2 MB/s.
        host.Write(REG_OUT_RATE, 2'000'000);
        host.Start(false);
        seen = host.Rises();
        host.Arm(false, host.busAddress);
        ASSERT_EQ(host.AwaitInterrupt(seen), INTCSR_REQUEST);
        for (size_t d = 0; d < CARD_BLOCK_SIZE / UDP_DATAGRAM_BYTES; ++d) {
            auto got = rx.Receive();
            ASSERT_EQ(got.size(), UDP_DATAGRAM_BYTES) << d;
            ASSERT_TRUE(std::equal(got.begin(), got.end(), host.buffer.begin() + d * UDP_DATAGRAM_BYTES)) << d;
        }
    }
    bus::Reset();
}

// On the real clock the engine waits for a udp:// input's datagrams instead
// of polling the socket: over a measurement window with nothing arriving it
// passes a few times (the window, the idle bound), where a 2 ms poll would
// pass 250 times. A datagram wakes it, and the block it begins ends with it
// once the input has been quiet (the capture's idle time).
TEST(Bindings, CardWaitsForAUdpInputsDatagramsWithoutPolling) {
    bus::Reset();
    {
        Host host;
        uint16_t inPort;
        {
            Socket probe;
            inPort = probe.port;
        }
        Machine m;
        CardOptions o;
        o.input = OpenInput(ParseInputBinding("udp://127.0.0.1:" + std::to_string(inPort)));
        AsiCard& card = m.AddCard(std::move(o));
        host.Use(card);
        host.InitSdram();
        host.Start(true);
        auto passesOverAWindow = [&] {
            const uint64_t windows = card.Counters().windowsClosed;
            EXPECT_TRUE(card.WaitWindowsClosed(windows + 1, WAIT));
            const uint64_t passes = card.Counters().enginePasses;
            EXPECT_TRUE(card.WaitWindowsClosed(windows + 2, WAIT));
            return card.Counters().enginePasses - passes;
        };
        EXPECT_LE(passesOverAWindow(), 10u);

        std::vector<uint8_t> datagram(UDP_DATAGRAM_BYTES);
        TsGenerator(10'000'000).Read(datagram.data(), datagram.size());
        int seen = host.Rises();
        host.Arm(true, host.busAddress);
        Socket tx;
        tx.SendTo(AF_INET, inPort, datagram.data(), datagram.size());
        ASSERT_EQ(host.AwaitInterrupt(seen), INTCSR_REQUEST);
        EXPECT_EQ(host.Read(REG_DMA_COUNT), UDP_DATAGRAM_BYTES);
        EXPECT_TRUE(std::equal(datagram.begin(), datagram.end(), host.buffer.begin()));
        EXPECT_LE(passesOverAWindow(), 10u);
        EXPECT_EQ(card.Counters().overflowBytes, 0u);
    }
    bus::Reset();
}

}  // namespace
}  // namespace machine::test
namespace machine::test {
namespace {

// A directory of the test's own for the files claimed.
struct ClaimDir {
    std::string path;
    ClaimDir() {
        char pattern[] = "/tmp/claims_test.XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~ClaimDir() { std::filesystem::remove_all(path); }
};

// A claim held by another process: a child that takes it, says so on a pipe
// and keeps it until the test closes its end (or, when it gives way, until
// a claimant wants it).
class HeldInChild {
public:
    HeldInChild(const ClaimKey& key, const std::string& text, bool givesWay) {
        int ready[2], done[2];
        EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(done, O_CLOEXEC), 0);
        pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(done[1]);
            SetClaimsGiveWay(givesWay);
            char said = 'n';
            try {
                auto claim = BindingClaim::Take(key, text);
                said = 'y';
                (void)!::write(ready[1], &said, 1);
                if (givesWay) {
                    pollfd p{done[0], POLLIN, 0};
                    while (!ClaimsWanted() && ::poll(&p, 1, 5) == 0) {}
                } else {
                    (void)!::read(done[0], &said, 1);
                }
            } catch (...) {
                (void)!::write(ready[1], &said, 1);
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(done[0]);
        m_done = done[1];
        char said = 0;
        held = ::read(ready[0], &said, 1) == 1 && said == 'y';
        ::close(ready[0]);
    }
    ~HeldInChild() { Release(); }
    void Release() {
        if (m_done < 0) return;
        ::close(m_done);
        m_done = -1;
        ::waitpid(pid, nullptr, 0);
    }
    pid_t pid = -1;
    bool held = false;

private:
    int m_done = -1;
};

TEST(BindingClaims, SpellingsOfOneResourceMeetAtOneClaimThatNamesItsHolder) {
    ClaimDir dir;
    const std::string d = dir.path;
    std::ofstream(d + "/out.ts") << "old";
    std::filesystem::create_directory(d + "/sub");
    std::filesystem::create_hard_link(d + "/out.ts", d + "/hard.ts");
    std::filesystem::create_symlink(d + "/out.ts", d + "/soft.ts");
    std::filesystem::create_symlink(d + "/new.ts", d + "/dangling.ts");
    std::filesystem::create_symlink("../new.ts", d + "/sub/dangling.ts");
    const uint16_t port = 47000 + ::getpid() % 1000;
    const std::string p = std::to_string(port);
    auto out = [](const std::string& b) { return *ClaimKeyOf(ParseOutputBinding(b)); };
    auto in = [](const std::string& b) { return *ClaimKeyOf(ParseInputBinding(b)); };
    const struct {
        const char* name;
        ClaimKey held, wanted;
        bool meet;
    } rows[] = {
        {"another spelling", out("file:" + d + "/out.ts"), out("file:" + d + "/sub/../out.ts"), true},
        {"a hard link", out("file:" + d + "/out.ts"), out("file:" + d + "/hard.ts"), true},
        {"a symbolic link", out("file:" + d + "/soft.ts"), out("file:" + d + "/out.ts"), true},
        {"a dangling link and its target", out("file:" + d + "/dangling.ts"), out("file:" + d + "/new.ts"), true},
        {"two dangling links to one file", out("file:" + d + "/sub/dangling.ts"), out("file:" + d + "/dangling.ts"),
         true},
        {"an input against an output", in("file:" + d + "/hard.ts"), out("file:" + d + "/out.ts"), true},
        {"two inputs of one file", in("file:" + d + "/hard.ts"), in("file:" + d + "/out.ts"), false},
        {"an IPv4-mapped address", out("udp://127.0.0.1:" + p), out("udp://[::ffff:127.0.0.1]:" + p), true},
        {"a UDP input and an output", in("udp://127.0.0.1:" + p), out("udp://127.0.0.1:" + p), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        HeldInChild other(row.held, "held", false);
        ASSERT_TRUE(other.held);
        const auto seen = BindingHolderElsewhere(row.wanted);
        EXPECT_EQ(seen.has_value(), row.meet);
        try {
            auto claim = BindingClaim::Take(row.wanted, "wanted");
            EXPECT_FALSE(row.meet) << "claimed what another process holds";
        } catch (const BindingHeld& e) {
            EXPECT_TRUE(row.meet) << e.what();
            EXPECT_EQ(e.Holder().pid, other.pid);
            EXPECT_EQ(std::string(e.what()), "wanted is in use by " + HolderOfPid(other.pid).Text());
            if (seen) {
                EXPECT_EQ(seen->pid, other.pid);
            }
        }
        other.Release();
        EXPECT_FALSE(BindingHolderElsewhere(row.wanted)) << "still held after its holder went";
    }
    // The dangling links' claim made their file; the held file was never
    // emptied by a claim; nothing else is left on disk.
    EXPECT_TRUE(std::filesystem::is_regular_file(d + "/new.ts"));
    EXPECT_EQ(testsupport::ReadFileText(d + "/out.ts"), "old");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d), {}), 6);
    EXPECT_FALSE(ClaimKeyOf(ParseInputBinding("udp://239.1.1.1:5000")));  // a group is shared
    EXPECT_FALSE(ClaimKeyOf(ParseInputBinding("generator")));
}

TEST(BindingClaims, TwoDevicesOfOneProcessShareAClaimUntilTheLastGoes) {
    ClaimDir dir;
    const ClaimKey key = *ClaimKeyOf(ParseOutputBinding("file:" + dir.path + "/out.ts"));
    auto a = BindingClaim::Take(key, "a");
    auto b = BindingClaim::Take(key, "b");
    a.reset();
    EXPECT_TRUE(FileClaimHeld(key.path, FileClaimRole::Writer, nullptr)) << "released while a claim remains";
    b.reset();
    EXPECT_FALSE(FileClaimHeld(key.path, FileClaimRole::Writer, nullptr));
}

TEST(BindingClaims, AClaimThatGivesWayIsWaitedOutNotRefused) {
    ClaimDir dir;
    const std::string port = std::to_string(48000 + ::getpid() % 1000);
    for (const auto& binding : {"file:" + dir.path + "/out.ts", "udp://127.0.0.1:" + port}) {
        SCOPED_TRACE(binding);
        const ClaimKey key = *ClaimKeyOf(ParseOutputBinding(binding));
        HeldInChild look(key, binding, true);
        ASSERT_TRUE(look.held);
        const auto seen = BindingHolderElsewhere(key);
        ASSERT_TRUE(seen);
        EXPECT_TRUE(seen->givesWay);
        // The look ends when it sees this claimant waiting.
        EXPECT_NE(BindingClaim::Take(key, binding), nullptr);
    }
}

}  // namespace
}  // namespace machine::test
