// tsdeckctl play on a paced machine, to each output bound to the outside
// (the box's file: and udp://, the card's file:), ended each way a script
// ends it: by itself, by --duration (the dialog's Stop) and by SIGINT. A
// natural end carries the playlist whole; every end's summary says what the
// output played, which is what reached the outside, and what it did not play.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "ts/ts_packet.h"

namespace {

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// 188-byte packets on PID 0x100 with a PCR every 20 at kbps; the payload
// numbers the packets, never a null packet.
std::string MakeTs(int packets, double kbps) {
    constexpr int SIZE = 188;
    std::string out(static_cast<size_t>(SIZE) * packets, '\0');
    const double ticksPerPacket = SIZE * 8.0 * 27e6 / (kbps * 1000);
    for (size_t i = 0; i < out.size(); ++i) {
        const auto b = static_cast<uint8_t>(i % SIZE * 7 + i / SIZE * 13 + 1);
        out[i] = static_cast<char>(b == 0x47 ? 0x46 : b);
    }
    for (int n = 0; n < packets; ++n) {
        auto* p = reinterpret_cast<uint8_t*>(&out[static_cast<size_t>(n) * SIZE]);
        p[0] = 0x47, p[1] = 0x01, p[2] = 0x00, p[3] = static_cast<uint8_t>(0x10 | (n & 15));
        p[4] = 1, p[5] = static_cast<uint8_t>(n), p[6] = static_cast<uint8_t>(n >> 8);
        if (n % 20) continue;
        p[3] = static_cast<uint8_t>(0x30 | (n & 15)), p[4] = 7, p[5] = 0x10;
        WriteTsPcr(p, static_cast<uint64_t>(n * ticksPerPacket));
    }
    return out;
}

std::string WithoutStuffing(const std::string& out) {
    std::string null(188, '\xFF');
    null[0] = 0x47, null[1] = 0x5F, null[2] = '\xFF', null[3] = 0x10;
    std::string real;
    for (size_t p = 0; p < out.size(); p += 188) {
        const std::string packet = out.substr(p, 188);
        if (packet != null) real += packet;
    }
    return real;
}

// Keeps every datagram sent to a loopback port of its own.
class UdpReceiver {
public:
    UdpReceiver() {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        const int buffer = 16 << 20;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t length = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &length);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~UdpReceiver() {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    int Port() const { return m_port; }
    std::string Bytes() {
        std::lock_guard lock(m_mutex);
        return m_bytes;
    }
    // What was sent, once nothing has come for a while (the sender has ended).
    std::string Settled() {
        for (size_t last = SIZE_MAX;;) {
            const size_t now = Bytes().size();
            if (now == last) return Bytes();
            last = now;
            usleep(200'000);
        }
    }

private:
    void Run() {
        char datagram[65536];
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = ::recv(m_fd, datagram, sizeof datagram, 0);
            if (n <= 0) continue;
            std::lock_guard lock(m_mutex);
            m_bytes.append(datagram, static_cast<size_t>(n));
        }
    }

    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::string m_bytes;
    std::thread m_thread;
};

struct Summary {
    unsigned long long played = 0, handed = 0, notPlayed = 0, leftOut = 0;
};

bool ParseSummary(const std::string& out, Summary& s) {
    const size_t at = out.find("files ");
    if (at == std::string::npos) return false;
    int files = 0;
    return std::sscanf(out.c_str() + at,
                       "files %d  bytes played %llu  handed over %llu  not played %llu  left out %llu  seconds ", &files,
                       &s.played, &s.handed, &s.notPlayed, &s.leftOut) == 5;
}

enum class End { Natural, Duration, Signal };

class TsdeckctlPlayEnds : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tsdeckctl_ends.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string Path(const std::string& name) const { return m_dir + "/" + name; }

