// The continuity count of one PID, as a receiver keeps it: shared by the
// file check and the recorder's live check so that both count alike.
#pragma once

#include <cstdint>

// continuity_counter, 4 bits: b[3] & 0x0F.
inline int TsContinuityCounter(const uint8_t* b) { return b[3] & 0x0F; }

// Payload packets count on by one modulo 16; one repeat of a packet is
// allowed (a duplicate), a second is not; a discontinuity indicator allows
// any value. Packets without payload do not count and are not given here.
// A damaged packet (transport error indicator, bad sync byte) is an error of
// its own kind: it is not given to Next either, but Damaged lets the next good
// packet account for it, judged against the last good one.
struct TsContinuity {
    int8_t lastCc = -1;     // -1: no payload packet seen yet (or the count starts afresh)
    bool repeated = false;  // the last payload packet repeated the one before
    int8_t damaged = 0;     // damaged packets since the last good one (at most 15 matter)

    // Takes the counter of the next payload packet; true when it breaks the count.
    bool Next(int cc, bool discontinuity) {
        bool broken = false;
        const int step = lastCc < 0 ? 0 : (cc - lastCc) & 0x0F;
        if (discontinuity || lastCc < 0) {
            repeated = false;
        } else if (damaged > 0) {
            // Each damaged packet may have carried the next value, or been a
            // duplicate or a packet without payload: only a step beyond all
            // of them shows a packet lost besides.
            broken = step > damaged + 1;
            repeated = step == 0;
        } else if (step == 0) {
            broken = repeated;
            repeated = true;
        } else {
            broken = step != 1;
            repeated = false;
        }
        lastCc = static_cast<int8_t>(cc);
        damaged = 0;
        return broken;
    }
    // A packet of this PID arrived damaged: what it said cannot be read.
    void Damaged() {
        if (damaged < 15) ++damaged;
    }
    // The next packet's counter is taken as it comes.
    void Restart() {
        lastCc = -1;
        repeated = false;
        damaged = 0;
    }
    // The counter the next payload packet should carry (the first of the
    // values it may carry after damaged packets); -1 when any will do.
    int Expected() const { return lastCc < 0 ? -1 : (lastCc + 1) & 0x0F; }
};
