// Watches a transport stream as it passes in chunks of any size (a
// recording, block after block) and says where its whole packets are and
// what is wrong with it: the TR 101 290 indicators of tr101290.h, the same
// engine the file check runs, so a recording counts what a check of its file
// counts. It also decides
// which bytes a recording keeps, so that the file starts on the first whole
// packet and can be cut after the last one.
//
// Offsets are in kept bytes: the stream as it reaches the file, without the
// bytes that Feed tells the caller to skip and with what Gap cuts away. One
// thread feeds it; the listener runs on that thread, inside Feed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "ts/packet_grid.h"
#include "ts/tr101290.h"
#include "ts/ts_packet.h"

struct TsMonitorEvent {
    enum Kind {
        SyncFound,       // packets found (at the start, after a loss or a gap): packetSize, offset of the first
        SyncLost,        // ts_sync_loss: offset of the second missing sync byte
        Continuity,      // continuity_count_error: pid, offset of the packet, expected and got
        TransportError,  // transport_error: pid, offset
        Indicator,       // any other indicator: pid, offset
    };
    Kind kind = SyncFound;
    TrIndicator indicator = TrIndicator::TsSyncLoss;  // all kinds but SyncFound
    int pid = -1;
    uint64_t offset = 0;
    int packetSize = 0;
    int expected = -1;
    int got = -1;
};

struct TsMonitorCounts {
    uint64_t packets = 0;          // whole packets taken in sync
    uint64_t syncLosses = 0;
    // Single packets in sync whose first byte is not 0x47 (those of a loss
    // are the loss's), once the next one is seen.
    uint64_t syncByteErrors = 0;
    uint64_t continuityErrors = 0;
    uint64_t transportErrors = 0;
    uint64_t skippedBytes = 0;     // bytes before a sync was found (at the start, after a gap)
    TrCounts indicators{};         // by TrIndex; the four above among them
};

class TsStreamMonitor {
public:
    using Listener = std::function<void(const TsMonitorEvent&)>;
    explicit TsStreamMonitor(Listener listener = {});

    // Takes the next n bytes of the stream. Returns how many of its first
    // bytes are not part of the kept stream: all of them until packets are
    // found at the start or after a Gap, none otherwise.
    size_t Feed(const uint8_t* data, size_t n);
    // Bytes of the stream were lost before the next Feed. The kept stream is
    // cut back to the end of its last whole packet (returned) and packets
    // are searched afresh; the PIDs keep their counters, so the loss shows
    // as continuity breaks.
    uint64_t Gap();
    // The stream ends: what waited for the next packet is counted, and the
    // tables and PIDs missing since their last arrival are judged at the end
    // of the last whole packet.
    void End();
    // The first-priority indicators overdue now (bit TrIndex): see Tr101290::Overdue.
    uint32_t Overdue() const { return engine_.Overdue(); }

    // Bytes kept so far.
    uint64_t KeptBytes() const { return kept_; }
    // Where the last whole packet taken in sync ends, in kept bytes.
    uint64_t PacketEnd() const { return packetEnd_; }
    int PacketSize() const { return size_; }
    const TsMonitorCounts& Counts();

private:
    enum class State { Searching, InSync, Lost };
    // Looks for the next packet start in data[from, n) on the packet grid;
    // n when none.
    size_t FindSync(const uint8_t* data, size_t from, size_t n);
    void Tell(const TsMonitorEvent& event) {
        if (listener_) listener_(event);
    }

    Listener listener_;
    State state_ = State::Searching;
    int size_ = 0;
    int misses_ = 0;
    uint64_t kept_ = 0;
    uint64_t packetEnd_ = 0;
    // A packet that started in an earlier chunk: its first have_ bytes.
    uint8_t partial_[TS_MAX_PACKET_SIZE] = {};
    size_t have_ = 0;
    // While lost: the last bytes searched, where a run that the chunk's end
    // cut may have begun (the most a run reaches behind its first sync byte).
    static constexpr size_t REACH = (TS_GRID_SYNC_RUN - 1) * TS_MAX_PACKET_SIZE;
    uint8_t lostTail_[REACH] = {};
    size_t lostTailLength_ = 0;
    Tr101290 engine_;
    TsMonitorCounts counts_;
};
