// UDP output quality of a card's udp:// output, side by side with multicat.
//
// Input: a CBR transport stream from the generator (38 Mbit/s unless given,
// PCR on PID 0x101), written to a file. Each run plays that file to a
// receiver on 127.0.0.1 that stamps every datagram in the kernel
// (SO_TIMESTAMPNS):
//   card:     the file fed to an emulated card in 512 KiB host-to-card blocks
//             (as the output pump does), REG_OUT_RATE = the file's rate, the
//             card's ASI output bound to udp://127.0.0.1:PORT;
//   multicat: "multicat -U FILE 127.0.0.1:PORT" after "ingests -p 257 FILE".
// For every datagram, arrival time against PCR time (its own PCR, or the
// last one carried forward at the constant rate by the bytes since),
// fitted by least squares: median and 95th percentile of |residual| (µs),
// and the rate error of the fit's slope (ppm). Runs alternate card/multicat.
//
// Usage: udp_quality [runs=3] [seconds=5] [mbit=38]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "machine/asi_card.h"
#include "machine/ts_generator.h"
#include "platform/kernel/bus.h"

namespace {

using namespace machine;

struct Sample {
    double pcrSeconds;
    double arrivalSeconds;
};

class Receiver {
public:
    explicit Receiver(uint64_t rate) : m_rate(rate) {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        int on = 1, buf = 16 << 20;
        ::setsockopt(m_fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    // Ends once the sender is done and the line has been quiet for a moment.
    std::vector<Sample> Finish() {
        senderDone.store(true);
        m_thread.join();
        ::close(m_fd);
        return m_samples;
    }
    uint16_t port = 0;
    std::atomic<bool> senderDone{false};
    uint64_t datagrams = 0;

private:
    void Run() {
        std::vector<uint8_t> buf(65536);
        char control[256];
        uint64_t lastPcr = 0, unwrap = 0;
        bool havePcr = false;
        double firstArrival = -1;
        for (;;) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 500) != 1) {
                if (senderDone.load()) return;
                continue;
            }
            iovec iov{buf.data(), buf.size()};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            ssize_t n = ::recvmsg(m_fd, &msg, 0);
            if (n <= 0) continue;
            ++datagrams;
            timespec ts{};
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            double arrival = double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
            // The datagram's PCR time: its own PCR, or the last PCR carried
            // forward by the bytes since, at the stream's constant rate.
            bool stamped = false;
            for (ssize_t off = 0; off + 188 <= n; off += 188) {
                const uint8_t* q = buf.data() + off;
                uint16_t pid = static_cast<uint16_t>(((q[1] & 0x1F) << 8) | q[2]);
                if (q[0] != 0x47 || pid != GEN_DATA_PID || !(q[3] & 0x20) || q[4] < 7 || !(q[5] & 0x10)) continue;
                uint64_t base = (uint64_t(q[6]) << 25) | (uint64_t(q[7]) << 17) | (uint64_t(q[8]) << 9) |
                                (uint64_t(q[9]) << 1) | (q[10] >> 7);
                uint64_t pcr = base * 300 + ((uint64_t(q[10] & 1) << 8) | q[11]);
                if (havePcr && pcr < lastPcr) unwrap += lastPcr;  // never within one run; kept for longer files
                havePcr = true;
                lastPcr = pcr;
                // Refer the PCR to the datagram's first byte.
                m_pcrTime = double(pcr + unwrap) / 27e6 - double(off + 11) * 8 / double(m_rate);
                m_bytesSincePcr = 0;
                stamped = true;
                break;
            }
            if (!havePcr) continue;
            double pcrTime = stamped ? m_pcrTime : m_pcrTime + double(m_bytesSincePcr) * 8 / double(m_rate);
            m_bytesSincePcr += uint64_t(n);
            if (firstArrival < 0) firstArrival = arrival;
            m_samples.push_back({pcrTime, arrival - firstArrival});
        }
    }
    double m_pcrTime = 0;
    uint64_t m_bytesSincePcr = 0;
    uint64_t m_rate;
    int m_fd = -1;
    std::thread m_thread;
    std::vector<Sample> m_samples;
};

struct Figures {
    double medianUs = 0, p95Us = 0, ppm = 0;
    size_t samples = 0;
};

Figures Analyse(std::vector<Sample> s) {
    Figures f;
    f.samples = s.size();
    if (s.size() < 10) return f;
    double x0 = s[0].pcrSeconds;
    double mx = 0, my = 0;
    for (auto& v : s) {
        v.pcrSeconds -= x0;
        mx += v.pcrSeconds;
        my += v.arrivalSeconds;
    }
    mx /= double(s.size());
    my /= double(s.size());
    double cov = 0, var = 0;
    for (auto& v : s) {
        cov += (v.pcrSeconds - mx) * (v.arrivalSeconds - my);
        var += (v.pcrSeconds - mx) * (v.pcrSeconds - mx);
    }
    double b = cov / var, a = my - b * mx;
    std::vector<double> r;
    for (auto& v : s) r.push_back(std::fabs(v.arrivalSeconds - (a + b * v.pcrSeconds)) * 1e6);
    std::sort(r.begin(), r.end());
    f.medianUs = r[r.size() / 2];
    f.p95Us = r[r.size() * 95 / 100];
    f.ppm = (b - 1) * 1e6;
    return f;
}

