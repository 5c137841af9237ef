/*
 * Exercises the byte ring shared by the feeder and the DMA writer, checking Put, Get, Move, Clear
 * and the stop flag. A put or a move copies all of its bytes or none, and a get takes exactly the
 * bytes asked for or none. Results are the byte count, or 0 for no room or too few bytes, -1 for a
 * put longer than the ring and -2 once DmaWriterStop is set. The cases show a put must leave at
 * least one byte free. Each test uses the global DmaWriterStop, which the fixture opens before and
 * sets after.
 */
#include "card/ts_ring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

namespace {

// Every test starts with the ring's shared stop flag open and leaves it set, so a thread still
// putting when a test ends gets -2 instead of data.
class TsRingTest : public ::testing::Test {
protected:
    void SetUp() override { DmaWriterStop.store(0); }
    void TearDown() override { DmaWriterStop.store(1); }

    // Byte i is seed + 7i modulo 256. Because 7 is odd, 256 consecutive bytes are all different,
    // so a copy shifted by less than that shows up as a mismatch.
    static std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 1)
    {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; ++i)
            v[i] = static_cast<uint8_t>(seed + i * 7);
        return v;
    }

    std::unique_ptr<TsRing> ring = std::make_unique<TsRing>();  // zeroed: the empty ring
};

// One put into a fresh ring pre-filled with fillBefore bytes. The field expected is the length on
// success, 0 for no room or zero length, -1 for too long and -2 when stopped.
struct PutCase {
    const char* name;
    uint32_t fillBefore;   // bytes stored before the put
    uint32_t length;
    uint32_t stop;         // DmaWriterStop during the put
    int32_t expected;
};

