// The trace channel: prefixed trace lines to the kernel debug print (or a
// debug-message monitor), claimed from four shared message buffers so that
// any thread or interrupt routine may trace without a lock.
#pragma once

#include <atomic>
#include <cstdarg>

#include "platform/kernel/wdm.h"

namespace fw {

constexpr unsigned TRACE_BUFFER_COUNT = 4;
constexpr size_t TRACE_BUFFER_SIZE = 256;  // a message, prefix included, is cut here

// Output flags.
constexpr ULONG TRACE_TO_MONITOR = 1;
constexpr ULONG TRACE_TO_DEBUG_PRINT = 2;
constexpr ULONG TRACE_DOUBLE_PERCENT = 4;  // the debug print reads its text as a format

// Levels: 0 always passes; TRACE_LEVEL_OFF never does (and never breaks).
constexpr ULONG TRACE_LEVEL_ALWAYS = 0;
constexpr ULONG TRACE_LEVEL_INFO = 2;
constexpr ULONG TRACE_LEVEL_OFF = 5;

constexpr const char* TRACE_DROPPED_TEXT = "KTrace: Dropping a trace message due to lack of buffer space\n";

class TraceChannel {
public:
    TraceChannel(const char* name, ULONG flags, ULONG minimumLevel, ULONG breakLevel);
    TraceChannel(const TraceChannel&) = delete;
    TraceChannel& operator=(const TraceChannel&) = delete;

    // Any level, any thread.
    void Trace(ULONG level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void VTrace(ULONG level, const char* format, va_list args);
    // "IRP: Major=0x%x", " Minor=0x%x Flags=0x%x\n", then the length of a
    // read or write or the code and sizes of a device control.
    void DumpIrp(ULONG level, PIRP irp);

    // Test hooks: claim buffers as if that many messages were being
    // formatted (returns how many were claimed), and give them back.
    unsigned HoldBuffersForTest(unsigned count);
    void ReleaseBuffersForTest(unsigned count);

private:
    int ClaimBuffer();
    void ReturnBuffer(int index);
    void Emit(const char* text);

    char m_prefix[40];
    size_t m_prefixLength;
    ULONG m_flags;
    ULONG m_minimumLevel;
    ULONG m_breakLevel;
    HANDLE m_monitor = nullptr;  // no debug-message monitor exists on this system
    std::atomic<bool> m_lineEnded{true};
    std::atomic<LONG> m_freeBuffers{TRACE_BUFFER_COUNT};
    std::atomic<bool> m_inUse[TRACE_BUFFER_COUNT] = {};
    char m_buffers[TRACE_BUFFER_COUNT][TRACE_BUFFER_SIZE];
    std::atomic<unsigned> m_heldForTest{0};
    int m_testHeld[TRACE_BUFFER_COUNT] = {-1, -1, -1, -1};
};

}  // namespace fw
