// tsdeckctl record --log: the recording's event log, one JSON object a line
// (json_line.h), each with "t", the seconds since the log began, then
// "event" and its figures.
#pragma once

#include <atomic>
#include <cstdint>

#include "app/recorder/record_thread.h"
#include "app/tsdeckctl/json_line.h"

// Written from the UI thread (lock, rate, start and end) and, through the
// recorder's event sink, from its capture and writer threads: Event and
// Write take the file's lock, the rest is the UI thread's.
class RecordLog : public JsonLog {
public:
    // Lines for packets (continuity, sync, transport errors) beyond this
    // many are counted in the end line only: a dead input must not fill a disk.
    static constexpr uint64_t PACKET_EVENTS_MAX = 10000;
    // A rate that moves more than this share from the last one told is told.
    static constexpr double RATE_CHANGE = 0.01;

    // Any thread.
    void Event(const RecordEvent& e);
    // UI thread: the lock and rate as the status shows them.
    // Before the first lock (the card measures for half a second) nothing is told.
    void Input(bool locked, int kbps);
    uint64_t PacketEventsUntold() const;

private:
    std::atomic<uint64_t> m_packetEvents{0};
    bool m_locked = false;
    bool m_everLocked = false;
    int m_toldKbps = -1;
};
