// The player end to end, on the headless host: a playlist row played by
// PlayThread through the card client or usbtx to the machine's card or box.
//
//   PlayToCardUnpaced, PlayToUsbUnpaced: one 256 MiB file (page cache warm
//     after the first pass), the output as fast as it takes blocks: bytes/s
//     through the whole path (aim: 1 GB/s or more); to the box also with
//     the seamless rewriting of continuity counters, beside the plain play.
//   PlayToCardAt213Mbit: Loop Play at the ASI maximum for 60 s: bytes the
//     card's output found missing (underflow), the rate it played against
//     the rate set, and the CPU of the play thread and the pump (aim: under
//     5 % of one core).
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app_resources.h"
#include "app/player/dialog.h"
#include "card/card_client.h"
#include "machine/machine.h"
#include "machine/port_binding.h"
#include "machine/usb_box.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/usb_bus.h"
#include "platform/ui/headless_host.h"
#include "platform/ui/operator.h"
#include "platform/usb/ezusb_driver.h"
#include "ts/ts_packet.h"

namespace {

using P = PlayerDialog;
constexpr uint64_t FILE_BYTES = (256ull << 20) / 188 * 188;
constexpr uint32_t ASI_MAX_KBPS = 213000;

// A TS file of 188-byte packets with a PCR on PID 0x100 every 20 packets at kbps.
std::string MakeFile(uint64_t bytes, uint32_t kbps) {
    const std::string path = "/tmp/player_bench_" + std::to_string(kbps) + ".ts";
    std::ifstream existing(path, std::ios::binary | std::ios::ate);
    if (existing && static_cast<uint64_t>(existing.tellg()) == bytes) return path;
    std::ofstream out(path, std::ios::binary);
    const double ticksPerPacket = 188 * 8.0 * 27e6 / (kbps * 1000.0);
    std::vector<uint8_t> packet(188);
    for (uint64_t n = 0; n < bytes / 188; ++n) {
        for (int i = 0; i < 188; ++i) packet[i] = static_cast<uint8_t>(i * 7 + n);
        packet[0] = 0x47, packet[1] = 0x01, packet[2] = 0x00, packet[3] = static_cast<uint8_t>(0x10 | (n & 15));
        if (n % 20 == 0) {
            const auto t = static_cast<uint64_t>(n * ticksPerPacket);
            packet[3] = static_cast<uint8_t>(0x30 | (n & 15)), packet[4] = 7, packet[5] = 0x10;
            WriteTsPcr(packet.data(), t);
        }
        out.write(reinterpret_cast<const char*>(packet.data()), 188);
    }
    return path;
}

// CPU nanoseconds of this process's threads with the given name.
uint64_t ThreadCpuNs(const std::string& name) {
    uint64_t total = 0;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return 0;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::string comm;
        std::getline(std::ifstream(base + "/comm"), comm);
        if (comm != name) continue;
        uint64_t ns = 0;
        std::ifstream(base + "/schedstat") >> ns;
        total += ns;
    }
    closedir(dir);
    return total;
}
uint64_t OwnThreadsCpuNs() { return ThreadCpuNs("ts-play") + ThreadCpuNs("ts-feeder") + ThreadCpuNs("ts-dmawriter"); }

