/*
 * Reads the steady clock in nanoseconds and sleeps to an absolute CLOCK_MONOTONIC deadline in
 * short steps, optionally spinning through the final stretch.
 */
#include "machine/engine_clock.h"

#include <time.h>

#include <algorithm>
#include <chrono>

namespace machine {

int64_t SteadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SleepUntilClosely(int64_t deadlineNs, bool spin) {
    constexpr int64_t STEP_NS = 50'000;
    const int64_t spinNs = spin ? 20'000 : 0;
    for (;;) {
        timespec now;
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t t = int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
        if (t >= deadlineNs) return;
        if (deadlineNs - t <= spinNs) continue;  // the last stretch: spin
        // Each sleep ends at most 50 µs ahead or where the spin stretch begins; e.g. with spin and
        // 120 µs left, it sleeps 50 µs twice, then spins the last 20.
        const int64_t until = std::min(deadlineNs - spinNs, t + STEP_NS);
        const timespec ts{static_cast<time_t>(until / 1'000'000'000), static_cast<long>(until % 1'000'000'000)};
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    }
}

}  // namespace machine
