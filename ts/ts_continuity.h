// The continuity count of one PID, as a receiver keeps it: shared by the
// file check and the recorder's live check so that both count alike.
#pragma once

#include <cstdint>

// continuity_counter, 4 bits: b[3] & 0x0F.
inline int TsContinuityCounter(const uint8_t* b) { return b[3] & 0x0F; }

// Payload packets count on by one modulo 16; one repeat of a packet is
// allowed (a duplicate), a second is not; a discontinuity indicator allows
// any value. Packets without payload do not count and are not given here.
struct TsContinuity {
    int8_t lastCc = -1;     // -1: no payload packet seen yet (or the count starts afresh)
    bool repeated = false;  // the last payload packet repeated the one before

    // Takes the counter of the next payload packet; true when it breaks the count.
    bool Next(int cc, bool discontinuity) {
        bool broken = false;
        if (discontinuity || lastCc < 0) {
            repeated = false;
        } else if (cc == lastCc) {
            broken = repeated;
            repeated = true;
        } else {
            broken = cc != ((lastCc + 1) & 0x0F);
            repeated = false;
        }
        lastCc = static_cast<int8_t>(cc);
        return broken;
    }
    // The next packet's counter is taken as it comes (after a damaged packet).
    void Restart() {
        lastCc = -1;
        repeated = false;
    }
    // The counter the next payload packet should carry; -1 when any will do.
    int Expected() const { return lastCc < 0 ? -1 : (lastCc + 1) & 0x0F; }
};
