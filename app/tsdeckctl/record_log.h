// tsdeckctl record --log: the recording's event log, one JSON object a line
// (json_line.h), each with "t", the seconds since the log began, then
// "event" and its figures.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "app/recorder/record_thread.h"
#include "app/tsdeckctl/json_line.h"

// Written from the UI thread (lock, rate, start and end) and, through the
// recorder's event sink, from its capture and writer threads: Event and
// Write take the file's lock, the rest is the UI thread's.
class RecordLog : public JsonLog {
public:
    // "sync" lines (packets found again) beyond this many are counted in the
    // end line only: a dead input must not fill a disk.
    static constexpr uint64_t PACKET_EVENTS_MAX = 10000;
    // Of each stream indicator, the first this many events of each second are
    // told one a line; the rest are folded into one "folded" line with their
    // count, written at the next event of the indicator after the second, at
    // the next lock or rate look, or before the end line.
    static constexpr uint32_t INDICATOR_EVENTS_PER_SECOND = 10;
    // A rate that moves more than this share from the last one told is told.
    static constexpr double RATE_CHANGE = 0.01;

    // Any thread.
    void Event(const RecordEvent& e);
    // UI thread: the lock and rate as the status shows them.
    // Before the first lock (the card measures for half a second) nothing is told.
    void Input(bool locked, int kbps);
    // Writes the folded lines still due. Any thread.
    void FlushFolded(bool all = false);
    // Events counted but not told one a line.
    uint64_t PacketEventsUntold() const;

private:
    struct Window {
        int64_t second = -1;
        uint32_t told = 0;
        uint64_t folded = 0;
    };
    int64_t Second() const;
    // Under m_windowMutex.
    void FoldedLine(int indicator, Window& w);

    std::atomic<uint64_t> m_packetEvents{0};
    std::atomic<uint64_t> m_foldedEvents{0};
    const std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    std::mutex m_windowMutex;
    std::array<Window, TR_INDICATORS> m_windows{};
    bool m_locked = false;
    bool m_everLocked = false;
    int m_toldKbps = -1;
};
