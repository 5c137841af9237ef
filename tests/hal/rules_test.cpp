// Rules the kernel core and the HAL report to the verifier, and the state
// each broken call leaves behind (unchanged, never corrupted).
#include <functional>

#include "platform/kernel/kernel_test.h"
#include "tests/hal/hal_fixture.h"

namespace {

// RulesTest adds nothing to HalFixture and only names the suite.
class RulesTest : public HalFixture {};

// Each case breaks one rule; the loop checks that the verifier reported that rule and that the
// level is back at PASSIVE_LEVEL afterwards.
TEST_F(RulesTest, BrokenCallsAreReportedAndChangeNothing) {
    struct Case {
        const char* name;
        const char* rule;
        std::function<void()> breakIt;
    };
    // The lock, adapter, mutex and fast mutex are shared by every case, so each case must leave
    // them as it found them.
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    DEVICE_DESCRIPTION desc{};
    desc.Master = TRUE;
    desc.MaximumLength = 0x10000;
    ULONG registers = 17;
    // registers is passed by address, so the call can write a count back into it.
    PDMA_ADAPTER adapter = IoGetDmaAdapter(nullptr, &desc, &registers);
    ASSERT_NE(adapter, nullptr);
    DMA_OPERATIONS& ops = *adapter->DmaOperations;
    // The address of a plain stack int stands for a buffer or range that was never allocated or
    // mapped.
    int notABuffer = 0;
    KMUTEX mutex;
    // A mutex initialized this way starts signaled, with state 1.
    KeInitializeMutex(&mutex, 0);
    FAST_MUTEX fastMutex;
    ExInitializeFastMutex(&fastMutex);

    const Case cases[] = {
        {"raise to a lower level", "IRQL_NOT_GREATER_OR_EQUAL",
         [] {
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             KIRQL ignored;
             // Raising to a lower level is refused, and the level stays at DISPATCH_LEVEL.
             KeRaiseIrql(APC_LEVEL, &ignored);
             EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
             KeLowerIrql(old);
         }},
        {"lower to a higher level", "IRQL_NOT_LESS_OR_EQUAL",
         [] {
             // The call is made at PASSIVE_LEVEL; lowering "up" to DISPATCH_LEVEL is refused and
             // the level stays where it was.
             KeLowerIrql(DISPATCH_LEVEL);
             EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
         }},
        {"release a spin lock not held", "SPIN_LOCK_NOT_OWNED",
         [&] {
             const KIRQL old = KeRaiseIrqlToDpcLevel();
             KeReleaseSpinLockFromDpcLevel(&lock);
             KeLowerIrql(old);
             // 0 means free, so the lock stays free after the rejected release.
             EXPECT_EQ(lock, 0u);
         }},
        {"release a spin lock another thread holds", "SPIN_LOCK_NOT_OWNED",
         [&] {
             KIRQL old;
             // The other thread acquires the lock and ends without releasing it, so the lock keeps
             // that thread as its owner.
             std::thread([&] { KeAcquireSpinLock(&lock, &old); }).join();
             const KIRQL atDpc = KeRaiseIrqlToDpcLevel();
             KeReleaseSpinLockFromDpcLevel(&lock);
             KeLowerIrql(atDpc);
             EXPECT_NE(lock, 0u);  // still the other thread's
             // The lock is reset to free so that later cases can use it.
             KeInitializeSpinLock(&lock);
         }},
        {"acquire a spin lock twice", "SPIN_LOCK_ALREADY_OWNED",
         [&] {
             KIRQL old;
             KeAcquireSpinLock(&lock, &old);
             KeAcquireSpinLockAtDpcLevel(&lock);  // would spin forever
             // The second acquire is reported and does not take the lock again, so this one
             // release leaves it free.
             KeReleaseSpinLock(&lock, old);
             EXPECT_EQ(lock, 0u);
         }},
        {"at-DPC-level acquire below dispatch", "IRQL_NOT_DISPATCH_LEVEL",
         [&] {
             // It is called at PASSIVE_LEVEL, below DISPATCH_LEVEL.
             KeAcquireSpinLockAtDpcLevel(&lock);
             KeReleaseSpinLockFromDpcLevel(&lock);
         }},
        {"flush DPCs at dispatch level", "WAIT_AT_RAISED_IRQL",
         [] {
             const KIRQL old = KeRaiseIrqlToDpcLevel();
             KeFlushQueuedDpcs();
             KeLowerIrql(old);
         }},
        {"acquire a mutex at dispatch level", "BLOCKING_LOCK_AT_RAISED_IRQL",
         [&] {
             const KIRQL old = KeRaiseIrqlToDpcLevel();
             // Even with no timeout given, the wait at raised level returns STATUS_TIMEOUT and
             // does not block.
             EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_TIMEOUT);
             KeLowerIrql(old);
             // A state of 1 means the mutex is still signaled, so it was not taken.
             EXPECT_EQ(KeReadStateMutex(&mutex), 1);  // not taken
         }},
        {"acquire a fast mutex at dispatch level", "BLOCKING_LOCK_AT_RAISED_IRQL",
         [&] {
             const KIRQL old = KeRaiseIrqlToDpcLevel();
             ExAcquireFastMutex(&fastMutex);
             KeLowerIrql(old);
             // The fast mutex's event stays signaled (1), so it was not acquired.
             EXPECT_EQ(KeReadStateEvent(&fastMutex.Event), 1);  // not taken
         }},
        {"disconnect an interrupt never connected", "INTERRUPT_NOT_CONNECTED",
         [] { IoDisconnectInterrupt(reinterpret_cast<PKINTERRUPT>(0x1000)); }},
        {"unmap a range never mapped", "UNMAP_OF_UNMAPPED_RANGE",
         [&] { MmUnmapIoSpace(&notABuffer, sizeof notABuffer); }},
        {"free a common buffer never allocated", "FREE_OF_UNKNOWN_COMMON_BUFFER",
         [&] {
             PHYSICAL_ADDRESS logical{};
             ops.FreeCommonBuffer(adapter, sizeof notABuffer, logical, &notABuffer, FALSE);
         }},
        {"allocate a channel below dispatch level", "IRQL_NOT_DISPATCH_LEVEL",
         [&] {
             // The callback asks for the adapter object to be deallocated, so the channel is not
             // kept.
             auto keep = [](PDEVICE_OBJECT, PIRP, PVOID, PVOID) { return DeallocateObject; };
             // Made at PASSIVE_LEVEL, the call still returns STATUS_SUCCESS; the only effect of
             // the broken rule is the report.
             EXPECT_EQ(ops.AllocateAdapterChannel(adapter, nullptr, 1, keep, nullptr), STATUS_SUCCESS);
         }},
        {"free a channel not held", "ADAPTER_CHANNEL_NOT_HELD",
         [&] {
             const KIRQL old = KeRaiseIrqlToDpcLevel();
             // No channel was ever allocated on this adapter.
             ops.FreeAdapterChannel(adapter);
             KeLowerIrql(old);
         }},
        {"free map registers not kept", "MAP_REGISTERS_NOT_HELD",
         [&] {
             const KIRQL old = KeRaiseIrqlToDpcLevel();
             ops.FreeMapRegisters(adapter, &notABuffer, 1);
             KeLowerIrql(old);
         }},
        {"flush a transfer never mapped", "FLUSH_OF_UNMAPPED_TRANSFER",
         [&] { EXPECT_FALSE(ops.FlushAdapterBuffers(adapter, nullptr, &notABuffer, &notABuffer, 4, FALSE)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The record scope holds only this case's reports, so VfReported cannot be satisfied by an
        // earlier case.
        VfRecordScope record;
        c.breakIt();
        EXPECT_TRUE(VfReported(c.rule));
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    }
    // The adapter is handed back once all cases have run.
    ops.PutDmaAdapter(adapter);
}

// A line left asserted is masked and logged rather than delivered forever,
// whether nobody claims it or an ISR claims it without servicing the device.
TEST_F(RulesTest, LineLeftAssertedIsMaskedAndLogged) {
    struct Case {
        const char* name;
        PKSERVICE_ROUTINE isr;
        const char* logged;
    };
    const Case cases[] = {
        {"nobody claims", [](PKINTERRUPT, PVOID) -> BOOLEAN { return FALSE; }, "claimed by no service routine"},
        {"claimed, never serviced", [](PKINTERRUPT, PVOID) -> BOOLEAN { return TRUE; }, "interrupt storm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh device, so a line masked by the first case cannot affect the
        // second.
        RegisterDevice device;
        const int line = device.resources.interruptLine;
        PKINTERRUPT object;
        // Vector and level both come from the line; the interrupt is level-sensitive, so it keeps
        // firing while the line stays asserted.
        ASSERT_EQ(IoConnectInterrupt(&object, c.isr, nullptr, nullptr, HalLineToVector(line), HalLineToIrql(line),
                                     HalLineToIrql(line), LevelSensitive, TRUE, 1, FALSE),
                  STATUS_SUCCESS);
        DbgLogClear();
        // Neither ISR acknowledges the device, so the line stays asserted after delivery.
        device.Raise();
        // The check waits for delivery to settle, so the masking has already happened when it is
        // checked.
        HalTestWaitDeliveryIdle();
        EXPECT_TRUE(HalTestLineMasked(line));
        // Masking stops delivery but does not deassert the line; the device is still asserting it.
        EXPECT_TRUE(bus::LineAsserted(line));
        const std::string log = DbgLogRead();
        // The log names the line number and the reason, the reason differing by case.
        EXPECT_NE(log.find("line " + std::to_string(line)), std::string::npos) << log;
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        IoDisconnectInterrupt(object);
    }
}

}  // namespace

namespace {

// SelfDisconnect is the context the ISR receives: the device it acknowledges, its own interrupt
// object, and a gate it opens when it has run.
struct SelfDisconnect {
    RegisterDevice* device = nullptr;
    PKINTERRUPT object = nullptr;
    Gate done;
};

// Disconnecting from inside the ISR is a level violation; the object must
// still outlive the ISR (AddressSanitizer would see it freed under it).
TEST_F(RulesTest, IsrThatDisconnectsItselfIsReportedAndFreedAfterItReturns) {
    // One record scope spans the whole test, so the report made inside the ISR is kept.
    VfRecordScope record;
    RegisterDevice device;
    SelfDisconnect s;
    s.device = &device;
    const int line = device.resources.interruptLine;
    auto isr = [](PKINTERRUPT interrupt, PVOID context) -> BOOLEAN {
        auto* self = static_cast<SelfDisconnect*>(context);
        // The ISR services the device first, so the disconnect is the one call here that breaks a
        // rule.
        WRITE_PORT_ULONG(self->device->Port(RegisterDevice::ACK), 1);
        IoDisconnectInterrupt(interrupt);
        self->done.Open();
        return TRUE;
    };
    ASSERT_EQ(IoConnectInterrupt(&s.object, isr, &s, nullptr, HalLineToVector(line), HalLineToIrql(line),
                                 HalLineToIrql(line), LevelSensitive, TRUE, 1, FALSE),
              STATUS_SUCCESS);
    device.Raise();
    // The gate only shows that the ISR reached its end; waiting for delivery to go idle ensures
    // that it has returned before anything is checked.
    s.done.Wait();
    HalTestWaitDeliveryIdle();
    // The disconnect was made at the device's raised level, and it is reported as a level
    // violation.
    EXPECT_TRUE(VfReported("IRQL_NOT_LESS_OR_EQUAL"));
    // It is gone: the next interrupt on the line finds no ISR.
    device.Raise();
    HalTestWaitDeliveryIdle();
    // With no ISR left to claim the line, it is masked, as when nobody claims it.
    EXPECT_TRUE(HalTestLineMasked(line));
}

}  // namespace
