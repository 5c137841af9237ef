// PCR-paced play: the output runs at one constant rate at or above the
// file's peak, and each packet of the file leaves at the time its PCRs give
// (interpolated by position between two PCRs of the PCR PID), with null
// packets between, so that a receiver sees the file's own timing however
// its rate varies.
//
// Times are positions: packet slots of the output (outPacketSize bytes at
// the chosen rate) counted from the file's first packet. Packets before the
// first PCR, after the last, and across a PCR discontinuity (the indicator
// set, the PCR going back, or a gap longer than PCR_PACE_MAX_GAP_TICKS) go
// back to back; after a discontinuity the timing continues from the next PCR.
// Play thread only (PlanPcrPacing may run anywhere).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ts/pcr_timeline.h"

// Two PCRs further apart than this (1 s; MPEG allows 100 ms) are not one
// stretch of the file's time.
constexpr int64_t PCR_PACE_MAX_GAP_TICKS = 27'000'000;

struct PcrPacing {
    bool ok = false;
    std::string error;    // why not, in an operator's words
    double peakBps = 0;   // the highest rate between two PCRs, of the output's packets
    double meanBps = 0;   // over the file's whole PCR time
    uint32_t kbps = 0;    // the output's rate: the peak rounded up to whole kbit/s
};
// The rate a paced play of the timeline runs at, with packets of
// outPacketSize bytes (188 to the card, the file's own to the USB box), or
// why it cannot be paced: no PCR, fewer than two PCRs one stretch apart, or a
// peak above maxBps.
PcrPacing PlanPcrPacing(const PcrTimeline& timeline, int outPacketSize, double maxBps);

class PcrPacer {
public:
    // Starts a file: its timeline, played at kbps in packets of outPacketSize bytes.
    void Start(const PcrTimeline& timeline, uint32_t kbps, int outPacketSize);
    // The output slot of the file's packet `packet`; asked in increasing
    // order, each answer at least one above the last.
    uint64_t SlotOf(uint64_t packet);

private:
    // Each PCR's place among the slots, fractional.
    std::vector<double> at_;
    // Whether the packets after PCR k pace toward PCR k + 1.
    std::vector<bool> paced_;
    const PcrTimeline* timeline_ = nullptr;
    size_t k_ = 0;            // the PCR at or before the packet asked last
    bool started_ = false;    // a slot was given
    uint64_t last_ = 0;       // the last slot given
};
