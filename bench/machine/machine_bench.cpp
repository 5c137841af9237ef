// The card model's figures: how exactly the ASI output keeps its rate, and
// how fast the DMA engine moves blocks when nothing paces it.
//
// Inputs, named per figure:
//   OutputPacing/<Mbit>: the host keeps the output FIFO full the way the
//     output pump does (one 512 KiB block armed, the interrupt awaited, the
//     next armed); the card plays at REG_OUT_RATE for 10 s into a sink that
//     stamps every write with the monotonic clock. Figures: the long-run
//     rate against REG_OUT_RATE (ppm, least-squares), the bytes delivered at
//     the end against the ideal schedule (ppm), and how late the first byte
//     of each write left against its due time (median, 99th percentile,
//     worst, microseconds).
//   DmaToCard: pace = false, 512 KiB host-to-card blocks from one DMA
//     region, the output draining into a null sink.
//   DmaToHost: pace = false, 512 KiB card-to-host blocks, the capture FIFO
//     fed by the generator (its packet building is part of the figure).
//   PortWrite: one 32-bit write of REG_DELAY through the bus to a card with
//     its engine idle (the driver's delays are counted in such writes).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "machine/asi_card.h"
#include "machine/machine.h"
#include "platform/kernel/bus.h"

namespace {

using namespace machine;

// Stamps each write: (time, bytes so far). Written by the engine thread only;
// read after the card has stopped.
class StampingOutput : public OutputBinding {
public:
    StampingOutput() { stamps.reserve(1 << 20); }
    void Write(const uint8_t*, size_t n) override {
        total += n;
        stamps.push_back({SteadyNowNs(), total});
    }
    struct Stamp {
        int64_t ns;
        uint64_t bytes;
    };
    std::vector<Stamp> stamps;
    uint64_t total = 0;
};

// The host side: a 512 KiB DMA region and a wait on the card's line.
struct Host {
    std::vector<uint8_t> buffer = std::vector<uint8_t>(CARD_BLOCK_SIZE, 0x47);
    uint64_t address = 0;
    std::mutex m;
    std::condition_variable cv;
    uint64_t rises = 0;
    AsiCard* card = nullptr;

