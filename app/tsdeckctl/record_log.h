// The recording's event log of tsdeckctl record --log.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "app/recorder/record_thread.h"
#include "card/card_client.h"

// The recording's event log: one JSON object a line, each with "t", the
// seconds since the log began. Written from the UI thread (lock, rate, the
// end) and, through the recorder's event sink, from its capture and writer
// threads.
class RecordLog {
public:
    // Lines for packets (continuity, sync, transport errors) beyond this
    // many are counted in the end line only: a dead input must not fill a disk.
    static constexpr uint64_t PACKET_EVENTS_MAX = 10000;
    // A rate that moves more than this share from the last one told is told.
    static constexpr double RATE_CHANGE = 0.01;

    bool Open(const std::string& path) {
        m_file = std::fopen(path.c_str(), "w");
        m_start = std::chrono::steady_clock::now();
        return m_file != nullptr;
    }
    ~RecordLog() {
        if (m_file) std::fclose(m_file);
    }
    bool IsOpen() const { return m_file != nullptr; }

    // Any thread.
    void Event(const RecordEvent& e) {
        char fields[160];
        switch (e.kind) {
        case RecordEvent::SyncFound:
            std::snprintf(fields, sizeof fields, "\"event\":\"sync\",\"offset\":%llu,\"packet_size\":%d", U(e.offset),
                          e.packetSize);
            break;
        case RecordEvent::SyncLost:
            std::snprintf(fields, sizeof fields, "\"event\":\"sync_lost\",\"offset\":%llu", U(e.offset));
            break;
        case RecordEvent::Continuity:
            std::snprintf(fields, sizeof fields,
                          "\"event\":\"continuity\",\"pid\":%d,\"offset\":%llu,\"expected\":%d,\"got\":%d", e.pid,
                          U(e.offset), e.expected, e.got);
            break;
        case RecordEvent::TransportError:
            std::snprintf(fields, sizeof fields, "\"event\":\"transport_error\",\"pid\":%d,\"offset\":%llu", e.pid,
                          U(e.offset));
            break;
        case RecordEvent::QueueHigh:
            std::snprintf(fields, sizeof fields, "\"event\":\"queue_high\",\"blocks\":%llu,\"bytes\":%llu",
                          U(e.blocks), U(e.blocks * DMA_BLOCK_SIZE));
            break;
        case RecordEvent::Overflow:
            std::snprintf(fields, sizeof fields, "\"event\":\"overflow\",\"lost_bytes\":%llu,\"offset\":%llu",
                          U(e.blocks * DMA_BLOCK_SIZE), U(e.offset));
            break;
        case RecordEvent::WriterStall:
            std::snprintf(fields, sizeof fields, "\"event\":\"writer_stall\",\"ms\":%llu", U(e.ms));
            break;
        case RecordEvent::Abandoned:
            std::snprintf(fields, sizeof fields, "\"event\":\"abandoned\",\"lost_bytes\":%llu",
                          U(e.blocks * DMA_BLOCK_SIZE));
            break;
        }
        const bool packetEvent = e.kind == RecordEvent::SyncFound || e.kind == RecordEvent::SyncLost ||
                                 e.kind == RecordEvent::Continuity || e.kind == RecordEvent::TransportError;
        if (packetEvent && m_packetEvents.fetch_add(1) >= PACKET_EVENTS_MAX) return;
        Line(fields);
    }
    // UI thread: the lock and rate as the status shows them.
    // Before the first lock (the card measures for half a second) nothing is told.
    void Input(bool locked, int kbps) {
        if (locked != m_locked) {
            Line(locked ? (m_everLocked ? "\"event\":\"lock_regained\"" : "\"event\":\"lock\"")
                        : "\"event\":\"lock_lost\"");
            m_locked = locked;
            m_everLocked = m_everLocked || locked;
        }
        if (locked && (m_toldKbps <= 0 || std::abs(kbps - m_toldKbps) > RATE_CHANGE * m_toldKbps)) {
            char fields[96];
            std::snprintf(fields, sizeof fields, "\"event\":\"rate\",\"kbps\":%d,\"previous_kbps\":%d", kbps,
                          m_toldKbps < 0 ? 0 : m_toldKbps);
            Line(fields);
            m_toldKbps = kbps;
        }
    }
    void Text(const std::string& fields) { Line(fields.c_str()); }
    uint64_t PacketEventsUntold() const {
        const uint64_t n = m_packetEvents.load();
        return n > PACKET_EVENTS_MAX ? n - PACKET_EVENTS_MAX : 0;
    }

private:
    static unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }
    void Line(const char* fields) {
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
        std::lock_guard lock(m_mutex);
        if (!m_file) return;
        std::fprintf(m_file, "{\"t\":%.3f,%s}\n", t, fields);
        std::fflush(m_file);
    }

    std::FILE* m_file = nullptr;
    std::chrono::steady_clock::time_point m_start;
    std::mutex m_mutex;
    std::atomic<uint64_t> m_packetEvents{0};
    bool m_locked = false;
    bool m_everLocked = false;
    int m_toldKbps = -1;
};

inline std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
        else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else out += static_cast<char>(c);
    }
    return out + "\"";
}
