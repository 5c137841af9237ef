// The play modes and what the dialog shows around a play: Loop Play's wrap,
// Single Loop's restarts and rate, Normal Play's marks, the status line, the
// outputs that play nothing, the port edit, closing while playing and
// minimising to the tray.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "app/app_resources.h"
#include "app/player/play_thread.h"
#include "card/card_client.h"
#include "tests/player/player_fixture.h"
#include "usbtx/usbtx.h"

namespace playertest {
namespace {

TEST_F(PlayerTest, LoopPlayWrapsToTheStartRowAndNeverPlaysTheRowsAbove) {
    Boot();
    Open();
    for (uint8_t id = 1; id <= 3; ++id) Add(WriteFile("f" + std::to_string(id) + ".ts", MakeTs(188, 400, id)));
    // Five blocks pass and the sixth waits. Starting at row 1 means the play should wrap from row
    // 2 back to row 1.
    BlockGate& gate = Gate(5);
    ASSERT_TRUE(Op().ClickRow(P::IDC_LIST, 1));
    Play(P::IDC_LOOP_PLAY);
    ASSERT_TRUE(WaitArrived(6));
    // One arrival for each pass over a file: rows 1 and 2 three times each, and row 0 never.
    EXPECT_EQ(gate.Rows(), (std::vector<int32_t>{1, 2, 1, 2, 1, 2}));
    // Six arrivals over two rows mean the play went back to its start row twice.
    EXPECT_EQ(LoopCount.load(), 2);
    Host().Advance(1000);
    EXPECT_EQ(D().ItemText(P::IDC_STATUS), "Status:Loop Play");
    EXPECT_EQ(D().ItemText(P::IDC_LOOP), "Loop:2");
    // Row 0 was never opened, so its item data stays 0.
    EXPECT_EQ(D().ListData(P::IDC_LIST, 0), 0u);
    EXPECT_EQ(D().ListData(P::IDC_LIST, 1), static_cast<uintptr_t>(ENTRY_OPENED));
    EXPECT_EQ(D().ListData(P::IDC_LIST, 2), static_cast<uintptr_t>(ENTRY_OPENED));

    // The five blocks handed over reach the card's output (stuffing carries
    // them out while the sixth is held); a Stop would cut them.
    std::vector<uint8_t> runs;
    // Each fileId is its row plus one, so rows 1 and 2 show up as ids 2 and 3. Only the five
    // blocks let through are expected, and the sixth is still held.
    ASSERT_TRUE(WaitServing([&] {
        runs = FileRuns(WithoutStuffing(CardOutput(0).Bytes()));
        return runs.size() >= 5;
    }));
    EXPECT_EQ(runs, (std::vector<uint8_t>{2, 3, 2, 3, 2}));
    // Stop comes before the gate opens, so the held sixth block ends the play instead of reaching
    // the output.
    ASSERT_TRUE(Op().Click(P::IDC_STOP));
    gate.Open();
    ASSERT_TRUE(WaitEnded());
}

TEST_F(PlayerTest, SingleLoopCountsRestartsAndSetsTheRateOncePerRun) {
    Boot();
    Open();
    Add(WriteFile("a.ts", MakeTs(188, 400, 1)));
    // Three passes are let through, and the fourth arrival proves the third pass ended and the
    // loop restarted.
    BlockGate& gate = Gate(3);
    Card(0).RecordPortWrites(true);
    Play(P::IDC_SINGLE_LOOP);
    ASSERT_TRUE(WaitArrived(4));
    EXPECT_EQ(LoopCount.load(), 3);
    // A single rate write for three runs: 15040 kbps as bytes per second is 15,040,000 / 8 =
    // 1,880,000.
    EXPECT_EQ(RateWrites(Card(0)), (std::vector<uint32_t>{15040 * 1000 / 8}));
    // The card's stuffing carries the three passes out of its FIFO.
    ASSERT_TRUE(WaitServing([] { return CardPlayedBytes() >= 3 * 75'200u; }));
    Host().Advance(1000);
    EXPECT_EQ(D().ItemText(P::IDC_STATUS), "Status:Single Loop");
    EXPECT_EQ(D().ItemText(P::IDC_LOOP), "Loop:3");
    EXPECT_EQ(D().ItemText(P::IDC_PLAYED), "Played:0.225600M");  // three passes of 75,200 bytes
    ASSERT_TRUE(Op().Click(P::IDC_STOP));
    gate.Open();
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(D().OpenedOutput(), PlayOutput::None);
}

TEST_F(PlayerTest, SingleLoopOfAnEmptyFileEndsByItself) {
    Boot();
    Open();
    Add(WriteFile("empty.ts", {}));
    // The empty file is reported when it is added, before any play.
    EXPECT_EQ(Notices(), (std::vector<std::string>{"Calculate PCR ERROR -2!\n" + Path("empty.ts") + ": empty file"}));
    Play(P::IDC_SINGLE_LOOP);
    // The play must end without a Stop, although Single Loop would otherwise start the file again.
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(D().OpenedOutput(), PlayOutput::None);
    Host().Advance(1000);
    EXPECT_EQ(D().ItemText(P::IDC_LOOP), "Loop:0");
    EXPECT_EQ(D().ItemText(P::IDC_PLAYED), "Played:0.0000M");
    EXPECT_EQ(D().ItemText(P::IDC_STATUS), "Stop");
}

TEST_F(PlayerTest, NormalPlayMarksOnlyTheStartRowSoARedRowStaysRed) {
    Boot();
    Open();
    const auto a = MakeTs(188, 400, 1), b = MakeTs(188, 400, 2), c = MakeTs(188, 400, 3);
    Add(WriteFile("a.ts", a));
    Add(WriteFile("b.ts", b));
    Add(WriteFile("c.ts", c));
    // Row 1 now points at no file, so opening it fails.
    std::filesystem::rename(Path("b.ts"), Path("b.away"));

    // Started at the missing row: it turns red and the play goes on with C.
    ASSERT_TRUE(Op().ClickRow(P::IDC_LIST, 1));
    Play(P::IDC_NORMAL_PLAY);
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(D().ListData(P::IDC_LIST, 1), static_cast<uintptr_t>(ENTRY_UNOPENABLE));
    EXPECT_EQ(D().ListCellColor(P::IDC_LIST, 1, COL_PATH), std::optional<ui::Color>(0x0000FF));
    // Only the start row is marked, so row 2 stays unmarked although it was played.
    EXPECT_EQ(D().ListData(P::IDC_LIST, 2), 0u);

    std::filesystem::rename(Path("b.away"), Path("b.ts"));
    // The output's length so far splits the card's bytes into the first run and the second.
    const size_t firstRun = CardOutput(0).Size();  // each run ends in a cut block of stuffing
    Host().Advance(1000);  // the idle tick enables the play buttons again
    ASSERT_TRUE(Op().ClickRow(P::IDC_LIST, 0));
    Play(P::IDC_NORMAL_PLAY);
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(D().ListData(P::IDC_LIST, 0), static_cast<uintptr_t>(ENTRY_OPENED));
    EXPECT_EQ(D().ListCellColor(P::IDC_LIST, 0, COL_PATH), std::nullopt);
    // Row 1 opens and plays in the second run (ids 1, 2, 3), but keeps its red mark because only
    // row 0, the start row, is marked again.
    EXPECT_EQ(D().ListData(P::IDC_LIST, 1), static_cast<uintptr_t>(ENTRY_UNOPENABLE));
    EXPECT_EQ(D().ListCellColor(P::IDC_LIST, 1, COL_PATH), std::optional<ui::Color>(0x0000FF));
    const std::vector<uint8_t> out = CardOutput(0).Bytes();
    EXPECT_EQ(FileRuns(WithoutStuffing({out.begin(), out.begin() + static_cast<long>(firstRun)})),
              (std::vector<uint8_t>{3}));
    EXPECT_EQ(FileRuns(WithoutStuffing({out.begin() + static_cast<long>(firstRun), out.end()})),
              (std::vector<uint8_t>{1, 2, 3}));
}

// The amount played, as the status line prints it: MiB and a byte count.
// A cut last packet is not played.
struct PlayedCase {
    // The number of whole 188-byte packets in the file.
    int packets;
    // The bytes of a cut packet after them, which are not played.
    size_t tail;
    // The status text expected. 5578 packets are 1,048,664 bytes, 1 MiB plus 88, printed
    // "1.0088M". 5577 packets are 1,048,476 bytes, under 1 MiB, printed "0.1048476M".
    const char* text;
};

// Each case is one file length, played once on the card.
class PlayerPlayedTest : public PlayerTest, public ::testing::WithParamInterface<PlayedCase> {};

TEST_P(PlayerPlayedTest, StatusLineShowsTheBytesPlayed) {
    const PlayedCase& c = GetParam();
    Boot();
    Open();
    Add(WriteFile("a.ts", MakeTs(188, c.packets, 1, 15040, 20, c.tail)));
    Play(P::IDC_SINGLE_PLAY);
    ASSERT_TRUE(WaitEnded());
    // The 100-byte tail adds nothing: only whole packets are counted.
    EXPECT_EQ(PlayedBytes.load(), c.packets * 188u);
    Host().Advance(1000);
    EXPECT_EQ(D().ItemText(P::IDC_PLAYED), c.text);
    EXPECT_EQ(D().ItemText(P::IDC_LOOP), "Loop:0");
    EXPECT_EQ(D().ItemText(P::IDC_STATUS), "Stop");
}

INSTANTIATE_TEST_SUITE_P(Counters, PlayerPlayedTest,
                         ::testing::Values(PlayedCase{5578, 0, "Played:1.0088M"},
                                           PlayedCase{5577, 0, "Played:0.1048476M"},
                                           PlayedCase{5577, 100, "Played:0.1048476M"}));

TEST_F(PlayerTest, IdleTickAfterANaturalEndLeavesTheInterfaceListForStop) {
    Boot();
    Open();
    Add(WriteFile("a.ts", MakeTs(188, 400, 1)));
    Play(P::IDC_NORMAL_PLAY);
    // While the play runs, the play buttons, the interface list, the device list and Exit are all
    // disabled.
    for (int id : std::initializer_list<int>{P::IDC_SINGLE_PLAY, P::IDC_INTERFACE, P::IDC_DEVICE, static_cast<int>(ui::IDCANCEL)})
        EXPECT_FALSE(D().IsItemEnabled(id)) << id;
    ASSERT_TRUE(WaitEnded());
    Host().Advance(1000);
    for (int id : std::initializer_list<int>{P::IDC_SINGLE_PLAY, P::IDC_SINGLE_LOOP, P::IDC_NORMAL_PLAY, P::IDC_LOOP_PLAY, P::IDC_DEVICE,
                   static_cast<int>(ui::IDCANCEL)})
        EXPECT_TRUE(D().IsItemEnabled(id)) << id;
    // After a natural end the idle tick re-enables everything except the interface list, which
    // waits for Stop, and the network fields, which belong to the network output only.
    for (int id : {P::IDC_INTERFACE, P::IDC_IP, P::IDC_PORT_EDIT}) EXPECT_FALSE(D().IsItemEnabled(id)) << id;
    ASSERT_TRUE(Op().Click(P::IDC_STOP));
    // Stop re-enables the interface list, but the IP and port fields stay off because the card is
    // still the chosen output.
    EXPECT_TRUE(D().IsItemEnabled(P::IDC_INTERFACE));
    EXPECT_FALSE(D().IsItemEnabled(P::IDC_IP));
    EXPECT_FALSE(D().IsItemEnabled(P::IDC_PORT_EDIT));
}

TEST_F(PlayerTest, NetworkOutputEditsAndSavesItsFieldsAndPlaysNothing) {
    Boot();
    Open();
    Add(WriteFile("a.ts", MakeTs(188, 400, 1)));
    ChooseOutput(OUTPUT_RJ45);
    // The network output has no devices to list, so the device combo is empty.
    EXPECT_EQ(D().ComboCount(P::IDC_DEVICE), 0);
    EXPECT_TRUE(D().IsItemEnabled(P::IDC_IP));
    EXPECT_TRUE(D().IsItemEnabled(P::IDC_PORT_EDIT));
    // The choice of output is saved as soon as it is made.
    EXPECT_EQ(StoredConfig().outputInterface, OUTPUT_RJ45);

    // Every keystroke is saved.
    for (const char* text : {"9", "90", "900"}) {
        ASSERT_TRUE(Op().Type(P::IDC_PORT_EDIT, text));
        EXPECT_EQ(StoredConfig().port, static_cast<uint32_t>(std::stoul(text)));
    }
    // Field 3 of the address is its lowest byte in the stored value.
    ASSERT_TRUE(Op().SetIpField(P::IDC_IP, 3, 7));
    EXPECT_EQ(StoredConfig().ipAddress & 0xFF, 7u);
    // No number, or one past 32 bits: said so, the last port kept and saved.
    for (const char* text : {"", "4294967296"}) {
        Host().ClearMessages();
        ASSERT_TRUE(Op().Type(P::IDC_PORT_EDIT, text));
        EXPECT_EQ(MessageTexts(), (std::vector<std::string>{"“请填入一个正整数。”"}));
        EXPECT_EQ(D().port, 900u);
        EXPECT_EQ(StoredConfig().port, 900u);
    }

    ASSERT_TRUE(Op().Type(P::IDC_PORT_EDIT, "901"));
    Host().ClearMessages();
    Play(P::IDC_SINGLE_PLAY);
    // Play on the network output raises a notice only, starts no thread and leaves the card
    // silent.
    EXPECT_EQ(Notices(), (std::vector<std::string>{"Reserved"}));
    EXPECT_TRUE(MessageTexts().empty());
    EXPECT_FALSE(D().PlayThreadRunning());
    EXPECT_EQ(D().OpenedOutput(), PlayOutput::None);
    EXPECT_TRUE(D().IsItemEnabled(P::IDC_SINGLE_PLAY));
    EXPECT_EQ(CardOutput(0).Size(), 0u);
}

TEST_F(PlayerTest, NoCardSaysNoDeviceThenRefusesToPlay) {
    Boot(StackSetup{.cards = {}});
    Open();
    // The missing device is reported once, when the dialog opens.
    EXPECT_EQ(Notices(), (std::vector<std::string>{"No Found Play Device!"}));
    EXPECT_EQ(D().ComboCount(P::IDC_DEVICE), 0);
    Add(WriteFile("a.ts", MakeTs(188, 400, 1)));
    Play(P::IDC_NORMAL_PLAY);
    EXPECT_EQ(MessageTexts(), (std::vector<std::string>{"PCI card initial failed! please restart the appication"}));
    EXPECT_FALSE(D().PlayThreadRunning());
    // The refused play leaves the title as it is.
    EXPECT_EQ(D().Title(), "ZO Vezeze(V1.11)");
}

TEST_F(PlayerTest, NoBoxSaysNoDeviceAtChoiceAndAtPlay) {
    Boot(StackSetup{.usb = false});
    Open();
    Add(WriteFile("a.ts", MakeTs(188, 400, 1)));
    ChooseOutput(OUTPUT_USB);
    EXPECT_EQ(D().ComboCount(P::IDC_DEVICE), 0);
    Play(P::IDC_NORMAL_PLAY);
    // Without a box the same notice comes twice: once when USB is chosen and once when Play is
    // pressed.
    EXPECT_EQ(Notices(), (std::vector<std::string>{"No Found Play Device!", "No Found Play Device!"}));
    EXPECT_FALSE(D().PlayThreadRunning());
    EXPECT_EQ(UsbHandle.load(), nullptr);
}

// Every way out of the dialog while a play runs ends the play first.
struct CloseCase {
    // The case name, also used as the test's name.
    const char* name;
    // Performs this way of closing on the open dialog.
    std::function<void(PlayerTest&, ui::Operator&, ui::HeadlessHost&)> close;
    // The result the dialog must end with.
    int result;
};

// Runs each way of closing the dialog against a Single Loop that is still playing.
class PlayerCloseTest : public PlayerTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(PlayerCloseTest, ClosingWhilePlayingLeavesNoThreadAndEndsTheDialog) {
    const CloseCase& c = GetParam();
    Boot();
    Open();
    Add(WriteFile("a.ts", MakeTs(188, 400, 1)));
    Play(P::IDC_SINGLE_LOOP);
    // Waiting for the first restart makes sure the play thread is running when the dialog closes.
    ASSERT_TRUE(WaitServing([] { return LoopCount.load() > 0; }));
    EXPECT_FALSE(Op().Click(ui::IDCANCEL));  // Exit is disabled while playing
    ui::Operator op = Op();
    c.close(*this, op, Host());
    EXPECT_TRUE(D().Ended());
    EXPECT_EQ(D().Result(), c.result);
    EXPECT_FALSE(D().PlayThreadRunning());
    EXPECT_EQ(D().OpenedOutput(), PlayOutput::None);
    EXPECT_TRUE(D().TrayIcons().empty());
    EXPECT_EQ(StopFlag.load(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, PlayerCloseTest,
    ::testing::Values(CloseCase{"Enter", [](PlayerTest&, ui::Operator& op, ui::HeadlessHost&) { op.PressEnter(); },
                                ui::IDOK},
                      CloseCase{"Escape", [](PlayerTest&, ui::Operator& op, ui::HeadlessHost&) { op.PressEscape(); },
                                ui::IDCANCEL},
                      CloseCase{"CloseBox", [](PlayerTest&, ui::Operator& op, ui::HeadlessHost&) { op.CloseBox(); },
                                ui::IDCANCEL},
                      CloseCase{"TrayExit",
                                [](PlayerTest&, ui::Operator& op, ui::HeadlessHost& host) {
                                    // The menu answer is queued before the right click that opens
                                    // the menu.
                                    host.AnswerPopupMenu(ID_APP_EXIT);
                                    op.Tray(P::TRAY_ICON_ID, ui::TrayEvent::RightButtonDown);
                                    ASSERT_EQ(host.PopupMenus().size(), 1u);
                                    // The tray menu has a single Exit item; the test checks both
                                    // its command and its text.
                                    ASSERT_EQ(host.PopupMenus()[0].size(), 1u);
                                    EXPECT_EQ(host.PopupMenus()[0][0].command, 0xE141);
                                    EXPECT_EQ(host.PopupMenus()[0][0].text, "Exit");
                                },
                                ui::IDCANCEL}),
    [](const auto& info) { return std::string(info.param.name); });

class PlayerMinimiseTest : public PlayerTest, public ::testing::WithParamInterface<bool> {};

// With a tray the window hides and is not minimised; without one it stays visible and minimised,
// so it can still be brought back.
TEST_P(PlayerMinimiseTest, MinimiseHidesOnlyWhereTheTrayCanBringItBack) {
    const bool tray = GetParam();
    Host().SetTrayAvailable(tray);
    Boot();
    Open();
    Op().Minimize();
    EXPECT_EQ(D().IsVisible(), !tray);
    EXPECT_EQ(D().IsMinimized(), !tray);
    if (tray) {
        // A double click on the tray icon shows the window again and restores it.
        Op().Tray(P::TRAY_ICON_ID, ui::TrayEvent::LeftDoubleClick);
        EXPECT_TRUE(D().IsVisible());
        EXPECT_FALSE(D().IsMinimized());
    }
}

// Names the two cases WithTray and WithoutTray.
INSTANTIATE_TEST_SUITE_P(Tray, PlayerMinimiseTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithTray" : "WithoutTray"; });

}  // namespace
}  // namespace playertest
