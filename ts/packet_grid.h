// Where a stream's packets stand: the packet grid, found from the sync bytes
// that begin them (188 or 204 bytes apart). One search for every reader of a
// stream: the file check, the recording's monitor, the player's look at a
// file, the card's input lock and its datagram output.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ts/ts_packet.h"

// Sync bytes in a row at one spacing that make a grid: a receiver's usual
// acquisition (five correct sync bytes), which one stray 0x47 in a payload
// cannot fake.
constexpr size_t TS_GRID_SYNC_RUN = 5;

// A stream's packets: packetSize bytes each from the byte at phase on.
struct TsGrid {
    int packetSize = 0;  // 188 or 204; 0 when no grid was found
    uint64_t phase = 0;  // offset of the first sync byte
};

// How a caller searches. The defaults fit a stream read in chunks: any
// offset, 188 tried before 204, a run only when the chunk holds all of it.
struct TsGridRule {
    size_t run = TS_GRID_SYNC_RUN;
    // Tried first at each offset, then the other size.
    int firstSize = TS_PACKET_SIZE_188;
    // Offsets tried from `from` on; a grid that starts further in is not
    // looked for.
    size_t span = SIZE_MAX;
    // The buffer ends where the data does: a run the end cuts counts with
    // the sync bytes the data still holds, as long as it holds one whole
    // packet. Otherwise offsets whose run the buffer does not hold wait for
    // more bytes (see TsGridFind::undecided).
    bool dataEnds = false;
    // A run counts only when its last sync byte is at or after this offset:
    // one that ends before it was an earlier search's to find.
    size_t lastFrom = 0;
};

struct TsGridFind {
    TsGrid grid;  // the first offset with a run; packetSize 0: none
    // Without a grid: the first offset that could not be decided because
    // the buffer ends within its run; the search goes on from there once
    // more bytes are behind it. n (or the end of the span) when none.
    size_t undecided = 0;
};

// The first offset in [from, from + span) of data[0, n) where rule.run sync
// bytes stand one packet apart; at one offset rule.firstSize wins. Any
// thread; reads only data[0, n).
TsGridFind FindPacketGrid(const uint8_t* data, size_t n, size_t from = 0, const TsGridRule& rule = {});

// The grid of a file from its first n bytes (all of the file when it is
// shorter): the first packet begins within one packet of the start.
TsGrid FindTsGrid(const uint8_t* data, size_t n);

// The grid of a stream that arrives in chunks of any size, for a reader that
// keeps no chunk: each chunk is searched together with the last bytes of the
// chunks before it, for a run that ends in the chunk (one that ended earlier
// was the earlier chunks' to find). One thread.
class TsChunkGrid {
public:
    // The grid of the first run that ends in data[0, n), whose first byte is
    // at stream position `position`; its phase is a stream position.
    // packetSize 0: none. Keeps nothing: call Keep for every chunk.
    TsGrid Search(const uint8_t* data, size_t n, uint64_t position) const;
    // Keeps what a run across into the next chunk needs of this one.
    void Keep(const uint8_t* data, size_t n);
    // The bytes before the next chunk are not known (they were passed over).
    void Forget() { m_tailLength = 0; }

private:
    // The most a run reaches behind its first sync byte.
    static constexpr size_t REACH = (TS_GRID_SYNC_RUN - 1) * TS_MAX_PACKET_SIZE;
    uint8_t m_tail[REACH] = {};
    size_t m_tailLength = 0;
};
