/*
 * Implements the real clocks, a virtual clock, and the process-wide choice between them.
 * VirtualClock derives both of its readings from one atomic millisecond count: SystemSeconds adds
 * the count's whole seconds to the start time. CurrentClock returns the installed clock, or the
 * built-in real one when none is installed.
 */
#include "platform/user/clock.h"

#include <chrono>

namespace platform {

uint64_t RealClock::TickMs() const {
    using namespace std::chrono;
    // steady_clock's epoch is unspecified, so only differences between ticks carry meaning.
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

int64_t RealClock::SystemSeconds() const {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

VirtualClock::VirtualClock(int64_t startSystemSeconds) : startSeconds_(startSystemSeconds) {}

uint64_t VirtualClock::TickMs() const {
    // Pairs with the release in Advance: a reader sees the whole step.
    return elapsedMs_.load(std::memory_order_acquire);
}

int64_t VirtualClock::SystemSeconds() const {
    // With start 1000 and tick 2500 ms, this gives 1002; fractions of a second are dropped.
    return startSeconds_ + static_cast<int64_t>(TickMs() / 1000);
}

void VirtualClock::Advance(uint64_t ms) {
    elapsedMs_.fetch_add(ms, std::memory_order_acq_rel);
}

void VirtualClock::AdvanceTo(uint64_t tickMs) {
    // A failed exchange reloads current. The loop stops once the count is at least tickMs, so a
    // smaller target, or a larger value set by a racing Advance, is left untouched.
    uint64_t current = elapsedMs_.load(std::memory_order_acquire);
    while (current < tickMs &&
           !elapsedMs_.compare_exchange_weak(current, tickMs, std::memory_order_acq_rel)) {
    }
}

namespace {
RealClock realClock;
std::atomic<ClockSource*> installed{nullptr};
}  // namespace

ClockSource& CurrentClock() {
    // Pairs with the release in InstallClock: the clock object is fully built.
    ClockSource* c = installed.load(std::memory_order_acquire);
    return c ? *c : realClock;
}

void InstallClock(ClockSource* clock) {
    // Installing the real clock stores nullptr, so restoring it (as ScopedClock may) matches the
    // empty state CurrentClock falls back from.
    installed.store(clock == &realClock ? nullptr : clock, std::memory_order_release);
}

}  // namespace platform
