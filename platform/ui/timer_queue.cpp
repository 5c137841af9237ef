/*
 * Keeps dialog timers in an unordered vector and hands them out one at a time. Set replaces any
 * timer with the same owner and id, TakeDue picks the earliest entry due at or before the given
 * time and reschedules or removes it, and NextDue tells the caller when to look again.
 */
#include "platform/ui/timer_queue.h"

#include <algorithm>

namespace ui {

void TimerQueue::Set(Dialog* owner, int id, uint32_t intervalMs, uint64_t nowMs) {
    // Killing first keeps at most one entry per owner and id, so a restart resets its due time.
    Kill(owner, id);
    entries_.push_back({owner, id, intervalMs, nowMs + intervalMs, nextSeq_++});
}

bool TimerQueue::Kill(Dialog* owner, int id) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.owner == owner && e.id == id; });
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
}

void TimerQueue::KillAll(Dialog* owner) {
    std::erase_if(entries_, [&](const Entry& e) { return e.owner == owner; });
}

bool TimerQueue::Has(const Dialog* owner, int id) const {
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Entry& e) { return e.owner == owner && e.id == id; });
}

std::optional<uint64_t> TimerQueue::NextDue() const {
    std::optional<uint64_t> best;
    for (const Entry& e : entries_)
        if (!best || e.due < *best) best = e.due;
    return best;
}

std::optional<TimerQueue::Fired> TimerQueue::TakeDue(uint64_t nowMs, bool coalesce) {
    auto best = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->due > nowMs) continue;
        // On equal due times the lower sequence number wins.
        if (best == entries_.end() || it->due < best->due || (it->due == best->due && it->seq < best->seq))
            best = it;
    }
    if (best == entries_.end()) return std::nullopt;
    // Reports the scheduled due time, not nowMs.
    Fired fired{best->owner, best->id, best->due};
    if (best->interval == 0) {
        entries_.erase(best);
    } else {
        best->due += best->interval;
        // Example: interval 10, due 100, now 135 gives due 110, still past, so coalesce sets 145;
        // without it later calls fire at 110, 120 and 130.
        if (coalesce && best->due <= nowMs) best->due = nowMs + best->interval;
        // A new sequence number keeps timers with equal due times in the
        // order they last fired, so none of them starves the others.
        best->seq = nextSeq_++;
    }
    return fired;
}

}  // namespace ui
