// Measuring 1 GiB transport-stream files against reading them with cat.
//
//   dense: PCRs throughout; the measurement reads a window at each end.
//   worst: PCRs only near the start; the backward PCR scan crosses the whole
//          file. It reads the packet headers in place in a mapping of the
//          file, so it should cost less than reading the file with cat.
//
// Both files are made under /tmp at start and removed at exit; each is read
// once before timing so the page cache is warm for the measurement and cat
// alike. The *_cold runs drop the file from the page cache before each
// iteration (outside the timing): then the disk decides, and a walk toward
// the start cannot have the reading ahead that cat's forward reads get.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/user/file.h"
#include "ts/stream_analysis.h"
#include "ts/ts_packet.h"

namespace {

constexpr uint64_t FILE_BYTES = 1ull << 30;
constexpr int PACKET = 188;
constexpr uint64_t TICKS_PER_PACKET = 2700;  // 15.040 Mbit/s

std::string DensePath, WorstPath;

void WritePacket(uint8_t* p, bool pcr, uint64_t ticks) {
    for (int i = 0; i < PACKET; ++i) p[i] = 0xFF;
    p[0] = TS_SYNC_BYTE;
    p[1] = 0x01;
    p[2] = 0x00;
    if (!pcr) {
        p[3] = 0x10;
        return;
    }
    p[3] = 0x30;
    p[4] = 7;
    p[5] = 0x10;
    WriteTsPcr(p, ticks);
}

// pcrUntil: packets from this index on carry no PCR.
bool MakeFile(const std::string& path, uint64_t pcrEvery, uint64_t pcrUntil) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const uint64_t packets = FILE_BYTES / PACKET;
    std::vector<uint8_t> chunk;
    chunk.reserve(PACKET * 8192);
    for (uint64_t i = 0; i < packets; ++i) {
        size_t at = chunk.size();
        chunk.resize(at + PACKET);
        WritePacket(&chunk[at], i < pcrUntil && i % pcrEvery == 0, i * TICKS_PER_PACKET);
        if (chunk.size() >= PACKET * 8192 || i + 1 == packets) {
            if (std::fwrite(chunk.data(), 1, chunk.size(), f) != chunk.size()) {
                std::fclose(f);
                return false;
            }
            chunk.clear();
        }
    }
    return std::fclose(f) == 0;
}

void Warm(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    std::vector<char> buf(1 << 20);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
}

// Drops the file's pages from the page cache (timing paused).
void Cool(benchmark::State& state, const std::string& path, bool cold) {
    if (!cold) return;
    state.PauseTiming();
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd >= 0) {
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
    state.ResumeTiming();
}

void Measure(benchmark::State& state, const std::string* path, bool cold) {
    int rc = 0;
    for (auto _ : state) {
        Cool(state, *path, cold);
        File file;
        if (!file.Open(*path, File::modeRead | File::shareDenyNone)) {
            state.SkipWithError("cannot open");
            return;
        }
        TsPacketSize = 0;
        int packetSize = 0, spanMs = 0;
        rc = MeasureTsFile(file, packetSize, spanMs, {});
        benchmark::DoNotOptimize(rc);
    }
    state.counters["rate_kbps"] = rc;
    // Bytes of the file, not bytes read: the dense case reads two windows.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(FILE_BYTES));
}

void Cat(benchmark::State& state, const std::string* path, bool cold) {
    std::string command = "cat '" + *path + "' > /dev/null";
    for (auto _ : state) {
        Cool(state, *path, cold);
        int rc = std::system(command.c_str());
        benchmark::DoNotOptimize(rc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(FILE_BYTES));
}

}  // namespace

BENCHMARK_CAPTURE(Measure, dense_1GiB, &DensePath, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Cat, dense_1GiB, &DensePath, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Measure, worst_1GiB, &WorstPath, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Cat, worst_1GiB, &WorstPath, false)->Unit(benchmark::kMillisecond)->UseRealTime();
// A few iterations: each reads 1 GiB from the disk.
BENCHMARK_CAPTURE(Measure, worst_1GiB_cold, &WorstPath, true)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Cat, worst_1GiB_cold, &WorstPath, true)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::string base = "/tmp/tsdeck_bench_" + std::to_string(::getpid());
    DensePath = base + "_dense.ts";
    WorstPath = base + "_worst.ts";
    bool made = MakeFile(DensePath, 40, ~0ull) && MakeFile(WorstPath, 40, 400);
    int result = 0;
    if (!made) {
        std::fprintf(stderr, "cannot create the 1 GiB files under /tmp\n");
        result = 1;
    } else {
        Warm(DensePath);
        Warm(WorstPath);
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    std::remove(DensePath.c_str());
    std::remove(WorstPath.c_str());
    return result;
}
