// Where a TS file's packets stand and what its PCRs say about when each is
// due: the packet grid found in a file's first bytes, and every PCR of the
// file's PCR PID (the PID of the first PCR, as the measurement takes it)
// with the packet that carries it, read in one pass over the whole file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ts/packet_grid.h"
#include "ts/ts_reader.h"

struct PcrPoint {
    uint64_t packet = 0;         // index on the grid of the packet that carries it
    int64_t ticks = 0;           // the PCR, 27 MHz, as the packet carries it (no wrap taken out)
    bool discontinuity = false;  // the packet's discontinuity indicator is set
};

struct PcrTimeline {
    TsGrid grid;
    int pcrPid = -1;             // -1: no PCR in the file
    uint64_t packets = 0;        // whole packets on the grid
    uint64_t tailBytes = 0;      // bytes of a cut last packet
    std::vector<PcrPoint> points;  // in file order
};

// Reads the whole source from its start, in blocks of blockSize bytes.
// False with the timeline as far as it got when no grid is found in the
// first block. Raises what the source raises.
bool ScanPcrTimeline(TsSource& source, PcrTimeline& timeline, size_t blockSize = 1 << 20);

// The timeline of bytes [begin, end) of its file (begin on the grid): packets
// and the grid's phase counted from begin, the PCRs outside dropped, the
// packets that end after `end` gone.
void CutPcrTimeline(PcrTimeline& timeline, uint64_t begin, uint64_t end);
