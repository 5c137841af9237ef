// The verifier's report sink. Rules are checked where they can be broken (the
// I/O manager, the spin locks, the waits); this file decides what a report
// does: abort with the rule's name, or keep it for a test that breaks the rule
// on purpose.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/dbg.h"
#include "platform/kernel/kernel_test.h"
#include "platform/kernel/verifier.h"

namespace {

std::atomic<VfMode> g_mode{VfMode::Abort};

struct Reports {
    std::mutex mutex;
    std::vector<std::string> list;
};
Reports& R() {
    static Reports* r = new Reports;
    return *r;
}

}  // namespace

void VfReport(const char* rule, const char* detail) {
    const std::string text = std::string(rule ? rule : "?") + ": " + (detail ? detail : "");
    DbgPrint("*** VERIFIER: %s\n", text.c_str());
    if (g_mode.load(std::memory_order_acquire) == VfMode::Abort) {
        std::fprintf(stderr, "*** Kernel verifier: rule %s violated\n", text.c_str());
        std::fflush(stderr);
        std::abort();
    }
    std::lock_guard lock(R().mutex);
    R().list.push_back(text);
}

void VfSetMode(VfMode mode) { g_mode.store(mode, std::memory_order_release); }

std::vector<std::string> VfTakeReports() {
    std::lock_guard lock(R().mutex);
    std::vector<std::string> out;
    out.swap(R().list);
    return out;
}

bool VfReported(const char* rule) {
    const std::string prefix = std::string(rule) + ":";
    std::lock_guard lock(R().mutex);
    for (const auto& r : R().list)
        if (r.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}
