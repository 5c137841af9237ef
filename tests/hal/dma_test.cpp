// DMA adapters: map-register grants, common buffers the device can reach
// (and nothing else), adapter channels granted at once or later, mapped
// transfers, and the fault knobs.
#include <cstring>
#include <thread>
#include <vector>

#include "platform/kernel/io.h"
#include "tests/hal/hal_fixture.h"

namespace {

// Describes a 32-bit PCI bus master in demand mode with the given maximum transfer; the refusal
// cases each change one field of it.
DEVICE_DESCRIPTION BusMaster(ULONG maximumLength) {
    DEVICE_DESCRIPTION d{};
    d.Version = DEVICE_DESCRIPTION_VERSION;
    d.Master = TRUE;
    d.DemandMode = TRUE;
    d.Dma32BitAddresses = TRUE;
    d.InterfaceType = PCIBus;
    d.DmaWidth = Width32Bits;
    d.DmaSpeed = Compatible;
    d.MaximumLength = maximumLength;
    return d;
}

class DmaTest : public HalFixture {
protected:
    // The call rewrites n with the number of map registers it grants, and that number is kept in
    // granted for the test to compare.
    PDMA_ADAPTER Get(ULONG maximumLength, ULONG registers) {
        DEVICE_DESCRIPTION d = BusMaster(maximumLength);
        ULONG n = registers;
        PDMA_ADAPTER adapter = IoGetDmaAdapter(nullptr, &d, &n);
        granted = n;
        return adapter;
    }
    // Every adapter a test gets is given back through its own operations table.
    void Put(PDMA_ADAPTER adapter) { adapter->DmaOperations->PutDmaAdapter(adapter); }
    ULONG granted = 0;
};

TEST_F(DmaTest, AdapterGrantsAtMostWhatItsMaximumLengthNeeds) {
    struct Case {
        ULONG maximumLength, asked, expected;
    };
    // Asking for more than the maximum length needs, or for 0, gets what it needs; asking for less
    // gets what was asked. A 100-byte maximum gets 1 register and one page (0x1000) gets 2.
    const Case cases[] = {
        {0x200000, 513, 513},  // 2 MiB: 512 pages plus one for an unaligned start
        {0x200000, 1000, 513},
        {0x200000, 16, 16},
        {0x200000, 0, 513},  // 0: as many as it needs
        {100, 5, 1},
        {0x1000, 5, 2},
    };
    for (const Case& c : cases) {
        PDMA_ADAPTER adapter = Get(c.maximumLength, c.asked);
        ASSERT_NE(adapter, nullptr);
        EXPECT_EQ(granted, c.expected) << c.maximumLength << " " << c.asked;
        EXPECT_EQ(adapter->Size, sizeof(DMA_ADAPTER));
        EXPECT_EQ(adapter->DmaOperations->Size, sizeof(DMA_OPERATIONS));
        // An alignment of 1 means a transfer may start at any byte.
        EXPECT_EQ(adapter->DmaOperations->GetDmaAlignment(adapter), 1u);
        Put(adapter);
    }
}

TEST_F(DmaTest, NoAdapterForWhatThisBusCannotServe) {
    struct Case {
        const char* name;
        void (*change)(DEVICE_DESCRIPTION&);
    };
    // Each case makes an otherwise valid description unservable, and every one of them returns no
    // adapter.
    const Case cases[] = {
        {"not a bus master", [](DEVICE_DESCRIPTION& d) { d.Master = FALSE; }},
        {"zero maximum length", [](DEVICE_DESCRIPTION& d) { d.MaximumLength = 0; }},
        {"unknown version", [](DEVICE_DESCRIPTION& d) { d.Version = 7; }},
    };
    for (const Case& c : cases) {
        DEVICE_DESCRIPTION d = BusMaster(0x10000);
        c.change(d);
        ULONG n = 17;
        EXPECT_EQ(IoGetDmaAdapter(nullptr, &d, &n), nullptr) << c.name;
    }
    // The fault knob refuses even a valid description; once it is cleared the same request gets an
    // adapter again.
    HalTestSetNoAdapter(true);
    EXPECT_EQ(Get(0x10000, 17), nullptr);
    HalTestSetNoAdapter(false);
    PDMA_ADAPTER adapter = Get(0x10000, 17);
    ASSERT_NE(adapter, nullptr);
    Put(adapter);
}

TEST_F(DmaTest, CommonBufferIsReachableExactlyWhileAllocated) {
    PDMA_ADAPTER adapter = Get(0x200000, 513);
    ASSERT_NE(adapter, nullptr);
    // 0x3064 bytes span four pages, the last one only partly used, so the cases below can test the
    // unused rest of that page.
    constexpr ULONG LENGTH = 0x3000 + 100;  // not a whole number of pages
    PHYSICAL_ADDRESS logical;
    auto* va = static_cast<unsigned char*>(adapter->DmaOperations->AllocateCommonBuffer(adapter, LENGTH, &logical, FALSE));
    ASSERT_NE(va, nullptr);
    const uint64_t bus = static_cast<uint64_t>(logical.QuadPart);
    // Both the virtual and the bus address start on a page boundary, and the whole buffer ends
    // below 4 GiB as a 32-bit device needs.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(va) % PAGE_SIZE, 0u);
    EXPECT_EQ(bus % PAGE_SIZE, 0u);
    EXPECT_LT(bus + LENGTH, uint64_t{1} << 32);
    // The buffer starts zero-filled, checked at its first and last byte.
    EXPECT_EQ(va[0], 0);
    EXPECT_EQ(va[LENGTH - 1], 0);

    // Device writes land in the buffer; host writes are what the device reads.
    const char text[] = "from the device";
    // bus::DmaToHost plays the device writing host memory, so bus address + 0x100 lands at va +
    // 0x100.
    ASSERT_TRUE(bus::DmaToHost(bus + 0x100, text, sizeof text));
    EXPECT_EQ(std::memcmp(va + 0x100, text, sizeof text), 0);
    va[LENGTH - 1] = 0x5A;
    unsigned char last = 0;
    // The device reading the last byte sees what the host stored there.
    ASSERT_TRUE(bus::DmaFromHost(bus + LENGTH - 1, &last, 1));
    EXPECT_EQ(last, 0x5A);

    struct Case {
        const char* name;
        uint64_t address;
        size_t length;
        bool reachable;
    };
    std::vector<unsigned char> scratch(LENGTH + PAGE_SIZE);
    // A transfer is reachable only when all of it lies in [bus, bus + LENGTH). With 4 KiB pages
    // the fourth case covers bus + 0x3064 up to bus + 0x4000, the page-rounded rest, and is still
    // refused.
    const Case cases[] = {
        {"whole buffer", bus, LENGTH, true},
        {"straddles the end", bus + LENGTH - 4, 8, false},
        {"one past the end", bus + LENGTH, 1, false},
        {"the page rounding past the end", bus + LENGTH, PAGE_SIZE - 100, false},
        {"just before the start", bus - 1, 2, false},
        {"elsewhere", 0x1000, 4, false},
    };
    // Each case must give the same answer for device reads and device writes.
    for (const Case& c : cases) {
        EXPECT_EQ(bus::DmaFromHost(c.address, scratch.data(), c.length), c.reachable) << c.name;
        EXPECT_EQ(bus::DmaToHost(c.address, scratch.data(), c.length), c.reachable) << c.name;
    }

    // Once freed, the bus address no longer reaches host memory and no common buffer is counted as
    // outstanding.
    adapter->DmaOperations->FreeCommonBuffer(adapter, LENGTH, logical, va, FALSE);
    EXPECT_FALSE(bus::DmaFromHost(bus, scratch.data(), 1));
    EXPECT_EQ(HalTestOutstandingCommonBuffers(), 0u);
    Put(adapter);
}

TEST_F(DmaTest, CommonBufferFailures) {
    PDMA_ADAPTER adapter = Get(0x200000, 513);
    ASSERT_NE(adapter, nullptr);
    PHYSICAL_ADDRESS logical;
    // A zero-length request gets no buffer.
    EXPECT_EQ(adapter->DmaOperations->AllocateCommonBuffer(adapter, 0, &logical, FALSE), nullptr);
    // With the failure knob set, a valid request fails and the logical address comes back as 0.
    HalTestSetCommonBufferFailure(true);
    EXPECT_EQ(adapter->DmaOperations->AllocateCommonBuffer(adapter, 0x200000, &logical, FALSE), nullptr);
    EXPECT_EQ(logical.QuadPart, 0);
    HalTestSetCommonBufferFailure(false);
    void* va = adapter->DmaOperations->AllocateCommonBuffer(adapter, 0x200000, &logical, FALSE);
    ASSERT_NE(va, nullptr);
    EXPECT_EQ(HalTestOutstandingCommonBuffers(), 1u);
    // Left allocated: a stop gives it back and the device loses it.
    const uint64_t bus = static_cast<uint64_t>(logical.QuadPart);
    HalStop();
    EXPECT_EQ(HalTestOutstandingCommonBuffers(), 0u);
    char byte;
    EXPECT_FALSE(bus::DmaFromHost(bus, &byte, 1));
    // Started again because the fixture's TearDown calls HalStop.
    HalStart();
}

// Execution routines record where and how they ran and answer as told.
struct Grant {
    // Returned by Execute as the routine's answer; the default gives back the channel and its
    // registers.
    IO_ALLOCATION_ACTION answer = DeallocateObject;
    PDEVICE_OBJECT device = nullptr;
    PDEVICE_OBJECT seenDevice = nullptr;
    PIRP seenIrp = nullptr;
    // Atomic because Execute may run on the DPC thread while the test thread reads these.
    std::atomic<int> runs{0};
    std::atomic<KIRQL> level{0};
    std::atomic<bool> onCallingThread{false};
    // Set by Allocate to the thread that asks, so Execute can tell whether it ran inside that
    // call.
    std::thread::id caller;
    PVOID mapRegisterBase = nullptr;
};

// Records device, request, level, thread and map register base, counts the run, and answers
// whatever the Grant was told to.
IO_ALLOCATION_ACTION Execute(PDEVICE_OBJECT device, PIRP irp, PVOID mapRegisterBase, PVOID context) {
    auto* g = static_cast<Grant*>(context);
    g->seenDevice = device;
    g->seenIrp = irp;
    g->level = KeGetCurrentIrql();
    g->onCallingThread = std::this_thread::get_id() == g->caller;
    g->mapRegisterBase = mapRegisterBase;
    ++g->runs;
    return g->answer;
}

// Raises to DISPATCH_LEVEL around the channel request and lowers it again before returning the
// status.
NTSTATUS Allocate(PDMA_ADAPTER adapter, ULONG registers, Grant& g) {
    g.caller = std::this_thread::get_id();
    const KIRQL old = KeRaiseIrqlToDpcLevel();
    const NTSTATUS status = adapter->DmaOperations->AllocateAdapterChannel(adapter, g.device, registers, Execute, &g);
    KeLowerIrql(old);
    return status;
}

// Gives back the channel at DISPATCH_LEVEL, as Allocate asks for it.
void FreeChannel(PDMA_ADAPTER adapter) {
    const KIRQL old = KeRaiseIrqlToDpcLevel();
    adapter->DmaOperations->FreeAdapterChannel(adapter);
    KeLowerIrql(old);
}

TEST_F(DmaTest, ChannelGrantedAtOnceOrLaterFromTheDpcThread) {
    for (bool later : {false, true}) {
        SCOPED_TRACE(later ? "later" : "at once");
        PDMA_ADAPTER adapter = Get(0x200000, 513);
        // The knob defers a grant that could be made at once, so Execute runs later from a queued
        // DPC instead of inside the call.
        HalTestSetGrantLater(later);
        DEVICE_OBJECT device{};
        // A pointer to the device stands in for a request; it is only compared, so any distinct
        // address serves.
        IRP* const irp = reinterpret_cast<IRP*>(&device);  // only compared, never used
        device.CurrentIrp = irp;
        Grant g;
        g.device = &device;
        ASSERT_EQ(Allocate(adapter, 513, g), STATUS_SUCCESS);
        if (!later) {
            EXPECT_EQ(g.runs.load(), 1);  // inside the call
        }
        // After the flush a deferred grant has run too; runs staying at 1 shows that neither way
        // runs Execute twice.
        KeFlushQueuedDpcs();
        EXPECT_EQ(g.runs.load(), 1);
        EXPECT_EQ(g.onCallingThread.load(), !later);
        EXPECT_EQ(g.level.load(), DISPATCH_LEVEL);
        EXPECT_NE(g.mapRegisterBase, nullptr);
        EXPECT_EQ(g.seenDevice, &device);
        EXPECT_EQ(g.seenIrp, irp);  // the device's current request
        // Cleared before the next round so the knob does not carry over.
        HalTestSetGrantLater(false);
        Put(adapter);
    }
}

TEST_F(DmaTest, ExecutionRoutineResultDecidesWhenTheNextRequestGetsTheChannel) {
    struct Case {
        const char* name;
        IO_ALLOCATION_ACTION answer;
        bool waiterRunsAtOnce;  // the second request is granted without any give-back
        bool registersKept;     // the first request's registers block a request for all of them
    };
    // The adapter has 17 registers and each of the first two requests takes 8, so the second waits
    // only for the channel, while the request for all 17 also waits for any registers the first
    // grant keeps.
    const Case cases[] = {
        {"DeallocateObject", DeallocateObject, true, false},
        {"DeallocateObjectKeepRegisters", DeallocateObjectKeepRegisters, true, true},
        {"KeepObject", KeepObject, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PDMA_ADAPTER adapter = Get(0x10000, 17);
        Grant first, second, all;
        first.answer = c.answer;
        ASSERT_EQ(Allocate(adapter, 8, first), STATUS_SUCCESS);
        ASSERT_EQ(first.runs.load(), 1);
        ASSERT_EQ(Allocate(adapter, 8, second), STATUS_SUCCESS);
        KeFlushQueuedDpcs();
        EXPECT_EQ(second.runs.load(), c.waiterRunsAtOnce ? 1 : 0);
        // KeepObject holds the channel, so the second request waits until FreeChannel, and is then
        // granted from the DPC thread.
        if (c.answer == KeepObject) {
            FreeChannel(adapter);  // gives back channel and registers: the waiter gets them
            KeFlushQueuedDpcs();
            EXPECT_EQ(second.runs.load(), 1);
            EXPECT_FALSE(second.onCallingThread.load());
        }
        // A request for every register waits while the first grant keeps its own.
        ASSERT_EQ(Allocate(adapter, 17, all), STATUS_SUCCESS);
        KeFlushQueuedDpcs();
        // Under KeepObject the first grant's registers went back with FreeChannel and the second
        // answered DeallocateObject, so all 17 are free; only DeallocateObjectKeepRegisters leaves
        // 8 held.
        EXPECT_EQ(all.runs.load(), c.registersKept && c.answer != KeepObject ? 0 : 1);
        if (c.answer == DeallocateObjectKeepRegisters) {
            const KIRQL old = KeRaiseIrqlToDpcLevel();
            // Returning the first grant's 8 registers lets the waiting request for 17 run.
            adapter->DmaOperations->FreeMapRegisters(adapter, first.mapRegisterBase, 8);
            KeLowerIrql(old);
            KeFlushQueuedDpcs();
            EXPECT_EQ(all.runs.load(), 1);
        }
        Put(adapter);
    }
}

TEST_F(DmaTest, RequestForMoreRegistersThanGrantedIsRefused) {
    // A 0x10000 maximum needs 17 registers, so asking for 4 grants exactly 4.
    PDMA_ADAPTER adapter = Get(0x10000, 4);
    ASSERT_EQ(granted, 4u);
    Grant g;
    // Five is more than the adapter was granted: the request is refused at once and Execute never
    // runs, not even after the flush.
    EXPECT_EQ(Allocate(adapter, 5, g), STATUS_INSUFFICIENT_RESOURCES);
    KeFlushQueuedDpcs();
    EXPECT_EQ(g.runs.load(), 0);
    Put(adapter);
}

// The usual bus-master pattern: map inside the execution routine, keep the
// channel while the device works, flush and free the channel at the end.
struct Mapper {
    // 0x3000 bytes of host memory; start sits 0x10 past the vector's start, with no page alignment
    // guaranteed.
    std::vector<unsigned char> host = std::vector<unsigned char>(0x3000, 0);
    unsigned char* start = host.data() + 0x10;
    // Asked-for length; MapTransfer overwrites it with the length it actually mapped.
    ULONG length = 0x2800;
    PHYSICAL_ADDRESS bus{};
    PVOID mapRegisterBase = nullptr;
    PDMA_ADAPTER adapter = nullptr;
};

TEST_F(DmaTest, MappedTransferIsReachableOnlyWhileMapped) {
    // The adapter gets 5 registers, of which the channel request below asks for 2.
    PDMA_ADAPTER adapter = Get(0x4000, 5);
    Mapper m;
    m.adapter = adapter;
    // Maps the transfer while it holds the channel and answers KeepObject, so channel and
    // registers stay held while the device works.
    auto execute = [](PDEVICE_OBJECT, PIRP, PVOID mapRegisterBase, PVOID context) {
        auto* m = static_cast<Mapper*>(context);
        m->mapRegisterBase = mapRegisterBase;
        m->bus = m->adapter->DmaOperations->MapTransfer(m->adapter, nullptr, mapRegisterBase, m->start, &m->length,
                                                        FALSE);
        return KeepObject;
    };
    const KIRQL old = KeRaiseIrqlToDpcLevel();
    ASSERT_EQ(adapter->DmaOperations->AllocateAdapterChannel(adapter, nullptr, 2, execute, &m), STATUS_SUCCESS);
    KeLowerIrql(old);
    // Two registers reach two pages from the buffer's start within its page.
    const ULONG reach = 2 * PAGE_SIZE - static_cast<ULONG>(reinterpret_cast<uintptr_t>(m.start) % PAGE_SIZE);
    EXPECT_EQ(m.length, std::min<ULONG>(0x2800, reach));
    const uint64_t address = static_cast<uint64_t>(m.bus.QuadPart);
    ASSERT_NE(address, 0u);
    const unsigned char byte = 0x77;
    // The last mapped byte reaches host memory at start[length - 1]; the byte one past it is
    // refused.
    EXPECT_TRUE(bus::DmaToHost(address + m.length - 1, &byte, 1));
    EXPECT_EQ(m.start[m.length - 1], 0x77);
    EXPECT_FALSE(bus::DmaToHost(address + m.length, &byte, 1));
    // Flushing ends the mapping, so even the first mapped byte is refused afterwards.
    EXPECT_TRUE(
        adapter->DmaOperations->FlushAdapterBuffers(adapter, nullptr, m.mapRegisterBase, m.start, m.length, FALSE));
    EXPECT_FALSE(bus::DmaToHost(address, &byte, 1));
    // Gives back the channel and the registers that KeepObject kept.
    FreeChannel(adapter);
    Put(adapter);
}

// The channel given back before the execution routine returns (by the
// routine itself here; by a DPC on another thread in a driver): whatever the
// routine then answers, channel and registers are free exactly once.
TEST_F(DmaTest, ChannelFreedInsideTheExecutionRoutineIsFreeAfterwards) {
    for (IO_ALLOCATION_ACTION answer : {KeepObject, DeallocateObject, DeallocateObjectKeepRegisters}) {
        SCOPED_TRACE(answer);
        PDMA_ADAPTER adapter = Get(0x10000, 17);
        struct Context {
            PDMA_ADAPTER adapter;
            IO_ALLOCATION_ACTION answer;
        } context{adapter, answer};
        // Gives back the channel before returning, so the answer that follows comes too late to
        // hold anything.
        auto execute = [](PDEVICE_OBJECT, PIRP, PVOID, PVOID c) {
            auto* context = static_cast<Context*>(c);
            context->adapter->DmaOperations->FreeAdapterChannel(context->adapter);
            return context->answer;
        };
        const KIRQL old = KeRaiseIrqlToDpcLevel();
        ASSERT_EQ(adapter->DmaOperations->AllocateAdapterChannel(adapter, nullptr, 8, execute, &context),
                  STATUS_SUCCESS);
        KeLowerIrql(old);
        Grant all;
        // Asking for all 17 registers is granted inside the call, with no flush, in all three
        // rounds.
        ASSERT_EQ(Allocate(adapter, 17, all), STATUS_SUCCESS);
        EXPECT_EQ(all.runs.load(), 1);  // at once: nothing is held any more
        Put(adapter);
    }
}

TEST_F(DmaTest, UnsupportedOperationsFailCleanly) {
    PDMA_ADAPTER adapter = Get(0x10000, 17);
    // ReadDmaCounter reads 0 and a scatter/gather list is refused with STATUS_NOT_SUPPORTED.
    EXPECT_EQ(adapter->DmaOperations->ReadDmaCounter(adapter), 0u);
    EXPECT_EQ(adapter->DmaOperations->GetScatterGatherList(adapter, nullptr, nullptr, nullptr, 0x1000, nullptr, nullptr,
                                                           FALSE),
              STATUS_NOT_SUPPORTED);
    Put(adapter);
}

}  // namespace

namespace {

// The whole path of a block: the device writes host memory by DMA and raises
// its line, the ISR acknowledges and queues the DPC, the DPC reads the buffer
// with plain loads. ThreadSanitizer checks that each step is ordered after
// the one before.
struct Path {
    RegisterDevice* device;
    unsigned char* buffer;
    KDPC dpc;
    // Filled by the DPC with a copy of the whole buffer; done opens after the copy so the test
    // thread can read it.
    std::vector<unsigned char> seen;
    Gate done;
};

TEST_F(DmaTest, DeviceDmaIsVisibleToTheDpcThatItsInterruptQueues) {
    constexpr ULONG LENGTH = 0x2000;
    RegisterDevice device;
    // Asking for 0 registers gets as many as a 0x2000 transfer needs.
    PDMA_ADAPTER adapter = Get(LENGTH, 0);
    PHYSICAL_ADDRESS logical;
    Path path;
    path.device = &device;
    path.buffer =
        static_cast<unsigned char*>(adapter->DmaOperations->AllocateCommonBuffer(adapter, LENGTH, &logical, FALSE));
    ASSERT_NE(path.buffer, nullptr);
    KeInitializeDpc(
        &path.dpc,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            auto* p = static_cast<Path*>(context);
            // Plain loads of the common buffer on the DPC thread; the data must be in place by
            // then, because the engine thread wrote it before raising the line.
            p->seen.assign(p->buffer, p->buffer + LENGTH);
            p->done.Open();
        },
        &path);
    const int line = device.resources.interruptLine;
    PKINTERRUPT object;
    auto isr = [](PKINTERRUPT, PVOID context) -> BOOLEAN {
        auto* p = static_cast<Path*>(context);
        // Claims only when STATUS reads 3, which Raise sets; writing ACK clears STATUS and lowers
        // the level-sensitive line so the interrupt does not come again.
        if (READ_PORT_ULONG(p->device->Port(RegisterDevice::STATUS)) != 3) return FALSE;
        WRITE_PORT_ULONG(p->device->Port(RegisterDevice::ACK), 1);
        KeInsertQueueDpc(&p->dpc, nullptr, nullptr);
        return TRUE;
    };
    ASSERT_EQ(IoConnectInterrupt(&object, isr, &path, nullptr, HalLineToVector(line), HalLineToIrql(line),
                                 HalLineToIrql(line), LevelSensitive, TRUE, 1, FALSE),
              STATUS_SUCCESS);
    std::vector<unsigned char> block(LENGTH);
    // i * 7 + 1, cut to a byte, gives a pattern unlike the zero-filled buffer, so a copy made
    // before the DMA would not match.
    for (ULONG i = 0; i < LENGTH; ++i) block[i] = static_cast<unsigned char>(i * 7 + 1);
    // This thread plays the device: the DMA write must come before Raise, otherwise the DPC could
    // copy the buffer before the data is there.
    std::thread engine([&] {
        ASSERT_TRUE(bus::DmaToHost(static_cast<uint64_t>(logical.QuadPart), block.data(), LENGTH));
        device.Raise();
    });
    // Waits until the DPC has copied the buffer, then joins the device thread before comparing.
    path.done.Wait();
    engine.join();
    EXPECT_EQ(path.seen, block);
    // Torn down in reverse order of setup: interrupt, then common buffer, then adapter.
    IoDisconnectInterrupt(object);
    adapter->DmaOperations->FreeCommonBuffer(adapter, LENGTH, logical, path.buffer, FALSE);
    Put(adapter);
}

}  // namespace
