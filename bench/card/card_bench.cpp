// Playout through the whole path: PlayRing -> feeder -> DmaRing -> DMA
// writer -> driver -> card, with the card's output bound to the null sink.
//
//   PlayoutUnpaced: the card plays as fast as it can; bytes/s is what the
//     card client moves (aim: ten times the ASI maximum, 270 MB/s or more).
//   PumpCpuAt38Mbit: the card plays at 38 Mbit/s and a producer keeps the
//     PlayRing fed as the play engine does; the feeder's and the DMA
//     writer's CPU time per second of stream (aim: under 5 % of one core).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "card/card_client.h"
#include "machine/machine.h"
#include "machine/port_binding.h"
#include "platform/kernel/kernel.h"

namespace {

constexpr uint32_t PLAY_BLOCK = 1 << 20;

class Stack {
public:
    explicit Stack(bool pace)
    {
        machine::CardOptions o;
        o.pace = pace;
        o.input = machine::OpenInput(machine::ParseInputBinding("null"));
        o.output = machine::OpenOutput(machine::ParseOutputBinding("null"));
        m_machine.AddCard(std::move(o));
        KernelConfig config;
        config.modules.push_back({machine::CARD_HARDWARE_ID, "libvexlor.so", "vexlor"});
        m_ok = KernelStart(config) == STATUS_SUCCESS && CardOpen(0) == 0 && CardStart(false) == 0;
    }
    ~Stack()
    {
        CardClose();
        KernelStop();
    }
    bool Ok() const { return m_ok; }

private:
    machine::Machine m_machine;
    bool m_ok = false;
};

std::vector<uint8_t> Packets(size_t length)
{
    std::vector<uint8_t> v(length);
    for (size_t i = 0; i < length; ++i)
        v[i] = i % 188 == 0 ? 0x47 : static_cast<uint8_t>(i * 13);
    return v;
}

// CPU nanoseconds of this process's threads with the given name.
uint64_t ThreadCpuNs(const std::string& name)
{
    uint64_t total = 0;
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return 0;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::string comm;
        std::getline(std::ifstream(base + "/comm"), comm);
        if (comm != name)
            continue;
        uint64_t ns = 0;
        std::ifstream(base + "/schedstat") >> ns;
        total += ns;
    }
    closedir(dir);
    return total;
}

void PlayoutUnpaced(benchmark::State& state)
{
    Stack stack(false);
    if (!stack.Ok()) {
        state.SkipWithError("the card did not start");
        return;
    }
    const auto block = Packets(PLAY_BLOCK);
    for (auto _ : state) {
        int r;
        while ((r = CardPutPlayData(block.data(), PLAY_BLOCK)) == 0)
            std::this_thread::yield();
        if (r < 0) {
            state.SkipWithError("the output stopped");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * PLAY_BLOCK);
}
BENCHMARK(PlayoutUnpaced)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);

void PumpCpuAt38Mbit(benchmark::State& state)
{
    Stack stack(true);
    if (!stack.Ok() || CardSetRate(38000) == -1) {
        state.SkipWithError("the card did not start");
        return;
    }
    const auto block = Packets(PLAY_BLOCK);
    constexpr auto STREAM = std::chrono::seconds(5);
    for (auto _ : state) {
        const uint64_t feeder0 = ThreadCpuNs("ts-feeder");
        const uint64_t writer0 = ThreadCpuNs("ts-dmawriter");
        const auto start = std::chrono::steady_clock::now();
        // The play engine's way: offer a block, wait 2 ms while there is no room.
        while (std::chrono::steady_clock::now() - start < STREAM) {
            if (CardPutPlayData(block.data(), PLAY_BLOCK) == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double feeder = (ThreadCpuNs("ts-feeder") - feeder0) / 1e9;
        const double writer = (ThreadCpuNs("ts-dmawriter") - writer0) / 1e9;
        state.counters["feeder_cpu_pct"] = 100.0 * feeder / seconds;
        state.counters["dmawriter_cpu_pct"] = 100.0 * writer / seconds;
        state.counters["pump_cpu_pct"] = 100.0 * (feeder + writer) / seconds;
    }
}
BENCHMARK(PumpCpuAt38Mbit)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
