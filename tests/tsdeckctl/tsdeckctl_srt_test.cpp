// tsdeckctl record from a card whose input is srt://: a caller (our own
// SRT output, as an encoder would be) sends a stream; the recording holds
// it, and the summary and the log carry SRT's figures.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "machine/port_binding.h"
#include "machine/ts_generator.h"
#include "tests/support/process_helpers.h"
#include "tests/support/udp_helpers.h"

namespace {

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(TsdeckctlSrt, RecordFromAnSrtInputShowsSrtsFigures) {
    char pattern[] = "/tmp/tsdeckctl_srt.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    uint16_t port = 0;
    ::close(testsupport::BindLoopbackUdp(port));
    const std::string listen = "srt://127.0.0.1:" + std::to_string(port);
    {
        std::ofstream(dir + "/machine.toml") << "pace = true\n[[card]]\nasi_in = \"" << listen
                                             << "?mode=listener&latency=200\"\nasi_out = \"null\"\n";
    }
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("TSDECK_MACHINE", (dir + "/machine.toml").c_str(), 1);
        freopen((dir + "/stdout").c_str(), "w", stdout);
        freopen((dir + "/stderr").c_str(), "w", stderr);
        const std::string rec = dir + "/rec.ts", log = dir + "/rec.log";
        execl(TSDECKCTL_PATH, TSDECKCTL_PATH, "record", rec.c_str(), "--log", log.c_str(), nullptr);
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    // The encoder calls until the recorder's card listens, then sends two
    // megabytes at about 20 Mbit/s.
    auto out = machine::OpenOutput(machine::ParseOutputBinding(listen + "?latency=200"));
    const bool connected = testsupport::WaitFor([&] { return out->Srt()->connected; }, std::chrono::milliseconds(20000));
    std::vector<uint8_t> ts(1600 * machine::UDP_DATAGRAM_BYTES);
    machine::TsGenerator(20'000'000).Read(ts.data(), ts.size());
    if (connected) {
        for (size_t off = 0; off < ts.size(); off += machine::UDP_DATAGRAM_BYTES) {
            out->Write(ts.data() + off, machine::UDP_DATAGRAM_BYTES);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }
    // Recorded once the file has all that was sent: SRT hands the last
    // packets over a latency after they left, and the card delivers its
    // block in progress a short time after its input went quiet.
    testsupport::WaitFor([&] {
        std::error_code e;
        return std::filesystem::file_size(dir + "/rec.ts", e) >= ts.size();
    }, std::chrono::milliseconds(20000));
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string stdoutText = Slurp(dir + "/stdout"), log = Slurp(dir + "/rec.log");
    EXPECT_TRUE(connected) << Slurp(dir + "/stderr");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << Slurp(dir + "/stderr");
    EXPECT_NE(stdoutText.find("  srt lost 0 retx 0 drop 0 rtt "), std::string::npos) << stdoutText;
    EXPECT_NE(log.find("\"srt_connections\":1"), std::string::npos) << log;
    EXPECT_NE(log.find("\"srt_dropped\":0"), std::string::npos) << log;
    // The recording is the stream sent, from a packet on, whole.
    const std::string rec = Slurp(dir + "/rec.ts");
    const std::string sent(ts.begin(), ts.end());
    ASSERT_GE(rec.size(), 188u * 10);
    const size_t at = sent.find(rec.substr(0, 188 * 4));
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(rec.size() % 188, 0u);
    EXPECT_TRUE(sent.compare(at, rec.size(), rec) == 0);
    EXPECT_GE(rec.size() + at + 188, sent.size()) << "recorded " << rec.size() << " of " << sent.size() << " from " << at;
    std::filesystem::remove_all(dir);
}

}  // namespace