TEST_F(TsRingTest, PutResults)
{
    // The length check comes before the stop check: a too-long put gives -1 even while stopped.
    // The exact free space, or the whole capacity into an empty ring, gives 0 because a put must
    // leave at least one byte unused.
    const PutCase cases[] = {
        {"whole capacity into empty ring", 0, TSRING_CAPACITY, 0, 0},
        {"one short of capacity fits", 0, TSRING_CAPACITY - 1, 0, static_cast<int32_t>(TSRING_CAPACITY - 1)},
        {"one byte into a ring one short of full", TSRING_CAPACITY - 1, 1, 0, 0},
        {"too long", 0, TSRING_CAPACITY + 1, 0, -1},
        {"too long while stopped", 0, TSRING_CAPACITY + 1, 1, -1},
        {"stopped", 0, 188, 1, -2},
        {"zero bytes", 0, 0, 0, 0},
        {"exactly one less than free", 1000, TSRING_CAPACITY - 1001, 0, static_cast<int32_t>(TSRING_CAPACITY - 1001)},
        {"exactly the free space", 1000, TSRING_CAPACITY - 1000, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = std::make_unique<TsRing>();
        auto filler = Pattern(c.fillBefore);
        if (c.fillBefore) {
            ASSERT_EQ(TsRingPut(*r, filler.data(), c.fillBefore), static_cast<int32_t>(c.fillBefore));
        }
        auto data = Pattern(c.length, 9);
        DmaWriterStop.store(c.stop);
        EXPECT_EQ(TsRingPut(*r, data.data(), c.length), c.expected);
        DmaWriterStop.store(0);
        // Only a positive result stores bytes; 0 and the errors leave the fill unchanged.
        const uint32_t stored = c.expected > 0 ? static_cast<uint32_t>(c.expected) : 0;
        EXPECT_EQ(TsRingFill(*r), c.fillBefore + stored);
    }
}

TEST_F(TsRingTest, PutWrapsAroundTheEndAndGetReturnsBytesInOrder)
{
    // Equal offsets 100 bytes before the end make an empty ring whose next 300-byte put stores 100
    // bytes at the end and 200 at the start.
    ring->writeOffset = TSRING_CAPACITY - 100;
    ring->readOffset = TSRING_CAPACITY - 100;
    auto data = Pattern(300);
    ASSERT_EQ(TsRingPut(*ring, data.data(), 300), 300);
    EXPECT_EQ(ring->writeOffset.load(), 200u);
    EXPECT_EQ(0, std::memcmp(ring->data + TSRING_CAPACITY - 100, data.data(), 100));
    EXPECT_EQ(0, std::memcmp(ring->data, data.data() + 100, 200));

    std::vector<uint8_t> out(300);
    ASSERT_EQ(TsRingGet(*ring, out.data(), 300), 300);
    EXPECT_EQ(out, data);
    EXPECT_EQ(ring->readOffset.load(), 200u);
    EXPECT_EQ(TsRingFill(*ring), 0u);
}

TEST_F(TsRingTest, OperationsEndingExactlyAtTheEndLeaveTheOffsetAtZero)
{
    // A put or get ending exactly at the end wraps its offset to 0, never to TSRING_CAPACITY.
    ring->writeOffset = TSRING_CAPACITY - 188;
    ring->readOffset = TSRING_CAPACITY - 188;
    auto data = Pattern(188);
    ASSERT_EQ(TsRingPut(*ring, data.data(), 188), 188);
    EXPECT_EQ(ring->writeOffset.load(), 0u);
    std::vector<uint8_t> out(188);
    ASSERT_EQ(TsRingGet(*ring, out.data(), 188), 188);
    EXPECT_EQ(ring->readOffset.load(), 0u);
    EXPECT_EQ(out, data);
}

TEST_F(TsRingTest, ShortGetTakesNothing)
{
    auto data = Pattern(100);
    ASSERT_EQ(TsRingPut(*ring, data.data(), 100), 100);
    std::vector<uint8_t> out(101, 0xAA);
    // Asking for 101 bytes of 100 returns 0, moves no offset and leaves the destination untouched
    // (still 0xAA).
    EXPECT_EQ(TsRingGet(*ring, out.data(), 101), 0);
    EXPECT_EQ(TsRingFill(*ring), 100u);
    EXPECT_EQ(ring->readOffset.load(), 0u);
    EXPECT_EQ(out[0], 0xAA);
    EXPECT_EQ(TsRingGet(*ring, out.data(), 0), 0);
}

TEST_F(TsRingTest, StoppedRingRefusesPutsButStillDrains)
{
    auto data = Pattern(1000);
    ASSERT_EQ(TsRingPut(*ring, data.data(), 1000), 1000);
    // The stop flag only refuses producers; bytes already stored can still be read in full and in
    // order.
    DmaWriterStop.store(1);
    EXPECT_EQ(TsRingPut(*ring, data.data(), 10), -2);
    std::vector<uint8_t> out(1000);
    EXPECT_EQ(TsRingGet(*ring, out.data(), 1000), 1000);
    EXPECT_EQ(out, data);
}

TEST_F(TsRingTest, ImpossibleWriteOffsetClearsTheRingInsteadOfWritingOutside)
{
    // A write offset past the end, with a fill of 7, makes the put reset the ring and write from
    // 0, so the fill is 10 rather than 17.
    ring->writeOffset = TSRING_CAPACITY + 5;
    ring->fill = 7;
    auto data = Pattern(10);
    ASSERT_EQ(TsRingPut(*ring, data.data(), 10), 10);
    EXPECT_EQ(TsRingFill(*ring), 10u);
    EXPECT_EQ(ring->writeOffset.load(), 10u);
}

TEST_F(TsRingTest, ClearZeroesEverything)
{
    auto data = Pattern(5000);
    ASSERT_EQ(TsRingPut(*ring, data.data(), 5000), 5000);
    TsRingClear(*ring);
    EXPECT_EQ(TsRingFill(*ring), 0u);
    EXPECT_EQ(ring->writeOffset.load(), 0u);
    EXPECT_EQ(ring->readOffset.load(), 0u);
    // Clear zeroes the data as well, checked at the first and last byte put.
    EXPECT_EQ(ring->data[0], 0);
    EXPECT_EQ(ring->data[4999], 0);
}

// A new run clears the ring while the producer of the last run may still be
// inside a put that passed its look at the stop flag: the clear must come
// after that put's copy, or the new run starts with stale bytes counted.
TEST_F(TsRingTest, ClearForTheNextRunWaitsForAPutStillCopying)
{
    std::atomic<bool> done{false};
    std::thread producer([&] {
        std::vector<uint8_t> block(65536, 0x47);
        // Put results are ignored: while stopped each call just returns -2, and while open it adds
        // 64 KiB whenever there is room.
        while (!done.load())
            TsRingPut(*ring, block.data(), static_cast<uint32_t>(block.size()));
    });
    std::vector<uint8_t> out(65536);
    for (int run = 0; run < 100; ++run) {
        // The order of these steps matters: stop, wait for any put already past its stop check,
        // then clear. Clearing before the wait could let a late copy leave a nonzero fill or write
        // offset in the cleared ring.
        DmaWriterStop.store(1);
        TsRingWaitPutsDone();
        TsRingClear(*ring);
        // Stopped and cleared: nothing may arrive until the next run opens.
        EXPECT_EQ(TsRingFill(*ring), 0u);
        EXPECT_EQ(ring->writeOffset.load(), 0u);
        DmaWriterStop.store(0);
        // Reopens and takes one block, if that many arrived, so the producer keeps finding room in
        // later runs.
        TsRingGet(*ring, out.data(), static_cast<uint32_t>(out.size()));
    }
    done = true;
    producer.join();
}

// The feeder's move from one ring to the other: the bytes arrive in order
// whichever of the two rings wraps, and the source gives them up only when
// the destination took them.
TEST_F(TsRingTest, MoveCarriesBytesAcrossEitherRingsEnd)
{
    struct Case {
        const char* name;
        uint32_t fromOffset, toOffset;
    } const cases[] = {
        {"neither wraps", 0, 0},
        {"source wraps", TSRING_CAPACITY - 100, 5000},
        {"destination wraps", 5000, TSRING_CAPACITY - 77},
        {"both wrap", TSRING_CAPACITY - 100, TSRING_CAPACITY - 250},
        {"source ends exactly at the end", TSRING_CAPACITY - 300, 0},
    };
    auto to = std::make_unique<TsRing>();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TsRingClear(*ring);
        TsRingClear(*to);
        // Equal offsets give an empty ring whose next write starts at the chosen place; the last
        // case's 300 bytes end exactly at the source's end.
        ring->writeOffset = ring->readOffset = c.fromOffset;
        to->writeOffset = to->readOffset = c.toOffset;
        auto data = Pattern(300, static_cast<uint8_t>(c.fromOffset));
        ASSERT_EQ(TsRingPut(*ring, data.data(), 300), 300);
        // A move, like a get, takes exactly the count asked for or nothing.
        EXPECT_EQ(TsRingMove(*ring, *to, 301), 0);  // fewer stored: nothing moves
        ASSERT_EQ(TsRingMove(*ring, *to, 300), 300);
        EXPECT_EQ(TsRingFill(*ring), 0u);
        std::vector<uint8_t> out(300);
        ASSERT_EQ(TsRingGet(*to, out.data(), 300), 300);
        EXPECT_EQ(out, data);
    }
    // No room, or the output stopped: the source keeps its bytes.
    TsRingClear(*ring);
    TsRingClear(*to);
    auto data = Pattern(1000);
    ASSERT_EQ(TsRingPut(*ring, data.data(), 1000), 1000);
    // The destination's fill is set directly to leave exactly 1000 bytes free, which is refused
    // here just as a put of the exact free space is.
    to->fill = TSRING_CAPACITY - 1000;
    EXPECT_EQ(TsRingMove(*ring, *to, 1000), 0);
    DmaWriterStop.store(1);
    to->fill = 0;
    // Stopped, the move gives -2; the get below shows all 1000 source bytes are still there in
    // order.
    EXPECT_EQ(TsRingMove(*ring, *to, 1000), -2);
    std::vector<uint8_t> out(1000);
    ASSERT_EQ(TsRingGet(*ring, out.data(), 1000), 1000);
    EXPECT_EQ(out, data);
}

