/*
 * Reads a TS source front to back in blocks, finds the packet grid in the first block, then steps
 * one packet at a time, counting grid slots and recording every PCR of the PID that carried the
 * first one. A packet cut by a block's end moves to the block's front before the next read. What
 * is left when reads return nothing is the cut tail. CutPcrTimeline renumbers such a timeline to a
 * byte range of its file.
 */
#include "ts/pcr_timeline.h"

#include <algorithm>

#include "ts/ts_packet.h"

namespace {

// Discontinuity indicator, 1 bit: b[5] & 0x80, in a packet with an adaptation field.
bool DiscontinuityIndicator(const uint8_t* b) {
    const int afc = TsAdaptationFieldControl(b);
    return (afc == 2 || afc == 3) && TsAdaptationFieldLength(b) > 0 && (b[5] & 0x80) != 0;
}

}  // namespace

bool ScanPcrTimeline(TsSource& source, PcrTimeline& timeline, size_t blockSize) {
    timeline = PcrTimeline{};
    const size_t p0 = TS_MAX_PACKET_SIZE;
    std::vector<uint8_t> block(std::max(blockSize, p0 * 8) + p0);
    size_t have = source.ReadAt(0, block.data(), block.size() - p0);
    timeline.grid = FindTsGrid(block.data(), have);
    if (timeline.grid.packetSize == 0) return false;
    const size_t p = static_cast<size_t>(timeline.grid.packetSize);
    uint64_t position = have;  // file offset of the byte after block[have - 1]
    size_t at = static_cast<size_t>(timeline.grid.phase);
    for (;;) {
        for (; at + p <= have; at += p) {
            const uint8_t* q = block.data() + at;
            // Counted before the sync check, so an index is always the packet's slot on the grid,
            // even for a damaged packet.
            const uint64_t index = timeline.packets++;
            if (q[0] != TS_SYNC_BYTE) continue;
            PcrSample pcr;
            if (timeline.pcrPid >= 0 && TsPid(q) != timeline.pcrPid) continue;
            if (!ParsePcr(q, pcr)) continue;
            if (timeline.pcrPid < 0) timeline.pcrPid = TsPid(q);
            timeline.points.push_back(PcrPoint{index, pcr.Ticks(), DiscontinuityIndicator(q)});
        }
        // Keep the start of a packet cut by the block's end, then read on.
        const size_t rest = have - at;
        // With p 188, phase 0 and have 1000, the loop stops at 940 and these 60 bytes move to the
        // front.
        std::copy(block.begin() + static_cast<ptrdiff_t>(at), block.begin() + static_cast<ptrdiff_t>(have),
                  block.begin());
        const size_t n = source.ReadAt(position, block.data() + rest, block.size() - p0 - rest);
        position += n;
        have = rest + n;
        at = 0;
        if (n == 0) {
            timeline.tailBytes = rest;
            return true;
        }
    }
}

void CutPcrTimeline(PcrTimeline& timeline, uint64_t begin, uint64_t end) {
    if (timeline.grid.packetSize == 0) return;
    const auto p = static_cast<uint64_t>(timeline.grid.packetSize);
    const uint64_t phase = timeline.grid.phase;
    // The first packet starting at or after begin: with phase 4, p 188 and begin 200 this gives 2,
    // the packet at 380.
    const uint64_t first = begin <= phase ? 0 : (begin - phase + p - 1) / p;
    // The count of packets ending at or before end: end 400 gives 2, since packet 2 ends at 568.
    const uint64_t last = std::min(timeline.packets, end <= phase ? 0 : (end - phase) / p);
    std::vector<PcrPoint> points;
    for (const PcrPoint& point : timeline.points)
        if (point.packet >= first && point.packet < last)
            points.push_back({point.packet - first, point.ticks, point.discontinuity});
    timeline.points = std::move(points);
    if (last < timeline.packets) timeline.tailBytes = 0;
    timeline.packets = last > first ? last - first : 0;
    // The offset of the first kept packet from begin: (4 + 188 - 12) % 188 = 180, which is 380 -
    // 200.
    timeline.grid.phase = (phase + p - begin % p) % p;
}
