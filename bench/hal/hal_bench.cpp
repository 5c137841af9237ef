// Costs on the interrupt path: a spin lock, a port access, a DPC round trip
// and a whole interrupt (line up -> ISR -> DPC -> waiter).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include "platform/kernel/bus.h"
#include "platform/kernel/hal.h"
#include "platform/kernel/ke.h"

namespace {

// Hal resets the bus both before HalStart and after HalStop, so each benchmark begins and ends
// with an empty bus.
struct Hal {
    Hal() {
        bus::Reset();
        HalStart();
    }
    ~Hal() {
        HalStop();
        bus::Reset();
    }
};

// Counts completions and lets the benchmark thread wait for the next one.
struct Signal {
    std::mutex mutex;
    std::condition_variable cv;
    // count only ever grows. A waiter asks for its own running total, so a Set that lands before
    // WaitFor is still counted.
    unsigned long count = 0;
    void Set() {
        std::lock_guard lock(mutex);
        ++count;
        cv.notify_one();
    }
    void WaitFor(unsigned long n) {
        std::unique_lock lock(mutex);
        // The predicate form returns at once if the completion already happened, and it also
        // absorbs spurious wakeups.
        cv.wait(lock, [&] { return count >= n; });
    }
};

// Device attaches a PCI function with 0x10 bytes of ports and an interrupt line. Every read
// returns 3, and every write lowers the line; the ISR uses this write as its acknowledgement.
class Device : public bus::PortDecoder {
public:
    Device() {
        bus::PciFunctionDesc desc;
        desc.hardwareId = "BENCH\\DEV";
        desc.ports = this;
        desc.portLength = 0x10;
        desc.hasInterrupt = true;
        const bus::PciSlot slot = bus::PciAttach(desc);
        // resources is copied from the enumerated function whose slot matches the one just
        // attached.
        for (auto& f : bus::PciEnumerate())
            if (f.slot == slot) resources = f.resources;
    }
    uint32_t ReadPort32(uint32_t) override { return 3; }
    void WritePort32(uint32_t, uint32_t) override { bus::SetLineLevel(resources.interruptLine, false); }
    bus::PciResources resources;
};

// No Hal is set up here, so the figure covers only an uncontended acquire and release.
void BM_SpinLockUncontended(benchmark::State& state) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    for (auto _ : state) {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        KeReleaseSpinLock(&lock, old);
    }
}
BENCHMARK(BM_SpinLockUncontended);

void BM_PortRead(benchmark::State& state) {
    Hal hal;
    Device device;
    auto* port = reinterpret_cast<PULONG>(static_cast<uintptr_t>(device.resources.portBase));
    for (auto _ : state) benchmark::DoNotOptimize(READ_PORT_ULONG(port));
}
BENCHMARK(BM_PortRead);

void BM_DpcRoundTrip(benchmark::State& state) {
    Hal hal;
    Signal signal;
    KDPC dpc;
    KeInitializeDpc(&dpc, [](PKDPC, PVOID c, PVOID, PVOID) { static_cast<Signal*>(c)->Set(); }, &signal);
    unsigned long n = 0;
    for (auto _ : state) {
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
        // Waiting for completion n before the next insert means the DPC is never still queued when
        // it is inserted again. Each insert therefore yields exactly one Set.
        signal.WaitFor(++n);
    }
}
BENCHMARK(BM_DpcRoundTrip)->UseRealTime();

struct InterruptPath {
    Device* device;
    KDPC dpc;
    Signal signal;
};

void BM_InterruptToDpc(benchmark::State& state) {
    Hal hal;
    Device device;
    InterruptPath path;
    path.device = &device;
    KeInitializeDpc(&path.dpc, [](PKDPC, PVOID c, PVOID, PVOID) { static_cast<InterruptPath*>(c)->signal.Set(); },
                    &path);
    const int line = device.resources.interruptLine;
    PKINTERRUPT object;
    // The ISR claims the interrupt only when the port reads 3. Its write lowers the
    // level-sensitive line so the line does not fire again; it then queues the DPC, which signals
    // the waiting benchmark thread.
    auto isr = [](PKINTERRUPT, PVOID c) -> BOOLEAN {
        auto* p = static_cast<InterruptPath*>(c);
        auto* port = reinterpret_cast<PULONG>(static_cast<uintptr_t>(p->device->resources.portBase));
        if (READ_PORT_ULONG(port) != 3) return FALSE;
        WRITE_PORT_ULONG(port, 0);
        KeInsertQueueDpc(&p->dpc, nullptr, nullptr);
        return TRUE;
    };
    // The vector and both IRQL arguments are derived from the device's line. The interrupt is
    // connected level-sensitive, shareable, on processor mask 1, without floating-point save.
    IoConnectInterrupt(&object, isr, &path, nullptr, HalLineToVector(line), HalLineToIrql(line), HalLineToIrql(line),
                       LevelSensitive, TRUE, 1, FALSE);
    unsigned long n = 0;
    for (auto _ : state) {
        // Raising the line starts one full pass: ISR, acknowledgement write, DPC and Set.
        bus::SetLineLevel(line, true);
        path.signal.WaitFor(++n);
    }
    // The interrupt is disconnected before path and device, which the ISR reaches through its
    // context, leave scope.
    IoDisconnectInterrupt(object);
}
BENCHMARK(BM_InterruptToDpc)->UseRealTime();

}  // namespace
