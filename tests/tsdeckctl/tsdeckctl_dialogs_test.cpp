// tsdeckctl play and record as a script runs them: the real program on a
// machine file of the test's own, its card and box outputs bound to files.
#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/udp_helpers.h"
#include "tests/ts/tr101290_corpus.h"
#include "ts/ts_packet.h"

namespace {

struct CtlRun {
    int status = -1;  // exit code; 128 + n for a signal
    std::string out, err;
};

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class TsdeckctlDialogs : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tsdeckctl_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    std::string Write(const std::string& name, const std::string& bytes) {
        std::ofstream(Path(name), std::ios::binary) << bytes;
        return Path(name);
    }
    // A machine of one card (input, output) and a box, unpaced unless said.
    std::string Machine(const std::string& cardIn, bool pace = false, bool card = true) {
        std::string text = std::string("pace = ") + (pace ? "true" : "false") + "\n";
        if (card) text += "[[card]]\nasi_in = \"" + cardIn + "\"\nasi_out = \"file:" + Path("card.out") + "\"\n";
        text += "[usb]\npresent = true\nout = \"file:" + Path("usb.out") + "\"\n";
        return Write("machine.toml", text);
    }

    // Runs tsdeckctl with args; signalAfterMs > 0 sends SIGINT that long
    // after it started, which `started` tells when given.
    CtlRun Ctl(const std::string& machine, const std::vector<std::string>& args, int signalAfterMs = 0,
               const std::function<bool()>& started = {}) {
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("TSDECK_MACHINE", machine.c_str(), 1);
            freopen(Path("stdout").c_str(), "w", stdout);
            freopen(Path("stderr").c_str(), "w", stderr);
            if (runAs_ != 0 && (setgroups(0, nullptr) != 0 || setgid(runAs_) != 0 || setuid(runAs_) != 0)) _exit(126);
            std::vector<char*> argv{const_cast<char*>(TSDECKCTL_PATH)};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(TSDECKCTL_PATH, argv.data());
            _exit(127);
        }
        CtlRun r;
        if (pid < 0) return r;
        if (signalAfterMs > 0) {
            // Waits for the program's first status: it has started playing
            // or recording once its output file has bytes.
            for (int i = 0; i < 6000; ++i) {
                struct stat st {};
                if (started ? started()
                            : (stat(Path("card.out").c_str(), &st) == 0 && st.st_size > 0) ||
                                  (stat(Path("rec.ts").c_str(), &st) == 0 && st.st_size > 0))
                    break;
                usleep(10'000);
            }
            usleep(signalAfterMs * 1000);
            kill(pid, SIGINT);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        r.out = Slurp(Path("stdout"));
        r.err = Slurp(Path("stderr"));
        return r;
    }

    std::string dir_;
    uid_t runAs_ = 0;  // Ctl runs the program as this user (0: as the test)
};

// A TS of 188- or 204-byte packets with a PCR every 20 packets at kbps; the
// payload numbers the packets and the file, never a null packet.
std::string MakeTs(int size, int packets, int fileId, double kbps = 15040, size_t tail = 0) {
    std::string out(static_cast<size_t>(size) * packets + tail, '\0');
    const double ticksPerPacket = size * 8.0 * 27e6 / (kbps * 1000);
    for (size_t i = 0; i < out.size(); ++i) {
        auto b = static_cast<uint8_t>(i % size * 7 + i / size * 13 + fileId);
        out[i] = static_cast<char>(b == 0x47 ? 0x46 : b);
    }
    for (int n = 0; static_cast<size_t>(n + 1) * size <= out.size(); ++n) {
        auto* p = reinterpret_cast<uint8_t*>(&out[static_cast<size_t>(n) * size]);
        p[0] = 0x47, p[1] = 0x01, p[2] = 0x00, p[3] = static_cast<uint8_t>(0x10 | (n & 15));
        p[4] = static_cast<uint8_t>(fileId), p[5] = static_cast<uint8_t>(n), p[6] = static_cast<uint8_t>(n >> 8);
        if (n % 20) continue;
        const auto t = static_cast<uint64_t>(n * ticksPerPacket);
        p[3] = static_cast<uint8_t>(0x30 | (n & 15)), p[4] = 7, p[5] = 0x10;
        WriteTsPcr(p, t);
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

TEST_F(TsdeckctlDialogs, PlayCarriesTheFilesWholeToTheCardAndTheBoxAndLeavesTheGuiStoreAlone) {
    const std::string guiStore = std::filesystem::path(TSDECKCTL_PATH).parent_path() / "pciconfig.db";
    const bool guiStoreExisted = std::filesystem::exists(guiStore);
    const std::string guiStoreBefore = Slurp(guiStore);

    const std::string a = MakeTs(188, 9000, 1, 15040, 100), b = MakeTs(204, 400, 2, 16320), c = MakeTs(188, 50, 3);
    const std::string files[] = {Write("a.ts", a), Write("b.ts", b), Write("c.ts", c)};
    const std::string machine = Machine("null");
    // The card sends B's 204-byte packets without their last 16 bytes.
    std::string b188;
    for (size_t p = 0; p < b.size(); p += 204) b188 += b.substr(p, 188);
    for (const char* output : {"pci", "usb"}) {
        SCOPED_TRACE(output);
        const bool card = std::string(output) == "pci";
        const CtlRun r = Ctl(machine, {"play", "--output", output, files[0], files[1], files[2]});
        EXPECT_EQ(r.status, 0) << r.err;
        // Played to its end: the output played all it got of the files'
        // bytes, whole packets only (A's last 100 bytes are none).
        const std::string sent = a.substr(0, a.size() - 100) + (card ? b188 : b) + c;
        const std::string handed = std::to_string(a.size() - 100 + b.size() + c.size());
        EXPECT_EQ(r.out.rfind("files 3  bytes played " + std::to_string(sent.size()) + "  handed over " + handed +
                                  "  not played 0  left out 100  underrun 0  seconds ",
                              0),
                  0u)
            << r.out;
        const std::string played = Slurp(Path(card ? "card.out" : "usb.out"));
        const std::string real = card ? WithoutStuffing(played) : played;
        ASSERT_GE(real.size(), sent.size());
        EXPECT_TRUE(real.substr(0, sent.size()) == sent);
    }
    EXPECT_EQ(std::filesystem::exists(guiStore), guiStoreExisted);
    EXPECT_EQ(Slurp(guiStore), guiStoreBefore);
}

TEST_F(TsdeckctlDialogs, PlayRefusalsAndUsageErrors) {
    const std::string ts = Write("a.ts", MakeTs(188, 200, 1));
    const std::string noPcr = Write("nopcr.ts", std::string(188 * 50, '\x47'));
    const struct {
        const char* name;
        bool card;
        std::vector<std::string> args;
        int status;
        std::string says;  // in standard error
    } cases[] = {
        {"missing file", true, {"play", Path("missing.ts")}, 2, "cannot open"},
        {"bad device", true, {"play", "--device", "2", ts}, 2, "no device 2"},
        {"no card", false, {"play", ts}, 2, "No Found Play Device!"},
        {"rate 0.000 without --rate", true, {"play", noPcr}, 2, "give --rate"},
        {"unknown mode", true, {"play", "--mode", "shuffle", ts}, 2, "unknown mode"},
        {"no file", true, {"play"}, 2, "no file given"},
        {"row beyond the list", true, {"play", "--row", "3", ts}, 2, "no row 3"},
        {"rate 0", true, {"play", "--rate", "0", ts}, 2, "--rate '0' is no rate"},
        {"rate 0.000", true, {"play", "--rate", "0.000", ts}, 2, "--rate '0.000' is no rate"},
        {"rate not a number", true, {"play", "--rate", "abc", ts}, 2, "--rate 'abc' is no rate"},
        {"rate negative", true, {"play", "--rate", "-5", ts}, 2, "--rate '-5' is no rate"},
        {"rate with two points", true, {"play", "--rate", "20.5.1", ts}, 2, "--rate '20.5.1' is no rate"},
        {"rate finer than kbit/s", true, {"play", "--rate", "20.0001", ts}, 2, "--rate '20.0001' is no rate"},
        {"rate above the ASI output", true, {"play", "--rate", "213.701", ts}, 2, "--rate '213.701' is no rate"},
        {"paced without PCR", true, {"play", "--pcr-paced", noPcr}, 2, "cannot pace by PCR\n" + noPcr + ": no PCR in the file"},
        {"paced at a rate", true, {"play", "--pcr-paced", "--rate", "5", ts}, 2, "--rate does not go with --pcr-paced"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CtlRun r = Ctl(Machine("null", false, c.card), c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    // A file that can be paced: its rate comes before the summary.
    const CtlRun paced = Ctl(Machine("null"), {"play", "--pcr-paced", ts});
    EXPECT_EQ(paced.status, 0) << paced.err;
    EXPECT_EQ(paced.out.rfind(ts + ": PCR-paced at 15.04", 0), 0u) << paced.out;
    EXPECT_NE(paced.out.find("\nfiles 1  bytes played "), std::string::npos) << paced.out;
}

TEST_F(TsdeckctlDialogs, PlayStopsAtDurationAndOnSignalWithAPrefix) {
    // 150 Mbit/s: the stuffing the card plays before the first block of the
    // file (its rings and FIFO) is gone within a fraction of a second.
    const std::string a = MakeTs(188, 5000, 1, 150000);
    const std::string file = Write("a.ts", a);
    // Paced at the file's rate: a loop that would run for ever.
    const std::string machine = Machine("null", true);
    const CtlRun byTime = Ctl(machine, {"play", "--mode", "loop", "--duration", "00:00:01", file});
    EXPECT_EQ(byTime.status, 0) << byTime.err;
    std::filesystem::remove(Path("card.out"));
    const CtlRun bySignal = Ctl(machine, {"play", "--mode", "single-loop", file}, 1500);
    EXPECT_EQ(bySignal.status, 130) << bySignal.err;
    // What the summary calls played is what the card's output carried, and
    // no more than was handed over.
    unsigned long long played = 0, handed = 0;
    ASSERT_EQ(std::sscanf(bySignal.out.c_str(), "files 1  bytes played %llu  handed over %llu ", &played, &handed), 2)
        << bySignal.out;
    const std::string real = WithoutStuffing(Slurp(Path("card.out")));
    ASSERT_GT(real.size(), 0u);
    EXPECT_GT(played, 0u);
    EXPECT_LE(played, real.size());
    EXPECT_LE(played, handed);
    for (size_t at = 0; at < real.size(); at += a.size()) {
        const size_t n = std::min(a.size(), real.size() - at);
        ASSERT_TRUE(real.compare(at, n, a, 0, n) == 0) << "at " << at;
    }
}

// Keeps every datagram sent to a loopback port of its own.
class UdpReceiver {
public:
    UdpReceiver() : m_fd(testsupport::BindLoopbackUdp(m_port, 16 << 20)) { m_thread = std::thread([this] { Run(); }); }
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

    uint16_t m_port = 0;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::string m_bytes;
    std::thread m_thread;
};

struct Summary {
    unsigned long long played = 0, handed = 0, notPlayed = 0, leftOut = 0, underrun = 0;
};

bool ParseSummary(const std::string& out, Summary& s) {
    const size_t at = out.find("files ");
    if (at == std::string::npos) return false;
    int files = 0;
    return std::sscanf(out.c_str() + at,
                       "files %d  bytes played %llu  handed over %llu  not played %llu  left out %llu  underrun %llu  "
                       "seconds ",
                       &files, &s.played, &s.handed, &s.notPlayed, &s.leftOut, &s.underrun) == 6;
}

enum class End { Natural, Duration, Signal };

// tsdeckctl play on a paced machine, to each output bound to the outside
// (the box's file: and udp://, the card's file:), ended each way a script
// ends it: by itself, by --duration (the dialog's Stop) and by SIGINT. A
// natural end carries the playlist whole; every end's summary says what the
// output played, which is what reached the outside, and what it did not play.
TEST_F(TsdeckctlDialogs, EveryEndOfAPlaySaysWhatTheOutputPlayedAndThatIsWhatArrived) {
    // 20 Mbit/s, 1.5 s: half the box's FIFO, and more than the card's.
    const std::string file = MakeTs(188, 20'000, 1, 20'000);
    Write("a.ts", file);
    const struct {
        const char* name;
        bool usb;
        bool udp;
    } outputs[] = {{"box file:", true, false},
                   {"box udp://", true, true},
                   {"card file:", false, false},
                   {"card udp://", false, true}};
    for (const auto& o : outputs) {
        for (const End end : {End::Natural, End::Duration, End::Signal}) {
            SCOPED_TRACE(std::string(o.name) +
                         (end == End::Natural ? " natural" : end == End::Duration ? " duration" : " signal"));
            std::filesystem::remove(Path("usb.out"));
            std::filesystem::remove(Path("card.out"));
            UdpReceiver udp;
            const std::string udpOut = "udp://127.0.0.1:" + std::to_string(udp.Port());
            const std::string usbOut = o.usb && o.udp ? udpOut : "file:" + Path("usb.out");
            const std::string cardOut = !o.usb && o.udp ? udpOut : "file:" + Path("card.out");
            const std::string machine =
                Write("machine.toml", "pace = true\n[[card]]\nasi_in = \"null\"\nasi_out = \"" + cardOut +
                                          "\"\n[usb]\npresent = true\nout = \"" + usbOut + "\"\n");
            std::vector<std::string> args{"play", "--output", o.usb ? "usb" : "pci"};
            if (end == End::Natural) args.insert(args.end(), {"--mode", "single"});
            if (end != End::Natural) args.insert(args.end(), {"--mode", "loop"});
            if (end == End::Duration) args.insert(args.end(), {"--duration", "00:00:02"});
            args.insert(args.end(), {"--log", Path("play.log")});
            args.push_back(Path("a.ts"));
            const std::string outFile = Path(o.usb ? "usb.out" : "card.out");
            // The file's bytes have reached the outside (the card's line
            // carries stuffing first).
            const std::function<bool()> arrivedSome = [&] {
                const std::string bytes = o.udp ? udp.Bytes() : Slurp(outFile);
                return !(o.usb ? bytes : WithoutStuffing(bytes.substr(0, bytes.size() / 188 * 188))).empty();
            };
            // SIGINT a second and a half after the file's first bytes.
            const CtlRun r = Ctl(machine, args, end == End::Signal ? 1500 : 0, arrivedSome);
            EXPECT_EQ(r.status, end == End::Signal ? 130 : 0) << r.err;
            Summary s;
            ASSERT_TRUE(ParseSummary(r.out, s)) << r.out;
            std::string arrived = o.udp ? udp.Settled() : Slurp(outFile);
            if (!o.usb) {
                // The card's line stops on a whole packet, and carries
                // stuffing around the file: a few hundredths of a second's
                // worth before it, bounded here at half a second so that a
                // loaded machine's late first block passes while the fault
                // this guards (seconds of stuffing ahead) does not.
                EXPECT_EQ(arrived.size() % 188, 0u) << "bytes cut at the end";
                const size_t first = arrived.find(file.substr(0, 188));
                ASSERT_NE(first, std::string::npos);
                EXPECT_LE(first, 20'000'000u / 8 / 2) << "stuffing before the file";
                arrived = WithoutStuffing(arrived.substr(0, arrived.size() / 188 * 188));
            }
            EXPECT_EQ(s.leftOut, 0u);
            // The log: the start, the first byte on air, the end with the summary's figures.
            std::istringstream lines(Slurp(Path("play.log")));
            std::vector<nlohmann::json> events;
            for (std::string line; std::getline(lines, line);) events.push_back(nlohmann::json::parse(line));
            ASSERT_GE(events.size(), 3u);
            EXPECT_EQ(events.front()["event"], "start");
            EXPECT_EQ(events[1]["event"], "on_air");
            const nlohmann::json& logged = events.back();
            EXPECT_EQ(logged["event"], "end");
            EXPECT_EQ(logged["end"], end == End::Natural ? "natural" : end == End::Duration ? "stopped" : "signal");
            EXPECT_EQ(logged["bytes_played"], s.played);
            EXPECT_EQ(logged["not_played"], s.notPlayed);
            EXPECT_EQ(logged["underrun_bytes"], s.underrun);
            if (end == End::Duration) {
                // Two seconds counted from the first byte on air.
                const double onAir = events[1]["t"], stopped = logged["t"];
                EXPECT_GE(stopped - onAir, 2.0);
            }
            // What arrived is the playlist, looped, from its first byte.
            for (size_t at = 0; at < arrived.size(); at += file.size()) {
                const size_t n = std::min(file.size(), arrived.size() - at);
                ASSERT_TRUE(arrived.compare(at, n, file, 0, n) == 0) << "at " << at;
            }
            if (end == End::Natural) {
                // A datagram output's last, shorter datagram leaves too.
                EXPECT_EQ(s.handed, file.size());
                EXPECT_EQ(s.played, file.size());
                EXPECT_EQ(s.notPlayed, 0u);
                EXPECT_EQ(arrived.size(), file.size());
                continue;
            }
            EXPECT_GT(s.played, 0u);
            EXPECT_GT(s.notPlayed, 0u) << "a stop leaves what the output held unplayed";
            EXPECT_EQ(s.played + s.notPlayed, s.handed);
            // The box and the card stop with the play, and count to the byte.
            EXPECT_EQ(s.played, arrived.size()) << "played is what arrived";
        }
    }
}

// Continuity errors (null packets aside) and PCR jumps back or over 100 ms
// without the discontinuity indicator, in a 188-byte stream.
struct StreamFaults {
    int continuityErrors = 0;
    int unflaggedPcrJumps = 0;
    int flaggedPcrs = 0;
};
StreamFaults Faults(const std::string& s) {
    StreamFaults f;
    std::vector<int> lastCc(8192, -1);
    std::vector<int64_t> lastPcr(8192, -1);
    for (size_t p = 0; p + 188 <= s.size(); p += 188) {
        const auto* b = reinterpret_cast<const uint8_t*>(&s[p]);
        if (b[0] != 0x47) continue;
        const int pid = (b[1] & 0x1F) << 8 | b[2];
        if (pid == 0x1FFF) continue;
        const int afc = b[3] >> 4 & 3, cc = b[3] & 15;
        const bool af = (afc & 2) && b[4] > 0;
        const bool discontinuity = af && (b[5] & 0x80);
        if (lastCc[pid] >= 0 && !discontinuity) {
            const int expected = (afc & 1) ? (lastCc[pid] + 1) & 15 : lastCc[pid];
            if (cc != expected && cc != lastCc[pid]) ++f.continuityErrors;
        }
        lastCc[pid] = cc;
        if (af && (b[5] & 0x10)) {
            const int64_t base = int64_t{b[6]} << 25 | b[7] << 17 | b[8] << 9 | b[9] << 1 | b[10] >> 7;
            const int64_t pcr = base * 300 + ((b[10] & 1) << 8 | b[11]);
            if (discontinuity) ++f.flaggedPcrs;
            else if (lastPcr[pid] >= 0 && (pcr < lastPcr[pid] || pcr - lastPcr[pid] > 2'700'000)) ++f.unflaggedPcrJumps;
            lastPcr[pid] = pcr;
        }
    }
    return f;
}

TEST_F(TsdeckctlDialogs, SeamlessKeepsCountersRunningAndFlagsThePcrAtEachChangeOfFile) {
    // One PID with counters and a PCR every 20 packets; its last counter is 7.
    const std::string file = Write("a.ts", MakeTs(188, 200, 1));
    const std::string machine = Machine("null");
    for (bool seamless : {false, true}) {
        SCOPED_TRACE(seamless ? "seamless" : "plain");
        std::vector<std::string> args{"play"};
        if (seamless) args.push_back("--seamless");
        for (int i = 0; i < 3; ++i) args.push_back(file);
        const CtlRun r = Ctl(machine, args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string real = WithoutStuffing(Slurp(Path("card.out")));
        ASSERT_GE(real.size(), 3 * 200 * 188u);
        const StreamFaults f = Faults(real.substr(0, 3 * 200 * 188));
        EXPECT_EQ(f.continuityErrors, seamless ? 0 : 2);
        EXPECT_EQ(f.unflaggedPcrJumps, seamless ? 0 : 2);
        EXPECT_EQ(f.flaggedPcrs, seamless ? 2 : 0);
        // What tsdeckctl check says of the same output.
        Write("played.ts", real.substr(0, 3 * 200 * 188));
        const CtlRun check = Ctl(machine, {"check", "--json", Path("played.ts")});
        const std::string errors = seamless ? "\"continuity_errors\":0," : "\"continuity_errors\":2,";
        const std::string jumps = seamless ? "\"unflagged_jumps\":0," : "\"unflagged_jumps\":2,";
        EXPECT_NE(check.out.find(errors), std::string::npos) << check.out;
        EXPECT_NE(check.out.find(jumps), std::string::npos) << check.out;
        EXPECT_NE(check.out.find(seamless ? "\"flagged_discontinuities\":2" : "\"flagged_discontinuities\":0"),
                  std::string::npos) << check.out;
    }
}

// --start and --for on a file of a packet every 0.1 ms (2,700 ticks) and a
// PCR every 20 packets (2 ms): the window starts on the packet of the first
// PCR at or after the start and ends before the first packet whose time
// reaches start + length; in bytes, the length rounds up to whole packets.
TEST_F(TsdeckctlDialogs, PlayWindowStartsOnAPcrAndEndsAfterItsLength) {
    const std::string a = MakeTs(188, 1000, 1);
    const std::string file = Write("a.ts", a);
    const std::string noPcr = MakeTs(188, 30, 2, 15040);
    std::string plain = noPcr;
    for (size_t p = 0; p < plain.size(); p += 188) plain[p + 3] = static_cast<char>(0x10 | (p / 188 & 15));
    const std::string noPcrFile = Write("nopcr.ts", plain);
    const std::string machine = Machine("null");
    const struct {
        const char* name;
        std::vector<std::string> args;
        uint64_t first, end;  // packets played; for a refusal, what standard error says
        const char* refused;
    } cases[] = {
        {"start on a PCR", {"--start", "0.002"}, 20, 1000, nullptr},
        {"start between PCRs", {"--start", "0.003"}, 40, 1000, nullptr},
        {"start at the last PCR", {"--start", "00:00:00.098"}, 980, 1000, nullptr},
        {"length up to a PCR", {"--start", "0.002", "--for", "0.010"}, 20, 120, nullptr},
        {"length between PCRs", {"--start", "0.002", "--for", "0.011"}, 20, 130, nullptr},
        {"length alone", {"--for", "0.001"}, 0, 10, nullptr},
        {"length past the end", {"--start", "0.090", "--for", "10"}, 900, 1000, nullptr},
        {"start at a packet's byte", {"--start", "3760B"}, 20, 1000, nullptr},
        {"start a byte into a packet", {"--start", "3761B"}, 40, 1000, nullptr},
        {"one packet's bytes", {"--start", "3760B", "--for", "188B"}, 20, 21, nullptr},
        {"a byte more", {"--start", "3760B", "--for", "189B"}, 20, 22, nullptr},
        {"start past the last PCR", {"--start", "0.099"}, 0, 0, "a.ts: the start 0.099 s is past the file's last PCR"},
        {"bytes past the last PCR", {"--start", "184241B"}, 0, 0, "is past the file's last PCR"},
        {"length 0", {"--for", "0"}, 0, 0, "--for must be above 0"},
        {"length no time", {"--for", "1:5"}, 0, 0, "--for needs seconds, HH:MM:SS[.mmm] or bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"play", "--mode", "single"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(file);
        std::filesystem::remove(Path("card.out"));
        const CtlRun r = Ctl(machine, args);
        if (c.refused) {
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_NE(r.err.find(c.refused), std::string::npos) << r.err;
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(WithoutStuffing(Slurp(Path("card.out"))), a.substr(c.first * 188, (c.end - c.first) * 188));
    }
    // Without PCRs a time means nothing; bytes still do.
    const CtlRun timed = Ctl(machine, {"play", "--start", "1", noPcrFile});
    EXPECT_EQ(timed.status, 2);
    EXPECT_NE(timed.err.find("nopcr.ts: no PCR to measure a time on"), std::string::npos) << timed.err;
    const CtlRun bytes = Ctl(machine, {"play", "--rate", "15.04", "--start", "200B", "--for", "376B", noPcrFile});
    ASSERT_EQ(bytes.status, 0) << bytes.err;
    EXPECT_EQ(WithoutStuffing(Slurp(Path("card.out"))), plain.substr(2 * 188, 2 * 188));

    // A seamless loop over the window: each pass is the window, renumbered
    // to go on from the last, with the PCR's jump flagged.
    const std::string paced = Machine("null", true);
    const CtlRun loop = Ctl(paced, {"play", "--mode", "single-loop", "--seamless", "--start", "0.002", "--for", "0.010",
                                    "--duration", "1", file});
    ASSERT_EQ(loop.status, 0) << loop.err;
    const std::string real = WithoutStuffing(Slurp(Path("card.out")));
    const size_t passes = real.size() / (100 * 188);
    ASSERT_GE(passes, 3u);
    const StreamFaults f = Faults(real.substr(0, passes * 100 * 188));
    EXPECT_EQ(f.continuityErrors, 0);
    EXPECT_EQ(f.unflaggedPcrJumps, 0);
    EXPECT_EQ(f.flaggedPcrs, static_cast<int>(passes) - 1);
    for (size_t pass = 0; pass < passes; ++pass)
        for (size_t p = 0; p < 100; ++p) {
            // Past the counter and the flags every byte is the window's.
            const size_t at = (pass * 100 + p) * 188;
            ASSERT_EQ(real.compare(at + 6, 182, a, (20 + p) * 188 + 6, 182), 0) << "pass " << pass << " packet " << p;
        }
}

// A recording is a contiguous slice of the input in whole packets, its
// summary and log count what the stream lost (nothing here); a recording
// that captured nothing says so and fails.
TEST_F(TsdeckctlDialogs, RecordFromALoopedFileIsAContiguousSlice) {
    const std::string input = MakeTs(188, 20000, 5, 40000);  // 3.76 MB at 40 Mbit/s
    const std::string in = Write("in.ts", input);
    const std::string machine = Machine("file:" + in, true);
    const CtlRun r = Ctl(machine, {"record", Path("rec.ts"), "--size", "1.5", "--log", Path("rec.log"), "--buffer", "8"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string rec = Slurp(Path("rec.ts"));
    // The summary counts the bytes of the cut packets as discarded.
    EXPECT_NE(r.out.find("1.500/1.500 MBytes  cc 0  sync 0  te 0  lost 0 blocks  discarded " +
                         std::to_string(1572864u - rec.size()) + " bytes  queue 0/"),
              std::string::npos) << r.out;
    // Three blocks of 512 KiB less the cut packets at the two ends.
    ASSERT_LE(rec.size(), 1572864u);
    ASSERT_GT(rec.size(), 1572864u - 2 * 188);
    ASSERT_EQ(rec.size() % 188, 0u);
    for (size_t i = 0; i < rec.size(); i += 188) ASSERT_EQ(rec[i], 0x47) << "at " << i;
    const std::string looped = input + input;
    const size_t at = looped.find(rec.substr(0, 188 * 2));
    ASSERT_NE(at, std::string::npos);
    for (size_t i = 0; i < rec.size(); i += input.size()) {
        const size_t n = std::min(input.size(), rec.size() - i);
        ASSERT_TRUE(rec.compare(i, n, looped, (at + i) % input.size(), n) == 0) << "at " << i;
    }
    const std::string log = Slurp(Path("rec.log"));
    EXPECT_EQ(log.find("{\"t\":"), 0u) << log;
    for (const std::string& event : std::vector<std::string>{"\"event\":\"start\"", "\"queue_bytes\":8388608", "\"event\":\"sync\",\"offset\":0,\"packet_size\":188",
                              "\"packets\":" + std::to_string(rec.size() / 188) + ",\"continuity_errors\":0,\"sync_losses\":0"})
        EXPECT_NE(log.find(event), std::string::npos) << event << "\n" << log;
    EXPECT_EQ(log.find("\"event\":\"continuity_count_error\""), std::string::npos) << log;
    EXPECT_EQ(log.back(), '\n');
    EXPECT_NE(log.rfind("\"event\":\"end\""), std::string::npos);
    EXPECT_GT(log.rfind("\"event\":\"end\""), log.rfind('\n', log.size() - 2)) << "the end comes last";

    std::filesystem::remove(Path("rec.ts"));
    const CtlRun bySignal = Ctl(machine, {"record", Path("rec.ts")}, 200);
    EXPECT_EQ(bySignal.status, 0) << bySignal.err;
    EXPECT_EQ(std::filesystem::file_size(Path("rec.ts")) % 188, 0u);

    // No input: the card never locks and no block comes.
    const CtlRun nothing = Ctl(Machine("null"), {"record", Path("none.ts"), "--time", "00:00:01"});
    EXPECT_EQ(nothing.status, 1) << nothing.err;
    EXPECT_NE(nothing.err.find("nothing captured: no input from the card (ASI Unlock); " + Path("none.ts") + " is empty"),
              std::string::npos) << nothing.err;

    const CtlRun refused = Ctl(Machine("null", false, false), {"record", Path("x.ts")});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("No found PCI device!"), std::string::npos) << refused.err;
}

// What record takes as its target and what its exit code says: a regular
// file or a new one; an existing recording only with --force; a FIFO or a
// device refused at once; a queue larger than the process's memory refused;
// a name with a newline keeps the summary on one line.
// record --segment: files by the clock that, joined, are a contiguous slice
// of the input; each after the first starts on a PAT; beside each an index
// that play --start finds a wall-clock time in.
TEST_F(TsdeckctlDialogs, RecordSegmentsJoinToTheFeedAndTheirIndexStartsAPlay) {
    std::string input = MakeTs(188, 20000, 5, 40000);  // 3.76 MB at 40 Mbit/s
    for (size_t n = 50; n < 20000; n += 100) input[n * 188 + 1] = 0x40, input[n * 188 + 2] = 0x00;  // PATs
    const std::string machine = Machine("file:" + Write("in.ts", input), true);
    std::filesystem::create_directory(Path("rec"));
    const CtlRun r = Ctl(machine, {"record", Path("rec/%H%M%S.ts"), "--segment", "1", "--time", "3", "--log",
                                   Path("rec.log")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(Path("rec")))
        if (e.path().extension() == ".ts") files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), 3u);
    std::string joined;
    for (size_t f = 0; f < files.size(); ++f) {
        const std::string bytes = Slurp(files[f]);
        ASSERT_EQ(bytes.size() % 188, 0u) << files[f];
        if (f > 0) {
            EXPECT_EQ(bytes.substr(0, 3), std::string("\x47\x40\x00", 3)) << files[f] << " starts on its PAT";
        }
        EXPECT_TRUE(std::filesystem::exists(files[f] + ".idx")) << files[f];
        joined += bytes;
    }
    const std::string looped = input + input + input + input + input;
    const size_t at = looped.find(joined.substr(0, 188 * 2));
    ASSERT_NE(at, std::string::npos);
    ASSERT_LE(at + joined.size(), looped.size());
    EXPECT_TRUE(joined == looped.substr(at, joined.size())) << "no byte lost or doubled between the files";
    // The summary and the log count the whole recording and name the last file.
    EXPECT_EQ(r.out.rfind(files.back() + "  ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("files " + std::to_string(files.size()) + " (this one " +
                         std::to_string(std::filesystem::file_size(files.back())) + " bytes)"),
              std::string::npos) << r.out;
    const std::string log = Slurp(Path("rec.log"));
    EXPECT_NE(log.find("\"event\":\"segment\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"files\":" + std::to_string(files.size())), std::string::npos) << log;

    // A line of the second file's index, each a byte inside it: the play
    // starts at the first PCR at or after its byte.
    const std::string second = Slurp(files[1]);
    std::ifstream index(files[1] + ".idx");
    std::string line, time, pcr;
    unsigned long long byte = 0;
    std::getline(index, line);
    EXPECT_EQ(line, "# tsdeck recording index 1: time, PCR, byte");
    while (std::getline(index, line)) {
        std::istringstream(line) >> time >> pcr >> byte;
        ASSERT_LT(byte, second.size()) << line;
        ASSERT_EQ(byte % 188, 0u) << line;
        if (byte + 20 * 188 < second.size()) break;  // a PCR is sure to follow
    }
    ASSERT_FALSE(time.empty()) << Slurp(files[1] + ".idx");
    size_t begin = byte;
    while (begin < second.size() && !((second[begin + 3] & 0x20) && (second[begin + 5] & 0x10))) begin += 188;
    ASSERT_LT(begin, second.size());
    const CtlRun play = Ctl(Machine("null"), {"play", "--rate", "40", "--start", time.substr(0, 19), files[1]});
    ASSERT_EQ(play.status, 0) << play.err;
    EXPECT_TRUE(WithoutStuffing(Slurp(Path("card.out"))) == second.substr(begin));
    const CtlRun early = Ctl(Machine("null"), {"play", "--rate", "40", "--start", "2001-01-01T00:00:00", files[1]});
    EXPECT_EQ(early.status, 2);
    EXPECT_NE(early.err.find("the recording starts after that time"), std::string::npos) << early.err;

    const struct {
        std::vector<std::string> args;
        const char* says;
    } refusals[] = {
        {{"--segment", "0"}, "--segment needs HH:MM:SS or seconds, above 0"},
        {{"--keep", "3"}, "--keep and --keep-for go with --segment"},
        {{"--segment", "10", "--no-check"}, "--segment needs the stream's packets"},
        {{"--segment", "10", "--keep", "0"}, "--keep needs a number of files from 1"},
    };
    for (const auto& c : refusals) {
        std::vector<std::string> args{"record", Path("x-%H.ts")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CtlRun refused = Ctl(machine, args);
        EXPECT_EQ(refused.status, 2) << c.says;
        EXPECT_NE(refused.err.find(c.says), std::string::npos) << refused.err;
    }
}

// --at: a time in the past or no time is a usage error; a time a second or
// two ahead is waited for (nothing opened meanwhile); a signal ends the wait.
TEST_F(TsdeckctlDialogs, AtWaitsForItsTimeAndRefusesOneInThePast) {
    const std::string ts = Write("a.ts", MakeTs(188, 2000, 1));
    const std::string machine = Machine("file:" + ts, true);
    const struct {
        std::vector<std::string> args;
        const char* says;
    } refusals[] = {
        {{"play", "--at", "2001-01-01T00:00:00", ts}, "--at 2001-01-01T00:00:00 is in the past (now "},
        {{"record", Path("r.ts"), "--at", "2001-01-01T00:00:00"}, "--at 2001-01-01T00:00:00 is in the past"},
        {{"play", "--at", "24:00", ts}, "--at needs HH:MM[:SS] or a date and time"},
        {{"record", Path("r.ts"), "--at", "tomorrow"}, "--at needs HH:MM[:SS] or a date and time"},
    };
    for (const auto& c : refusals) {
        const CtlRun r = Ctl(machine, c.args);
        EXPECT_EQ(r.status, 2) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    // Two seconds ahead, on a whole second: the recording's start is not before it.
    const time_t at = time(nullptr) + 2;
    char text[32];
    std::tm tm{};
    localtime_r(&at, &tm);
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    const CtlRun timed = Ctl(machine, {"record", Path("r.ts"), "--at", text, "--time", "1", "--log", Path("r.log")});
    ASSERT_EQ(timed.status, 0) << timed.err;
    EXPECT_NE(timed.err.find(std::string("waiting until ") + text), std::string::npos) << timed.err;
    const nlohmann::json start = nlohmann::json::parse(Slurp(Path("r.log")).substr(0, Slurp(Path("r.log")).find('\n')));
    EXPECT_GE(start.at("wall_time").get<std::string>().substr(0, 19), std::string(text)) << start.dump();
    EXPECT_GT(std::filesystem::file_size(Path("r.ts")), 0u);
    // A signal while it waits: nothing played, the signal's exit.
    std::filesystem::remove(Path("card.out"));
    const CtlRun stopped = Ctl(machine, {"play", "--at", "23:59:59", ts}, 100,
                               [&] { return Slurp(Path("stderr")).find("waiting until") != std::string::npos; });
    EXPECT_EQ(stopped.status, 130) << stopped.err;
    EXPECT_FALSE(std::filesystem::exists(Path("card.out")));
}

TEST_F(TsdeckctlDialogs, RecordTargetsAndExitCodes) {
    const std::string in = Write("in.ts", MakeTs(188, 20000, 5, 40000));
    const std::string machine = Machine("file:" + in, true);
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGE_SIZE);
    const bool bufferTooBig = static_cast<double>(pages) * static_cast<double>(pageSize) < 64.0 * (1ull << 30);
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> more;
        int status;
        std::string says;     // on standard error ("" nothing)
        std::string summary;  // the start of standard output
    } cases[] = {
        {"a new file", Path("new.ts"), {}, 0, "", Path("new.ts") + "  "},
        {"an existing file", Write("old.ts", "old"), {}, 1, Path("old.ts") + " exists; --force replaces it", ""},
        {"an existing file with --force", Path("old.ts"), {"--force"}, 0, "", Path("old.ts") + "  "},
        {"a FIFO", Path("fifo"), {"--force"}, 1,
         "File path or name error!\n" + Path("fifo") + ": not a regular file (a FIFO, a device or a socket)", ""},
        {"/dev/null", "/dev/null", {"--force"}, 1,
         "File path or name error!\n/dev/null: not a regular file (a FIFO, a device or a socket)", ""},
        {"a missing directory", Path("none/a.ts"), {}, 1,
         "File path or name error!\n" + Path("none/a.ts") + ": No such file or directory", ""},
        {"a newline in the name", Path("a\nb.ts"), {}, 0, "", "$'" + Path("a\\nb.ts") + "'  "},
        {"a queue beyond the memory", Path("big.ts"), {"--buffer", "65536"}, bufferTooBig ? 2 : 0,
         bufferTooBig ? "does not fit the memory this process may use" : "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"record", c.file, "--size", "0.5"};
        args.insert(args.end(), c.more.begin(), c.more.end());
        const CtlRun r = Ctl(machine, args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.says.empty()) {
            EXPECT_TRUE(r.err.empty()) << r.err;
        } else {
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.out.rfind(c.summary, 0), 0u) << r.out;
        EXPECT_LE(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    }
    EXPECT_EQ(Slurp(Path("old.ts")).size() % 188, 0u) << "replaced by --force";
}

// The log is JSON line by line whatever the file is called: a name that is
// not UTF-8 is in "file" with U+FFFD and whole in "file_hex"; the figures
// are numbers and the start and end come first and last.
TEST_F(TsdeckctlDialogs, RecordLogIsJsonWhateverBytesTheFileNameHolds) {
    const std::string in = Write("in.ts", MakeTs(188, 20000, 5, 40000));
    const std::string name = Path("rec\xff.ts");
    const CtlRun r = Ctl(Machine("file:" + in, true), {"record", name, "--size", "0.5", "--log", Path("rec.log")});
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream lines(Slurp(Path("rec.log")));
    std::vector<nlohmann::json> events;
    for (std::string line; std::getline(lines, line);) {
        SCOPED_TRACE(line);
        ASSERT_NO_THROW(events.push_back(nlohmann::json::parse(line)));
        EXPECT_TRUE(events.back()["t"].is_number());
    }
    ASSERT_GE(events.size(), 3u);
    const nlohmann::json& start = events.front();
    EXPECT_EQ(start["event"], "start");
    EXPECT_EQ(start["file"], Path("rec\xef\xbf\xbd.ts"));
    std::string hex;
    for (unsigned char b : name) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
    EXPECT_EQ(start["file_hex"], hex);
    EXPECT_EQ(start["check"], true);
    const nlohmann::json& end = events.back();
    EXPECT_EQ(end["event"], "end");
    EXPECT_EQ(end["file_bytes"], std::filesystem::file_size(name));
    EXPECT_EQ(end["continuity_errors"], 0);
    EXPECT_EQ(end["write_failed"], false);
}

// A damaged stream recorded live through a file: card counts each TR 101 290
// indicator as often as the check of the recorded file does; the summary
// shows those that are not zero, first priority first, and the log tells
// each event by name, PID and offset, or counts it in a folded line.
TEST_F(TsdeckctlDialogs, RecordCountsTheIndicatorsTheCheckOfItsFileCounts) {
    const std::vector<uint8_t> corpus = tstest::BuildCorpus(tstest::FAULT_ALL);
    const std::string in = Write("in.ts", std::string(corpus.begin(), corpus.end()));
    const std::string machine = Machine("file:" + in);
    // 2.3 times the stream: all of it at least once, from wherever the loop stood.
    const CtlRun r = Ctl(machine, {"record", Path("rec.ts"), "--size", "5", "--log", Path("rec.log")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(Slurp(Path("rec.log")));
    std::map<std::string, uint64_t> logged;
    nlohmann::json end;
    for (std::string line; std::getline(lines, line);) {
        const nlohmann::json e = nlohmann::json::parse(line);
        const std::string event = e["event"];
        if (event == "end") end = e;
        else if (event == "folded") logged[e["indicator"]] += e["events"].get<uint64_t>();
        else if (e.contains("priority")) {
            ++logged[event];
            EXPECT_TRUE(e["offset"].is_number()) << line;
            EXPECT_EQ(e.contains("pid"), event != "ts_sync_loss") << line;
        }
    }
    ASSERT_TRUE(end.is_object());
    const nlohmann::json live = end["tr101290"];
    const CtlRun check = Ctl(machine, {"check", "--json", Path("rec.ts")});
    const nlohmann::json offline = nlohmann::json::parse(check.out)["tr101290"];
    EXPECT_EQ(live, offline) << "live " << live.dump() << "\noffline " << offline.dump();
    ASSERT_EQ(live.size(), 12u);
    for (const auto& [name, count] : live.items()) {
        EXPECT_GE(count.get<uint64_t>(), 1u) << name;
        EXPECT_EQ(logged[name], count.get<uint64_t>()) << name;
    }
    EXPECT_NE(r.out.find("  P1 ts_sync_loss " + live["ts_sync_loss"].dump() + ", sync_byte_error "), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("; P2 transport_error " + live["transport_error"].dump() + ", crc_error "), std::string::npos)
        << r.out;
}

// A path a verb cannot use, in every verb that takes it: the verb's or the
// dialog's own text, then "PATH: reason" on a line of its own. The suite
// runs as root, so "no permission" runs the program as nobody.
TEST_F(TsdeckctlDialogs, EveryVerbSaysWhichPathFailedAndWhy) {
    const std::string machine = Machine("null");
    std::filesystem::create_directory(Path("dir"));
    std::filesystem::create_directory(Path("locked"));
    const std::string secret = Write("locked/a.ts", MakeTs(188, 200, 1));
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    const std::string junk = Write("junk.ts", std::string(3000, 'x'));
    // What nobody must reach: the directory, the machine file, the outputs.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    for (const char* out : {"card.out", "usb.out"}) {
        Write(out, "");
        ASSERT_EQ(chmod(Path(out).c_str(), 0666), 0);
    }
    constexpr uid_t NOBODY = 65534;
    const std::string noPackets = "no transport stream packets in the first 3000 bytes";
    struct Case {
        const char* name;
        std::string path;
        uid_t as;
        std::string reason;
        // What each verb says, "{}" standing for "PATH: reason"; "" where the verb takes no such path.
        std::string measure, check, play, record;
    } cases[] = {
        {"a missing directory", Path("none/a.ts"), 0, "No such file or directory",
         "  error        -13: cannot open\n               {}\n", "  verdict       cannot open\n                {}\n",
         "tsdeckctl play: cannot open\n{}\n", "tsdeckctl record: File path or name error!\n{}\n"},
        {"a directory", Path("dir"), 0, "Is a directory", "  error        -13: cannot open\n               {}\n",
         "  verdict       cannot open\n                {}\n", "tsdeckctl play: cannot open\n{}\n",
         "tsdeckctl record: File path or name error!\n{}\n"},
        {"no permission", secret, NOBODY, "Permission denied", "  error        -13: cannot open\n               {}\n",
         "  verdict       cannot open\n                {}\n", "tsdeckctl play: cannot open\n{}\n",
         "tsdeckctl record: File path or name error!\n{}\n"},
        {"not a transport stream", junk, 0, noPackets, "  error        -3 (" + noPackets + "): ",
         "  verdict       " + noPackets + "\n", "tsdeckctl play: Calculate PCR ERROR -3!\n{}\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runAs_ = c.as;
        auto expected = [&](std::string text) {
            if (const size_t at = text.find("{}"); at != std::string::npos) text.replace(at, 2, c.path + ": " + c.reason);
            return text;
        };
        const CtlRun measure = Ctl(machine, {"measure", c.path});
        EXPECT_EQ(measure.status, 1);
        EXPECT_NE(measure.out.find(expected(c.measure)), std::string::npos) << measure.out;
        const CtlRun check = Ctl(machine, {"check", c.path});
        EXPECT_EQ(check.status, 1);
        EXPECT_NE(check.out.find(expected(c.check)), std::string::npos) << check.out;
        const CtlRun play = Ctl(machine, {"play", c.path});
        EXPECT_EQ(play.status, 2);
        EXPECT_NE(play.err.find(expected(c.play)), std::string::npos) << play.err;
        if (c.record.empty()) continue;
        const CtlRun record = Ctl(machine, {"record", c.path, "--size", "0.5"});
        EXPECT_EQ(record.status, 1);
        EXPECT_EQ(record.err, expected(c.record));
    }
    runAs_ = 0;
    const CtlRun store = Ctl(machine, {"play", "--store", Path("none/store.db"), Path("junk.ts")});
    EXPECT_EQ(store.status, 2);
    EXPECT_EQ(store.err, "tsdeckctl play: cannot use the store\n" + Path("none/store.db") + ": No such file or directory\n");

    // A log that cannot be made, and one the disk does not take (a full
    // disk: /dev/full answers every write with ENOSPC).
    const std::string in = Write("in.ts", MakeTs(188, 20000, 5, 40000));
    const std::string ts = Write("a.ts", MakeTs(188, 200, 1));
    const std::string recording = Machine("file:" + in, true);
    for (const auto& [log, reason] : {std::pair<std::string, std::string>{Path("none/log"), "No such file or directory"},
                                      {"/dev/full", "No space left on device"}}) {
        SCOPED_TRACE(log);
        const std::string says = "cannot write the log\n" + log + ": " + reason + "\n";
        const CtlRun play = Ctl(machine, {"play", "--log", log, ts});
        EXPECT_NE(play.err.find("tsdeckctl play: " + says), std::string::npos) << play.err;
        const CtlRun record = Ctl(recording, {"record", Path("rec.ts"), "--force", "--size", "0.5", "--log", log});
        EXPECT_NE(record.err.find("tsdeckctl record: " + says), std::string::npos) << record.err;
    }
}

// play --json and record --json: one line on standard output, strict JSON,
// with the figures the text summary gives.
TEST_F(TsdeckctlDialogs, JsonSummariesHoldTheTextFigures) {
    const std::string a = MakeTs(188, 2000, 1, 15040, 100);
    const std::string file = Write("a.ts", a);
    const std::string machine = Machine("null");
    const CtlRun text = Ctl(machine, {"play", "--mode", "single", file});
    const CtlRun json = Ctl(machine, {"play", "--mode", "single", "--json", file});
    ASSERT_EQ(text.status, 0) << text.err;
    ASSERT_EQ(json.status, 0) << json.err;
    int files = 0;
    unsigned long long played = 0, handed = 0, notPlayed = 0, leftOut = 0, underrun = 0;
    ASSERT_EQ(std::sscanf(text.out.c_str(),
                          "files %d  bytes played %llu  handed over %llu  not played %llu  left out %llu  underrun %llu",
                          &files, &played, &handed, &notPlayed, &leftOut, &underrun),
              6)
        << text.out;
    ASSERT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1) << json.out;
    nlohmann::json p;
    ASSERT_NO_THROW(p = nlohmann::json::parse(json.out)) << json.out;
    EXPECT_EQ(p["files"], files);
    EXPECT_EQ(p["end"], "natural");
    EXPECT_EQ(p["bytes_played"], played);
    EXPECT_EQ(p["handed_over"], handed);
    EXPECT_EQ(p["not_played"], notPlayed);
    EXPECT_EQ(p["left_out"], leftOut);
    EXPECT_EQ(p["underrun_bytes"], underrun);
    EXPECT_EQ(p["output"], "pci");
    EXPECT_EQ(p["device"], 1);
    EXPECT_EQ(p["mode"], "single");
    const double seconds = p["seconds"];
    ASSERT_GT(seconds, 0);
    // seconds is rounded to the millisecond, the average is of the time unrounded.
    const double average = played * 8.0 / seconds / 1e6;
    EXPECT_NEAR(p["average_mbps"].get<double>(), average, average * 0.0005 / seconds + 0.001);
    EXPECT_FALSE(p.contains("pcr_paced"));

    // Paced: the rate each file plays at, which the text prints on a line of its own.
    const CtlRun paced = Ctl(machine, {"play", "--mode", "single", "--pcr-paced", "--json", file});
    ASSERT_EQ(paced.status, 0) << paced.err;
    ASSERT_NO_THROW(p = nlohmann::json::parse(paced.out)) << paced.out;
    ASSERT_EQ(p["pcr_paced"].size(), 1u);
    EXPECT_EQ(p["pcr_paced"][0]["path"], file);
    EXPECT_EQ(p["pcr_paced"][0]["rate_kbps"], 15040);

    // The recording's summary: its file, and counts that add up to what the card gave.
    const std::string in = Write("in.ts", MakeTs(188, 20000, 5, 40000));
    const std::string recording = Machine("file:" + in, true);
    const CtlRun recordText = Ctl(recording, {"record", Path("text.ts"), "--size", "0.5"});
    const CtlRun recordJson = Ctl(recording, {"record", Path("json.ts"), "--size", "0.5", "--json"});
    ASSERT_EQ(recordText.status, 0) << recordText.err;
    ASSERT_EQ(recordJson.status, 0) << recordJson.err;
    ASSERT_EQ(std::count(recordJson.out.begin(), recordJson.out.end(), '\n'), 1) << recordJson.out;
    nlohmann::json r;
    ASSERT_NO_THROW(r = nlohmann::json::parse(recordJson.out)) << recordJson.out;
    EXPECT_EQ(r["file"], Path("json.ts"));
    const uint64_t fileBytes = std::filesystem::file_size(Path("json.ts"));
    EXPECT_EQ(r["file_bytes"], fileBytes);
    EXPECT_EQ(r["captured_bytes"].get<uint64_t>(),
              fileBytes + r["discarded_bytes"].get<uint64_t>() + r["lost_bytes"].get<uint64_t>());
    EXPECT_EQ(r["packet_size"], 188);
    EXPECT_EQ(r["packets"].get<uint64_t>(), fileBytes / 188);
    // The text's counts, name by name: a clean input has none.
    for (const char* count : {"continuity_errors", "sync_losses", "transport_errors", "lost_blocks"})
        EXPECT_EQ(r[count], 0) << count;
    EXPECT_NE(recordText.out.find("  cc 0  sync 0  te 0  lost 0 blocks  discarded "), std::string::npos)
        << recordText.out;
    EXPECT_EQ(r["synced"], true);
    EXPECT_EQ(r["write_failed"], false);
    // The elapsed time as the text shows it (HH:MM:SS/HH:MM:SS or HH:MM:SS).
    const std::string textElapsed = recordText.out.substr(Path("text.ts").size() + 2,
                                                          recordText.out.find("  ", Path("text.ts").size() + 2) -
                                                              Path("text.ts").size() - 2);
    EXPECT_EQ(r["elapsed"].get<std::string>().size(), textElapsed.size()) << textElapsed;
}

}  // namespace
