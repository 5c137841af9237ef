// Seamless restarts of a play: when a loop starts a file again, or the play
// moves on to the next file, a receiver would see every PID's continuity
// counter jump and the PCR go back. From each restart on, the rewriter
// renumbers each packet's continuity counter so that every PID continues from
// the last value it had on the output, and sets the discontinuity indicator
// in the first PCR-carrying packet of each PID after the restart (that packet
// has an adaptation field already: no byte is added or moved).
//
// It works on the play engine's copy of each block, never on the file, on the
// packet size and phase found at the start of each file (188 or 204 bytes);
// a file on neither grid passes through untouched. Play thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

class ContinuityRewriter {
public:
    // The first file of a run: its counters go out as they are and become
    // the values the next file continues from.
    void BeginRun();
    // A file starts again from its first byte (loop or next file).
    void Restart();
    // The next n bytes of the file being played, in order.
    void Process(uint8_t* data, size_t n);

private:
    static constexpr int PID_COUNT = 8192;
    static constexpr int NULL_PID = 0x1FFF;
    static constexpr int HEADER_BYTES = 6;  // through the adaptation field's flags

    // Finds the packet grid in the first bytes of a file; false when none.
    bool FindGrid(const uint8_t* data, size_t n);
    // Byte h (0..5) of the current packet's header, in stream order; the
    // header may straddle two blocks, so what it needs of earlier bytes is kept.
    void HeaderByte(int h, uint8_t& b);

    bool restarted_ = false;    // a restart happened in this run: renumber from it on
    bool gridKnown_ = false;
    bool passThrough_ = false;  // this file is on no grid
    uint64_t packetSize_ = 188;
    uint64_t phase_ = 0;        // offset of the first sync byte in the file
    uint64_t pos_ = 0;          // bytes of the file seen so far

    // The header being read.
    bool headerValid_ = false;
    int pid_ = 0;
    int afc_ = 0;
    int afLength_ = 0;

    std::array<int8_t, PID_COUNT> lastOut_{};   // last counter sent per PID, -1: none yet
    std::array<int8_t, PID_COUNT> offset_{};    // added to the file's counter, -1: not yet set
    std::array<bool, PID_COUNT> pcrFlagged_{};  // the discontinuity indicator was set since the restart
};
