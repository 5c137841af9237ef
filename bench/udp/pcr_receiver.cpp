// pcr_receiver.py in C++, for runs where several receivers share the machine
// with what they measure: the Python one needs most of a core for a stream
// at 213 Mbit/s. The same options, the same computation and the same JSON
// line, plus `receiver_drops`: datagrams the kernel dropped at this socket
// (SO_RXQ_OVFL), so that a continuity error can be told from a datagram
// that was sent and not taken.
//
//   pcr_receiver --port PORT --rate MBIT [--pcr-pid 0x100] [--idle S] [--timeout S] [--ready FILE]
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// One transport-stream packet; a datagram's packet count is its length divided by this, so
// trailing bytes short of a packet are ignored.
constexpr int PACKET = 188;
// Up to BATCH datagrams per recvmmsg call, each with a SLOT-byte buffer large enough for any UDP
// payload, so data holds 64 × 64 KiB = 4 MiB.
constexpr unsigned BATCH = 64;
constexpr size_t SLOT = 65536;

// Monotonic seconds, used only for the run's timeout and idle checks; arrival times come from the
// kernel stamps instead.
double Monotonic() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// As statistics.median and the Python receiver's percentile().
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}
// Linear interpolation between neighbours at rank (n−1)·p: for n = 10 and p = 0.95, k = 8.55,
// giving v[8] + 0.55·(v[9] − v[8]).
double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const double k = (v.size() - 1) * p;
    const size_t lo = static_cast<size_t>(k), hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (k - lo);
}
// Rounds to the nearest multiple of unit, e.g. Round(12.34, 0.1) gives 12.3, up to floating-point
// representation.
double Round(double v, double unit) { return std::round(v / unit) * unit; }

}  // namespace

