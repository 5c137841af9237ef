/*
 * Keeps every logged line in a bounded in-memory list guarded by one mutex, and echoes each line
 * to stderr unless that echo is switched off. Readers get a copy of the list taken under the same
 * lock.
 */
#include "machine/machine_log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace machine {
namespace {
std::mutex g_mutex;
std::vector<std::string> g_lines;
std::atomic<bool> g_toStderr{true};
// A misbehaving caller can provoke a refusal per block; keep the log bounded.
constexpr size_t MAX_LINES = 10000;
}  // namespace

void MachineLog(const std::string& line) {
    {
        std::lock_guard lock(g_mutex);
        // At 10000 lines the older 5000 go in one step, so the list holds 5001 after this push and
        // trimming stays rare.
        if (g_lines.size() >= MAX_LINES) g_lines.erase(g_lines.begin(), g_lines.begin() + MAX_LINES / 2);
        g_lines.push_back(line);
    }
    // The stderr echo runs after the lock is released, so slow stderr never holds up other
    // loggers.
    if (g_toStderr.load(std::memory_order_relaxed)) std::fprintf(stderr, "machine: %s\n", line.c_str());
}

std::vector<std::string> MachineLogLines() {
    std::lock_guard lock(g_mutex);
    return g_lines;
}

void MachineLogClear() {
    std::lock_guard lock(g_mutex);
    g_lines.clear();
}

void MachineLogToStderr(bool on) { g_toStderr.store(on, std::memory_order_relaxed); }

}  // namespace machine
