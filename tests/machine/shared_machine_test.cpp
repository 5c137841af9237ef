// Several tsdeck processes on one machine file, as operators run them: the
// real tsdeckctl, two at a time, on cards whose ports are bound to UDP and
// files. A card's bindings belong to the process that has it open; another
// process neither steals its datagrams nor empties its file, and one that
// tries to open it is refused and told who holds it.
//
// The whole test runs in a network namespace of its own where it can (only
// its loopback, with the multicast range routed to it), so that its UDP
// traffic, multicast included, never leaves it. Each test has its own lock
// directory ($XDG_RUNTIME_DIR).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/file_helpers.h"
#include "tests/support/udp_helpers.h"
#include "ts/ts_packet.h"

namespace {

using namespace std::chrono_literals;

using testsupport::ReadFileText;

// True when the test moved itself into a network namespace of its own
// (root, or a sandbox that allows it); multicast is tried only there.
bool g_ownNetwork = [] {
    const int host = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (host < 0) return false;
    bool own = ::unshare(CLONE_NEWNET) == 0;
    if (own && std::system("ip link set lo up && ip route add 224.0.0.0/4 dev lo") != 0) {
        own = false;
        ::setns(host, CLONE_NEWNET);  // back to the host's loopback
    }
    ::close(host);
    return own;
}();

// A stream packet numbered n: sync, PID 0x100 with its continuity counter,
// the number in the next four bytes, then bytes that are never a sync byte.
void MakePacket(uint8_t* p, uint32_t n) {
    p[0] = 0x47, p[1] = 0x01, p[2] = 0x00, p[3] = static_cast<uint8_t>(0x10 | (n & 15));
    p[4] = static_cast<uint8_t>(n >> 24), p[5] = static_cast<uint8_t>(n >> 16);
    p[6] = static_cast<uint8_t>(n >> 8), p[7] = static_cast<uint8_t>(n);
    for (int i = 8; i < 188; ++i) p[i] = static_cast<uint8_t>((n + i) % 0x40);
}

uint32_t NumberOf(const uint8_t* p) { return uint32_t{p[4]} << 24 | uint32_t{p[5]} << 16 | uint32_t{p[6]} << 8 | p[7]; }

// Why a recording is not a contiguous run of numbered packets, or "". A
// recording is whole blocks, not whole packets: it may begin and end inside
// a packet.
std::string Contiguity(const std::string& rec) {
    const auto* r = reinterpret_cast<const uint8_t*>(rec.data());
    size_t edge = 0;
    while (edge < 188 && !(edge + 2 * 188 < rec.size() && r[edge] == 0x47 && r[edge + 188] == 0x47 &&
                           NumberOf(r + edge + 188) == NumberOf(r + edge) + 1))
        ++edge;
    if (edge == 188) return "no packets in " + std::to_string(rec.size()) + " bytes";
    const uint32_t first = NumberOf(r + edge);
    uint8_t expected[188];
    if (edge > 0) {
        MakePacket(expected, first - 1);
        if (std::memcmp(r, expected + 188 - edge, edge) != 0) return "the bytes before the first packet";
    }
    for (size_t at = edge; at < rec.size(); at += 188) {
        MakePacket(expected, first + static_cast<uint32_t>((at - edge) / 188));
        if (std::memcmp(r + at, expected, std::min<size_t>(188, rec.size() - at)) != 0)
            return "packet " + std::to_string((at - edge) / 188) + " is number " + std::to_string(NumberOf(r + at)) +
                   ", not " + std::to_string(first + (at - edge) / 188);
    }
    return "";
}

// Sends numbered packets, seven a datagram, at `mbit` to a UDP address
// (on loopback, the multicast range included) until destroyed.
class Sender {
public:
    Sender(const std::string& address, uint16_t port, double mbit) {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        in_addr lo{};
        lo.s_addr = htonl(INADDR_LOOPBACK);
        ::setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
        const auto every = std::chrono::nanoseconds(static_cast<int64_t>(7 * 188 * 8 / (mbit * 1e6) * 1e9));
        m_thread = std::thread([this, to, every] {
            uint8_t datagram[7 * 188];
            uint32_t n = 0;
            auto next = std::chrono::steady_clock::now();
            while (!m_stop.load()) {
                for (int i = 0; i < 7; ++i) MakePacket(datagram + i * 188, n++);
                ::sendto(m_fd, datagram, sizeof datagram, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
                next += every;
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~Sender() {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }

private:
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A UDP port no one uses now.
uint16_t FreePort() {
    uint16_t port = 0;
    ::close(testsupport::BindLoopbackUdp(port));
    return port;
}

// A TS file of numbered packets with a PCR every 20 packets at kbps.
std::string MakeTs(int packets, double kbps) {
    std::string out(188u * packets, '\0');
    const double ticksPerPacket = 188 * 8.0 * 27e6 / (kbps * 1000);
    for (int n = 0; n < packets; ++n) {
        auto* p = reinterpret_cast<uint8_t*>(&out[188u * n]);
        MakePacket(p, static_cast<uint32_t>(n));
        if (n % 20) continue;
        const auto t = static_cast<uint64_t>(n * ticksPerPacket);
        p[3] = static_cast<uint8_t>(0x30 | (n & 15)), p[4] = 7, p[5] = 0x10;
        WriteTsPcr(p, t);
    }
    return out;
}

std::string WithoutStuffing(const std::string& out) {
    std::string real;
    for (size_t p = 0; p + 188 <= out.size(); p += 188)
        if ((static_cast<uint8_t>(out[p + 1]) & 0x1F) != 0x1F || static_cast<uint8_t>(out[p + 2]) != 0xFF)
            real.append(out, p, 188);
    return real;
}

constexpr int ANY_STATUS = -1;  // what the second process says of its files is not this test's

struct Proc {
    pid_t pid = -1;
    std::string name;
    int status = -1;  // exit code; 128 + n for a signal
    std::string out, err;
};

// How a process is run beside the defaults: another session's
// XDG_RUNTIME_DIR, another user (uid 0: the test's own).
struct As {
    std::string runtimeDir;
    uid_t uid = 0;
};

class SharedMachine : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/shared_machine_test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        std::filesystem::create_directory(Path("run"));
        std::filesystem::permissions(Path("run"), std::filesystem::perms::owner_all);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    std::string Write(const std::string& name, const std::string& bytes) {
        std::ofstream(Path(name), std::ios::binary) << bytes;
        return Path(name);
    }

    // tsdeckctl with args on the machine file, its output in files named `name`.
    Proc Start(const std::string& name, const std::string& machine, const std::vector<std::string>& args,
               const As& as = {}) {
        Proc r;
        r.name = name;
        std::fflush(stdout);  // what the test has printed is not the child's to print again
        r.pid = ::fork();
        if (r.pid == 0) {
            ::setenv("TSDECK_MACHINE", machine.c_str(), 1);
            ::setenv("XDG_RUNTIME_DIR", (as.runtimeDir.empty() ? Path("run") : as.runtimeDir).c_str(), 1);
            if (as.uid != 0) {
                ::setenv("XDG_CONFIG_HOME", Path("config").c_str(), 1);
                if (::setgid(as.uid) != 0 || ::setuid(as.uid) != 0) ::_exit(126);
            }
            std::freopen(Path(name + ".stdout").c_str(), "w", stdout);
            std::freopen(Path(name + ".stderr").c_str(), "w", stderr);
            std::vector<char*> argv{const_cast<char*>(TSDECKCTL_PATH)};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(TSDECKCTL_PATH, argv.data());
            ::_exit(127);
        }
        return r;
    }
    void Wait(Proc& r) {
        int st = 0;
        ::waitpid(r.pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        r.out = ReadFileText(Path(r.name + ".stdout"));
        r.err = ReadFileText(Path(r.name + ".stderr"));
    }
    Proc Ctl(const std::string& name, const std::string& machine, const std::vector<std::string>& args,
             const As& as = {}) {
        Proc r = Start(name, machine, args, as);
        Wait(r);
        return r;
    }
    // Waits (bounded) until a file the first process writes has stream
    // bytes (a card plays stuffing before the first block of a play): it has
    // its card open and its stream is flowing.
    static bool Flowing(const std::string& path) {
        for (uint64_t size = 1;; size = testsupport::FileSize(path) + 1) {
            if (!testsupport::WaitFileSize(path, size, 30s)) return false;
            if (!WithoutStuffing(ReadFileText(path)).empty()) return true;
        }
    }

    std::string dir_;
};

// The lines of a text that contain `what`.
int LinesWith(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
}

TEST_F(SharedMachine, TwoProcessesOnOneMachineFile) {
    const uint16_t port = FreePort();
    const std::string udp = "udp://127.0.0.1:" + std::to_string(port);
    const std::string group = "udp://239.255.42.1:" + std::to_string(port);
    const std::string ts = MakeTs(30000, 20000);  // 5.6 MB, 2.3 s at 20 Mbit/s
    const std::string file = Write("a.ts", ts);
    const std::string rec = Path("rec.ts"), rec2 = Path("rec2.ts"), out = Path("out.ts"), usbOut = Path("usb.ts");

    struct Row {
        const char* name;
        std::string input;  // card 1's
        bool multicast;
        std::vector<std::string> first;   // runs for seconds; its file flows first
        std::string firstFile;            // that file
        std::vector<std::string> second;  // runs meanwhile
        int secondStatus;
        std::vector<std::string> secondSays;  // on standard output and error
    };
    // The first process runs until the test stops it (a signal), so that it
    // holds its card for all the second one does, however slow the machine.
    const std::vector<std::string> recordFirst{"record", rec, "--device", "1"};
    const std::vector<std::string> playFirst{"play", "--output", "pci", "--device", "2", "--mode", "loop", file};
    const std::vector<std::string> playUsbFirst{"play", "--output", "usb", "--mode", "loop", file};
    const Row rows[] = {
        {"a recording on card 1 and a play on card 2", udp, false, recordFirst, rec,
         {"play", "--output", "pci", "--device", "2", file}, 0, {}},
        {"devices during a play", udp, false, playFirst, out,
         {"devices"}, 0, {"Device-1  H: ", "Device-2  in use by tsdeckctl, pid "}},
        {"devices during a play to the box", udp, false, playUsbFirst, usbOut,
         {"devices"}, 0, {"Device-2  H: ", "USB Device-0  in use by tsdeckctl, pid "}},
        {"check during a play", udp, false, playFirst, out, {"check", file}, ANY_STATUS, {}},
        {"measure during a play", udp, false, playFirst, out, {"measure", file}, 0, {"  rate  "}},
        {"a second recording of the card", udp, false, recordFirst, rec,
         {"record", rec2, "--device", "1", "--size", "0.5"}, 1,
         {"PCI card initial failed: open device fail.", "machine: card 1: " + udp + " is in use by tsdeckctl, pid ",
          "Held by tsdeckctl, pid "}},
        {"two recordings of one multicast group", group, true, recordFirst, rec,
         {"record", rec2, "--device", "1", "--size", "1"}, 0, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.multicast && !g_ownNetwork) {
            std::printf("skipped: %s (no network namespace of the test's own to keep multicast in)\n", row.name);
            continue;
        }
        for (const auto& f : {rec, rec2, out, usbOut}) std::filesystem::remove(f);
        const std::string machine = Write("machine.toml", "pace = true\n[[card]]\nasi_in = \"" + row.input +
                                                              "\"\n[[card]]\nasi_in = \"null\"\nasi_out = \"file:" +
                                                              out + "\"\n[usb]\nout = \"file:" + usbOut + "\"\n");
        const std::string address = row.multicast ? "239.255.42.1" : "127.0.0.1";
        Sender sender(address, port, 12);

        Proc first = Start("first", machine, row.first);
        if (!Flowing(row.firstFile)) {
            ::kill(first.pid, SIGKILL);
            Wait(first);
            FAIL() << "the first process never got going: " << first.out << first.err;
        }
        Proc second = Ctl("second", machine, row.second);
        ::kill(first.pid, SIGINT);
        Wait(first);

        const bool firstPlays = row.first == playFirst || row.first == playUsbFirst;
        EXPECT_EQ(first.status, firstPlays ? 130 : 0) << first.err;
        if (row.secondStatus != ANY_STATUS) {
            EXPECT_EQ(second.status, row.secondStatus) << second.out << second.err;
        }
        for (const auto& says : row.secondSays)
            EXPECT_EQ(LinesWith(second.out + second.err, says), 1) << says << "\n" << second.out << second.err;
        if (row.secondStatus == 1) {
            // The holder named is the first process.
            EXPECT_NE(second.err.find("pid " + std::to_string(first.pid)), std::string::npos) << second.err;
        }
        // What each process recorded is whole; what each played is its file.
        for (const auto& [path, what] : {std::pair{rec, "recording"}, std::pair{rec2, "second recording"}}) {
            if (!std::filesystem::exists(path)) continue;
            const std::string r = ReadFileText(path);
            EXPECT_EQ(Contiguity(r), "") << what;
            EXPECT_GE(r.size(), 188u * 2000) << what;
        }
        for (const std::string& playedTo : {out, usbOut}) {
            // (A program that only opened the device made the file and left it empty.)
            if (testsupport::FileSize(playedTo) == 0 && !(firstPlays && playedTo == row.firstFile)) continue;
            // The file once when the second process plays it; its loop up to
            // the signal when the first does.
            const std::string played = WithoutStuffing(ReadFileText(playedTo));
            if (firstPlays) {
                ASSERT_FALSE(played.empty());
                for (size_t at = 0; at < played.size(); at += ts.size())
                    ASSERT_EQ(played.compare(at, std::min(ts.size(), played.size() - at), ts, 0,
                                             std::min(ts.size(), played.size() - at)),
                              0)
                        << "the play's output, at " << at;
            } else {
                EXPECT_TRUE(played == ts) << "the play's output: " << played.size() << " bytes of " << ts.size();
            }
        }
        if (row.secondStatus == 1) {
            // Once the holder is gone, the card opens.
            EXPECT_FALSE(std::filesystem::exists(rec2));
            const Proc again = Ctl("again", machine, row.second);
            EXPECT_EQ(again.status, 0) << again.err;
            EXPECT_EQ(Contiguity(ReadFileText(rec2)), "");
        }
    }
}

TEST_F(SharedMachine, AHolderKilledOutrightLetsGoOfTheCard) {
    const uint16_t port = FreePort();
    const std::string machine =
        Write("machine.toml", "pace = true\n[[card]]\nasi_in = \"udp://127.0.0.1:" + std::to_string(port) + "\"\n");
    Sender sender("127.0.0.1", port, 12);
    Proc first = Start("first", machine, {"record", Path("rec.ts")});
    EXPECT_TRUE(Flowing(Path("rec.ts")));
    ::kill(first.pid, SIGKILL);
    Wait(first);
    EXPECT_EQ(first.status, 128 + SIGKILL);
    const Proc second = Ctl("second", machine, {"record", Path("rec2.ts"), "--size", "0.5"});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(Contiguity(ReadFileText(Path("rec2.ts"))), "");
}

// Bindings and files that reach one file however they are named, and
// processes of other sessions and users: the second process meets the first
// one's claim, is refused with the first named, and leaves its file whole.
TEST_F(SharedMachine, OneFileHasOneWriterWhoeverAndHoweverItIsNamed) {
    const std::string ts = MakeTs(30000, 20000);
    const std::string file = Write("a.ts", ts);
    const std::string out = Path("out.ts");
    std::filesystem::create_directory(Path("config"));
    std::filesystem::create_directory(Path("run2"));
    std::filesystem::create_symlink(out, Path("dangling.ts"));
    const std::string hard = Path("hard.ts");
    auto machineTo = [&](const std::string& name, const std::string& target) {
        return Write(name, "pace = true\n[[card]]\nasi_in = \"null\"\n[[card]]\nasi_in = \"null\"\nasi_out = \"file:" +
                               target + "\"\n");
    };
    const std::string machine = machineTo("machine.toml", out);
    const std::string viaDangling = machineTo("dangling.toml", Path("dangling.ts"));
    const std::string viaHard = machineTo("hard.toml", hard);
    const std::vector<std::string> playSecond{"play", "--output", "pci", "--device", "2", file};
    const bool root = ::geteuid() == 0;
    const uid_t nobody = 65534;

    const struct {
        const char* name;
        std::string firstMachine, secondMachine;
        std::vector<std::string> second;
        As as;
        bool failsToStart;  // else it goes on without the refused file, as for any it cannot open
    } rows[] = {
        {"a dangling link to the file", viaDangling, machine, playSecond, {}, true},
        {"a hard link to the file", machine, viaHard, playSecond, {}, true},
        {"another session's runtime directory", machine, machine, playSecond, {Path("run2"), 0}, true},
        {"another user", machine, machine, playSecond, {"", nobody}, true},
        {"a recording into the file", machine, machine, {"record", out, "--device", "1", "--size", "0.5", "--force"},
         {}, true},
        {"a play of the file", machine, machine, {"play", "--output", "pci", "--device", "1", out}, {}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.as.uid != 0 && !root) {
            std::printf("skipped: %s (needs root to run a process as another user)\n", row.name);
            continue;
        }
        std::filesystem::remove(out);
        std::filesystem::remove(hard);
        if (row.as.uid != 0) std::ofstream(out) << "";  // made now, so that it can be opened to the other user
        if (row.secondMachine == viaHard) {
            std::ofstream(out) << "";
            std::filesystem::create_hard_link(out, hard);
        }
        if (row.as.uid != 0) {
            // The other user may reach every file the test made.
            for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_))
                if (!entry.is_symlink()) std::filesystem::permissions(entry.path(), std::filesystem::perms::all);
            std::filesystem::permissions(dir_, std::filesystem::perms::all);
        }
        Proc first = Start("first", row.firstMachine, {"play", "--output", "pci", "--device", "2", "--mode", "loop", file});
        if (!Flowing(out)) {
            ::kill(first.pid, SIGKILL);
            Wait(first);
            FAIL() << "the first process never got going: " << first.out << first.err;
        }
        Proc second = Ctl("second", row.secondMachine, row.second, row.as);
        ::kill(first.pid, SIGINT);
        Wait(first);
        EXPECT_EQ(first.status, 130) << first.err;
        {
            if (row.failsToStart) {
                EXPECT_NE(second.status, 0) << second.out << second.err;
            }
            const std::string holder = "in use by tsdeckctl, pid " + std::to_string(first.pid);
            EXPECT_NE((second.out + second.err).find(holder), std::string::npos) << second.out << second.err;
            if (row.as.uid != 0) {
                EXPECT_NE((second.out + second.err).find(holder + ", user "), std::string::npos) << second.err;
            }
        }
        // The first play's output is its file, loop after loop, untouched.
        const std::string played = WithoutStuffing(ReadFileText(out));
        ASSERT_FALSE(played.empty());
        for (size_t at = 0; at < played.size(); at += ts.size())
            ASSERT_EQ(played.compare(at, std::min(ts.size(), played.size() - at), ts, 0,
                                     std::min(ts.size(), played.size() - at)),
                      0)
                << "the first play's output, at " << at;
        EXPECT_EQ(ReadFileText(out).size() % 188, 0u);
    }
}

// A look at the cards never takes one from a program that starts on it:
// devices runs again and again beside plays and a recording, which all start.
TEST_F(SharedMachine, DevicesBesideAStartNeverRefusesIt) {
    const uint16_t port = FreePort();
    const std::string out = Path("out.ts");
    const std::string file = Write("a.ts", MakeTs(2000, 20000));
    const std::string machine = Write("machine.toml", "pace = true\n[[card]]\nasi_in = \"udp://127.0.0.1:" +
                                                          std::to_string(port) + "\"\n[[card]]\nasi_out = \"file:" +
                                                          out + "\"\n");
    Sender sender("127.0.0.1", port, 12);
    std::atomic<bool> stop{false};
    std::atomic<int> looks{0};
    std::string lookFaults;
    std::thread looker([&] {
        for (int n = 0; !stop.load(); ++n) {
            // A look that finds a card already held says so and goes on: only
            // a look that fails is a fault (the starts below must not).
            const Proc look = Ctl("look" + std::to_string(n % 2), machine, {"devices"});
            if (look.status != 0) lookFaults += look.out + look.err;
            looks.fetch_add(1);
        }
    });
    // Each start meets a look: it waits for the next one to begin.
    // The looks end with the test, however it ends.
    struct StopLooking {
        std::atomic<bool>& stop;
        std::thread& looker;
        ~StopLooking() {
            stop = true;
            if (looker.joinable()) looker.join();
        }
    } stopLooking{stop, looker};
    // Bounded: a look that never ends fails the test instead of holding it.
    auto afterALook = [&] {
        const int seen = looks.load();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (looks.load() == seen && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        return looks.load() != seen;
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(afterALook()) << "devices did not end";
        const Proc play = Ctl("play", machine, {"play", "--output", "pci", "--device", "2", file});
        EXPECT_EQ(play.status, 0) << play.out << play.err;
        ASSERT_TRUE(afterALook()) << "devices did not end";
        const Proc rec = Ctl("rec", machine, {"record", Path("rec.ts"), "--device", "1", "--size", "0.3", "--force"});
        EXPECT_EQ(rec.status, 0) << rec.out << rec.err;
    }
    stop = true;
    looker.join();
    EXPECT_EQ(lookFaults, "");
}

}  // namespace
