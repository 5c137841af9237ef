#include "driver/framework/trace_channel.h"

#include <cstdio>
#include <cstring>

namespace fw {

TraceChannel::TraceChannel(const char* name, ULONG flags, ULONG minimumLevel, ULONG breakLevel)
    : m_flags(flags), m_minimumLevel(minimumLevel), m_breakLevel(breakLevel) {
    std::snprintf(m_prefix, sizeof m_prefix, "%s: ", name);
    m_prefixLength = std::strlen(m_prefix);
}

int TraceChannel::ClaimBuffer() {
    // The counter only says whether one is free; the flags say which, so two
    // claimers can never format into the same buffer.
    if (m_freeBuffers.fetch_sub(1, std::memory_order_acq_rel) <= 0) {
        m_freeBuffers.fetch_add(1, std::memory_order_acq_rel);
        return -1;
    }
    for (;;) {
        for (unsigned i = 0; i < TRACE_BUFFER_COUNT; ++i) {
            bool expected = false;
            if (m_inUse[i].compare_exchange_strong(expected, true, std::memory_order_acquire)) return static_cast<int>(i);
        }
    }
}

void TraceChannel::ReturnBuffer(int index) {
    m_inUse[index].store(false, std::memory_order_release);   // pairs with the acquire of the next claim
    m_freeBuffers.fetch_add(1, std::memory_order_acq_rel);
}

void TraceChannel::Emit(const char* text) {
    if (m_flags & TRACE_TO_DEBUG_PRINT) {
        if (m_flags & TRACE_DOUBLE_PERCENT) {
            // The print takes the text as its format: every "%" doubled, and a
            // "%" that no longer fits is left out rather than left alone.
            char doubled[2 * TRACE_BUFFER_SIZE];
            size_t out = 0;
            for (const char* p = text; *p; ++p) {
                const size_t need = *p == '%' ? 2 : 1;
                if (out + need >= sizeof doubled) break;
                doubled[out++] = *p;
                if (*p == '%') doubled[out++] = '%';
            }
            doubled[out] = '\0';
            DbgPrint(doubled);
        } else {
            DbgPrint("%s", text);
        }
    } else if ((m_flags & TRACE_TO_MONITOR) && m_monitor) {
        // No monitor device exists here (m_monitor stays empty), so monitor
        // output is skipped as for an absent monitor.
    }
}

void TraceChannel::VTrace(ULONG level, const char* format, va_list args) {
    const int index = ClaimBuffer();
    if (index < 0) {
        DbgPrint("%s", TRACE_DROPPED_TEXT);
        return;
    }
    char* buffer = m_buffers[index];
    if ((level == 0 || level >= m_minimumLevel) && level != TRACE_LEVEL_OFF) {
        std::memcpy(buffer, m_prefix, m_prefixLength);
        std::vsnprintf(buffer + m_prefixLength, TRACE_BUFFER_SIZE - m_prefixLength, format, args);
        // A message that continues an unfinished line goes without the prefix.
        const bool continues = !m_lineEnded.load(std::memory_order_acquire);
        const char* text = continues ? buffer + m_prefixLength : buffer;
        Emit(text);
        const size_t length = std::strlen(buffer);
        m_lineEnded.store(length > m_prefixLength && buffer[length - 1] == '\n', std::memory_order_release);
        if ((level == 0 || level >= m_breakLevel) && m_breakLevel != TRACE_LEVEL_OFF) DbgBreakPoint();
    }
    ReturnBuffer(index);
}

void TraceChannel::Trace(ULONG level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    VTrace(level, format, args);
    va_end(args);
}

void TraceChannel::DumpIrp(ULONG level, PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    Trace(level, "IRP: Major=0x%x", sl->MajorFunction);
    Trace(level, " Minor=0x%x Flags=0x%x\n", sl->MinorFunction, irp->Flags);
    if (sl->MajorFunction == IRP_MJ_READ || sl->MajorFunction == IRP_MJ_WRITE) {
        Trace(level, " Length=0x%x\n", sl->Parameters.Read.Length);
    } else if (sl->MajorFunction == IRP_MJ_DEVICE_CONTROL || sl->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL) {
        Trace(level, " Code=0x%x InputSize=0x%x OutputSize=0x%x\n", sl->Parameters.DeviceIoControl.IoControlCode,
              sl->Parameters.DeviceIoControl.InputBufferLength, sl->Parameters.DeviceIoControl.OutputBufferLength);
    }
}

unsigned TraceChannel::HoldBuffersForTest(unsigned count) {
    unsigned held = 0;
    for (; held < count; ++held) {
        const int index = ClaimBuffer();
        if (index < 0) break;
        const unsigned slot = m_heldForTest.fetch_add(1);
        m_testHeld[slot] = index;
    }
    return held;
}

void TraceChannel::ReleaseBuffersForTest(unsigned count) {
    for (unsigned i = 0; i < count && m_heldForTest.load() > 0; ++i) {
        const unsigned slot = m_heldForTest.fetch_sub(1) - 1;
        ReturnBuffer(m_testHeld[slot]);
        m_testHeld[slot] = -1;
    }
}

}  // namespace fw
