// The card client's arithmetic and the pump's decisions, without a card.
#include <gtest/gtest.h>

#include "card/card_client.h"
#include "card/output_pump.h"

namespace {

// Each case is traced as kbps times 125, computed without wrapping and clamped to 0xFFFFFFFF. For
// example, 38000 gives 4,750,000, and 34,359,738 gives 4,294,967,250. One more kbps gives
// 4,294,967,375, which is past the 32-bit maximum, so the register holds 0xFFFFFFFF.
TEST(CardLogic, RateRegisterIsBytesPerSecondHeldAtTheTop)
{
    const struct {
        uint32_t kbps;
        uint32_t expected;
    } cases[] = {
        {38000, 4750000},
        {0, 0},
        {1, 125},
        {34359738, 4294967250u},   // the highest rate that fits
        {34359739, 0xFFFFFFFFu},   // 32-bit arithmetic would wrap to a crawl here
        {0xFFFFFFFFu, 0xFFFFFFFFu},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kbps);
        EXPECT_EQ(CardRateRegisterValue(c.kbps), c.expected);
    }
}

// Bit 31 alone decides the lock. The rate comes from the low 16 bits: 0x0FA0 (4000) gives 12032
// and 0xFFFF (65535) gives 197129, both at 3.008 per unit, truncated.
TEST(CardLogic, InputStatusGivesLockAndRate)
{
    const struct {
        int status;
        int locked;
        int kbps;
    } cases[] = {
        {static_cast<int>(0x80000FA0u), 1, 12032},
        {0x00000FA0, 0, 12032},
        {0x0000FFFF, 0, 197129},
        {static_cast<int>(0x7FFF0000u), 0, 0},  // only bits 0 to 15 count
        {-1, 0, 0},                             // a failed read is no lock at 197 Mbit/s
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(CardStatusLocked(c.status), c.locked);
        EXPECT_EQ(CardStatusRateKbps(c.status), c.kbps);
    }
}

// The feeder only moves whole packets, at most 524,144 bytes at a time (2788 packets, the last
// multiple of 188 under 524,288). Draining releases a sub-packet tail, but never more than that
// cap: 3,145,727 still gives 524,144.
TEST(CardLogic, FeederMovesWholePacketsAndThePartialTailOnlyWhenDraining)
{
    const struct {
        uint32_t fill;
        bool draining;
        uint32_t chunk;
    } cases[] = {
        {0, false, 0},
        {0, true, 0},
        {187, false, 0},         // stuffing goes on until more data arrives
        {187, true, 187},
        {188, false, 188},
        {1000000, false, 524144},  // then 475,828, and 28 stay
        {1000000 - 524144, false, 475828},
        {28, false, 0},
        {28, true, 28},
        {524288, false, 524144},
        {3145727, true, 524144},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fill << (c.draining ? " draining" : ""));
        EXPECT_EQ(FeederChunk(c.fill, c.draining), c.chunk);
    }
}

TEST(CardLogic, WithoutACardNothingIsTouched)
{
    // Both stop flags are cleared first, so the checks below show that CardClose itself sets them
    // even with no card open.
    FeederStop.store(0);
    DmaWriterStop.store(0);
    EXPECT_EQ(CardClose(), 1);
    EXPECT_EQ(FeederStop.load(), 1u);
    EXPECT_EQ(DmaWriterStop.load(), 1u);
    EXPECT_EQ(CardOpen(-1), -2);
    EXPECT_EQ(CardOpen(4), -2);
    EXPECT_EQ(CardRegRead(vexlor::REG_HW_VERSION), -1);
    EXPECT_EQ(CardStart(false), -1);
    EXPECT_EQ(CardRead(nullptr, 0), -1);
    EXPECT_EQ(CardSwVersion(), 0x01004022u);
    uint8_t b[188] = {};
    EXPECT_EQ(CardPutPlayData(b, sizeof b), -2);
    EXPECT_EQ(CardDrainPlayData(0), -1);
}

}  // namespace
