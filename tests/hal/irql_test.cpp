// Interrupt levels, spin locks and interlocked operations.
#include <thread>
#include <vector>

#include "tests/hal/hal_fixture.h"

namespace {

TEST(Irql, RaiseAndLowerTrackTheCallingThreadOnly) {
    ASSERT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // The level belongs to the calling thread: raising here leaves a freshly started thread at
    // PASSIVE_LEVEL, and each raise reports the level that was current before it.
    KIRQL old = 0xFF;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // 0xFF is only a value different from PASSIVE_LEVEL, so this check passes only if KeRaiseIrql
    // actually wrote the previous level.
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KIRQL elsewhere = 0xFF;
    // The lambda runs on a new thread and reads that thread's own level, which has never been
    // raised.
    std::thread([&] { elsewhere = KeGetCurrentIrql(); }).join();
    EXPECT_EQ(elsewhere, PASSIVE_LEVEL);
    // The thread is already at DISPATCH_LEVEL, so the previous level returned equals the current
    // one, and raising to the same level is accepted.
    EXPECT_EQ(KeRaiseIrqlToDpcLevel(), DISPATCH_LEVEL);
    KeRaiseIrql(HIGH_LEVEL, &old);
    EXPECT_EQ(old, DISPATCH_LEVEL);
    // Lowering goes back in steps, HIGH to DISPATCH to PASSIVE, so the thread ends at
    // PASSIVE_LEVEL for the next test.
    KeLowerIrql(DISPATCH_LEVEL);
    KeLowerIrql(PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(SpinLock, AcquireRaisesToDispatchAndReleaseRestores) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    // The value returned is the level before the raise (PASSIVE_LEVEL here), and KeLowerIrql
    // restores it.
    const KIRQL atDpc = KeRaiseIrqlToDpcLevel();
    // The AtDpcLevel and FromDpcLevel variants change no level, so the caller must already be at
    // DISPATCH_LEVEL; the rules test reports a call made below it.
    KeAcquireSpinLockAtDpcLevel(&lock);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseSpinLockFromDpcLevel(&lock);
    KeLowerIrql(atDpc);
}

// A plain counter guarded only by the spin lock: a lost update (or, under
// ThreadSanitizer, a race report) shows a lock that does not exclude.
TEST(SpinLock, ExcludesOtherThreads) {
    // With 4 threads of 20000 rounds each, the counter must reach exactly 80000.
    constexpr int THREADS = 4, ROUNDS = 20000;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < ROUNDS; ++i) {
                KIRQL old;
                KeAcquireSpinLock(&lock, &old);
                // A plain read-modify-write: two threads inside it at once would lose an
                // increment, so only the lock keeps the total exact.
                ++counter;
                KeReleaseSpinLock(&lock, old);
            }
        });
    for (auto& t : threads) t.join();
    // long{THREADS} makes the multiplication happen in long.
    EXPECT_EQ(counter, long{THREADS} * ROUNDS);
}

TEST(Interlocked, ReturnValuesAndResults) {
    // Each case gives a start value, one operation, what it must return and what must be stored
    // afterwards.
    struct Case {
        const char* name;
        LONG start;
        LONG (*op)(volatile LONG*);
        LONG returned;
        LONG after;
    };
    // Increment and decrement return the new value, while the exchange forms return the old one;
    // INT32_MAX + 1 wraps to INT32_MIN rather than saturating.
    const Case cases[] = {
        {"increment", 41, [](volatile LONG* v) { return InterlockedIncrement(v); }, 42, 42},
        {"decrement to zero", 1, [](volatile LONG* v) { return InterlockedDecrement(v); }, 0, 0},
        {"exchange returns old", 7, [](volatile LONG* v) { return InterlockedExchange(v, 9); }, 7, 9},
        {"exchange-add returns old", 5, [](volatile LONG* v) { return InterlockedExchangeAdd(v, -3); }, 5, 2},
        {"compare-exchange hit", 4, [](volatile LONG* v) { return InterlockedCompareExchange(v, 8, 4); }, 4, 8},
        {"compare-exchange miss", 4, [](volatile LONG* v) { return InterlockedCompareExchange(v, 8, 5); }, 4, 4},
        {"increment wraps", INT32_MAX, [](volatile LONG* v) { return InterlockedIncrement(v); }, INT32_MIN,
         INT32_MIN},
    };
    for (const Case& c : cases) {
        volatile LONG value = c.start;
        EXPECT_EQ(c.op(&value), c.returned) << c.name;
        EXPECT_EQ(value, c.after) << c.name;
    }
    int a = 0, b = 0;
    PVOID volatile p = &a;
    // The comparand &b does not match the stored &a, so nothing is stored and the old value &a
    // comes back.
    EXPECT_EQ(InterlockedCompareExchangePointer(&p, &b, &b), &a);  // miss
    EXPECT_EQ(p, &a);
    // Now the comparand matches, so &b is stored, and the return is still the old value &a.
    EXPECT_EQ(InterlockedCompareExchangePointer(&p, &b, &a), &a);  // hit
    EXPECT_EQ(InterlockedExchangePointer(&p, nullptr), &b);
    EXPECT_EQ(p, nullptr);
}

// The operations are barriers: data written before an interlocked publish
// is seen by the thread that observes it (ThreadSanitizer checks the pairing).
TEST(Interlocked, PublishOrdersPlainData) {
    int payload = 0;
    volatile LONG flag = 0;
    std::thread producer([&] {
        payload = 1234;
        // The payload is written before the flag, so a thread that sees flag == 1 must also see
        // 1234.
        InterlockedExchange(&flag, 1);
    });
    while (InterlockedCompareExchange(&flag, 1, 1) != 1) std::this_thread::yield();
    EXPECT_EQ(payload, 1234);
    producer.join();
}

}  // namespace
