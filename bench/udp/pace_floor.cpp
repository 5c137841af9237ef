// The least a sender can spend to put each 7-packet datagram on the wire
// when its first packet is due: a loop that sleeps to each datagram's time
// (absolute, timer slack 1 ns) and sends it, nothing else. Its CPU is the
// floor under any player that keeps that rule; `multicat -U` beside it shows
// what sending late, two at a time, saves.
//
//   pace_floor --rate MBIT --seconds S --dest ADDR:PORT
//
// Prints one line: "datagrams N cpu_s X late_median_ns N late_p95_ns N".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
    double mbit = 0, seconds = 0;
    std::string dest;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--rate") mbit = std::atof(argv[i + 1]);
        else if (a == "--seconds") seconds = std::atof(argv[i + 1]);
        else if (a == "--dest") dest = argv[i + 1];
    }
    const auto colon = dest.rfind(':');
    if (mbit <= 0 || seconds <= 0 || colon == std::string::npos) {
        std::fprintf(stderr, "usage: pace_floor --rate MBIT --seconds S --dest ADDR:PORT\n");
        return 2;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::atoi(dest.c_str() + colon + 1)));
    if (inet_pton(AF_INET, dest.substr(0, colon).c_str(), &to.sin_addr) != 1) {
        std::fprintf(stderr, "pace_floor: bad address %s\n", dest.c_str());
        return 2;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        std::perror("pace_floor: socket");
        return 1;
    }
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    uint8_t datagram[7 * 188];
    std::memset(datagram, 0xFF, sizeof datagram);
    for (int p = 0; p < 7; ++p) {
        datagram[p * 188] = 0x47;
        datagram[p * 188 + 1] = 0x1F;  // null packets
    }
    const double nsPerDatagram = sizeof datagram * 8 * 1e3 / mbit;
    const int64_t start = NowNs();
    const auto count = static_cast<uint64_t>(seconds * 1e9 / nsPerDatagram);
    std::vector<int64_t> late;
    late.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        const int64_t due = start + static_cast<int64_t>(i * nsPerDatagram);
        const timespec until{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
        late.push_back(NowNs() - due);
        (void)::send(fd, datagram, sizeof datagram, 0);
    }
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    const double cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    std::sort(late.begin(), late.end());
    std::printf("datagrams %llu cpu_s %.3f late_median_ns %lld late_p95_ns %lld\n",
                static_cast<unsigned long long>(count), cpu,
                static_cast<long long>(late.empty() ? 0 : late[late.size() / 2]),
                static_cast<long long>(late.empty() ? 0 : late[late.size() * 95 / 100]));
    ::close(fd);
    return 0;
}
