// Sends a synthetic transport stream as 7 x 188-byte UDP datagrams at a fixed
// rate, the same datagram to every destination, so that two recorders get
// byte-identical streams from one source and one clock.
//
// Each packet carries, after its header, a 64-bit big-endian sequence number
// counted over the whole stream, so a recording can be checked for loss and
// contiguity; PIDs 0x100..0x103 take turns and keep their own continuity
// counters. PID 0x100 carries a PCR every 40 ms of stream time.
//
//   ts_udp_sender --rate MBIT --seconds S --dest ADDR:PORT [--dest ADDR:PORT]...
//
// Pacing is by an absolute schedule, sent in batches on a 1 ms grid, so a
// late wake-up is made up at once instead of drifting. At the end it prints
// one line: "datagrams N packets N bytes N seconds S late_max_us N refused N"
// (late_max_us: the latest a batch went out after its first datagram was due).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int PACKET = 188;
constexpr int PER_DATAGRAM = 7;
constexpr int DATAGRAM = PACKET * PER_DATAGRAM;
constexpr int BATCH_NS = 1'000'000;
constexpr int PIDS = 4;

int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void SleepUntil(int64_t ns) {
    timespec ts{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
}

[[noreturn]] void Usage() {
    std::fprintf(stderr, "usage: ts_udp_sender --rate MBIT --seconds S --dest ADDR:PORT [--dest ADDR:PORT]...\n");
    std::exit(2);
}

sockaddr_in ParseDest(const std::string& s) {
    auto colon = s.rfind(':');
    if (colon == std::string::npos) Usage();
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(std::atoi(s.c_str() + colon + 1)));
    if (inet_pton(AF_INET, s.substr(0, colon).c_str(), &sa.sin_addr) != 1) Usage();
    return sa;
}

}  // namespace

int main(int argc, char** argv) {
    double mbit = 0, seconds = 0;
    std::vector<sockaddr_in> dests;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) Usage();
        if (a == "--rate") mbit = std::atof(argv[++i]);
        else if (a == "--seconds") seconds = std::atof(argv[++i]);
        else if (a == "--dest") dests.push_back(ParseDest(argv[++i]));
        else Usage();
    }
    if (mbit <= 0 || seconds <= 0 || dests.empty()) Usage();

    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) { std::perror("socket"); return 1; }
    int sndbuf = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);

    const double bytesPerNs = mbit * 1e6 / 8 / 1e9;
    const uint64_t totalDatagrams = uint64_t(seconds * 1e9 * bytesPerNs / DATAGRAM);
    uint8_t cc[PIDS] = {};
    uint64_t seq = 0, sent = 0, refused = 0;
    int64_t lateMax = 0;
    std::vector<uint8_t> buf(DATAGRAM);

    auto fill = [&](uint64_t datagramIndex) {
        for (int p = 0; p < PER_DATAGRAM; ++p, ++seq) {
            uint8_t* pkt = buf.data() + p * PACKET;
            int pidIndex = int(seq % PIDS);
            uint16_t pid = uint16_t(0x100 + pidIndex);
            pkt[0] = 0x47;
            pkt[1] = uint8_t(pid >> 8);
            pkt[2] = uint8_t(pid);
            int off = 4;
            // The stream time of this packet's first byte, as a PCR every 40 ms.
            uint64_t byteTime27 = uint64_t(double(seq) * PACKET / bytesPerNs * 0.027);
            bool pcr = pidIndex == 0 && (seq / PIDS) % uint64_t(std::max(1.0, 0.040e9 * bytesPerNs / PACKET / PIDS)) == 0;
            if (pcr) {
                pkt[3] = uint8_t(0x30 | cc[pidIndex]);
                pkt[4] = 7;     // adaptation field length
                pkt[5] = 0x10;  // PCR flag
                uint64_t base = byteTime27 / 300, ext = byteTime27 % 300;
                pkt[6] = uint8_t(base >> 25);
                pkt[7] = uint8_t(base >> 17);
                pkt[8] = uint8_t(base >> 9);
                pkt[9] = uint8_t(base >> 1);
                pkt[10] = uint8_t(((base & 1) << 7) | 0x7E | (ext >> 8));
                pkt[11] = uint8_t(ext);
                off = 12;
            } else {
                pkt[3] = uint8_t(0x10 | cc[pidIndex]);
            }
            cc[pidIndex] = uint8_t((cc[pidIndex] + 1) & 0x0F);
            for (int b = 0; b < 8; ++b) pkt[off + b] = uint8_t(seq >> (56 - 8 * b));
            std::memset(pkt + off + 8, uint8_t(datagramIndex), PACKET - off - 8);
        }
    };

    const int64_t start = NowNs();
    uint64_t index = 0;
    for (int64_t tick = 1; index < totalDatagrams; ++tick) {
        // Everything due up to this tick goes now; wake-ups come once per
        // batch on an absolute grid, so lateness never accumulates.
        SleepUntil(start + tick * BATCH_NS);
        int64_t now = NowNs();
        uint64_t due = std::min<uint64_t>(totalDatagrams, uint64_t(double(now - start) * bytesPerNs / DATAGRAM) + 1);
        if (index < due) lateMax = std::max(lateMax, now - (start + int64_t(double(index) * DATAGRAM / bytesPerNs)));
        for (; index < due; ++index) {
            fill(index);
            for (const auto& d : dests) {
                // A full socket buffer blocks rather than drops: the sender
                // must not be the one that loses data.
                if (sendto(fd, buf.data(), DATAGRAM, 0, reinterpret_cast<const sockaddr*>(&d), sizeof d) != DATAGRAM) ++refused;
            }
            ++sent;
        }
    }
    double took = double(NowNs() - start) / 1e9;
    std::printf("datagrams %llu packets %llu bytes %llu seconds %.3f late_max_us %lld refused %llu\n",
                (unsigned long long)sent, (unsigned long long)seq, (unsigned long long)(sent * DATAGRAM), took,
                (long long)(lateMax / 1000), (unsigned long long)refused);
    return refused ? 1 : 0;
}
