// usbtx throughput: 1 MiB blocks through GetState/WriteData to an unpaced
// box with a null output, as the player hands them over, until every byte
// has reached the box. The library is loaded from its file, and so is a
// reference build of it that copies one byte at a time.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "machine/usb_box.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/usb_bus.h"
#include "platform/usb/ezusb_driver.h"
#include "platform/user/win32.h"

namespace {

constexpr uint32_t BLOCK = 1 << 20;
constexpr uint32_t STREAM_BLOCKS = 1024;  // 1 GiB

struct Library {
    void* module = nullptr;
    uint8_t (*OpenDevice)(void**, uint8_t) = nullptr;
    uint8_t (*CloseDevice)(void*) = nullptr;
    uint8_t (*WriteData)(const void*, int32_t) = nullptr;
    uint8_t (*GetState)() = nullptr;
    uint8_t (*DrainData)(uint32_t) = nullptr;

    explicit Library(const char* file) {
        std::error_code ec;
        const auto dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
        module = dlopen((dir / file).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) return;
        OpenDevice = reinterpret_cast<decltype(OpenDevice)>(dlsym(module, "OpenDevice"));
        CloseDevice = reinterpret_cast<decltype(CloseDevice)>(dlsym(module, "CloseDevice"));
        WriteData = reinterpret_cast<decltype(WriteData)>(dlsym(module, "WriteData"));
        GetState = reinterpret_cast<decltype(GetState)>(dlsym(module, "GetState"));
        DrainData = reinterpret_cast<decltype(DrainData)>(dlsym(module, "DrainData"));
    }
};

void Stream(benchmark::State& state, const char* file) {
    static Library block("libusbtx.so"), bytewise("libusbtx_bytewise.so");
    Library& lib = std::strcmp(file, "libusbtx.so") == 0 ? block : bytewise;
    if (!lib.module) {
        state.SkipWithError((std::string("cannot load ") + file).c_str());
        return;
    }
    usb::Reset();
    KernelConfig config;
    config.drivers.push_back(EzusbDriverConfig());
    KernelStart(config);
    machine::UsbBoxOptions o;
    o.pace = false;  // the null output, as fast as it takes it
    auto box = std::make_unique<machine::UsbBox>(std::move(o));
    box->Attach();

    std::vector<uint8_t> buf(BLOCK, 0x47);
    uint64_t bytes = 0;
    for (auto _ : state) {
        // One iteration: a 1 GiB stream handed over and drained, so that
        // only what reached the box counts, and the time it took to get there.
        void* h = nullptr;
        if (!lib.OpenDevice(&h, 0)) {
            state.SkipWithError("OpenDevice failed");
            break;
        }
        for (uint32_t i = 0; i < STREAM_BLOCKS; ++i) {
            while (!lib.GetState()) Sleep(1);
            if (!lib.WriteData(buf.data(), BLOCK)) {
                state.SkipWithError("WriteData refused");
                break;
            }
            bytes += BLOCK;
        }
        if (!lib.DrainData(60'000)) state.SkipWithError("DrainData failed");
        lib.CloseDevice(h);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    const auto c = box->Counters();
    state.counters["box_GiB"] = static_cast<double>(c.receivedBytes) / (1u << 30);
    // Ready requests per pass sent: above 1, the sender found the box full and slept.
    state.counters["asks_per_pass"] = static_cast<double>(c.readyRequests) / (static_cast<double>(c.receivedBytes) / 902'400);
    box.reset();
    KernelStop();
    usb::Reset();
}

void BM_BlockCopy(benchmark::State& state) { Stream(state, "libusbtx.so"); }
void BM_ByteAtATimeCopy(benchmark::State& state) { Stream(state, "libusbtx_bytewise.so"); }

// Real time: the work is shared by the caller, the sender and the box's engine.
BENCHMARK(BM_BlockCopy)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ByteAtATimeCopy)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
