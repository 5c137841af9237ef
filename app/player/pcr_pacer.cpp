/*
 * Turns a file's PCR timeline into a constant output rate and a slot for each packet.
 * PlanPcrPacing picks the rate from the busiest stretch between PCRs, and PcrPacer::Start places
 * every PCR among the output's slots at that rate. SlotOf then interpolates each packet's slot
 * between the PCRs around it. StretchTicks decides for both which neighbouring PCRs form one timed
 * stretch; SlotOf keeps a cursor, so after Start it must be asked in increasing packet order.
 */
#include "app/player/pcr_pacer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ts/ts_packet.h"

namespace {

// The ticks from PCR a to PCR b, or -1 when they are no one stretch.
int64_t StretchTicks(const PcrPoint& a, const PcrPoint& b) {
    if (b.discontinuity) return -1;
    const int64_t wrap = static_cast<int64_t>(PCR_WRAP_TICKS);
    // The double modulo keeps dt in [0, wrap), so a pair across the clock's wrap still counts
    // forward.
    const int64_t dt = ((b.ticks - a.ticks) % wrap + wrap) % wrap;
    return dt == 0 || dt > PCR_PACE_MAX_GAP_TICKS || b.packet <= a.packet ? -1 : dt;
}

}  // namespace

PcrPacing PlanPcrPacing(const PcrTimeline& timeline, int outPacketSize, double maxBps) {
    PcrPacing plan;
    if (timeline.points.empty()) {
        plan.error = "no PCR in the file";
        return plan;
    }
    double peak = 0;
    long double bits = 0, ticks = 0;
    const auto& pts = timeline.points;
    for (size_t k = 1; k < pts.size(); ++k) {
        const int64_t dt = StretchTicks(pts[k - 1], pts[k]);
        if (dt < 0) continue;
        // Example: 100 packets of 188 bytes between PCRs 0.1 s of ticks apart give 150400 bits, a
        // peak of 1,504,000 bit/s and kbps 1504.
        const long double b = static_cast<long double>(pts[k].packet - pts[k - 1].packet) * outPacketSize * 8;
        peak = std::max(peak, static_cast<double>(b * SYSTEM_CLOCK_FREQ / dt));
        bits += b;
        ticks += dt;
    }
    if (peak <= 0) {
        plan.error = "no two PCRs of PID " + std::to_string(timeline.pcrPid) + " within 1 s of each other";
        return plan;
    }
    plan.peakBps = peak;
    // Only timed stretches count here; ticks is above zero because peak was.
    plan.meanBps = static_cast<double>(bits * SYSTEM_CLOCK_FREQ / ticks);
    plan.kbps = static_cast<uint32_t>(std::ceil(peak / 1000));
    // The rounded-up rate is the one checked, because it is the rate the output runs at.
    if (plan.kbps * 1000.0 > maxBps) {
        char text[128];
        std::snprintf(text, sizeof text, "peak %.3f Mbit/s between PCRs, above the output's %.3f", peak / 1e6,
                      maxBps / 1e6);
        plan.error = text;
        return plan;
    }
    plan.ok = true;
    return plan;
}

void PcrPacer::Start(const PcrTimeline& timeline, uint32_t kbps, int outPacketSize) {
    timeline_ = &timeline;
    const auto& pts = timeline.points;
    at_.assign(pts.size(), 0);
    paced_.assign(pts.size(), false);
    // Slots per tick at the output's rate.
    const long double perTick =
        static_cast<long double>(kbps) * 1000 / (8.0L * outPacketSize * SYSTEM_CLOCK_FREQ);
    // Each stretch counts its time from its first PCR, so that rounding does
    // not pile up over an hour.
    long double stretchAt = 0, stretchTicks = 0;
    for (size_t k = 0; k < pts.size(); ++k) {
        if (k == 0) {
            at_[0] = static_cast<double>(pts[0].packet);  // the packets before it back to back
            stretchAt = at_[0];
            stretchTicks = 0;
            continue;
        }
        const int64_t dt = StretchTicks(pts[k - 1], pts[k]);
        if (dt < 0) {
            // An untimed pair: the packets between go back to back, one slot each, and the next
            // stretch counts from here.
            at_[k] = at_[k - 1] + static_cast<double>(pts[k].packet - pts[k - 1].packet);
            stretchAt = at_[k];
            stretchTicks = 0;
        } else {
            stretchTicks += dt;
            // Counting from the stretch's first PCR puts each place one rounding away from the
            // summed ticks.
            at_[k] = static_cast<double>(stretchAt + stretchTicks * perTick);
            paced_[k - 1] = true;
        }
    }
    k_ = 0;
    started_ = false;
    last_ = 0;
}

uint64_t PcrPacer::SlotOf(uint64_t packet) {
    const auto& pts = timeline_->points;
    double x = static_cast<double>(packet);
    if (!pts.empty() && packet >= pts[0].packet) {
        while (k_ + 1 < pts.size() && pts[k_ + 1].packet <= packet) ++k_;
        const PcrPoint& a = pts[k_];
        if (k_ + 1 < pts.size() && paced_[k_]) {
            const PcrPoint& b = pts[k_ + 1];
            // Example: at_ of 100 and 300 around packets 50 and 150 put packet 100 at slot 200.
            x = at_[k_] + (at_[k_ + 1] - at_[k_]) * static_cast<double>(packet - a.packet) /
                              static_cast<double>(b.packet - a.packet);
        } else {
            x = at_[k_] + static_cast<double>(packet - a.packet);
        }
    }
    uint64_t slot = x <= 0 ? 0 : static_cast<uint64_t>(std::llround(x));
    // Two packets that round to one slot, or a place behind the last, take the next free slot, so
    // slots strictly increase.
    if (started_ && slot <= last_) slot = last_ + 1;
    started_ = true;
    last_ = slot;
    return slot;
}
