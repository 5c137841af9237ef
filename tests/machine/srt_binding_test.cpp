// srt:// bindings against srt-live-transmit on loopback, both ways, with
// and without a lossy relay between the two ends.
#include <gtest/gtest.h>

#include <atomic>

#include "machine/binding_claim.h"
#include "machine/machine.h"
#include "machine/port_binding.h"
#include "machine/ts_generator.h"
#include "tests/machine/card_host.h"
#include "tests/machine/net_peers.h"
#include "tests/support/file_helpers.h"
#include "tests/support/process_helpers.h"
#include "tests/support/udp_helpers.h"

namespace machine::test {
namespace {

constexpr auto SRT_WAIT = std::chrono::milliseconds(20000);  // never reached when things work
const std::string PASSPHRASE = "contribution-link-7";

// A UDP relay between an SRT caller and its listener that drops every
// `dropEvery`th data packet on the way to the listener (SRT's control
// packets, the handshake among them, all pass): the loss SRT must recover.
class LossyRelay {
public:
    LossyRelay(uint16_t to, int dropEvery) : m_dropEvery(dropEvery) {
        m_front = testsupport::BindLoopbackUdp(m_port, 4 << 20);
        uint16_t backPort = 0;
        m_back = testsupport::BindLoopbackUdp(backPort, 4 << 20);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(to);
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(m_back, reinterpret_cast<sockaddr*>(&target), sizeof target);
        m_thread = std::thread([this] { Run(); });
    }
    ~LossyRelay() {
        m_stop = true;
        m_thread.join();
        ::close(m_front);
        ::close(m_back);
    }
    uint16_t Port() const { return m_port; }
    uint64_t Dropped() const { return m_dropped.load(); }

private:
    void Run() {
        sockaddr_in caller{};
        socklen_t callerLength = 0;
        uint8_t d[2048];
        uint64_t data = 0;
        while (!m_stop) {
            pollfd p[2] = {{m_front, POLLIN, 0}, {m_back, POLLIN, 0}};
            if (::poll(p, 2, 20) <= 0) continue;
            if (p[0].revents & POLLIN) {
                socklen_t length = sizeof caller;
                const ssize_t n = ::recvfrom(m_front, d, sizeof d, 0, reinterpret_cast<sockaddr*>(&caller), &length);
                callerLength = length;
                // A data packet's first bit is 0.
                const bool isData = n > 0 && (d[0] & 0x80) == 0;
                if (isData && ++data % m_dropEvery == 0) ++m_dropped;
                else if (n > 0) ::send(m_back, d, size_t(n), 0);
            }
            if ((p[1].revents & POLLIN) && callerLength > 0) {
                const ssize_t n = ::recv(m_back, d, sizeof d, 0);
                if (n > 0) ::sendto(m_front, d, size_t(n), 0, reinterpret_cast<sockaddr*>(&caller), callerLength);
            }
        }
    }

