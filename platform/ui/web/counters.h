// What the web host has refused and what it holds, counted on the UI thread
// as it happens and read on any thread (a metrics scrape) through
// WebHost::Stats. Every word is atomic and relaxed: each is a figure of its
// own, never read together with another as one state.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "platform/ui/web/host.h"

namespace ui::web {

struct Counters {
    std::atomic<int> pages{0};
    std::atomic<int> pending{0};
    std::array<std::atomic<uint64_t>, WEB_REFUSAL_KINDS> refused{};

    void Refused(WebRefusal refusal) { refused[static_cast<size_t>(refusal)].fetch_add(1, std::memory_order_relaxed); }
    WebHostStats Read() const {
        WebHostStats stats;
        stats.pages = pages.load(std::memory_order_relaxed);
        stats.pending = pending.load(std::memory_order_relaxed);
        for (size_t i = 0; i < refused.size(); ++i) stats.refused[i] = refused[i].load(std::memory_order_relaxed);
        return stats;
    }
};

}  // namespace ui::web
