#include "ts/ts_stream_monitor.h"

#include <algorithm>
#include <cstring>

#include "ts/packet_grid.h"

namespace {

// Packets are found on the packet grid and lost after two sync bytes
// missing in a row, as the file check does.
constexpr int SYNC_MISSES = 2;

}  // namespace

TsStreamMonitor::TsStreamMonitor(Listener listener)
    : listener_(std::move(listener)), engine_([this](const TrEvent& e) {
          TsMonitorEvent event{TsMonitorEvent::Indicator, e.indicator, e.pid, e.offset, size_, e.expected, e.got};
          if (e.indicator == TrIndicator::TsSyncLoss) event.kind = TsMonitorEvent::SyncLost;
          else if (e.indicator == TrIndicator::ContinuityCountError) event.kind = TsMonitorEvent::Continuity;
          else if (e.indicator == TrIndicator::TransportError) event.kind = TsMonitorEvent::TransportError;
          Tell(event);
      }) {}

const TsMonitorCounts& TsStreamMonitor::Counts() {
    const TrCounts& c = engine_.Counts();
    counts_.indicators = c;
    counts_.syncLosses = c[TrIndex(TrIndicator::TsSyncLoss)];
    counts_.syncByteErrors = c[TrIndex(TrIndicator::SyncByteError)];
    counts_.continuityErrors = c[TrIndex(TrIndicator::ContinuityCountError)];
    counts_.transportErrors = c[TrIndex(TrIndicator::TransportError)];
    return counts_;
}

void TsStreamMonitor::End() { engine_.End(packetEnd_); }

size_t TsStreamMonitor::FindSync(const uint8_t* data, size_t from, size_t n) {
    // The size in use is tried first: a stream that lost a few bytes keeps
    // it. Only starts with a whole run behind them in this chunk are tried;
    // after a loss, a run that crosses into the next chunk is found with it
    // (lostTail_).
    const int firstSize = size_ == TS_PACKET_SIZE_204 ? TS_PACKET_SIZE_204 : TS_PACKET_SIZE_188;
    const TsGrid grid = FindPacketGrid(data, n, from, {.firstSize = firstSize}).grid;
    if (grid.packetSize == 0) return n;
    size_ = grid.packetSize;
    return static_cast<size_t>(grid.phase);
}

size_t TsStreamMonitor::Feed(const uint8_t* data, size_t n) {
    size_t pos = 0;
    if (state_ == State::Searching) {
        pos = FindSync(data, 0, n);
        counts_.skippedBytes += pos;
        if (pos >= n) return n;
        state_ = State::InSync;
        misses_ = 0;
        have_ = 0;
        Tell({.kind = TsMonitorEvent::SyncFound, .offset = kept_, .packetSize = size_});
    }
    const size_t skip = pos;
    const uint64_t keptBefore = kept_;
    kept_ += n - skip;
    auto offsetOf = [&](size_t i) { return keptBefore + (i - skip); };

    // One whole packet at data offset i (or assembled in partial_).
    auto take = [&](const uint8_t* p, uint64_t offset) {
        if (p[0] == TS_SYNC_BYTE) {
            misses_ = 0;
            ++counts_.packets;
            engine_.Packet(p, offset);
            packetEnd_ = offset + static_cast<uint64_t>(size_);
            return;
        }
        // One missing sync byte is a byte error once the next packet is in
        // sync; two in a row are a loss, and the first is the loss's.
        if (++misses_ >= SYNC_MISSES) {
            state_ = State::Lost;
            engine_.SyncLoss(offset);
        } else {
            engine_.BadSyncByte(p, offset);
        }
    };

    // Lost since an earlier chunk: a run that began in its last bytes and
    // goes on in this one is found as the file check finds it, with the
    // packets that begin before this chunk.
    if (state_ == State::Lost && lostTailLength_ > 0) {
        const size_t t = lostTailLength_, head = std::min(n, REACH);
        uint8_t seam[2 * REACH];
        std::memcpy(seam, lostTail_, t);
        std::memcpy(seam + t, data, head);
        const int firstSize = size_ == TS_PACKET_SIZE_204 ? TS_PACKET_SIZE_204 : TS_PACKET_SIZE_188;
        const TsGridFind hit = FindPacketGrid(seam, t + head, 0, {.firstSize = firstSize});
        lostTailLength_ = 0;
        if (hit.grid.packetSize == 0 && hit.undecided < t) {
            // A chunk shorter than a run: wait for more with all of it.
            lostTailLength_ = t + head - hit.undecided;
            std::memcpy(lostTail_, seam + hit.undecided, lostTailLength_);
            return skip;
        }
        if (hit.grid.packetSize != 0 && hit.grid.phase < t) {
            size_ = hit.grid.packetSize;
            const size_t size = static_cast<size_t>(size_);
            size_t q = static_cast<size_t>(hit.grid.phase);
            auto seamOffset = [&](size_t i) { return keptBefore + i - t; };  // i < t: bytes kept before
            state_ = State::InSync;
            misses_ = 0;
            Tell({.kind = TsMonitorEvent::SyncFound, .offset = seamOffset(q), .packetSize = size_});
            for (; q < t && q + size <= t + head; q += size) take(seam + q, seamOffset(q));
            if (q < t) {
                // The chunk ends inside the packet that began in the tail.
                have_ = t + head - q;
                std::memcpy(partial_, seam + q, have_);
                return skip;
            }
            pos = q - t;
        }
    }

    size_t lostFrom = n;  // where this chunk's search after a loss began
    while (pos < n) {
        if (state_ == State::Lost) {
            if (lostFrom == n) lostFrom = pos;
            const size_t found = FindSync(data, pos, n);
            if (found >= n) break;  // the rest stays as it came, outside any packet
            lostFrom = n;
            state_ = State::InSync;
            misses_ = 0;
            have_ = 0;
            pos = found;
            Tell({.kind = TsMonitorEvent::SyncFound, .offset = offsetOf(pos), .packetSize = size_});
            continue;
        }
        const size_t size = static_cast<size_t>(size_);
        if (have_ > 0) {
            const size_t more = std::min(size - have_, n - pos);
            std::memcpy(partial_ + have_, data + pos, more);
            have_ += more;
            pos += more;
            if (have_ < size) break;
            have_ = 0;
            take(partial_, offsetOf(pos) - size);
            continue;
        }
        if (n - pos < size) {
            std::memcpy(partial_, data + pos, n - pos);
            have_ = n - pos;
            break;
        }
        take(data + pos, offsetOf(pos));
        pos += size;
    }
    if (state_ == State::Lost) {
        // The bytes a run across into the next chunk may begin in: those
        // searched since the loss (none when it came with the chunk's end).
        if (lostFrom == n) lostFrom = std::min(pos, n);
        const size_t from = std::max(lostFrom, n > REACH ? n - REACH : size_t{0});
        lostTailLength_ = n - from;
        std::memcpy(lostTail_, data + from, lostTailLength_);
    }
    return skip;
}

uint64_t TsStreamMonitor::Gap() {
    kept_ = packetEnd_;
    have_ = 0;
    lostTailLength_ = 0;
    misses_ = 0;
    state_ = State::Searching;
    return packetEnd_;
}
