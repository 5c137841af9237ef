// Dialog timers on the application clock (platform::CurrentClock()).
// UI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace ui {

class Dialog;

class TimerQueue {
public:
    // Starts or restarts timer id of owner. A 0 ms timer fires once, at the
    // next dispatch; any other timer fires every intervalMs until killed.
    void Set(Dialog* owner, int id, uint32_t intervalMs, uint64_t nowMs);
    bool Kill(Dialog* owner, int id);
    void KillAll(Dialog* owner);
    bool Has(const Dialog* owner, int id) const;

    // The earliest due time, if any timer is set.
    std::optional<uint64_t> NextDue() const;

    struct Fired {
        Dialog* owner;
        int id;
        uint64_t due;
    };
    // Takes the earliest timer due at or before nowMs (ties: the one that
    // has waited longest since it was set or last fired) and reschedules it: a periodic timer to its next period, a
    // one-shot timer is removed. With coalesce, a periodic timer that fell
    // behind skips the periods already past (a real clock after a stall).
    std::optional<Fired> TakeDue(uint64_t nowMs, bool coalesce);

private:
    struct Entry {
        Dialog* owner;
        int id;
        uint32_t interval;
        uint64_t due;
        uint64_t seq;
    };
    std::vector<Entry> entries_;
    uint64_t nextSeq_ = 0;
};

}  // namespace ui
