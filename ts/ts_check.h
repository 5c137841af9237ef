// Checks a TS file before it goes on air: one streamed pass over the whole
// file (any size, 64-bit offsets) that finds what a receiver under test or a
// monitoring probe would count against it when the player sends it out:
// framing and sync, transport errors, continuity, PAT and PMT repetition,
// PCR repetition and jumps, the rate profile between PCRs, and whether the
// rate the player will use fits the card's output.
//
// The error classes follow the usual first- and second-priority checks of
// transport-stream monitoring (sync loss, sync byte, PAT, continuity, PMT,
// transport error, PCR repetition and discontinuity). Runs on the caller's
// thread; it also runs the player's own measurement.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ts/tr101290.h"
#include "ts/ts_reader.h"

// The card's ASI output carries at most this many bits per second of 188-byte
// packets.
constexpr double ASI_MAX_RATE_BPS = 213'700'000.0;
// A PAT and each PMT must come again within this long.
constexpr double PSI_MAX_INTERVAL_MS = 500.0;
// PCRs of one PID must come again within this long.
constexpr double PCR_MAX_INTERVAL_MS = 40.0;
// Consecutive PCRs of one PID further apart than this (or going back) are a
// jump unless the second one carries the discontinuity indicator.
constexpr double PCR_MAX_JUMP_MS = 100.0;
// The rates between consecutive PCRs stay within this share of their mean in
// a constant-rate file.
constexpr double CBR_TOLERANCE = 0.001;
// Reads of the pass.
constexpr size_t TS_CHECK_READ_SIZE = 4u << 20;

struct TsPidCheck {
    int pid = 0;
    uint64_t packets = 0;
    uint64_t continuityErrors = 0;  // lost or reordered packets, or one repeated more than once
    uint64_t transportErrors = 0;   // packets with the transport error indicator set
};

// When a table came and went: the PAT on PID 0, or a PMT on a PID the PAT names.
struct TsTableCheck {
    int pid = 0;
    uint64_t sections = 0;     // section starts seen (PAT sections with a good CRC)
    // Longest time between two of them, or from the last one to the end of
    // the stream; -1 when not timed (no PCR).
    double maxGapMs = 0;
    uint64_t lateSections = 0; // gaps over PSI_MAX_INTERVAL_MS (the one at the end among them)
};

struct TsPcrCheck {
    int pid = 0;
    uint64_t pcrs = 0;
    // Longest time between two consecutive PCRs; across damaged packets of the
    // PID (transport error, bad sync byte) as if each had carried one.
    double maxIntervalMs = 0;
    uint64_t repetitionErrors = 0;      // intervals over PCR_MAX_INTERVAL_MS
    uint64_t unflaggedJumps = 0;        // over PCR_MAX_JUMP_MS or backward, no discontinuity indicator
    uint64_t flaggedDiscontinuities = 0;
    // Bit rates between consecutive PCRs (bit/s), over the intervals that are
    // neither jumps nor flagged; 0 when there were none.
    double minRate = 0;
    double meanRate = 0;  // their bytes over their time
    double maxRate = 0;
    // Largest distance in ms between the PCR clock and the time the bytes take
    // at the player's rate (the file played at one rate drifts this much);
    // -1 when the player cannot measure the file.
    double driftMs = -1;
    bool Cbr() const { return meanRate > 0 && maxRate - minRate <= CBR_TOLERANCE * meanRate; }
};

struct TsCheckReport {
    uint64_t size = 0;
    int packetSize = 0;           // 188 or 204; 0 when no packets were found
    uint64_t leadingGarbage = 0;  // bytes before the first packet
    uint64_t packets = 0;         // packets read in sync
    uint64_t syncLosses = 0;      // two or more sync bytes missing in a row
    uint64_t syncByteErrors = 0;  // single packets, between packets in sync, whose first byte is not 0x47
    uint64_t skippedBytes = 0;    // bytes passed over to find the sync again
    uint64_t trailingBytes = 0;   // a cut packet at the end
    uint64_t transportErrors = 0;
    uint64_t continuityErrors = 0;
    std::vector<TsPidCheck> pids;  // by PID, only those seen
    TsTableCheck pat;              // pid 0
    uint64_t patErrors = 0;        // sections on PID 0 that are not a good PAT
    std::vector<TsTableCheck> pmts;  // each PMT PID the PAT names, by PID
    std::vector<TsPcrCheck> pcrs;    // each PCR PID, the player's (the first one found) first
    // The player's measurement: its rate in kbit/s or a negative TsMeasureCode.
    int playerRate = 0;
    int playerSpanMs = 0;
    int systemError = 0;  // errno of a failed read: the report stops there
    // The stream's TR 101 290 indicators, as the recorder counts them live
    // (see tr101290.h): by TrIndex.
    TrCounts indicators{};

    // The bits per second the card's ASI output carries at the player's
    // rate: of a file of 204-byte packets only 188 bytes each go out.
    double CardRateBps() const {
        return playerRate * 1000.0 * (packetSize == 204 ? 188.0 / 204 : 1.0);
    }
    // What is wrong, a few words each; empty when the file will play cleanly.
    std::vector<std::string> Problems() const;
};

// Checks the whole source, reading readSize bytes at a time (tests vary it).
// Never raises: a failing read sets systemError.
TsCheckReport CheckTsSource(TsSource& source, size_t readSize = TS_CHECK_READ_SIZE);
