// Interrupt request levels, spin locks, interlocked operations and stalls.
//
// There is no processor to mask here: the IRQL is a per-thread number that the
// kernel's own threads set (the DPC thread runs at DISPATCH_LEVEL, the
// interrupt-delivery thread at each interrupt's synchronize level) and that
// drivers raise and lower around their spin locks. Tracking it lets the
// verifier catch the rules that a real system enforces with a bug check.
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <thread>

#include "platform/kernel/hal_internal.h"

#include "platform/kernel/ke.h"
#include "platform/kernel/verifier.h"

namespace {

thread_local KIRQL t_irql = PASSIVE_LEVEL;

// A nonzero word that names the calling thread as a spin lock's owner, so a
// release by a thread that does not hold the lock (or a second acquire by the
// holder, which would spin forever) is reported instead of corrupting it.
thread_local char t_ownerTag;
ULONG_PTR OwnerToken() { return reinterpret_cast<ULONG_PTR>(&t_ownerTag); }

std::atomic_ref<ULONG_PTR> LockWord(PKSPIN_LOCK lock) { return std::atomic_ref<ULONG_PTR>(*lock); }


// Takes the lock word without touching the IRQL. False when the caller
// already holds it (reported).
bool AcquireLockWord(PKSPIN_LOCK lock) {
    const ULONG_PTR me = OwnerToken();
    auto word = LockWord(lock);
    for (unsigned spins = 0;; ++spins) {
        ULONG_PTR expected = 0;
        // Acquire: pairs with the release store in ReleaseLockWord, so what
        // the previous holder wrote under the lock is visible to us.
        if (word.compare_exchange_weak(expected, me, std::memory_order_acquire, std::memory_order_relaxed)) return true;
        if (expected == me) {
            VfReport("SPIN_LOCK_ALREADY_OWNED", "spin lock acquired again by the thread that holds it");
            return false;
        }
        // The holder is another thread of this process that may have been
        // preempted; yielding keeps two cores from burning each other out.
        if (spins > 64) std::this_thread::yield();
    }
}

void ReleaseLockWord(PKSPIN_LOCK lock) {
    auto word = LockWord(lock);
    if (word.load(std::memory_order_relaxed) != OwnerToken()) {
        VfReport("SPIN_LOCK_NOT_OWNED", "spin lock released by a thread that does not hold it");
        return;
    }
    // Release: pairs with the acquire in AcquireLockWord.
    word.store(0, std::memory_order_release);
}

}  // namespace

KIRQL KeGetCurrentIrql() { return t_irql; }

void KeRaiseIrql(KIRQL newIrql, KIRQL* oldIrql) {
    const KIRQL current = t_irql;
    if (oldIrql) *oldIrql = current;
    if (newIrql < current) {
        // Raising to a lower level would silently lower it; keep the level.
        KiReport("IRQL_NOT_GREATER_OR_EQUAL", "KeRaiseIrql to %u from %u", newIrql, current);
        return;
    }
    t_irql = newIrql;
}

void KeLowerIrql(KIRQL newIrql) {
    const KIRQL current = t_irql;
    if (newIrql > current) {
        KiReport("IRQL_NOT_LESS_OR_EQUAL", "KeLowerIrql to %u from %u", newIrql, current);
        return;
    }
    t_irql = newIrql;
}

KIRQL KeRaiseIrqlToDpcLevel() {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

void KeInitializeSpinLock(PKSPIN_LOCK lock) { LockWord(lock).store(0, std::memory_order_relaxed); }

void KeAcquireSpinLock(PKSPIN_LOCK lock, KIRQL* oldIrql) {
    KeRaiseIrql(DISPATCH_LEVEL, oldIrql);
    AcquireLockWord(lock);
}

void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql) {
    ReleaseLockWord(lock);
    KeLowerIrql(newIrql);
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
    if (t_irql < DISPATCH_LEVEL)
        KiReport("IRQL_NOT_DISPATCH_LEVEL", "KeAcquireSpinLockAtDpcLevel at level %u", t_irql);
    AcquireLockWord(lock);
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) {
    if (t_irql < DISPATCH_LEVEL)
        KiReport("IRQL_NOT_DISPATCH_LEVEL", "KeReleaseSpinLockFromDpcLevel at level %u", t_irql);
    ReleaseLockWord(lock);
}

bool KiAcquireSpinLockRaw(PKSPIN_LOCK lock) { return AcquireLockWord(lock); }
void KiReleaseSpinLockRaw(PKSPIN_LOCK lock) { ReleaseLockWord(lock); }
void KiSetCurrentIrql(KIRQL irql) { t_irql = irql; }

// The Windows interlocked functions are full barriers; the sequentially
// consistent builtins are the same here, and work on the volatile words the
// drivers declare.
LONG InterlockedIncrement(volatile LONG* target) { return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedDecrement(volatile LONG* target) { return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedExchange(volatile LONG* target, LONG value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
LONG InterlockedCompareExchange(volatile LONG* target, LONG exchange, LONG comparand) {
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;  // the value found, whether or not it was replaced
}
LONG InterlockedExchangeAdd(volatile LONG* target, LONG value) {
    return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
PVOID InterlockedCompareExchangePointer(PVOID volatile* target, PVOID exchange, PVOID comparand) {
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

void KeStallExecutionProcessor(ULONG microseconds) {
    // A stall must not give up the processor at raised IRQL, so this spins on
    // the monotonic clock rather than sleeping.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
    while (std::chrono::steady_clock::now() < until) {
    }
}

void KiReport(const char* rule, const char* format, ...) {
    char detail[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(detail, sizeof detail, format, args);
    va_end(args);
    VfReport(rule, detail);
}
