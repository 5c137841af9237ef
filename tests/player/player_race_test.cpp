// Start and stop against the play thread's own steps: a Stop that meets the
// natural end, a Play while the last run is still ending, a Stop before the
// thread has run. Each round must leave no thread, a closed output and no
// refusal; run them repeatedly under TSan.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/player/play_thread.h"
#include "card/card_client.h"
#include "tests/player/player_fixture.h"
#include "usbtx/usbtx.h"

namespace playertest {
namespace {

void ExpectIdle(PlayerDialog& d) {
    EXPECT_FALSE(d.PlayThreadRunning());
    EXPECT_EQ(d.OpenedOutput(), PlayOutput::None);
    EXPECT_EQ(StopFlag.load(), 1u);
    EXPECT_EQ(UsbHandle.load(), nullptr);
}

TEST_F(PlayerTest, StopDuringTheNaturalEndOfManyTinyFiles) {
    Boot();
    Open();
    ChooseOutput(OUTPUT_USB);
    constexpr int FILES = 30;
    std::vector<std::vector<uint8_t>> files;
    for (int i = 0; i < FILES; ++i) {
        files.push_back(MakeTs(188, 3, static_cast<uint8_t>(i + 1)));
        Add(WriteFile("t" + std::to_string(i) + ".ts", files.back()));
    }
    std::vector<const std::vector<uint8_t>*> refs;
    for (const auto& f : files) refs.push_back(&f);
    const std::vector<uint8_t> all = Concat(refs);

    // Stops at ever later points, the last ones when every byte was handed
    // over: then Stop meets the thread's drain and its own end.
    constexpr int ROUNDS = 8;
    for (int round = 0; round <= ROUNDS; ++round) {
        SCOPED_TRACE(round);
        const size_t before = BoxOutput().Size();
        Play(P::IDC_NORMAL_PLAY);
        const uint64_t stopAt = all.size() * static_cast<uint64_t>(round) / ROUNDS;
        ASSERT_TRUE(WaitServing([&] { return PlayedBytes.load() >= stopAt || !D().PlayThreadRunning(); }));
        ASSERT_TRUE(Op().Click(P::IDC_STOP));
        ASSERT_TRUE(WaitEnded());
        ExpectIdle(D());
        ASSERT_TRUE(Box().WaitUntil([](const auto& k) { return k.outputBytes == k.receivedBytes; }, WAIT));
        const std::vector<uint8_t> out = BoxOutput().Bytes();
        ASSERT_LE(out.size() - before, all.size());
        EXPECT_TRUE(std::equal(out.begin() + static_cast<long>(before), out.end(), all.begin()));
    }
    EXPECT_TRUE(MessageTexts().empty());
}

class PlayerRaceTest : public PlayerTest, public ::testing::WithParamInterface<int> {};

TEST_P(PlayerRaceTest, PlayRightAfterStopStartsANewRun) {
    Boot();
    Open();
    if (GetParam() == OUTPUT_USB) ChooseOutput(OUTPUT_USB);
    Add(WriteFile("a.ts", MakeTs(188, 400, 1)));
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        Play(P::IDC_SINGLE_LOOP);
        ASSERT_TRUE(D().PlayThreadRunning());
        // A run that has handed a block over, stopped and replaced while it ends.
        ASSERT_TRUE(WaitServing([] { return PlayedBytes.load() > 0; }));
        ASSERT_TRUE(Op().Click(P::IDC_STOP));
    }
    ASSERT_TRUE(WaitEnded());
    ExpectIdle(D());
    EXPECT_TRUE(MessageTexts().empty());
}

TEST_P(PlayerRaceTest, StopBeforeTheThreadRuns) {
    Boot();
    Open();
    if (GetParam() == OUTPUT_USB) ChooseOutput(OUTPUT_USB);
    Add(WriteFile("a.ts", MakeTs(188, 400, 1)));
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        Play(P::IDC_SINGLE_LOOP);
        ASSERT_TRUE(Op().Click(P::IDC_STOP));
        EXPECT_EQ(D().OpenedOutput(), PlayOutput::None);
        ASSERT_TRUE(WaitEnded());
        ExpectIdle(D());
    }
    EXPECT_TRUE(MessageTexts().empty());
}

INSTANTIATE_TEST_SUITE_P(Outputs, PlayerRaceTest, ::testing::Values(OUTPUT_PCI, OUTPUT_USB),
                         [](const auto& info) { return info.param == OUTPUT_PCI ? "Card" : "UsbBox"; });

}  // namespace
}  // namespace playertest