// The machine, the kernel and the player with one row.
class Bench {
public:
    Bench(bool pace, const std::string& file) {
        usb::Reset();
        // The outputs are the null ones: the figures are the card's own counters.
        machine::CardOptions card;
        card.pace = pace;
        machine_.AddCard(std::move(card));
        machine::UsbBoxOptions box;
        box.pace = pace;
        box_ = std::make_unique<machine::UsbBox>(std::move(box));
        box_->Attach();
        KernelConfig config;
        config.modules.push_back({machine::CARD_HARDWARE_ID, "libvexlor.so", "vexlor"});
        config.drivers.push_back(EzusbDriverConfig());
        ok_ = KernelStart(config) == STATUS_SUCCESS;
        char dir[] = "/tmp/player_bench.XXXXXX";
        dir_ = mkdtemp(dir) ? dir : "/tmp";
        host_.SetModalHook([](ui::Dialog& d) { d.EndDialog(ui::IDOK); });
        dialog_ = std::make_unique<PlayerDialog>(host_, dir_ + "/pciconfig.db");
        dialog_->SetMeasureDiagnostics(nullptr);
        host_.Open(*dialog_);
        host_.AnswerFileDialog(file);
        ui::Operator(*dialog_).Click(P::IDC_ADD);
        ok_ = ok_ && dialog_->ListRowCount(P::IDC_LIST) == 1;
    }
    ~Bench() {
        host_.Close(*dialog_);
        dialog_.reset();
        CardClose();
        KernelStop();
        box_.reset();
        usb::Reset();
        std::remove((dir_ + "/pciconfig.db").c_str());
        rmdir(dir_.c_str());
    }
    bool Ok() const { return ok_; }
    PlayerDialog& D() { return *dialog_; }
    machine::AsiCard& Card() { return machine_.Card(0); }
    bool Click(int id) { return ui::Operator(*dialog_).Click(id); }
    bool WaitEnded() { return dialog_->WaitPlayThreadEnded(600'000); }

private:
    machine::Machine machine_;
    std::unique_ptr<machine::UsbBox> box_;
    ui::HeadlessHost host_;
    std::unique_ptr<PlayerDialog> dialog_;
    std::string dir_;
    bool ok_ = false;
};

void PlayUnpaced(benchmark::State& state, int output, bool seamless = false) {
    const std::string file = MakeFile(FILE_BYTES, 38000);
    Bench bench(false, file);
    if (!bench.Ok()) {
        state.SkipWithError("the stack did not start");
        return;
    }
    bench.D().SetSeamless(seamless);
    ui::Operator(bench.D()).Select(P::IDC_INTERFACE, output);
    for (auto _ : state) {
        // Stop, idle, gives the play buttons back at once.
        bench.Click(P::IDC_STOP);
        if (!bench.Click(P::IDC_SINGLE_PLAY) || !bench.WaitEnded() || PlayedBytes.load() != FILE_BYTES) {
            state.SkipWithError("the play did not carry the file");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FILE_BYTES));
}
void PlayToCardUnpaced(benchmark::State& state) { PlayUnpaced(state, OUTPUT_PCI); }
void PlayToUsbUnpaced(benchmark::State& state) { PlayUnpaced(state, OUTPUT_USB); }
// The same with the continuity rewriter at work on every block (every pass
// after the first is a restart for it).
void PlayToUsbUnpacedSeamless(benchmark::State& state) { PlayUnpaced(state, OUTPUT_USB, true); }
BENCHMARK(PlayToCardUnpaced)->UseRealTime()->MinTime(5.0)->Unit(benchmark::kMillisecond);
BENCHMARK(PlayToUsbUnpaced)->UseRealTime()->MinTime(5.0)->Unit(benchmark::kMillisecond);
BENCHMARK(PlayToUsbUnpacedSeamless)->UseRealTime()->MinTime(5.0)->Unit(benchmark::kMillisecond);

void PlayToCardAt213Mbit(benchmark::State& state) {
    const std::string file = MakeFile((64ull << 20) / 188 * 188, ASI_MAX_KBPS);
    Bench bench(true, file);
    if (!bench.Ok() || bench.D().ListText(P::IDC_LIST, 0, COL_RATE) != "213.000") {
        state.SkipWithError("the stack did not start or the file did not measure at 213.000");
        return;
    }
    const auto seconds = std::chrono::seconds(state.range(0));
    for (auto _ : state) {
        bench.Click(P::IDC_LOOP_PLAY);
        // The first seconds fill the rings and the card's FIFO.
        bench.D().WaitServing([] { return false; }, std::chrono::seconds(3));
        const machine::CardCounters c0 = bench.Card().Counters();
        const uint64_t cpu0 = OwnThreadsCpuNs();
        const auto t0 = std::chrono::steady_clock::now();
        // The output count against the time, every 10 ms: the slope of the
        // least-squares line is the rate played, free of the engine's steps.
        double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
        while (std::chrono::steady_clock::now() - t0 < seconds) {
            bench.D().WaitServing([] { return false; }, std::chrono::milliseconds(10));
            const double x = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            const double y = static_cast<double>(bench.Card().Counters().outputBytes - c0.outputBytes);
            n += 1, sx += x, sy += y, sxx += x * x, sxy += x * y;
        }
        const machine::CardCounters c1 = bench.Card().Counters();
        const uint64_t cpu1 = OwnThreadsCpuNs();
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        bench.Click(P::IDC_STOP);
        bench.WaitEnded();
        const double wanted = ASI_MAX_KBPS * 1000.0 / 8;
        const double played = (n * sxy - sx * sy) / (n * sxx - sx * sx);
        state.counters["underflow_bytes"] = static_cast<double>(c1.underflowBytes - c0.underflowBytes);
        state.counters["output_restarts"] = static_cast<double>(c1.outputStarts - c0.outputStarts);
        state.counters["rate_error_ppm"] = (played / wanted - 1.0) * 1e6;
        state.counters["register_bytes_per_s"] = CardRateRegisterValue(ASI_MAX_KBPS);
        state.counters["own_threads_cpu_pct"] = 100.0 * (cpu1 - cpu0) / 1e9 / elapsed;
    }
}
BENCHMARK(PlayToCardAt213Mbit)->Arg(60)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