// Plays the file through an emulated card's udp:// output.
bool PlayThroughCard(const std::string& file, uint32_t rateBytes, uint16_t port) {
    bus::Reset();
    std::vector<uint8_t> host(CARD_BLOCK_SIZE);
    uint64_t addr = bus::AllocateBusAddress(host.size());
    bus::RegisterDmaRegion(addr, host.data(), host.size());
    std::mutex m;
    std::condition_variable cv;
    uint64_t rises = 0;
    bus::SetLineListener([&](int) {
        std::lock_guard lock(m);
        ++rises;
        cv.notify_all();
    });
    CardOptions o;
    o.output = OpenOutput(ParseOutputBinding("udp://127.0.0.1:" + std::to_string(port)));
    AsiCard card(std::move(o));
    card.Attach();
    auto w = [&](uint32_t r, uint32_t v) { bus::PortWrite32(card.PortBase() + r, v); };
    for (auto [r, v] : {std::pair{REG_SDRAM_CTRL, 4u}, {REG_SDRAM_CTRL, 0u}, {REG_SDRAM_CTRL, 8u}, {REG_SDRAM_CTRL, 0u},
                        {REG_WIN_WDATA, 2u}, {REG_SDRAM_CTRL, 0x80u}, {REG_SDRAM_CTRL, 0u}, {REG_SDRAM_READ_CFG, 0u},
                        {REG_SDRAM_WRITE_CFG, 0u}, {REG_WIN_WDATA, 1u}})
        w(r, v);
    w(REG_OUT_RATE, rateBytes);
    w(REG_RUN, 0);
    w(REG_RESET, 0);
    w(REG_RESET, 1);
    w(REG_RUN, 1);
    w(REG_DIRECTION, 0);
    std::ifstream in(file, std::ios::binary);
    uint64_t blocks = 0;
    bool ok = true;
    while (ok) {
        in.read(reinterpret_cast<char*>(host.data()), std::streamsize(host.size()));
        size_t got = size_t(in.gcount());
        if (got == 0) break;
        // The last block: stuffing, as the output pump would add.
        for (size_t i = got; i < host.size(); ++i) host[i] = (i - got) % 188 == 0 ? 0x47 : (i - got) % 188 == 1 ? 0x1F : 0xFF;
        uint64_t seen;
        {
            std::lock_guard lock(m);
            seen = rises;
        }
        w(REG_DMA_ADDR, uint32_t(addr));
        w(REG_DMA_LEN, CARD_BLOCK_SIZE);
        w(REG_INTCSR, INTCSR_ARMED);
        w(REG_DMA_START, DMA_START_FROM_HOST);
        std::unique_lock lock(m);
        ok = cv.wait_for(lock, std::chrono::seconds(10), [&] { return rises > seen; });
        lock.unlock();
        w(REG_INTCSR, 0);
        ++blocks;
    }
    ok = ok && card.WaitUntil([&](const CardCounters& c) { return c.outputBytes >= blocks * CARD_BLOCK_SIZE; },
                              std::chrono::seconds(60));
    CardCounters c = card.Counters();
    card.Detach();
    bus::Reset();
    // Running dry after the last block is the end of the file; a schedule
    // begun again in the middle would mean the feeding fell behind.
    if (c.outputStarts > 1) std::printf("  (card output ran dry mid-run: schedule began %llu times)\n",
                                        (unsigned long long)c.outputStarts);
    return ok;
}

bool PlayThroughMulticat(const std::string& file, uint16_t port) {
    pid_t pid = ::fork();
    if (pid == 0) {
        std::string dest = "127.0.0.1:" + std::to_string(port);
        std::freopen("/dev/null", "w", stderr);  // its debug chatter
        ::execlp("multicat", "multicat", "-U", file.c_str(), dest.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 3;
    double seconds = argc > 2 ? std::atof(argv[2]) : 5;
    double mbit = argc > 3 ? std::atof(argv[3]) : 38;
    const uint64_t rate = static_cast<uint64_t>(mbit * 1e6);
    auto dir = std::filesystem::temp_directory_path() / ("udp_quality_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string file = (dir / "stream.ts").string();
    {
        size_t bytes = size_t(double(rate) / 8 * seconds) / UDP_DATAGRAM_BYTES * UDP_DATAGRAM_BYTES;
        std::vector<uint8_t> ts(bytes);
        TsGenerator(rate).Read(ts.data(), ts.size());
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(ts.data()), std::streamsize(ts.size()));
    }
    std::string ingest = "cd '" + dir.string() + "' && ingests -p " + std::to_string(GEN_DATA_PID) + " stream.ts";
    if (std::system(ingest.c_str()) != 0) {
        std::fprintf(stderr, "ingests failed (is multicat installed?)\n");
        return 1;
    }
    std::printf("input: generator TS %.3f Mbit/s, %.1f s per run, file %s\n", mbit, seconds, file.c_str());
    std::printf("%-9s %4s %9s %12s %12s %10s\n", "sender", "run", "samples", "median_us", "p95_us", "rate_ppm");
    for (int run = 0; run < runs; ++run) {
        for (int which = 0; which < 2; ++which) {
            Receiver rx(rate);
            bool ok = which == 0 ? PlayThroughCard(file, uint32_t(rate / 8), rx.port) : PlayThroughMulticat(file, rx.port);
            auto samples = rx.Finish();
            Figures f = Analyse(std::move(samples));
            std::printf("%-9s %4d %9zu %12.1f %12.1f %10.2f%s\n", which == 0 ? "card" : "multicat", run, f.samples,
                        f.medianUs, f.p95Us, f.ppm, ok ? "" : "  (sender failed)");
            std::fflush(stdout);
        }
    }
    std::filesystem::remove_all(dir);
    return 0;
}