    // Runs tsdeckctl; with `started`, sends SIGINT once it holds and a
    // second and a half more has passed (the card counts what it played
    // only once its FIFO's four blocks have followed it out).
    int Run(const std::string& machine, const std::vector<std::string>& args, std::string& out,
            const std::function<bool()>& started = nullptr) {
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("TSDECK_MACHINE", machine.c_str(), 1);
            freopen(Path("stdout").c_str(), "w", stdout);
            freopen(Path("stderr").c_str(), "w", stderr);
            std::vector<char*> argv{const_cast<char*>(TSDECKCTL_PATH)};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(TSDECKCTL_PATH, argv.data());
            _exit(127);
        }
        if (pid < 0) return -1;
        if (started) {
            for (int i = 0; i < 3000 && !started(); ++i) usleep(10'000);
            usleep(1'500'000);
            kill(pid, SIGINT);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        out = Slurp(Path("stdout"));
        m_err = Slurp(Path("stderr"));
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }

    std::string m_dir;
    std::string m_err;
};

TEST_F(TsdeckctlPlayEnds, EachOutputSaysWhatItPlayedAndThatIsWhatArrived) {
    // 20 Mbit/s, 1.5 s: half the box's FIFO, and more than the card's.
    const std::string file = MakeTs(20'000, 20'000);
    std::ofstream(Path("a.ts"), std::ios::binary) << file;
    const struct {
        const char* name;
        bool usb;
        bool udp;
    } outputs[] = {{"box file:", true, false}, {"box udp://", true, true}, {"card file:", false, false}};
    for (const auto& o : outputs) {
        for (const End end : {End::Natural, End::Duration, End::Signal}) {
            SCOPED_TRACE(std::string(o.name) + (end == End::Natural ? " natural" : end == End::Duration ? " duration" : " signal"));
            std::filesystem::remove(Path("usb.out"));
            std::filesystem::remove(Path("card.out"));
            UdpReceiver udp;
            const std::string usbOut = o.udp ? "udp://127.0.0.1:" + std::to_string(udp.Port()) : "file:" + Path("usb.out");
            std::ofstream(Path("machine.toml"))
                << "pace = true\n[[card]]\nasi_in = \"null\"\nasi_out = \"file:" << Path("card.out")
                << "\"\n[usb]\npresent = true\nout = \"" << usbOut << "\"\n";
            std::vector<std::string> args{"play", "--output", o.usb ? "usb" : "pci"};
            if (end == End::Natural) args.insert(args.end(), {"--mode", "single"});
            if (end != End::Natural) args.insert(args.end(), {"--mode", "loop"});
            if (end == End::Duration) args.insert(args.end(), {"--duration", "00:00:02"});
            args.push_back(Path("a.ts"));
            const std::string outFile = Path(o.usb ? "usb.out" : "card.out");
            // The file's bytes have reached the outside (the card's line
            // carries stuffing first).
            const std::function<bool()> arrivedSome = [&] {
                if (o.udp) return !udp.Bytes().empty();
                const std::string bytes = Slurp(outFile);
                return !(o.usb ? bytes : WithoutStuffing(bytes.substr(0, bytes.size() / 188 * 188))).empty();
            };
            std::string out;
            const int status = Run(Path("machine.toml"), args, out, end == End::Signal ? arrivedSome : std::function<bool()>());
            EXPECT_EQ(status, end == End::Signal ? 130 : 0) << m_err;
            Summary s;
            ASSERT_TRUE(ParseSummary(out, s)) << out;
            std::string arrived = o.udp ? udp.Settled() : Slurp(outFile);
            // The card's line carries stuffing around the file, and may stop in a packet.
            if (!o.usb) arrived = WithoutStuffing(arrived.substr(0, arrived.size() / 188 * 188));
            EXPECT_EQ(s.leftOut, 0u);
            // What arrived is the playlist, looped, from its first byte.
            for (size_t at = 0; at < arrived.size(); at += file.size()) {
                const size_t n = std::min(file.size(), arrived.size() - at);
                ASSERT_TRUE(arrived.compare(at, n, file, 0, n) == 0) << "at " << at;
            }
            if (end == End::Natural) {
                EXPECT_EQ(s.handed, file.size());
                if (o.udp) {
                    // The datagram output sends whole datagrams of 7 packets:
                    // the stream's last few packets stay in it, not played.
                    EXPECT_EQ(s.played, arrived.size());
                    EXPECT_EQ(s.notPlayed, file.size() - arrived.size());
                    EXPECT_LT(file.size() - arrived.size(), 7u * 188);
                } else {
                    EXPECT_EQ(s.played, file.size());
                    EXPECT_EQ(s.notPlayed, 0u);
                    EXPECT_EQ(arrived.size(), file.size());
                }
                continue;
            }
            EXPECT_GT(s.played, 0u);
            EXPECT_GT(s.notPlayed, 0u) << "a stop leaves what the output held unplayed";
            EXPECT_EQ(s.played + s.notPlayed, s.handed);
            if (o.usb) {
                EXPECT_EQ(s.played, arrived.size()) << "the box stopped with the play";
            } else {
                // The card counts what has passed its FIFO, a block at a time:
                // the block under way when it stopped had left in part (and
                // the packet the line stopped in is not counted here).
                EXPECT_LE(s.played, arrived.size() + 187);
                EXPECT_LE(arrived.size(), s.handed);
            }
        }
    }
}

}  // namespace
