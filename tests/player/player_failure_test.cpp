// Failures under a play: the USB box taken away and plugged in again, a
// first file that will not open, and a store that can no longer be written.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/player/play_thread.h"
#include "card/card_client.h"
#include "tests/player/player_fixture.h"
#include "usbtx/usbtx.h"

namespace playertest {
namespace {

TEST_F(PlayerTest, UsbBoxUnpluggedMidPlayEndsThePlayAndPlaysWholeOncePluggedAgain) {
    Boot();
    Open();
    ChooseOutput(OUTPUT_USB);
    const auto a = MakeTs(188, 6000, 1), b = MakeTs(188, 6000, 2);
    Add(WriteFile("a.ts", a));
    Add(WriteFile("b.ts", b));
    // At 1 Mbit/s the box would take minutes to play what the library holds:
    // the play must see at once that it never will.
    for (int row = 0; row < 2; ++row) {
        ASSERT_TRUE(Op().ClickRow(P::IDC_LIST, row));
        ASSERT_TRUE(Op().Type(P::IDC_BITRATE, "1.000"));
        ASSERT_TRUE(Op().Click(P::IDC_SET_RATE));
    }
    BlockGate& gate = Gate(1);
    ASSERT_TRUE(Op().ClickRow(P::IDC_LIST, 0));
    Play(P::IDC_NORMAL_PLAY);
    ASSERT_TRUE(WaitArrived(2));
    UnplugBox();
    gate.Open();
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(D().OpenedOutput(), PlayOutput::None);
    EXPECT_EQ(UsbHandle.load(), nullptr);
    EXPECT_EQ(StopFlag.load(), 1u);
    EXPECT_EQ(D().LastPlayEnd(), PlayEnd::OutputFailed);
    Host().Advance(1000);
    EXPECT_EQ(D().ItemText(P::IDC_STATUS), "Stop");
    const std::vector<std::string> told{"Play output failed, playing stopped!"};
    EXPECT_EQ(MessageTexts(), told);

    PlugBox();
    ASSERT_TRUE(Op().Click(P::IDC_STOP));  // the interface list back
    ASSERT_TRUE(Op().ClickRow(P::IDC_LIST, 0));
    Play(P::IDC_NORMAL_PLAY);
    ASSERT_TRUE(WaitEnded());
    const std::vector<uint8_t> all = Concat({&a, &b});
    ASSERT_TRUE(BoxOutput().WaitBytes(all.size(), WAIT));
    EXPECT_EQ(BoxOutput().Bytes(), all);
    EXPECT_EQ(PlayedBytes.load(), all.size());
    EXPECT_EQ(MessageTexts(), told);  // the whole play is no failure
}

// A first file that does not open ends the single modes with the row red
// and the output closed again.
class PlayerFirstOpenTest : public PlayerTest, public ::testing::WithParamInterface<std::tuple<int, int>> {};

TEST_P(PlayerFirstOpenTest, FailedFirstOpenMarksTheRowAndClosesTheOutput) {
    const auto [output, button] = GetParam();
    Boot();
    Open();
    if (output == OUTPUT_USB) ChooseOutput(OUTPUT_USB);
    Add(WriteFile("a.ts", MakeTs(188, 400, 1)));
    std::filesystem::remove(Path("a.ts"));
    Play(button);
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(D().ListData(P::IDC_LIST, 0), static_cast<uintptr_t>(ENTRY_UNOPENABLE));
    EXPECT_EQ(D().ListCellColor(P::IDC_LIST, 0, COL_ID), std::optional<ui::Color>(0x0000FF));
    EXPECT_EQ(D().Item(P::IDC_PROGRESS).rangeMax, 0);
    EXPECT_EQ(D().ListHotItem(P::IDC_LIST), 0);
    EXPECT_EQ(D().OpenedOutput(), PlayOutput::None);
    EXPECT_EQ(UsbHandle.load(), nullptr);
    EXPECT_EQ(SelectedDevice.load(), -1);
    EXPECT_EQ(PlayedBytes.load(), 0u);
    // The output opens again at the next Play.
    WriteFile("a.ts", MakeTs(188, 400, 1));
    Host().Advance(1000);
    Play(P::IDC_SINGLE_PLAY);
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(PlayedBytes.load(), 400u * 188);
    EXPECT_TRUE(MessageTexts().empty());
}

INSTANTIATE_TEST_SUITE_P(OutputsAndModes, PlayerFirstOpenTest,
                         ::testing::Combine(::testing::Values(OUTPUT_PCI, OUTPUT_USB),
                                            ::testing::Values(P::IDC_SINGLE_PLAY, P::IDC_SINGLE_LOOP)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) == OUTPUT_PCI ? "Card" : "UsbBox") +
                                    (std::get<1>(info.param) == P::IDC_SINGLE_PLAY ? "SinglePlay" : "SingleLoop");
                         });

TEST_F(PlayerTest, StoreThatCannotBeWrittenKeepsTheEditAndThePlayGoesOn) {
    Boot();
    Open();
    ChooseOutput(OUTPUT_USB);
    std::vector<std::vector<uint8_t>> files;
    for (uint8_t id = 1; id <= 5; ++id) files.push_back(MakeTs(188, 400, id));
    for (int i = 0; i < 4; ++i) Add(WriteFile("f" + std::to_string(i) + ".ts", files[static_cast<size_t>(i)]));
    const std::string inserted = WriteFile("e.ts", files[4]);
    BlockGate& gate = Gate(1);
    Play(P::IDC_NORMAL_PLAY);
    ASSERT_TRUE(WaitArrived(2));  // the second row plays

    // A directory where the store file was: no save succeeds, root or not.
    std::filesystem::remove(StorePath());
    std::filesystem::create_directory(StorePath());
    ASSERT_TRUE(Op().ClickRow(P::IDC_LIST, 2));
    Insert(inserted);
    EXPECT_EQ(Column(COL_PATH),
              (std::vector<std::string>{Path("f0.ts"), Path("f1.ts"), inserted, Path("f2.ts"), Path("f3.ts")}));
    EXPECT_EQ(Column(COL_ID), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
    EXPECT_EQ(ThePlayRequest.currentIndex.load(), 1);
    EXPECT_EQ(D().ListHotItem(P::IDC_LIST), 1);
    // Deleting above the row being played, the same.
    ASSERT_TRUE(Op().ClickRow(P::IDC_LIST, 0));
    ASSERT_TRUE(Op().Click(P::IDC_DELETE));
    EXPECT_EQ(Column(COL_ID), (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_EQ(ThePlayRequest.currentIndex.load(), 0);

    gate.Open();
    ASSERT_TRUE(WaitEnded());
    const std::vector<uint8_t> all = Concat({&files[0], &files[1], &files[4], &files[2], &files[3]});
    ASSERT_TRUE(BoxOutput().WaitBytes(all.size(), WAIT));
    EXPECT_EQ(BoxOutput().Bytes(), all);
    EXPECT_TRUE(std::filesystem::is_directory(StorePath()));
    EXPECT_EQ(D().ListRowCount(P::IDC_LIST), 4);
}

}  // namespace
}  // namespace playertest
