// The udp:// and rtp:// options multicast networks need, against the tools
// such networks use: ffmpeg and multicat receive what the outputs send, in a
// network namespace of the test's own whose loopback carries multicast.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>

#include "machine/port_binding.h"
#include "tests/machine/net_peers.h"
#include "tests/support/file_helpers.h"
#include "tests/support/process_helpers.h"
#include "ts/ts_packet.h"

namespace machine::test {
namespace {

constexpr auto PEER_WAIT = std::chrono::seconds(20);  // never reached when things work

bool IsNull(const uint8_t* packet) { return TsPid(packet) == 0x1FFF; }

std::vector<uint8_t> WithoutNulls(const std::vector<uint8_t>& ts) {
    std::vector<uint8_t> out;
    for (size_t p = 0; p + 188 <= ts.size(); p += 188)
        if (!IsNull(&ts[p])) out.insert(out.end(), ts.begin() + p, ts.begin() + p + 188);
    return out;
}

// Two seconds of real video at a constant 1.5 Mbit/s (null packets fill
// it), made once by ffmpeg: what a receiver must decode whole.
const std::string& VideoFile() {
    static const std::string path = [] {
        const std::string p = ::testing::TempDir() + "/net_video.ts";
        const std::string make = "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=160x120:rate=25 -t 2 "
                                 "-c:v mpeg2video -muxrate 1500k -f mpegts -y " + p;
        return std::system(make.c_str()) == 0 ? p : std::string();
    }();
    return path;
}

// Frames of the first video stream ffprobe decodes in a file.
int DecodedFrames(const std::string& path) {
    const std::string cmd = "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                            "-of csv=p=0 " + path;
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    int frames = -1;
    if (std::fscanf(p, "%d", &frames) != 1) frames = -1;
    ::pclose(p);
    return frames;
}

// Writes a stream into an output binding a datagram's worth at a time, at
// about 100 datagrams a millisecond's tenth: a pace the receivers keep up
// with (the card's engine paces in use; here only the bytes matter).
void Feed(OutputBinding& out, const std::vector<uint8_t>& ts) {
    for (size_t off = 0; off < ts.size(); off += 1316) {
        out.Write(ts.data() + off, std::min<size_t>(1316, ts.size() - off));
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    out.EndDatagram();
}

TEST(NetBindings, OptionsParseAndRefusalsNameTheOption) {
    struct Row {
        std::string text;
        bool input;
        std::string says;  // "" for a good text
    } rows[] = {
        {"udp://239.1.1.1:5000?ttl=16&iface=eth0&packets=4&strip-null&batch=0", false, ""},
        {"rtp://[ff3e::1]:5000?ssrc=0x1234abcd&rtp-clock=pcr", false, ""},
        {"rtp://239.1.1.1:5000?ssrc=4294967295", false, ""},
        {"udp://127.0.0.1:5000?ttl=64", false, ""},
        {"udp://@127.0.0.1@239.1.1.1:5000", true, ""},
        {"udp://127.0.0.1@239.1.1.1:5000?iface=lo", true, ""},
        {"udp://@239.1.1.1:5000", true, ""},
        {"rtp://239.1.1.1:5000?source=10.0.0.1", true, ""},
        {"udp://@[::1]@[ff3e::1]:5000", true, ""},
        {"udp://239.1.1.1:5000?ttl=0", false, "?ttl=0: 1 to 255"},
        {"udp://239.1.1.1:5000?ttl=256", false, "?ttl=256"},
        {"udp://239.1.1.1:5000?packets=0", false, "?packets=0: 1 to 7"},
        {"udp://239.1.1.1:5000?packets=8", false, "?packets=8"},
        {"udp://239.1.1.1:5000?strip-null=yes", false, "?strip-null=yes: takes no value"},
        {"udp://239.1.1.1:5000?ssrc=5", false, "?ssrc=5: not a udp:// output's option"},
        {"rtp://239.1.1.1:5000?ssrc=4294967296", false, "?ssrc=4294967296"},
        {"rtp://239.1.1.1:5000?ssrc=", false, "?ssrc="},
        {"rtp://239.1.1.1:5000?rtp-clock=wall", false, "?rtp-clock=wall: pcr or send"},
        {"udp://127.0.0.1:5000?iface=lo", false, "?iface=lo: the interface of a multicast group"},
        {"udp://239.1.1.1:5000?iface=", false, "?iface=: an interface's name"},
        {"udp://239.1.1.1:5000?ttl=2&ttl=3", false, "?ttl given twice"},
        {"udp://239.1.1.1:5000?ttl=2", true, "?ttl=2: not an input's option"},
        {"udp://239.1.1.1:5000?source=host", true, "?source=host: the sender's address"},
        {"udp://127.0.0.1@239.1.1.1:5000?source=127.0.0.2", true, "?source=127.0.0.2: the source is already given"},
        {"udp://@127.0.0.1@127.0.0.2:5000", true, "a source is for a multicast group"},
        {"udp://@[::1]@239.1.1.1:5000", true, "different families"},
        {"udp://@nobody@239.1.1.1:5000", true, "\"nobody\" is not an IPv4 address"},
    };
    for (const Row& r : rows) {
        std::string error;
        try {
            if (r.input) ParseInputBinding(r.text);
            else ParseOutputBinding(r.text);
        } catch (const BindingError& e) {
            error = e.what();
        }
        if (r.says.empty()) EXPECT_EQ(error, "") << r.text;
        else EXPECT_NE(error.find(r.says), std::string::npos) << r.text << " -> " << error;
    }
    const ParsedInputBinding ssm = ParseInputBinding("udp://@127.0.0.1@239.1.1.1:5000?iface=lo");
    EXPECT_EQ(ssm.source, "127.0.0.1");
    EXPECT_EQ(ssm.address, "239.1.1.1");
    EXPECT_EQ(ssm.iface, "lo");
}

// Each output option against a receiver that does the same thing: ffmpeg
// reads udp://, multicat reads RTP; a receiver of the test's own beside
// them reads the TTL, the datagram sizes, the SSRC and the timestamps.
TEST(NetBindings, OutputOptionsAgainstFfmpegAndMulticat) {
    if (!HavePeer("ffmpeg") || !HavePeer("multicat")) GTEST_SKIP() << "ffmpeg or multicat is not installed";
    const std::string video = VideoFile();
    ASSERT_FALSE(video.empty()) << "ffmpeg made no test video";
    const std::vector<uint8_t> ts = testsupport::ReadFileBytes(video);
    const int frames = DecodedFrames(video);
    ASSERT_GT(frames, 0);
    const std::vector<uint8_t> payload = WithoutNulls(ts);
    ASSERT_LT(payload.size(), ts.size()) << "the test video has null packets to strip";

    struct Row {
        std::string options;
        bool rtp;
        size_t packets;  // per datagram (the last may be shorter)
        int ttl;
        bool stripNull;
    } rows[] = {
        {"?iface=lo", false, 7, 1, false},
        {"?iface=lo&ttl=7&packets=1", false, 1, 7, false},
        {"?iface=lo&strip-null&packets=5", false, 5, 1, true},
        {"?iface=lo&ttl=3&ssrc=0x1234abcd&rtp-clock=pcr", true, 7, 3, false},
        {"?iface=lo&packets=1&strip-null&ssrc=77&rtp-clock=pcr", true, 1, 1, true},
    };
    const std::string dir = ::testing::TempDir();
    auto why = InNetNamespace([&] {
        for (const Row& r : rows) {
            SCOPED_TRACE(r.options);
            const std::string group = "239.255.0.1";
            const uint16_t port = FreeUdpPort();
            GroupReceiver sniffer(group, port);
            const std::string got = dir + "/net_peer_got.ts", log = dir + "/net_peer.log";
            std::filesystem::remove(got);
            const std::string url = group + ":" + std::to_string(port);
            std::optional<Peer> peer;
            if (r.rtp) {
                peer.emplace(std::vector<std::string>{"multicat", "-m", std::to_string(r.packets * 188), "@" + url, got}, log);
            } else {
                peer.emplace(std::vector<std::string>{"ffmpeg", "-nostdin", "-v", "error", "-i",
                                                      "udp://" + url + "?localaddr=127.0.0.1&timeout=500000&buffer_size=8388608",
                                                      "-map", "0", "-c", "copy", "-f", "mpegts", "-y", got},
                             log);
            }
            ASSERT_TRUE(peer->Started());
            ASSERT_TRUE(testsupport::WaitFor([&] { return GroupUsers(group) >= 2; }, std::chrono::milliseconds(PEER_WAIT)))
                << testsupport::ReadFileText(log);
            {
                auto out = OpenOutput(ParseOutputBinding((r.rtp ? "rtp://" : "udp://") + url + r.options));
                Feed(*out, ts);
            }
            // What our receiver saw.
            std::vector<uint8_t> sent;
            size_t datagrams = 0;
            bool pcrTimed = false;
            for (const std::vector<uint8_t>& expected = r.stripNull ? payload : ts; sent.size() < expected.size();) {
                auto d = sniffer.Receive();
                ASSERT_TRUE(d) << "after " << sent.size() << " of " << expected.size() << " bytes";
                EXPECT_EQ(d->ttl, r.ttl);
                size_t at = 0;
                if (r.rtp) {
                    ASSERT_GE(d->bytes.size(), 12u);
                    const uint32_t ssrc = (uint32_t(d->bytes[8]) << 24) | (d->bytes[9] << 16) | (d->bytes[10] << 8) | d->bytes[11];
                    EXPECT_EQ(ssrc, r.options.find("0x1234abcd") != std::string::npos ? 0x1234abcdu : 77u);
                    at = 12;
                    // A datagram that starts with a PCR's packet is stamped with that PCR (90 kHz).
                    PcrSample pcr;
                    if (ParsePcr(&d->bytes[12], pcr)) {
                        const uint32_t stamp = (uint32_t(d->bytes[4]) << 24) | (d->bytes[5] << 16) | (d->bytes[6] << 8) | d->bytes[7];
                        EXPECT_EQ(stamp, static_cast<uint32_t>(pcr.Ticks() / 300));
                        pcrTimed = true;
                    }
                }
                const size_t n = d->bytes.size() - at;
                EXPECT_EQ(n % 188, 0u);
                EXPECT_LE(n, r.packets * 188);
                for (size_t p = at; p + 188 <= d->bytes.size(); p += 188)
                    EXPECT_FALSE(r.stripNull && IsNull(&d->bytes[p])) << "a null packet in datagram " << datagrams;
                sent.insert(sent.end(), d->bytes.begin() + at, d->bytes.end());
                ++datagrams;
            }
            EXPECT_EQ(sent, r.stripNull ? payload : ts);
            EXPECT_TRUE(pcrTimed || !r.rtp || r.packets > 1);
            EXPECT_TRUE(r.stripNull || datagrams >= ts.size() / (r.packets * 188)) << datagrams;
            // What the peer made of it.
            if (r.rtp) {
                // multicat writes the payload as it comes; done when it holds it all.
                const uint64_t size = (r.stripNull ? payload : ts).size();
                EXPECT_TRUE(testsupport::WaitFileSize(got, size, PEER_WAIT)) << testsupport::FileSize(got);
                peer->Stop();
                peer->Wait(PEER_WAIT);
                // (It writes the stream's short last datagram as a whole chunk.)
                std::vector<uint8_t> received = testsupport::ReadFileBytes(got);
                const std::vector<uint8_t>& expected = r.stripNull ? payload : ts;
                EXPECT_LT(received.size() - expected.size(), r.packets * 188);
                received.resize(std::min(received.size(), expected.size()));
                EXPECT_TRUE(received == expected);
            } else {
                // ffmpeg ends half a second after the stream does.
                EXPECT_TRUE(peer->Wait(PEER_WAIT)) << testsupport::ReadFileText(log);
            }
            EXPECT_EQ(DecodedFrames(got), frames) << testsupport::ReadFileText(log);
        }
    });
    if (why) GTEST_SKIP() << *why;
}

// An input joined for one source takes that sender's datagrams and no
// other's on the same group and port; joined for any, it takes both. The
// interface named is the one joined on; one that is not there is refused.
TEST(NetBindings, SourceSpecificMulticastInputAndInterface) {
    struct Row {
        std::string text;  // GROUP:PORT follows
        bool fromOther;    // 127.0.0.2's datagrams arrive too
    } rows[] = {
        {"udp://@127.0.0.1@", false},
        {"udp://127.0.0.1@", false},
        {"QUERY", false},  // ?source=127.0.0.1
        {"udp://@", true},
    };
    auto why = InNetNamespace([&] {
        for (const Row& r : rows) {
            SCOPED_TRACE(r.text);
            const uint16_t port = FreeUdpPort();
            const std::string at = "239.255.0.2:" + std::to_string(port);
            const std::string text = r.text == "QUERY" ? "udp://" + at + "?source=127.0.0.1&iface=lo" : r.text + at + "?iface=lo";
            auto in = OpenInput(ParseInputBinding(text));
            // Senders from two addresses of the loopback.
            auto sender = [&](const char* from) {
                const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
                sockaddr_in sa{};
                sa.sin_family = AF_INET;
                inet_pton(AF_INET, from, &sa.sin_addr);
                ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
                ip_mreqn via{};
                via.imr_ifindex = static_cast<int>(if_nametoindex("lo"));
                ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via);
                return fd;
            };
            const int ours = sender("127.0.0.1"), other = sender("127.0.0.2");
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            inet_pton(AF_INET, "239.255.0.2", &to.sin_addr);
            auto send = [&](int fd, uint8_t mark) {
                std::vector<uint8_t> d(1316, mark);
                d[0] = 0x47;
                ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            };
            for (int i = 0; i < 3; ++i) {
                send(other, 'B');
                send(ours, 'A');
            }
            send(ours, 'E');  // the last
            std::map<uint8_t, int> seen;
            std::vector<uint8_t> buf(1316);
            const bool ended = testsupport::WaitFor([&] {
                size_t n = 0;
                while (n < buf.size()) {
                    const size_t got = in->Read(buf.data() + n, buf.size() - n);
                    if (got == 0) return false;
                    n += got;
                }
                ++seen[buf[1]];
                return buf[1] == 'E';
            }, std::chrono::milliseconds(PEER_WAIT));
            EXPECT_TRUE(ended);
            EXPECT_EQ(seen['A'], 3);
            EXPECT_EQ(seen['B'], r.fromOther ? 3 : 0);
            ::close(ours);
            ::close(other);
        }
        try {
            OpenInput(ParseInputBinding("udp://239.255.0.3:5000?iface=nosuch0"));
            ADD_FAILURE() << "joined on an interface that is not there";
        } catch (const BindingError& e) {
            EXPECT_NE(std::string(e.what()).find("?iface=nosuch0: no such interface"), std::string::npos) << e.what();
        }
    });
    if (why) GTEST_SKIP() << *why;
}

}  // namespace
}  // namespace machine::test
