// The capture protocol through the whole stack: arm a card-to-host block,
// wait for the driver's event, read 512 KiB. Against an unpaced card with a
// generator input, so the card never waits for its ASI input.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "driver/vexlor_ioctl.h"
#include "machine/machine.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_test.h"
#include "platform/user/setupapi.h"
#include "platform/user/win32.h"

namespace {

using namespace vexlor;

// Ioctl passes one buffer as both input and output, so whatever the driver answers overwrites what
// was sent. It returns only whether DeviceIoControl succeeded and discards the byte count.
bool Ioctl(HANDLE h, DWORD code, void* buffer, DWORD size) {
    DWORD bytes = 0;
    return DeviceIoControl(h, code, buffer, size, buffer, size, &bytes, nullptr) != 0;
}

// Command packs value ahead of sub into a RegCommand and sends it through VEXLOR_IOCTL_INTCSR.
// Commands that take no argument send value 0.
bool Command(HANDLE h, uint32_t sub, uint32_t value = 0) {
    RegCommand c{value, sub};
    return Ioctl(h, VEXLOR_IOCTL_INTCSR, &c, sizeof c);
}

// OpenFirstCard opens interface index 0 of the present card-interface devices for reading and
// writing. It returns INVALID_HANDLE_VALUE when no such interface is enumerated or its detail
// cannot be fetched.
HANDLE OpenFirstCard() {
    const GUID guid = {VEXLOR_INTERFACE_GUID.data1, VEXLOR_INTERFACE_GUID.data2, VEXLOR_INTERFACE_GUID.data3,
                       {VEXLOR_INTERFACE_GUID.data4[0], VEXLOR_INTERFACE_GUID.data4[1], VEXLOR_INTERFACE_GUID.data4[2],
                        VEXLOR_INTERFACE_GUID.data4[3], VEXLOR_INTERFACE_GUID.data4[4], VEXLOR_INTERFACE_GUID.data4[5],
                        VEXLOR_INTERFACE_GUID.data4[6], VEXLOR_INTERFACE_GUID.data4[7]}};
    HDEVINFO set = SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    HANDLE h = INVALID_HANDLE_VALUE;
    if (SetupDiEnumDeviceInterfaces(set, nullptr, &guid, 0, &data)) {
        DWORD size = 0;
        // This first detail call has no buffer and serves only to learn the required size in size.
        // Its failure is expected, so it is not checked.
        SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &size, nullptr);
        std::vector<char> buffer(size);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
        // cbSize takes the fixed size of the struct, not the size of the larger buffer, because
        // the second detail call checks this field.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, size, nullptr, nullptr))
            h = CreateFileA(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    // The device-info list is destroyed on every path, whether or not a handle was opened.
    SetupDiDestroyDeviceInfoList(set);
    return h;
}

// The card is added to the machine before KernelStart. Teardown then runs in reverse: the handles
// are closed, the kernel is stopped, the machine is destroyed and the log is cleared.
void BM_CaptureProtocol(benchmark::State& state) {
    auto m = std::make_unique<machine::Machine>();
    machine::CardOptions card;
    card.pace = false;
    card.input = machine::OpenInput(machine::ParseInputBinding("generator:38"));
    m->AddCard(std::move(card));
    KernelConfig config;
    config.modules.push_back({machine::CARD_HARDWARE_ID, "libvexlor.so", "vexlor"});
    if (KernelStart(config) != STATUS_SUCCESS) {
        state.SkipWithError("kernel did not start");
        return;
    }
    HANDLE h = OpenFirstCard();
    // The event auto-resets (second argument FALSE) and starts unsignaled, so each signal releases
    // exactly one wait in the loop.
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // The event handle's value is narrowed to 32 bits to fit EventRegistration.
    EventRegistration reg{static_cast<uint32_t>(reinterpret_cast<uintptr_t>(event))};
    DWORD bytes = 0;
    // These setup steps short-circuit in order: register the event, initialise SDRAM, then stop
    // the card with SET_RUN 0. The first failure leaves ok false.
    bool ok = h != INVALID_HANDLE_VALUE &&
              DeviceIoControl(h, VEXLOR_IOCTL_SET_EVENT, &reg, sizeof reg, nullptr, 0, &bytes, nullptr) &&
              Command(h, CARD_CMD_INIT_SDRAM) && Command(h, CARD_CMD_SET_RUN, 0);
    // The direction register is written while the card is stopped, between SET_RUN 0 and SET_RUN
    // 1.
    RegAccess dir{REG_DIRECTION, 1, 0};
    ok = ok && Ioctl(h, VEXLOR_IOCTL_REG_WRITE, &dir, sizeof dir) && Command(h, CARD_CMD_SET_RUN, 1);
    std::vector<uint8_t> block(DMA_BLOCK_SIZE);
    // On a setup failure the error is set once here, and the loop breaks on its first pass. The
    // cleanup below still runs either way.
    if (!ok) state.SkipWithError("card did not open");
    for (auto _ : state) {
        if (!ok) break;
        // Each iteration arms one read and waits up to 10 s for the driver's event. It then reads
        // exactly DMA_BLOCK_SIZE bytes, and a short read counts as failure.
        if (!Command(h, CARD_CMD_ARM_READ) || WaitForSingleObject(event, 10000) != WAIT_OBJECT_0 ||
            !ReadFile(h, block.data(), DMA_BLOCK_SIZE, &bytes, nullptr) || bytes != DMA_BLOCK_SIZE) {
            state.SkipWithError("a block did not arrive");
            break;
        }
        benchmark::DoNotOptimize(block.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * DMA_BLOCK_SIZE);
    // Time per iteration is the time per block; bytes_per_second the capture rate.
    state.counters["blocks"] = static_cast<double>(state.iterations());
    if (event) CloseHandle(event);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    KernelStop();
    // The machine is destroyed only after KernelStop has returned.
    m.reset();
    DbgLogClear();
}
BENCHMARK(BM_CaptureProtocol)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
