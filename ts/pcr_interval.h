// The PCR interval of a PID across packets of it that arrived damaged.
#pragma once

#include <algorithm>
#include <cstdint>

// A damaged packet may have carried a PCR, so the interval across damaged
// packets is judged as if each had: by its longest stretch of bytes without
// a PCR or a damaged packet, scaled from the interval the PCRs measured.
struct PcrDamageSpan {
    bool damaged = false;
    uint64_t markOffset = 0;   // the last PCR or damaged packet
    uint64_t longestBytes = 0;

    // A damaged packet of the PID at `offset`; `lastPcrOffset`: its last PCR.
    void Damaged(uint64_t lastPcrOffset, uint64_t offset) {
        if (!damaged) {
            damaged = true;
            markOffset = lastPcrOffset;
            longestBytes = 0;
        }
        longestBytes = std::max(longestBytes, offset - markOffset);
        markOffset = offset;
    }

    // The interval to judge for a PCR at `offset`, `bytes` after the last
    // one, that the PCRs measured as `intervalMs`; starts the next interval.
    double Judged(double intervalMs, uint64_t bytes, uint64_t offset) {
        if (!damaged) return intervalMs;
        damaged = false;
        longestBytes = std::max(longestBytes, offset - markOffset);
        return bytes > 0 ? intervalMs * static_cast<double>(longestBytes) / static_cast<double>(bytes) : intervalMs;
    }
};