    int m_dropEvery;
    int m_front = -1, m_back = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_dropped{0};
    std::thread m_thread;
};

std::vector<uint8_t> Stream(size_t datagrams) {
    std::vector<uint8_t> ts(datagrams * UDP_DATAGRAM_BYTES);
    TsGenerator(10'000'000).Read(ts.data(), ts.size());
    return ts;
}

// Sends a stream in datagrams at about 50 Mbit/s: a pace SRT's live mode
// carries without its buffers filling.
template <typename Send>
void Pace(const std::vector<uint8_t>& ts, Send send) {
    for (size_t off = 0; off < ts.size(); off += UDP_DATAGRAM_BYTES) {
        send(ts.data() + off, UDP_DATAGRAM_BYTES);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// The tools' own options, as srt-live-transmit takes them in its URIs. A
// latency that a loaded machine's stalls (sanitizers, other builds) stay
// well inside: SRT gives up on what it cannot deliver in that time.
const std::string PEER_OPTIONS = "latency=500&passphrase=" + PASSPHRASE + "&pbkeylen=32";
const std::string OUR_OPTIONS = "latency=500&passphrase=" + PASSPHRASE + "&pbkeylen=32";

TEST(SrtBindings, OurOutputCallsSrtLiveTransmitAndTheStreamArrivesWhole) {
    if (!HavePeer("srt-live-transmit")) GTEST_SKIP() << "srt-live-transmit is not installed";
    for (const int dropEvery : {0, 50}) {  // a clean link, and one that loses 2 %
        SCOPED_TRACE(dropEvery);
        uint16_t rxPort = 0;
        const int rx = testsupport::BindLoopbackUdp(rxPort, 8 << 20);
        const uint16_t srtPort = FreeUdpPort();
        const std::string log = ::testing::TempDir() + "/srt_peer.log";
        Peer peer({"srt-live-transmit", "-q", "srt://:" + std::to_string(srtPort) + "?mode=listener&" + PEER_OPTIONS,
                   "udp://127.0.0.1:" + std::to_string(rxPort)},
                  log);
        ASSERT_TRUE(testsupport::WaitFor([&] { return UdpPortBound(srtPort); }, SRT_WAIT)) << testsupport::ReadFileText(log);
        std::optional<LossyRelay> relay;
        if (dropEvery) relay.emplace(srtPort, dropEvery);
        const uint16_t callTo = relay ? relay->Port() : srtPort;
        auto out = OpenOutput(ParseOutputBinding("srt://127.0.0.1:" + std::to_string(callTo) + "?" + OUR_OPTIONS));
        ASSERT_TRUE(testsupport::WaitFor([&] { return out->Srt()->connected; }, SRT_WAIT)) << testsupport::ReadFileText(log);

        const std::vector<uint8_t> ts = Stream(600);
        // Received as it comes, on a thread of its own: a close waits SRT's
        // latency out, longer than a socket's buffer holds the stream.
        std::vector<uint8_t> got;
        std::thread receiver([&] {
            std::vector<uint8_t> d(2048);
            while (got.size() < ts.size()) {
                pollfd p{rx, POLLIN, 0};
                if (::poll(&p, 1, 5000) != 1) break;
                const ssize_t n = ::recv(rx, d.data(), d.size(), 0);
                if (n > 0) got.insert(got.end(), d.begin(), d.begin() + n);
            }
        });
        Pace(ts, [&](const uint8_t* d, size_t n) { out->Write(d, n); });
        const SrtCounts counts = *out->Srt();
        // Closed as soon as the last bytes are written, as a card closes its
        // binding at the end of a play: what SRT still holds goes first.
        out.reset();
        receiver.join();
        EXPECT_EQ(got.size(), ts.size());
        EXPECT_TRUE(got == ts);
        EXPECT_EQ(counts.unconnectedBytes, 0u);
        EXPECT_EQ(counts.dropped, 0u);
        EXPECT_GE(counts.packets, 500u);
        if (relay) {
            EXPECT_GT(relay->Dropped(), 5u);
            EXPECT_GT(counts.retransmitted, 0u);
        }
        ::close(rx);
    }
}

// srt-live-transmit calls our listener (a card's input, as a recording takes
// it): the stream arrives whole, over a lossy link too, and the card's
// counters carry SRT's figures.
TEST(SrtBindings, SrtLiveTransmitCallsOurCardsInput) {
    if (!HavePeer("srt-live-transmit")) GTEST_SKIP() << "srt-live-transmit is not installed";
    bus::Reset();
    for (const int dropEvery : {0, 50}) {
        SCOPED_TRACE(dropEvery);
        Host host;
        Machine m;
        const uint16_t srtPort = FreeUdpPort();
        CardOptions o;
        o.input = OpenInput(ParseInputBinding("srt://:" + std::to_string(srtPort) + "?mode=listener&streamid=studio-1&" +
                                              OUR_OPTIONS));
        AsiCard& card = m.AddCard(std::move(o));
        host.Use(card);
        host.InitSdram();
        host.Start(true);
        std::optional<LossyRelay> relay;
        if (dropEvery) relay.emplace(srtPort, dropEvery);
        const uint16_t udpPort = FreeUdpPort();
        const std::string log = ::testing::TempDir() + "/srt_peer.log";
        Peer peer({"srt-live-transmit", "-q", "udp://:" + std::to_string(udpPort) + "?rcvbuf=8388608",
                   "srt://127.0.0.1:" + std::to_string(relay ? relay->Port() : srtPort) + "?streamid=studio-1&" + PEER_OPTIONS},
                  log);
        ASSERT_TRUE(card.WaitUntil([](const CardCounters& c) { return c.srt && c.srt->connected; }, SRT_WAIT))
            << testsupport::ReadFileText(log);
        ASSERT_TRUE(testsupport::WaitFor([&] { return UdpPortBound(udpPort); }, SRT_WAIT));

        const std::vector<uint8_t> ts = Stream(CARD_BLOCK_SIZE / UDP_DATAGRAM_BYTES + 1);
        uint16_t txPort = 0;
        const int tx = testsupport::BindLoopbackUdp(txPort);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(udpPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Pace(ts, [&](const uint8_t* d, size_t n) { ::sendto(tx, d, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to); });
        ::close(tx);
        ASSERT_TRUE(card.WaitUntil([&](const CardCounters& c) { return c.inputBytes == ts.size(); }, SRT_WAIT))
            << card.Counters().inputBytes << " of " << ts.size();
        const int seen = host.Rises();
        host.Arm(true, host.busAddress);
        ASSERT_EQ(host.AwaitInterrupt(seen), INTCSR_REQUEST);
        EXPECT_TRUE(std::equal(ts.begin(), ts.begin() + CARD_BLOCK_SIZE, host.buffer.begin()));
        // SRT's figures as the card shows them (refreshed on the engine's reads).
        ASSERT_TRUE(card.WaitUntil([&](const CardCounters& c) {
            return c.srt && c.srt->packets >= ts.size() / UDP_DATAGRAM_BYTES && (!relay || c.srt->retransmitted > 0);
        }, SRT_WAIT));
        const SrtCounts counts = *card.Counters().srt;
        EXPECT_EQ(counts.connections, 1u);
        EXPECT_EQ(counts.dropped, 0u);
        if (relay) EXPECT_GT(counts.lost, 0u);
        else EXPECT_EQ(counts.retransmitted, 0u);
    }
    bus::Reset();
}

TEST(SrtBindings, OptionsRefusalsAndClaims) {
    struct Row {
        std::string text;
        std::string says;  // "" for a good text
    } rows[] = {
        {"srt://:9000", ""},
        {"srt://127.0.0.1:9000?mode=listener&latency=0", ""},
        {"srt://[::1]:9000?passphrase=0123456789&pbkeylen=24&streamid=#!::r=live", ""},
        {"srt://127.0.0.1:9000?mode=both", "?mode=both: caller or listener"},
        {"srt://:9000?mode=caller", "a caller needs the listener's HOST"},
        {"srt://127.0.0.1:9000?latency=x", "?latency=x: milliseconds"},
        {"srt://127.0.0.1:9000?passphrase=short", "?passphrase=short: 10 to 79 characters"},
        {"srt://127.0.0.1:9000?passphrase=0123456789&pbkeylen=20", "?pbkeylen=20: 16, 24 or 32"},
        {"srt://127.0.0.1:9000?pbkeylen=16", "?pbkeylen without ?passphrase"},
        {"srt://127.0.0.1:9000?ttl=2", "?ttl=2: not an srt:// option"},
        {"srt://127.0.0.1", "ADDR:PORT expected"},
    };
    for (const Row& r : rows) {
        for (bool input : {true, false}) {
            std::string error;
            try {
                if (input) ParseInputBinding(r.text);
                else ParseOutputBinding(r.text);
            } catch (const BindingError& e) {
                error = e.what();
            }
            if (r.says.empty()) EXPECT_EQ(error, "") << r.text;
            else EXPECT_NE(error.find(r.says), std::string::npos) << r.text << " -> " << error;
        }
    }
    // A listener's port is a local UDP endpoint, whichever way its stream
    // goes: it meets a udp:// input's claim. A caller's is the far end.
    const auto name = [](const std::optional<ClaimKey>& k) { return k ? k->name : std::string("none"); };
    EXPECT_EQ(name(ClaimKeyOf(ParseOutputBinding("srt://:9000"))), name(ClaimKeyOf(ParseInputBinding("udp://0.0.0.0:9000"))));
    EXPECT_EQ(name(ClaimKeyOf(ParseInputBinding("srt://127.0.0.1:9000?mode=listener"))),
              name(ClaimKeyOf(ParseInputBinding("udp://127.0.0.1:9000"))));
    EXPECT_EQ(name(ClaimKeyOf(ParseInputBinding("srt://127.0.0.1:9000"))),
              name(ClaimKeyOf(ParseOutputBinding("udp://127.0.0.1:9000"))));
}

}  // namespace
}  // namespace machine::test
