// The engines' real clock: monotonic nanoseconds, and a sleep to a deadline
// on it that a late wake-up does not carry past it by much. The card's and
// the box's engine threads pace their outputs by these; any thread may call.
#pragma once

#include <cstdint>

namespace machine {

// Nanoseconds on the steady (monotonic) clock.
int64_t SteadyNowNs();

// Sleeps until `deadlineNs` on the monotonic clock in steps of at most
// 50 µs (a few wake-ups' cost instead of a long spin's); `spin`: and spins
// the last 20 µs, which such a wake-up may be late.
void SleepUntilClosely(int64_t deadlineNs, bool spin);

}  // namespace machine
