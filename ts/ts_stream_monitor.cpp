#include "ts/ts_stream_monitor.h"

#include <algorithm>
#include <cstring>

#include "ts/packet_grid.h"

namespace {

constexpr int PID_COUNT = 8192;
constexpr int NULL_PID = 0x1FFF;
// Packets are found on the packet grid and lost after two sync bytes
// missing in a row, as the file check does.
constexpr int SYNC_MISSES = 2;

}  // namespace

TsStreamMonitor::TsStreamMonitor(Listener listener) : listener_(std::move(listener)), pids_(PID_COUNT) {}

size_t TsStreamMonitor::FindSync(const uint8_t* data, size_t from, size_t n) {
    // The size in use is tried first: a stream that lost a few bytes keeps
    // it. Only starts with a whole run behind them in this chunk are tried;
    // a run that crosses into the next chunk is found there, a little later.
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
        Tell({TsMonitorEvent::SyncFound, -1, kept_, size_});
    }
    const size_t skip = pos;
    const uint64_t keptBefore = kept_;
    kept_ += n - skip;
    auto offsetOf = [&](size_t i) { return keptBefore + (i - skip); };

    // One whole packet at data offset i (or assembled in partial_).
    auto take = [&](const uint8_t* p, uint64_t offset) {
        if (p[0] == TS_SYNC_BYTE) {
            misses_ = 0;
            Packet(p, offset);
            packetEnd_ = offset + static_cast<uint64_t>(size_);
            return;
        }
        ++counts_.syncByteErrors;
        if (++misses_ >= SYNC_MISSES) {
            ++counts_.syncLosses;
            state_ = State::Lost;
            Tell({TsMonitorEvent::SyncLost, -1, offset, size_});
        }
    };

    while (pos < n) {
        if (state_ == State::Lost) {
            const size_t found = FindSync(data, pos, n);
            if (found >= n) break;  // the rest stays as it came, outside any packet
            state_ = State::InSync;
            misses_ = 0;
            have_ = 0;
            pos = found;
            Tell({TsMonitorEvent::SyncFound, -1, offsetOf(pos), size_});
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
    return skip;
}

uint64_t TsStreamMonitor::Gap() {
    kept_ = packetEnd_;
    have_ = 0;
    misses_ = 0;
    state_ = State::Searching;
    return packetEnd_;
}

void TsStreamMonitor::Packet(const uint8_t* p, uint64_t offset) {
    ++counts_.packets;
    const int pid = TsPid(p);
    TsContinuity& cc = pids_[static_cast<size_t>(pid)];
    if (p[1] & 0x80) {
        // transport_error_indicator: nor its counter can be trusted; the next
        // one is judged against the last good one, as the file check does.
        ++counts_.transportErrors;
        cc.Damaged();
        Tell({TsMonitorEvent::TransportError, pid, offset, size_});
        return;
    }
    const int afc = TsAdaptationFieldControl(p);
    bool discontinuity = false;
    if (afc & 2) {
        const int length = TsAdaptationFieldLength(p);
        if (length > 183) return;  // malformed: nothing in it can be read
        discontinuity = length > 0 && (p[5] & 0x80) != 0;
    }
    if (pid == NULL_PID || !(afc & 1)) return;
    const int expected = cc.Expected();
    const int got = TsContinuityCounter(p);
    if (cc.Next(got, discontinuity)) {
        ++counts_.continuityErrors;
        Tell({TsMonitorEvent::Continuity, pid, offset, size_, expected, got});
    }
}