// One producer and one consumer in odd sizes: every byte arrives once and in order.
TEST_F(TsRingTest, TwoThreadsMoveEveryByteOnceAndInOrder)
{
    constexpr uint64_t total = 300ull << 20;
    constexpr uint32_t putSizes[] = {1, 187, 188, 4093, 65536, 1048576, 524144, 1048575};
    constexpr uint32_t getSizes[] = {524288, 1, 999, 188, 70000, 2097152};
    // A put of n and a get of m can never both wait while n + m <= capacity.
    auto value = [](uint64_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 13); };

    std::thread producer([&] {
        std::vector<uint8_t> block(1048576);
        uint64_t sent = 0;
        for (size_t k = 0; sent < total; ++k) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(putSizes[k % 8], total - sent));
            for (uint32_t i = 0; i < n; ++i)
                block[i] = value(sent + i);
            // A 0 means no room, so the same block is retried until the consumer frees space.
            while (TsRingPut(*ring, block.data(), n) == 0)
                std::this_thread::yield();
            sent += n;
        }
    });

    std::vector<uint8_t> block(2097152);
    uint64_t received = 0;
    uint64_t mismatches = 0;
    // k advances only after a successful get, so a refused size is asked again rather than
    // skipped.
    for (size_t k = 0; received < total;) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(getSizes[k % 6], total - received));
        if (TsRingGet(*ring, block.data(), n) == 0) {
            std::this_thread::yield();
            continue;
        }
        for (uint32_t i = 0; i < n; ++i)
            mismatches += block[i] != value(received + i);
        received += n;
        ++k;
    }
    producer.join();
    EXPECT_EQ(mismatches, 0u);
    // After 300 MiB in both directions, the ring ends empty.
    EXPECT_EQ(TsRingFill(*ring), 0u);
}

}  // namespace