    Host() {
        address = bus::AllocateBusAddress(buffer.size());
        bus::RegisterDmaRegion(address, buffer.data(), buffer.size());
        bus::SetLineListener([this](int) {
            std::lock_guard lock(m);
            ++rises;
            cv.notify_all();
        });
    }
    void W(uint32_t r, uint32_t v) { bus::PortWrite32(card->PortBase() + r, v); }
    void Bring(bool capture, uint32_t rateBytes) {
        for (auto [r, v] : {std::pair{REG_SDRAM_CTRL, 4u}, {REG_SDRAM_CTRL, 0u}, {REG_SDRAM_CTRL, 8u},
                            {REG_SDRAM_CTRL, 0u}, {REG_WIN_WDATA, 2u}, {REG_SDRAM_CTRL, 0x80u},
                            {REG_SDRAM_CTRL, 0u}, {REG_SDRAM_READ_CFG, 0u}, {REG_SDRAM_WRITE_CFG, 0u},
                            {REG_WIN_WDATA, 1u}})
            W(r, v);
        W(REG_OUT_RATE, rateBytes);
        W(REG_RUN, 0);
        W(REG_RESET, 0);
        W(REG_RESET, 1);
        W(REG_RUN, 1);
        W(REG_DIRECTION, capture ? 1 : 0);
    }
    // One block each way round: arm, wait for the interrupt, acknowledge.
    bool Block(bool toHost) {
        uint64_t seen;
        {
            std::lock_guard lock(m);
            seen = rises;
        }
        W(REG_DMA_ADDR, static_cast<uint32_t>(address));
        W(REG_DMA_LEN, CARD_BLOCK_SIZE);
        W(REG_INTCSR, INTCSR_ARMED);
        W(REG_DMA_START, toHost ? DMA_START_TO_HOST : DMA_START_FROM_HOST);
        std::unique_lock lock(m);
        bool ok = cv.wait_for(lock, std::chrono::seconds(10), [&] { return rises > seen; });
        lock.unlock();
        W(REG_INTCSR, 0);
        return ok;
    }
};

void OutputPacing(benchmark::State& state) {
    const double mbit = static_cast<double>(state.range(0));
    const uint32_t rateBytes = static_cast<uint32_t>(mbit * 1e6 / 8);
    const int64_t runNs = 10'000'000'000;
    for (auto _ : state) {
        bus::Reset();
        auto sink = std::make_unique<StampingOutput>();
        StampingOutput* out = sink.get();
        Host host;
        CardOptions o;
        o.output = std::move(sink);
        auto card = std::make_unique<AsiCard>(std::move(o));
        card->Attach();
        host.card = card.get();
        host.Bring(false, rateBytes);
        int64_t start = SteadyNowNs();
        while (SteadyNowNs() - start < runNs)
            if (!host.Block(false)) state.SkipWithError("block not taken");
        card->Detach();  // the engine has stopped: the stamps are ours to read

        const auto& s = out->stamps;
        if (s.size() < 2) {
            state.SkipWithError("no output");
            break;
        }
        // The card never sends a byte before it is due, so the ideal
        // schedule's origin is the earliest origin any write implies; each
        // write's lag is how long after its first byte's due time it left
        // (the engine's wake-up latency shows here).
        double t0 = 1e300;
        for (const auto& st : s) t0 = std::min(t0, double(st.ns) - double(st.bytes) * 1e9 / rateBytes);
        std::vector<double> lags;
        lags.reserve(s.size());
        uint64_t before = 0;
        for (const auto& st : s) {
            lags.push_back((double(st.ns) - t0 - double(before) * 1e9 / rateBytes) / 1e3);
            before = st.bytes;
        }
        // Long-run rate: least-squares slope of bytes over time.
        double n = double(s.size()), mt = 0, mb = 0;
        for (const auto& st : s) {
            mt += double(st.ns - s[0].ns) / n;
            mb += double(st.bytes) / n;
        }
        double cov = 0, var = 0;
        for (const auto& st : s) {
            double dt = double(st.ns - s[0].ns) - mt;
            cov += dt * (double(st.bytes) - mb);
            var += dt * dt;
        }
        double slope = cov / var * 1e9;  // bytes per second
        double seconds = double(s.back().ns - s[0].ns) / 1e9;
        std::vector<double> sorted = lags;
        std::sort(sorted.begin(), sorted.end());
        state.counters["rate_error_ppm"] = (slope - rateBytes) / rateBytes * 1e6;
        state.counters["worst_lag_us"] = sorted.back();
        state.counters["median_lag_us"] = sorted[sorted.size() / 2];
        state.counters["p99_lag_us"] = sorted[sorted.size() * 99 / 100];
        state.counters["bytes_vs_ideal_ppm"] =
            (double(s.back().bytes) - (double(s.back().ns) - t0) * rateBytes / 1e9) / (seconds * rateBytes) * 1e6;
        state.counters["seconds"] = seconds;
        state.counters["underflow_bytes"] = double(card->Counters().underflowBytes);
        card.reset();
        bus::Reset();
    }
}
BENCHMARK(OutputPacing)->Arg(38)->Arg(200)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void Dma(benchmark::State& state, bool toHost) {
    bus::Reset();
    Host host;
    CardOptions o;
    o.pace = false;
    if (toHost) o.input = OpenInput(ParseInputBinding("generator:38"));
    AsiCard card(std::move(o));
    card.Attach();
    host.card = &card;
    host.Bring(toHost, 4'750'000);
    for (auto _ : state)
        if (!host.Block(toHost)) state.SkipWithError("block not moved");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(CARD_BLOCK_SIZE));
    card.Detach();
    bus::Reset();
}
void DmaToCard(benchmark::State& state) { Dma(state, false); }
void DmaToHost(benchmark::State& state) { Dma(state, true); }
void PortWrite(benchmark::State& state) {
    bus::Reset();
    AsiCard card;
    card.Attach();
    const uint32_t port = card.PortBase() + REG_DELAY;
    for (auto _ : state) bus::PortWrite32(port, 0);
    state.SetItemsProcessed(int64_t(state.iterations()));
    card.Detach();
    bus::Reset();
}
BENCHMARK(PortWrite);

BENCHMARK(DmaToCard)->UseRealTime()->MinTime(2.0);
BENCHMARK(DmaToHost)->UseRealTime()->MinTime(2.0);

}  // namespace
