#include "app/tsdeckctl/record_log.h"

#include <cstdlib>
#include <cstring>

#include "card/card_client.h"

void RecordLog::Event(const RecordEvent& e) {
    Json fields;
    switch (e.kind) {
    case RecordEvent::SyncFound:
        fields = {{"event", "sync"}, {"offset", e.offset}, {"packet_size", e.packetSize}};
        break;
    case RecordEvent::SyncLost:
        fields = {{"event", "sync_lost"}, {"offset", e.offset}};
        break;
    case RecordEvent::Continuity:
        fields = {{"event", "continuity"}, {"pid", e.pid}, {"offset", e.offset}, {"expected", e.expected}, {"got", e.got}};
        break;
    case RecordEvent::TransportError:
        fields = {{"event", "transport_error"}, {"pid", e.pid}, {"offset", e.offset}};
        break;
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
    const bool packetEvent = e.kind == RecordEvent::SyncFound || e.kind == RecordEvent::SyncLost ||
                             e.kind == RecordEvent::Continuity || e.kind == RecordEvent::TransportError;
    if (packetEvent && m_packetEvents.fetch_add(1) >= PACKET_EVENTS_MAX) return;
    Write(fields);
}

void RecordLog::Input(bool locked, int kbps) {
    if (locked != m_locked) {
        Write({{"event", locked ? (m_everLocked ? "lock_regained" : "lock") : "lock_lost"}});
        m_locked = locked;
        m_everLocked = m_everLocked || locked;
    }
    if (locked && (m_toldKbps <= 0 || std::abs(kbps - m_toldKbps) > RATE_CHANGE * m_toldKbps)) {
        Write({{"event", "rate"}, {"kbps", kbps}, {"previous_kbps", m_toldKbps < 0 ? 0 : m_toldKbps}});
        m_toldKbps = kbps;
    }
}

uint64_t RecordLog::PacketEventsUntold() const {
    const uint64_t n = m_packetEvents.load();
    return n > PACKET_EVENTS_MAX ? n - PACKET_EVENTS_MAX : 0;
}