int main(int argc, char** argv) {
    int port = 0, pcrPid = 0x100;
    double mbit = 0, idle = 1.5, timeout = 120;
    std::string ready;
    // Options are read as flag/value pairs; an unknown flag is skipped with its value, and a flag
    // with no value after it is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--port") port = std::atoi(argv[i + 1]);
        else if (a == "--rate") mbit = std::atof(argv[i + 1]);
        else if (a == "--pcr-pid") pcrPid = static_cast<int>(std::strtol(argv[i + 1], nullptr, 0));
        else if (a == "--idle") idle = std::atof(argv[i + 1]);
        else if (a == "--timeout") timeout = std::atof(argv[i + 1]);
        else if (a == "--ready") ready = argv[i + 1];
    }
    if (port <= 0 || mbit <= 0) {
        std::fprintf(stderr, "usage: pcr_receiver --port PORT --rate MBIT [--pcr-pid PID] [--idle S] [--timeout S] [--ready FILE]\n");
        return 2;
    }
    // Wire time of one packet at the given rate: at 38 Mbit/s, 188·8 / 38e6 s ≈ 39 579 ns.
    const double packetNs = PACKET * 8 / (mbit * 1e6) * 1e9;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // SO_RXQ_OVFL makes the kernel attach this socket's cumulative drop count to each received
    // datagram.
    int buf = 4 << 20, one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        std::perror("pcr_receiver: bind");
        return 1;
    }
    // The empty ready file is created only after bind succeeds, so a caller can wait for it before
    // starting the sender.
    if (!ready.empty()) std::fclose(std::fopen(ready.c_str(), "w"));

    // Each datagram gets its own slot and 128-byte control area; all are re-armed before every
    // batch because recvmmsg overwrites msg_len and msg_controllen.
    std::vector<uint8_t> data(BATCH * SLOT);
    std::vector<uint8_t> control(BATCH * 128);
    iovec iov[BATCH];
    mmsghdr msgs[BATCH];
    uint64_t datagrams = 0, nullsOnly = 0, ccErrors = 0;
    uint32_t drops = 0;
    std::map<size_t, uint64_t> sizes;
    // Last continuity counter per 13-bit PID; −1 means the PID has not been seen, so its first
    // packet is never counted as an error.
    int cc[8192];
    std::fill(std::begin(cc), std::end(cc), -1);
    std::vector<std::pair<int64_t, double>> samples;  // arrival ns, PCR-derived due time ns
    // Every datagram's arrival beside the time its last packet is due at the
    // constant rate: how far the datagrams without a PCR wander.
    std::vector<std::pair<int64_t, double>> all;
    uint64_t packets = 0;
    const double start = Monotonic();
    // Stays −1 until the first PCR, so before any PCR arrives only the overall timeout can end the
    // loop.
    double lastPcrAt = -1;
    for (;;) {
        const double now = Monotonic();
        if (now - start > timeout) break;
        if (lastPcrAt >= 0 && now - lastPcrAt > idle) break;
        pollfd p{fd, POLLIN, 0};
        // The 200 ms poll limit lets the timeout and idle checks run even when nothing arrives.
        if (::poll(&p, 1, 200) != 1) continue;
        for (unsigned i = 0; i < BATCH; ++i) {
            iov[i] = {data.data() + i * SLOT, SLOT};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_control = control.data() + i * 128;
            msgs[i].msg_hdr.msg_controllen = 128;
        }
        const int got = ::recvmmsg(fd, msgs, BATCH, MSG_DONTWAIT, nullptr);
        if (got <= 0) continue;
        for (int m = 0; m < got; ++m) {
            const uint8_t* d = data.data() + m * SLOT;
            const size_t len = msgs[m].msg_len;
            // Stays −1 when no timestamp came with the datagram; such a datagram is left out of
            // all.
            int64_t arrival = -1;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[m].msg_hdr); c; c = CMSG_NXTHDR(&msgs[m].msg_hdr, c)) {
                if (c->cmsg_level != SOL_SOCKET) continue;
                if (c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec ts;
                    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                    arrival = int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
                } else if (c->cmsg_type == SO_RXQ_OVFL) {
                    // The counter is cumulative, so keeping the latest value gives the total drops
                    // for the run.
                    std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
                }
            }
            ++datagrams;
            ++sizes[len];
            const size_t n = len / PACKET;
            packets += n;
            // Due time of the datagram's end, counted in packets since the start: after three
            // 7-packet datagrams, packets = 21 and due = 21·packetNs.
            if (arrival >= 0) all.push_back({arrival, packets * packetNs});
            bool onlyNull = true;
            for (size_t k = 0; k < n; ++k) {
                const uint8_t* q = d + k * PACKET;
                if (q[0] != 0x47) continue;
                const int pid = ((q[1] & 0x1F) << 8) | q[2];
                if (pid == 0x1FFF) continue;
                onlyNull = false;
                const int afc = (q[3] >> 4) & 3;
                // Counters advance only on packets with payload; the expected value is the
                // previous one plus one modulo 16 (15 → 0), so a repeated counter also counts as
                // an error.
                if (afc & 1) {
                    const int counter = q[3] & 0x0F;
                    if (cc[pid] >= 0 && counter != ((cc[pid] + 1) & 0x0F)) ++ccErrors;
                    cc[pid] = counter;
                }
                // A PCR needs an adaptation field of at least 7 bytes with the PCR flag set; it is
                // a 33-bit base × 300 plus a 9-bit extension in 27 MHz ticks, converted to ns by
                // ×1000/27.
                if (pid == pcrPid && (afc & 2) && q[4] >= 7 && (q[5] & 0x10)) {
                    const uint8_t* b = q + 6;
                    const uint64_t base = (uint64_t(b[0]) << 25) | (uint64_t(b[1]) << 17) | (uint64_t(b[2]) << 9) |
                                          (uint64_t(b[3]) << 1) | (b[4] >> 7);
                    const uint64_t ext = (uint64_t(b[4] & 1) << 8) | b[5];
                    const double pcrNs = (base * 300 + ext) * 1000.0 / 27;
                    // The time is moved from packet k to the datagram's end, as in all: with n = 7
                    // and k = 2, five packet times are added.
                    samples.push_back({arrival, pcrNs + (n - k) * packetNs});
                    // Only PCRs refresh this, so a stream that carries nulls alone still ends
                    // after the idle time.
                    lastPcrAt = Monotonic();
                }
            }
            if (onlyNull) ++nullsOnly;
        }
    }

    std::printf("{\"datagrams\": %llu, \"stuffing_datagrams\": %llu, \"sizes\": {", (unsigned long long)datagrams,
                (unsigned long long)nullsOnly);
    bool first = true;
    for (auto [size, count] : sizes) {
        std::printf("%s\"%zu\": %llu", first ? "" : ", ", size, (unsigned long long)count);
        first = false;
    }
    std::printf("}, \"cc_errors\": %llu, \"receiver_drops\": %u, \"pcrs\": %zu", (unsigned long long)ccErrors, drops,
                samples.size());
    // The fit runs only if every PCR sample has a kernel timestamp.
    const bool stamped = std::all_of(samples.begin(), samples.end(), [](auto& s) { return s.first >= 0; });
    if (samples.size() >= 3 && stamped) {
        const auto [a0, p0] = samples[0];
        std::vector<double> d, xs, dev;
        for (auto [arr, due] : samples) {
            // d is the arrival offset minus the PCR offset since the first sample, in ns; xs is
            // PCR time in seconds.
            d.push_back(double(arr - a0) - (due - p0));
            xs.push_back((due - p0) / 1e9);
        }
        const double offset = Median(d);
        for (double x : d) dev.push_back(std::fabs(x - offset) / 1000);
        double mx = 0, my = 0;
        for (size_t i = 0; i < d.size(); ++i) mx += xs[i], my += d[i];
        mx /= d.size(), my /= d.size();
        double sxx = 0, sxy = 0;
        for (size_t i = 0; i < d.size(); ++i) sxx += (xs[i] - mx) * (xs[i] - mx), sxy += (xs[i] - mx) * (d[i] - my);
        // The slope is in ns of drift per second of PCR time, and dividing by 1e3 gives ppm: 500
        // ns/s is 0.5 ppm. A zero spread of xs gives 0.
        const double slope = sxx ? sxy / sxx : 0;
        std::printf(", \"median_us\": %.1f, \"p95_us\": %.1f, \"max_us\": %.1f, \"slope_ppm\": %.2f, \"span_s\": %.3f, "
                    "\"arrival_span_s\": %.3f",
                    Round(Median(dev), 0.1), Round(Percentile(dev, 0.95), 0.1),
                    Round(*std::max_element(dev.begin(), dev.end()), 0.1), Round(slope / 1e3, 0.01), xs.back(),
                    (samples.back().first - a0) / 1e9);
    }
    if (all.size() >= 3) {
        std::vector<double> d;
        for (auto [arr, due] : all) d.push_back(double(arr - all[0].first) - (due - all[0].second));
        // The rate's small error against the clock would grow over the run:
        // take it out with the line through the first and last datagrams.
        const double slope = (d.back() - d.front()) / (all.back().second - all.front().second);
        for (size_t i = 0; i < d.size(); ++i) d[i] -= slope * (all[i].second - all[0].second);
        const double offset = Median(d);
        std::vector<double> dev;
        for (double x : d) dev.push_back(std::fabs(x - offset) / 1000);
        std::printf(", \"datagram_median_us\": %.1f, \"datagram_p95_us\": %.1f, \"datagram_max_us\": %.1f",
                    Round(Median(dev), 0.1), Round(Percentile(dev, 0.95), 0.1),
                    Round(*std::max_element(dev.begin(), dev.end()), 0.1));
    }
    // Closes the JSON object, which is written by hand; sizes appear in ascending order because
    // std::map keeps its keys sorted.
    std::printf("}\n");
    ::close(fd);
    return 0;
}
