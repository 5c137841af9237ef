// The one search for the packet grid that every reader of a stream uses:
// where it finds packets, where it refuses a stray sync byte, how it treats
// a buffer that ends inside a run, and where it finds the grid again after
// the stream moved.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "ts/packet_grid.h"

namespace {

// Sync bytes from `first` on, `size` apart, `count` of them.
struct Syncs {
    size_t first, size, count;
};

std::vector<uint8_t> Bytes(size_t n, const std::vector<Syncs>& runs, const std::vector<size_t>& strays) {
    std::vector<uint8_t> b(n, 0xFF);
    for (const Syncs& r : runs)
        for (size_t k = 0; k < r.count && r.first + k * r.size < n; ++k) b[r.first + k * r.size] = TS_SYNC_BYTE;
    for (size_t at : strays) b[at] = TS_SYNC_BYTE;
    return b;
}

TEST(PacketGrid, FindsTheFirstOffsetWithARunOfSyncBytes) {
    const TsGridRule fileEnd{.dataEnds = true};
    const TsGridRule prefer204{.firstSize = TS_PACKET_SIZE_204};
    const TsGridRule nearStart{.span = TS_MAX_PACKET_SIZE};
    const struct Row {
        const char* what;
        size_t n;
        std::vector<Syncs> runs;
        std::vector<size_t> strays;
        size_t from;
        TsGridRule rule;
        int size;          // expected packet size, 0: none
        size_t at;         // expected first sync byte, or where the search may go on
    } rows[] = {
        {"188-byte packets from the start", 20 * 188, {{0, 188, 20}}, {}, 0, {}, 188, 0},
        {"204-byte packets from the start", 20 * 204, {{0, 204, 20}}, {}, 0, {}, 204, 0},
        {"188-byte packets after some garbage", 20 * 188, {{1000, 188, 15}}, {}, 0, {}, 188, 1000},
        {"204-byte packets after some garbage", 20 * 204, {{77, 204, 15}}, {}, 0, {}, 204, 77},
        {"a stray 0x47 before the grid is passed over", 20 * 188, {{300, 188, 15}}, {12, 100}, 0, {}, 188, 300},
        {"stray 0x47s in four payloads in a row are passed over", 20 * 188, {{0, 188, 20}}, {100, 288, 476, 664}, 1,
         {}, 188, 188},
        {"four sync bytes are not a grid", 20 * 188, {{0, 188, 4}, {1500, 188, 10}}, {}, 0, {}, 188, 1500},
        {"one missing sync byte breaks the run", 20 * 188, {{0, 188, 2}, {376 + 188, 188, 14}}, {}, 0, {}, 188,
         376 + 188},
        {"both sizes at one offset: 188 first", 5000, {{0, 188, 5}, {0, 204, 5}}, {}, 0, {}, 188, 0},
        {"both sizes at one offset: as the rule prefers", 5000, {{0, 188, 5}, {0, 204, 5}}, {}, 0, prefer204, 204, 0},
        {"a relock: from a lost packet on, the grid where it moved", 30 * 188,
         {{0, 188, 10}, {10 * 188 + 100, 188, 15}}, {}, 9 * 188 + 1, {}, 188, 10 * 188 + 100},
        {"a relock from 188 to 204 bytes", 40 * 204, {{0, 188, 10}, {2000, 204, 20}}, {}, 10 * 188, {}, 204, 2000},
        {"a run cut by the buffer's end waits for more bytes", 3 * 188 + 10, {{0, 188, 4}}, {}, 0, {}, 0, 0},
        {"an offset whose 204-byte run is cut waits, though a later 188 run is whole", 1000,
         {{200, 204, 4}, {210, 188, 5}}, {}, 0, {}, 0, 200},
        {"a run cut by the data's end counts", 3 * 188 + 10, {{0, 188, 4}}, {}, 0, fileEnd, 188, 0},
        {"but not without one whole packet", 100, {{0, 188, 1}}, {}, 0, fileEnd, 0, 100},
        {"a cut packet at the end: its sync byte is checked", 3 * 188 + 10, {{0, 188, 3}}, {}, 0, fileEnd, 0,
         3 * 188 + 10},
        {"no sync byte at all", 4000, {}, {}, 0, {}, 0, 4000},
        {"within the span", 20 * 188, {{203, 188, 15}}, {}, 0, nearStart, 188, 203},
        {"beyond the span", 20 * 188, {{204, 188, 15}}, {}, 0, nearStart, 0, 204},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::vector<uint8_t> b = Bytes(r.n, r.runs, r.strays);
        const TsGridFind found = FindPacketGrid(b.data(), b.size(), r.from, r.rule);
        EXPECT_EQ(found.grid.packetSize, r.size);
        EXPECT_EQ(r.size ? found.grid.phase : found.undecided, r.at);
    }
}

TEST(PacketGrid, AFileIsAStreamFromItsFirstPacket) {
    const struct Row {
        const char* what;
        size_t n;
        std::vector<Syncs> runs;
        int size;
        uint64_t phase;
    } rows[] = {
        {"at the start", 50 * 188, {{0, 188, 50}}, 188, 0},
        {"the first packet cut", 50 * 204, {{150, 204, 49}}, 204, 150},
        {"a file of two packets", 2 * 188, {{0, 188, 2}}, 188, 0},
        {"leading bytes longer than a packet", 50 * 188, {{400, 188, 45}}, 0, 0},
        {"shorter than a packet", 150, {{0, 188, 1}}, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::vector<uint8_t> b = Bytes(r.n, r.runs, {});
        const TsGrid grid = FindTsGrid(b.data(), b.size());
        EXPECT_EQ(grid.packetSize, r.size);
        EXPECT_EQ(grid.phase, r.phase);
    }
}

// A stream that arrives in chunks of any size: the grid is found in the
// chunk that brings the fifth sync byte of the first run, wherever the run
// began; a run the earlier chunks held is not found again.
TEST(PacketGrid, AStreamInChunksIsFoundWhereItsFirstRunEnds) {
    for (size_t size : {size_t{188}, size_t{204}}) {
        const size_t first = 1000;
        const std::vector<uint8_t> b = Bytes(first + 30 * size, {{first, size, 30}}, {first - 3 * size});
        const size_t fifth = first + 4 * size;
        for (size_t chunk : {size_t{1}, size_t{7}, size_t{64}, size_t{100}, size_t{816}, size_t{817}, b.size()}) {
            SCOPED_TRACE(std::to_string(size) + "-byte packets, chunks of " + std::to_string(chunk));
            TsChunkGrid search;
            TsGrid grid;
            size_t at = 0, n = 0;
            for (; at < b.size(); at += n) {
                n = std::min(chunk, b.size() - at);
                grid = search.Search(&b[at], n, at);
                search.Keep(&b[at], n);
                if (grid.packetSize != 0) break;
            }
            EXPECT_EQ(grid.packetSize, static_cast<int>(size));
            EXPECT_EQ(grid.phase, first);
            EXPECT_TRUE(at <= fifth && fifth < at + n) << at;
            // What follows holds no sync byte: the run the tail holds is not found again.
            const std::vector<uint8_t> noise(50, 0x00);
            EXPECT_EQ(search.Search(noise.data(), noise.size(), b.size()).packetSize, 0);
        }
    }
}

}  // namespace
