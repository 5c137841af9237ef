/*
 * Rewrites the continuity counters of transport stream packets as a file passes through in blocks,
 * so that after a Restart each PID's counters continue from the last value sent. After a restart,
 * the first PCR-bearing packet of each PID also gets its discontinuity indicator set. Process
 * finds the packet grid in the first block and tracks the absolute byte position across blocks.
 * Headers split between blocks go byte by byte through HeaderByte, whose fields carry the state
 * from one call to the next.
 */
#include "app/player/continuity_rewriter.h"

#include "ts/packet_grid.h"

namespace {

constexpr uint8_t DISCONTINUITY_INDICATOR = 0x80;
constexpr uint8_t PCR_FLAG = 0x10;

}  // namespace

void ContinuityRewriter::BeginRun() {
    restarted_ = false;
    lastOut_.fill(-1);
    // Restart marks the stream as restarted; clearing that mark again leaves the first file of a
    // run with offset 0 and no discontinuity marks.
    Restart();
    restarted_ = false;
}

void ContinuityRewriter::Restart() {
    restarted_ = true;
    gridKnown_ = false;
    passThrough_ = false;
    pos_ = 0;
    headerValid_ = false;
    offset_.fill(-1);
    pcrFlagged_.fill(false);
}

bool ContinuityRewriter::FindGrid(const uint8_t* data, size_t n) {
    const TsGrid grid = FindTsGrid(data, n);
    if (grid.packetSize == 0) return false;
    packetSize_ = static_cast<uint64_t>(grid.packetSize);
    phase_ = grid.phase;
    return true;
}

void ContinuityRewriter::HeaderByte(int h, uint8_t& b) {
    switch (h) {
    case 0:
        headerValid_ = b == TS_SYNC_BYTE;
        break;
    case 1:
        pid_ = (b & 0x1F) << 8;
        break;
    case 2:
        pid_ |= b;
        // Null packets keep their counter untouched.
        if (pid_ == NULL_PID) headerValid_ = false;
        break;
    case 3: {
        if (!headerValid_) break;
        // Adaptation field control, 2 bits; continuity counter, 4 bits.
        afc_ = (b >> 4) & 3;
        const int in = b & 0x0F;
        const bool payload = (afc_ & 1) != 0;
        if (offset_[pid_] < 0) {
            int offset = 0;
            if (restarted_ && lastOut_[pid_] >= 0) {
                // A packet without payload repeats the counter; one with payload takes the next.
                const int expected = payload ? (lastOut_[pid_] + 1) & 0x0F : lastOut_[pid_];
                // For example, with a last sent counter of 14 and a payload packet arriving with
                // 3, expected is 15 and the offset is 12, so the output is 15. Each PID fixes its
                // offset on its first packet after a restart and keeps it for the rest of the
                // file.
                offset = (expected - in) & 0x0F;
            }
            offset_[pid_] = static_cast<int8_t>(offset);
        }
        const int out = (in + offset_[pid_]) & 0x0F;
        b = static_cast<uint8_t>((b & 0xF0) | out);
        lastOut_[pid_] = static_cast<int8_t>(out);
        break;
    }
    case 4:
        afLength_ = (afc_ & 2) ? b : 0;
        break;
    case 5:
        if (headerValid_ && restarted_ && afLength_ > 0 && (b & PCR_FLAG) && !pcrFlagged_[pid_]) {
            b |= DISCONTINUITY_INDICATOR;
            pcrFlagged_[pid_] = true;
        }
        break;
    default: break;
    }
}

void ContinuityRewriter::Process(uint8_t* data, size_t n) {
    if (n == 0) return;
    if (!gridKnown_ && !passThrough_) {
        // The first block of a file starts at its first byte.
        gridKnown_ = pos_ == 0 && FindGrid(data, n);
        passThrough_ = !gridKnown_;
    }
    const uint64_t start = pos_, end = pos_ + n;
    pos_ = end;
    if (passThrough_) return;
    // The first packet whose header may reach into this block.
    uint64_t k = 0;
    if (start > phase_) {
        k = (start - phase_) / packetSize_;
        // A packet whose header ends at or before start was already handled by the previous block.
        if (phase_ + k * packetSize_ + HEADER_BYTES <= start) ++k;
    }
    uint64_t packet = phase_ + k * packetSize_;
    // Headers wholly inside the block: the common case, without the
    // byte-at-a-time bookkeeping a header across two blocks needs.
    for (; packet >= start && packet + HEADER_BYTES <= end; packet += packetSize_) {
        uint8_t* b = data + (packet - start);
        if (b[0] != TS_SYNC_BYTE) continue;
        const int pid = TsPid(b);
        if (pid == NULL_PID) continue;
        headerValid_ = true;
        pid_ = pid;
        HeaderByte(3, b[3]);
        // Checks bit 0x20 of the adaptation field control, a nonzero adaptation field length and
        // the PCR flag directly, the same tests that cases 4 and 5 apply.
        if (restarted_ && (b[3] & 0x20) && b[4] > 0 && (b[5] & PCR_FLAG) && !pcrFlagged_[pid]) {
            b[5] |= DISCONTINUITY_INDICATOR;
            pcrFlagged_[pid] = true;
        }
    }
    // Handles headers that cross a block edge. Bytes past the end are handled with the next block,
    // through the state that HeaderByte keeps.
    for (; packet < end; packet += packetSize_) {
        for (int h = 0; h < HEADER_BYTES; ++h) {
            const uint64_t at = packet + h;
            if (at < start) continue;
            if (at >= end) break;
            HeaderByte(h, data[at - start]);
        }
    }
}
