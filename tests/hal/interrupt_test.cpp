// Interrupt objects on the bus's level-sensitive, shared lines.
#include <thread>
#include <vector>

#include "tests/hal/hal_fixture.h"

namespace {

// An ISR whose answer is fixed: claims (and acknowledges the device, which
// lowers the line) or declines. Counts its calls and checks its level.
struct Isr {
    // Port of the device to acknowledge when the ISR claims.
    RegisterDevice* device = nullptr;
    bool claims = true;
    std::atomic<int> calls{0};
    std::atomic<KIRQL> level{0};
    // Set by IoConnectInterrupt and handed back to IoDisconnectInterrupt.
    PKINTERRUPT object = nullptr;
};

// Counts the call and records the IRQL; a declining ISR leaves the device alone, so its line stays
// asserted, while a claiming one writes ACK, which clears STATUS and lowers the line.
BOOLEAN IsrRoutine(PKINTERRUPT, PVOID context) {
    auto* isr = static_cast<Isr*>(context);
    ++isr->calls;
    isr->level = KeGetCurrentIrql();
    if (!isr->claims) return FALSE;
    WRITE_PORT_ULONG(isr->device->Port(RegisterDevice::ACK), 1);
    return TRUE;
}

// Connects at the line's own vector and IRQL, using that IRQL also as the synchronize level,
// level-sensitive and shared unless share is FALSE.
NTSTATUS Connect(Isr& isr, int line, BOOLEAN share = TRUE) {
    const KIRQL irql = HalLineToIrql(line);
    return IoConnectInterrupt(&isr.object, IsrRoutine, &isr, nullptr, HalLineToVector(line), irql, irql,
                              LevelSensitive, share, 1, FALSE);
}

class InterruptTest : public HalFixture {};

TEST_F(InterruptTest, VectorsMapToLinesAndBack) {
    // Each of these lines maps to a vector and back to the same line, with an IRQL from
    // DEVICE_LEVEL_BASE up to below HIGH_LEVEL.
    for (int line : {16, 17, 40, 63}) {
        EXPECT_EQ(HalVectorToLine(HalLineToVector(line)), line);
        EXPECT_GE(HalLineToIrql(line), DEVICE_LEVEL_BASE);
        EXPECT_LT(HalLineToIrql(line), HIGH_LEVEL);
    }
    // A vector that belongs to no line maps to -1.
    for (ULONG vector : {0u, 0x2Fu, 0x70u, 0xFFFFFFFFu}) EXPECT_EQ(HalVectorToLine(vector), -1) << vector;
}

TEST_F(InterruptTest, ClaimedInterruptRunsTheIsrAtItsLevelOnce) {
    RegisterDevice device;
    Isr isr;
    isr.device = &device;
    ASSERT_EQ(Connect(isr, device.resources.interruptLine), STATUS_SUCCESS);
    device.Raise();
    // Waits until delivery is idle, so the call count and level read below are final.
    HalTestWaitDeliveryIdle();
    EXPECT_EQ(isr.calls.load(), 1);
    EXPECT_EQ(isr.level.load(), HalLineToIrql(device.resources.interruptLine));
    // The ISR's ACK has lowered the line.
    EXPECT_FALSE(bus::LineAsserted(device.resources.interruptLine));
    IoDisconnectInterrupt(isr.object);
}

// An ISR that declines and one that claims, on one line, in both orders.
TEST_F(InterruptTest, SharedLineReachesTheIsrThatClaims) {
    for (bool claimerFirst : {false, true}) {
        SCOPED_TRACE(claimerFirst ? "claimer first" : "decliner first");
        RegisterDevice device;
        const int line = device.resources.interruptLine;
        Isr decliner, claimer;
        decliner.device = claimer.device = &device;
        decliner.claims = false;
        Isr& first = claimerFirst ? claimer : decliner;
        Isr& second = claimerFirst ? decliner : claimer;
        ASSERT_EQ(Connect(first, line), STATUS_SUCCESS);
        ASSERT_EQ(Connect(second, line), STATUS_SUCCESS);
        device.Raise();
        HalTestWaitDeliveryIdle();
        EXPECT_EQ(claimer.calls.load(), 1);
        // Connection order: the decliner is asked only when it comes first.
        EXPECT_EQ(decliner.calls.load(), claimerFirst ? 0 : 1);
        // A claimed interrupt leaves the line unmasked.
        EXPECT_FALSE(HalTestLineMasked(line));
        IoDisconnectInterrupt(first.object);
        IoDisconnectInterrupt(second.object);
    }
}

TEST_F(InterruptTest, UnclaimedLineIsMaskedUntilItIsAssertedAgainOrAnIsrConnects) {
    RegisterDevice device;
    const int line = device.resources.interruptLine;
    Isr decliner;
    decliner.device = &device;
    decliner.claims = false;
    ASSERT_EQ(Connect(decliner, line), STATUS_SUCCESS);
    device.Raise();
    HalTestWaitDeliveryIdle();
    // Asked once, then the line, still asserted, is left alone.
    EXPECT_EQ(decliner.calls.load(), 1);
    // With no ISR claiming, the line is masked while it stays asserted, so the decliner is not
    // asked over and over.
    EXPECT_TRUE(HalTestLineMasked(line));
    EXPECT_TRUE(bus::LineAsserted(line));

    // Going down and up again is a new interrupt.
    bus::SetLineLevel(line, false);
    device.Raise();
    HalTestWaitDeliveryIdle();
    EXPECT_EQ(decliner.calls.load(), 2);
    EXPECT_TRUE(HalTestLineMasked(line));

    // A new ISR on the line gets the interrupt that is still pending.
    Isr claimer;
    claimer.device = &device;
    // Connecting unmasks the line and delivers the interrupt still pending; the claimer's ACK then
    // lowers the line.
    ASSERT_EQ(Connect(claimer, line), STATUS_SUCCESS);
    HalTestWaitDeliveryIdle();
    EXPECT_EQ(claimer.calls.load(), 1);
    EXPECT_FALSE(HalTestLineMasked(line));
    EXPECT_FALSE(bus::LineAsserted(line));
    IoDisconnectInterrupt(decliner.object);
    IoDisconnectInterrupt(claimer.object);
}

TEST_F(InterruptTest, LineAssertedBeforeConnectIsDeliveredAtConnect) {
    RegisterDevice device;
    // The line is already asserted before any ISR is connected.
    device.Raise();
    Isr isr;
    isr.device = &device;
    ASSERT_EQ(Connect(isr, device.resources.interruptLine), STATUS_SUCCESS);
    HalTestWaitDeliveryIdle();
    EXPECT_EQ(isr.calls.load(), 1);
    IoDisconnectInterrupt(isr.object);
}

// An ISR that blocks until released, to hold the delivery thread inside it.
struct BlockingIsr {
    // The ISR lowers this line itself, since it writes no ACK.
    int line;
    Gate entered;
    Gate release;
    std::atomic<bool> returned{false};
};

// Opens entered, waits for release, lowers its line so delivery stops, and marks that it has
// returned.
BOOLEAN BlockingRoutine(PKINTERRUPT, PVOID context) {
    auto* b = static_cast<BlockingIsr*>(context);
    b->entered.Open();
    b->release.Wait();
    bus::SetLineLevel(b->line, false);
    b->returned = true;
    return TRUE;
}

TEST_F(InterruptTest, DisconnectWaitsForTheRunningIsr) {
    RegisterDevice device;
    const int line = device.resources.interruptLine;
    BlockingIsr b;
    b.line = line;
    PKINTERRUPT object;
    const KIRQL irql = HalLineToIrql(line);
    ASSERT_EQ(IoConnectInterrupt(&object, BlockingRoutine, &b, nullptr, HalLineToVector(line), irql, irql,
                                 LevelSensitive, TRUE, 1, FALSE),
              STATUS_SUCCESS);
    device.Raise();
    b.entered.Wait();
    bool returnedAtDisconnect = false;
    // Disconnects from another thread while the ISR is blocked; returnedAtDisconnect records
    // whether the ISR had finished by the time IoDisconnectInterrupt returned.
    std::thread disconnecter([&] {
        IoDisconnectInterrupt(object);
        returnedAtDisconnect = b.returned;
    });
    // Released only after the disconnecting thread has started, so the disconnect has to wait for
    // the running ISR.
    b.release.Open();
    disconnecter.join();
    EXPECT_TRUE(returnedAtDisconnect);
}

// The ISR and a synchronized routine both bump a plain counter and check
// that the other is not inside; ThreadSanitizer sees any overlap as a race.
struct Shared {
    RegisterDevice* device;
    // Plain, unsynchronized fields; only the exclusion given by KeSynchronizeExecution keeps the
    // two writers apart.
    long count = 0;
    bool inside = false;
    bool overlapped = false;
    KIRQL syncLevel = 0;
    bool wrongLevel = false;
};

// Flags an overlap if the other side is inside, and a wrong level if not running at syncLevel,
// then bumps the counter.
BOOLEAN Touch(Shared* s) {
    if (s->inside) s->overlapped = true;
    s->inside = true;
    if (KeGetCurrentIrql() != s->syncLevel) s->wrongLevel = true;
    ++s->count;
    s->inside = false;
    return TRUE;
}

TEST_F(InterruptTest, SynchronizeExecutionExcludesTheIsr) {
    constexpr int ROUNDS = 2000;
    RegisterDevice device;
    const int line = device.resources.interruptLine;
    Shared shared{&device};
    // The synchronize level is one above the line's IRQL; wrongLevel staying false shows the ISR
    // too runs at that level, not at the line's own.
    shared.syncLevel = static_cast<KIRQL>(HalLineToIrql(line) + 1);
    PKINTERRUPT object;
    auto isr = [](PKINTERRUPT, PVOID context) -> BOOLEAN {
        auto* s = static_cast<Shared*>(context);
        Touch(s);
        WRITE_PORT_ULONG(s->device->Port(RegisterDevice::ACK), 1);
        return TRUE;
    };
    ASSERT_EQ(IoConnectInterrupt(&object, isr, &shared, nullptr, HalLineToVector(line), HalLineToIrql(line),
                                 shared.syncLevel, LevelSensitive, TRUE, 1, FALSE),
              STATUS_SUCCESS);
    // Raises the line ROUNDS times on a second thread while the test thread calls
    // KeSynchronizeExecution.
    std::thread raiser([&] {
        for (int i = 0; i < ROUNDS; ++i) device.Raise();
    });
    int synchronized = 0;
    // Each call returns Touch's TRUE, so the sum equals ROUNDS.
    for (int i = 0; i < ROUNDS; ++i)
        synchronized += KeSynchronizeExecution(
            object, [](PVOID context) { return Touch(static_cast<Shared*>(context)); }, &shared);
    raiser.join();
    HalTestWaitDeliveryIdle();
    // Each synchronized call gives back its raised IRQL, leaving the test thread at PASSIVE_LEVEL.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    IoDisconnectInterrupt(object);
    EXPECT_EQ(synchronized, ROUNDS);
    EXPECT_FALSE(shared.overlapped);
    EXPECT_FALSE(shared.wrongLevel);
    // Above ROUNDS means the ISR ran at least once beside the synchronized routine.
    EXPECT_GT(shared.count, ROUNDS);  // the ISR ran too
}

TEST_F(InterruptTest, ConnectRefusals) {
    RegisterDevice device;
    const int line = device.resources.interruptLine;
    const ULONG vector = HalLineToVector(line);
    const KIRQL irql = HalLineToIrql(line);
    Isr exclusive;
    exclusive.device = &device;
    struct Case {
        const char* name;
        ULONG vector;
        KIRQL irql, syncIrql;
        BOOLEAN share;
        bool exclusiveFirst;
        NTSTATUS knob;
        NTSTATUS expected;
    };
    // Each case is refused for one reason; the last sets the fault knob, and the refusal returns
    // that knob's status.
    const Case cases[] = {
        {"not a line's vector", 0x10, irql, irql, TRUE, false, STATUS_SUCCESS, STATUS_INVALID_PARAMETER},
        {"synchronize level below the line's", vector, irql, static_cast<KIRQL>(irql - 1), TRUE, false,
         STATUS_SUCCESS, STATUS_INVALID_PARAMETER},
        {"unshared on a line in use", vector, irql, irql, FALSE, true, STATUS_SUCCESS, STATUS_INVALID_PARAMETER},
        {"shared where the first refused sharing", vector, irql, irql, TRUE, true, STATUS_SUCCESS,
         STATUS_INVALID_PARAMETER},
        {"injected failure", vector, irql, irql, TRUE, false, STATUS_INSUFFICIENT_RESOURCES,
         STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.exclusiveFirst) {
            // Connects the exclusive ISR unshared first, for the cases that need the line already
            // taken.
            ASSERT_EQ(Connect(exclusive, line, FALSE), STATUS_SUCCESS);
        }
        HalTestSetConnectFailure(c.knob);
        Isr isr;
        isr.device = &device;
        // Preset to a non-null value, so the check below shows that a refusal writes NULL.
        isr.object = reinterpret_cast<PKINTERRUPT>(&isr);  // must come back NULL
        EXPECT_EQ(IoConnectInterrupt(&isr.object, IsrRoutine, &isr, nullptr, c.vector, c.irql, c.syncIrql,
                                     LevelSensitive, c.share, 1, FALSE),
                  c.expected);
        EXPECT_EQ(isr.object, nullptr);
        HalTestSetConnectFailure(STATUS_SUCCESS);
        // Disconnected after each case, so the next case finds the line free.
        if (c.exclusiveFirst) IoDisconnectInterrupt(exclusive.object);
    }
    // Nothing is left connected by the refusals.
    Isr isr;
    isr.device = &device;
    // An unshared connect succeeds only on a line with no ISR, showing no refused connect left an
    // object behind.
    EXPECT_EQ(Connect(isr, line, FALSE), STATUS_SUCCESS);
    IoDisconnectInterrupt(isr.object);
}

// An ISR that claims but never lowers the line: delivery keeps going, and
// a stop must still end it and join the thread.
TEST_F(InterruptTest, StopEndsDeliveryOnALineThatStaysAsserted) {
    RegisterDevice device;
    Gate called;
    PKINTERRUPT object;
    const int line = device.resources.interruptLine;
    // Claims but writes no ACK, so the level-sensitive line stays asserted and delivery keeps
    // calling the ISR.
    auto isr = [](PKINTERRUPT, PVOID context) -> BOOLEAN {
        static_cast<Gate*>(context)->Open();
        return TRUE;
    };
    ASSERT_EQ(IoConnectInterrupt(&object, isr, &called, nullptr, HalLineToVector(line), HalLineToIrql(line),
                                 HalLineToIrql(line), LevelSensitive, TRUE, 1, FALSE),
              STATUS_SUCCESS);
    device.Raise();
    called.Wait();
    HalStop();  // returns: the test would hang otherwise
    // Started again because the fixture's TearDown calls HalStop.
    HalStart();
}

}  // namespace
