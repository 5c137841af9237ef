/*
 * Turns recorder events and the UI's lock and rate looks into lines for the JSON writer it derives
 * from. Stream-indicator events are limited per indicator in one-second windows kept under
 * m_windowMutex: the first INDICATOR_EVENTS_PER_SECOND of a second are written, the rest only
 * counted and later summed into one "folded" line. Events of the other kinds are written one a
 * line, with "sync" lines capped by an atomic counter. Input, on the UI thread, first writes the
 * folded lines of past seconds, then tells lock changes and rate moves.
 */
#include "app/tsdeckctl/record_log.h"

#include <cstdlib>
#include <cstring>

#include "card/card_client.h"

// Whole seconds since construction, truncated: 1.9 s after m_start gives 1, so every event in that
// span shares window 1.
int64_t RecordLog::Second() const {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - m_start).count();
}

// Writes the window's folded count with the second it belongs to, then clears it, so a second call
// writes nothing.
void RecordLog::FoldedLine(int indicator, Window& w) {
    if (w.folded == 0) return;
    Write({{"event", "folded"},
           {"indicator", TrIndicatorName(TrIndicatorAt(indicator))},
           {"events", w.folded},
           {"second", w.second}});
    w.folded = 0;
}

void RecordLog::FlushFolded(bool all) {
    const int64_t now = Second();
    std::lock_guard lock(m_windowMutex);
    // Without all, only windows of seconds already past are flushed, so the current second keeps
    // folding; an unused window has second -1 and folded 0 and writes nothing.
    for (size_t i = 0; i < m_windows.size(); ++i)
        if (all || m_windows[i].second < now) FoldedLine(static_cast<int>(i), m_windows[i]);
}

void RecordLog::Event(const RecordEvent& e) {
    if (e.indicator >= 0 && e.indicator < TR_INDICATORS) {
        // A stream indicator: its TR 101 290 name, the PID and the offset in
        // the file, at most so many a second.
        const TrIndicator indicator = TrIndicatorAt(e.indicator);
        Json fields = {{"event", TrIndicatorName(indicator)}, {"priority", TrPriority(indicator)}};
        if (e.pid >= 0) fields["pid"] = e.pid;
        fields["offset"] = e.offset;
        if (e.kind == RecordEvent::Continuity) {
            fields["expected"] = e.expected;
            fields["got"] = e.got;
        }
        const int64_t now = Second();
        std::lock_guard lock(m_windowMutex);
        Window& w = m_windows[static_cast<size_t>(e.indicator)];
        // A new second closes the old window first, so its folded line comes before this second's
        // lines. Example: 15 events in second 5 give 10 lines, then at the first event of second 6
        // a folded line with events 5 and second 5.
        if (w.second != now) {
            FoldedLine(e.indicator, w);
            w.second = now;
            w.told = 0;
        }
        if (w.told >= INDICATOR_EVENTS_PER_SECOND) {
            ++w.folded;
            m_foldedEvents.fetch_add(1);
            return;
        }
        ++w.told;
        Write(fields);
        return;
    }
    Json fields;
    switch (e.kind) {
    case RecordEvent::SyncFound:
        fields = {{"event", "sync"}, {"offset", e.offset}, {"packet_size", e.packetSize}};
        break;
    case RecordEvent::SyncLost:
    case RecordEvent::Continuity:
    case RecordEvent::TransportError:
    case RecordEvent::Indicator:
        return;  // told above
    case RecordEvent::QueueHigh:
        fields = {{"event", "queue_high"}, {"blocks", e.blocks}, {"bytes", e.blocks * DMA_BLOCK_SIZE}};
        break;
    case RecordEvent::Overflow:
        fields = {{"event", "overflow"}, {"lost_bytes", e.bytes}, {"offset", e.offset}};
        break;
    case RecordEvent::WriterStall:
        fields = {{"event", "writer_stall"}, {"ms", e.ms}};
        break;
    case RecordEvent::Abandoned:
        fields = {{"event", "abandoned"}, {"lost_bytes", e.bytes}};
        break;
    case RecordEvent::Discarded:
        fields = {{"event", "discarded"}, {"bytes", e.bytes}, {"offset", e.offset}};
        break;
    case RecordEvent::WriteFailed:
        fields = {{"event", "write_failed"}, {"reason", std::strerror(e.error)}, {"offset", e.offset}};
        break;
    }
    // fetch_add returns the count before this event, so the first PACKET_EVENTS_MAX sync lines are
    // written and each later one is only counted.
    if (e.kind == RecordEvent::SyncFound && m_packetEvents.fetch_add(1) >= PACKET_EVENTS_MAX) return;
    Write(fields);
}

void RecordLog::Input(bool locked, int kbps) {
    FlushFolded();
    if (locked != m_locked) {
        Write({{"event", locked ? (m_everLocked ? "lock_regained" : "lock") : "lock_lost"}});
        m_locked = locked;
        m_everLocked = m_everLocked || locked;
    }
    // The first locked look always tells, since m_toldKbps starts at -1; later looks tell only a
    // move beyond RATE_CHANGE: from 38000, 38400 differs by 400 > 380 and is told, 38300 is not.
    if (locked && (m_toldKbps <= 0 || std::abs(kbps - m_toldKbps) > RATE_CHANGE * m_toldKbps)) {
        Write({{"event", "rate"}, {"kbps", kbps}, {"previous_kbps", m_toldKbps < 0 ? 0 : m_toldKbps}});
        m_toldKbps = kbps;
    }
}

// Example: 10003 sync events counted and 7 folded give 3 + 7 = 10.
uint64_t RecordLog::PacketEventsUntold() const {
    const uint64_t n = m_packetEvents.load();
    return (n > PACKET_EVENTS_MAX ? n - PACKET_EVENTS_MAX : 0) + m_foldedEvents.load();
}
