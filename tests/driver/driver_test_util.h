// Helpers for the driver tests: requests through platform/user and small
// waits on events the tests can see (trace lines, card counters).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "driver/vexlor_ioctl.h"
#include "platform/kernel/wdm.h"
#include "tests/support/stack_fixture.h"
#include "tests/support/text_count.h"

namespace drivertest {

using namespace vexlor;

struct Result {
    bool ok;
    DWORD error;  // GetLastError when !ok
    DWORD bytes;
};

inline Result Ioctl(HANDLE h, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize) {
    DWORD bytes = 0;
    const BOOL ok = DeviceIoControl(h, code, in, inSize, out, outSize, &bytes, nullptr);
    return {ok != 0, ok ? 0 : GetLastError(), bytes};
}

inline Result Command(HANDLE h, uint32_t subCommand, uint32_t value = 0, RegCommand* reply = nullptr) {
    RegCommand c{value, subCommand};
    Result r = Ioctl(h, VEXLOR_IOCTL_INTCSR, &c, sizeof c, &c, sizeof c);
    if (reply) *reply = c;
    return r;
}

inline uint32_t RegRead(HANDLE h, uint32_t offset) {
    RegAccess a{offset, 0, 0};
    EXPECT_TRUE(Ioctl(h, VEXLOR_IOCTL_REG_READ, &a, sizeof a, &a, sizeof a).ok);
    return a.result;
}

inline void RegWrite(HANDLE h, uint32_t offset, uint32_t value) {
    RegAccess a{offset, value, 0};
    EXPECT_TRUE(Ioctl(h, VEXLOR_IOCTL_REG_WRITE, &a, sizeof a, &a, sizeof a).ok);
}

inline bool RegisterEvent(HANDLE h, HANDLE event) {
    EventRegistration e{static_cast<uint32_t>(reinterpret_cast<uintptr_t>(event))};
    return Ioctl(h, VEXLOR_IOCTL_SET_EVENT, &e, sizeof e, nullptr, 0).ok;
}

// Waits (bounded) until the debug log holds `text` `count` times: the trace
// line is the event that says the driver got that far.
inline bool WaitForLog(const std::string& text, size_t count = 1, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (testsupport::Occurrences(DbgLogRead(), text) >= count) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
}

// Requests waiting in the device's queue (not the one being carried out).
inline size_t QueuedRequests(PDEVICE_OBJECT device) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    size_t n = 0;
    for (PLIST_ENTRY e = device->DeviceQueue.DeviceListHead.Flink; e != &device->DeviceQueue.DeviceListHead; e = e->Flink) ++n;
    IoReleaseCancelSpinLock(irql);
    return n;
}

// Waits (bounded) until `count` requests wait in the device's queue.
inline bool WaitQueued(PDEVICE_OBJECT device, size_t count, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (QueuedRequests(device) < count) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

using testsupport::Occurrences;

constexpr DWORD WAIT_LIMIT_MS = 20000;

}  // namespace drivertest
