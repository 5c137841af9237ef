// What the application reads as time: the system time in whole seconds and a
// millisecond tick count. Dialog timers and the elapsed-time displays run on
// it; waits, time-outs and sleeps never do (they use the real monotonic clock),
// so a test can move this clock an hour ahead without any wait changing length.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

// A source of application time. Implementations must be safe to read from any
// thread.
class ClockSource {
public:
    virtual ~ClockSource() = default;
    // Milliseconds since an arbitrary start, never going backwards.
    virtual uint64_t TickMs() const = 0;
    // Seconds since 1970-01-01 00:00:00 UTC.
    virtual int64_t SystemSeconds() const = 0;
};

// The real clocks: steady clock for ticks, system clock for the time of day.
class RealClock final : public ClockSource {
public:
    uint64_t TickMs() const override;
    int64_t SystemSeconds() const override;
};

// A clock that only moves when told to. Readers on other threads see each
// step whole (both readings derive from one atomic millisecond count).
class VirtualClock final : public ClockSource {
public:
    // Starts at the given system time (UTC seconds) with tick 0.
    explicit VirtualClock(int64_t startSystemSeconds = 1767225600 /* 2026-01-01 */);
    uint64_t TickMs() const override;
    int64_t SystemSeconds() const override;
    // Moves the clock forward; a dialog host fires the timers that fell due at
    // its next dispatch (the headless host's Advance steps through them in order).
    void Advance(uint64_t ms);
    // Moves the clock to an absolute tick, never backwards.
    void AdvanceTo(uint64_t tickMs);

private:
    int64_t startSeconds_;
    std::atomic<uint64_t> elapsedMs_{0};
};

// The process-wide clock that the application reads. Installing nullptr
// restores the real clock. The installed clock must outlive its installation.
ClockSource& CurrentClock();
void InstallClock(ClockSource* clock);

// Installs a clock for the lifetime of a scope (tests).
class ScopedClock {
public:
    explicit ScopedClock(ClockSource& clock) : previous_(&CurrentClock()) { InstallClock(&clock); }
    ~ScopedClock() { InstallClock(previous_); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    ClockSource* previous_;
};

// Shorthands over CurrentClock().
inline uint64_t TickMs() { return CurrentClock().TickMs(); }
inline int64_t SystemSeconds() { return CurrentClock().SystemSeconds(); }

}  // namespace platform
