// The dialog manager on the headless host: controls by id, data exchange,
// timers on the virtual clock, messages, file dialogs, window and tray.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/ui/headless_host.h"
#include "platform/ui/operator.h"
#include "platform/user/clock.h"
#include "platform/user/module_path.h"

using namespace ui;

namespace {

// The ids within each radio group are consecutive, so CheckRadioButton can address a whole group
// as a first-to-last range.
enum TestId : int {
    IDC_NAME = 1100, IDC_PORT = 1101, IDC_FLAG = 1102,
    IDC_A1 = 1110, IDC_A2 = 1111, IDC_B1 = 1112, IDC_B2 = 1113,
    IDC_COMBO = 1120, IDC_LIST = 1130, IDC_PROGRESS = 1140, IDC_TIME = 1150, IDC_IP = 1160,
    IDC_APPLY = 1170, IDC_HIDDEN = 1171,
};
// Item data that marks a list row; OnCustomDraw paints the text of such rows in RED.
constexpr uintptr_t UNOPENABLE = 0xFF00;
// The text color that OnCustomDraw assigns to marked rows, and that ListCellColor later reports.
constexpr Color RED = 0x0000FF;

// Template id 500 is what message boxes report as ownerTemplate and what OnModal scripts match.
// STYLE_GROUP on A1 and B1 starts two separate groups. Apply starts disabled and Help hidden, so
// refused clicks can be checked. The template has no OK button.
DialogTemplate TestTemplate() {
    return DialogTemplate{
        500, "Test", "MS Shell Dlg", 9, 200, 150, DS_CAPTION | DS_SYSMENU | DS_MINIMIZEBOX,
        {
            {IDC_NAME, ControlKind::Edit, "", 0, {}},
            {IDC_PORT, ControlKind::Edit, "", 0, {}},
            {IDC_FLAG, ControlKind::CheckBox, "Flag", 0, {}},
            {IDC_A1, ControlKind::RadioButton, "A1", STYLE_GROUP, {}},
            {IDC_A2, ControlKind::RadioButton, "A2", 0, {}},
            {IDC_B1, ControlKind::RadioButton, "B1", STYLE_GROUP, {}},
            {IDC_B2, ControlKind::RadioButton, "B2", 0, {}},
            {IDC_COMBO, ControlKind::ComboBox, "", STYLE_SORTED, {}},
            {IDC_LIST, ControlKind::ListView, "", STYLE_SINGLE_SEL, {}},
            {IDC_PROGRESS, ControlKind::ProgressBar, "", 0, {}},
            {IDC_TIME, ControlKind::TimePicker, "", 0, {}},
            {IDC_IP, ControlKind::IpAddress, "", 0, {}},
            {IDC_APPLY, ControlKind::PushButton, "Apply", STYLE_DISABLED, {}},
            {IDC_HIDDEN, ControlKind::PushButton, "Help", STYLE_HIDDEN, {}},
            {IDCANCEL, ControlKind::PushButton, "Exit", 0, {}},
        }};
}

// A dialog that records what its handlers saw.
class TestDialog : public Dialog {
public:
    explicit TestDialog(Host& host) : Dialog(host, TestTemplate()) {}
    std::string name;
    uint32_t port = 0;
    // The character limit given to the name exchange; the exchange also sets it as the edit's own
    // limit.
    size_t nameLimit = 9;
    int refreshTimer = 0;  // when set: this timer copies in and out
    // Each fired timer id with the virtual tick at which it fired, so its order and due times can
    // be compared.
    std::vector<std::pair<int, uint64_t>> timerLog;
    // Every command notification, in arrival order.
    std::vector<std::pair<int, Notify>> commands;
    std::vector<int> sysCommands;
    std::vector<TrayEvent> trayEvents;
    bool hideOnMinimize = false;
    // Counts OnOK calls.
    int onOk = 0;

protected:
    // The name is exchanged before the port, and an exchange stops at its first failure, so a
    // rejected name leaves the port unread.
    void DoDataExchange(DataExchange& dx) override {
        dx.Text(IDC_NAME, name, nameLimit);
        dx.Unsigned(IDC_PORT, port);
    }
    bool OnCommand(int id, Notify code) override {
        commands.emplace_back(id, code);
        return false;
    }
    void OnOK() override {
        ++onOk;
        // Calling the base keeps its behaviour: Enter ends the dialog with IDOK, as
        // KeysAndCloseBoxReachOkAndCancel checks.
        Dialog::OnOK();
    }
    void OnTimer(int id) override {
        timerLog.emplace_back(id, platform::TickMs());
        // Copying in and then out on every tick shows that redisplaying values that have not
        // changed writes nothing to the controls.
        if (id == refreshTimer) {
            UpdateData(true);
            UpdateData(false);
        }
    }
    bool OnSysCommand(int command) override {
        sysCommands.push_back(command);
        // Returning true claims the command. The window is still only minimised while no tray icon
        // exists, as HideOnlyWhileTrayIconShown checks.
        if (command == SC_MINIMIZE && hideOnMinimize) {
            ShowWindow(ShowCommand::Hide);
            return true;
        }
        return false;
    }
    void OnTrayNotify(int, TrayEvent event) override { trayEvents.push_back(event); }
    uint32_t OnCustomDraw(int, CustomDraw& draw) override {
        // Returning CDRF_NOTIFYITEMDRAW at PrePaint is what brings the per-row ItemPrePaint calls.
        // Only rows whose data is UNOPENABLE get a text color.
        if (draw.stage == DrawStage::PrePaint) return CDRF_NOTIFYITEMDRAW;
        if (draw.stage == DrawStage::ItemPrePaint && draw.itemData == UNOPENABLE) draw.textColor = RED;
        return CDRF_DODEFAULT;
    }
};

// Members are built in declaration order, so the host exists before the dialog that refers to it.
// SetUp opens the dialog before each test body runs.
struct Fixture : ::testing::Test {
    HeadlessHost host;
    TestDialog dlg{host};
    Operator op{dlg};
    void SetUp() override { host.Open(dlg); }
};

}  // namespace

using DataExchangeTest = Fixture;

// Accepted texts may have surrounding spaces but no sign, inner space or letter, and must fit in
// 32 bits: 4294967296 is one past the largest. On rejection the member keeps 777 and exactly one
// message box appears. It is captioned with the program stem and owned by template 500, and focus
// returns to the port edit.
TEST_F(DataExchangeTest, UnsignedFieldAcceptsOnlyUnsignedDecimalNumbers) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t value;
    } cases[] = {
        {"0", true, 0},          {"1234", true, 1234},  {" 42 ", true, 42},
        {"4294967295", true, 4294967295u},              {"4294967296", false, 0},
        {"", false, 0},          {"   ", false, 0},     {"-1", false, 0},
        {"+5", false, 0},        {"12a", false, 0},     {"1 2", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        dlg.port = 777;
        // The messages are cleared so that each case counts only its own message box.
        host.ClearMessages();
        op.Type(IDC_PORT, c.text);
        EXPECT_EQ(dlg.UpdateData(true), c.ok);
        if (c.ok) {
            EXPECT_EQ(dlg.port, c.value);
            EXPECT_TRUE(host.Messages().empty());
        } else {
            EXPECT_EQ(dlg.port, 777u) << "a rejected text leaves the member alone";
            ASSERT_EQ(host.Messages().size(), 1u);
            EXPECT_EQ(host.Messages()[0].text, "“请填入一个正整数。”");
            EXPECT_EQ(host.Messages()[0].caption, platform::ModuleStem());
            EXPECT_EQ(host.Messages()[0].ownerTemplate, 500);
            EXPECT_EQ(dlg.FocusItem(), IDC_PORT);
        }
    }
}

TEST_F(DataExchangeTest, LengthLimitBindsControlAndMember) {
    dlg.name = "abc";
    dlg.UpdateData(false);
    EXPECT_EQ(dlg.ItemText(IDC_NAME), "abc");
    EXPECT_EQ(dlg.Item(IDC_NAME).limit, 9u);
    // Typing stops at the limit, counted in characters, not bytes.
    op.Type(IDC_NAME, "采集卡采集卡采集卡采集卡");
    // Of the 12 characters typed, the first 9 are kept. In UTF-8 these are 27 bytes, so the limit
    // is not a byte count.
    EXPECT_EQ(dlg.ItemText(IDC_NAME), "采集卡采集卡采集卡");
    ASSERT_TRUE(dlg.UpdateData(true));
    EXPECT_EQ(dlg.name, "采集卡采集卡采集卡");
    // A text set by the program past the limit fails the copy in.
    dlg.SetItemText(IDC_NAME, "0123456789");
    dlg.name = "kept";
    EXPECT_FALSE(dlg.UpdateData(true));
    EXPECT_EQ(dlg.name, "kept");
    ASSERT_EQ(host.Messages().size(), 1u);
    EXPECT_EQ(host.Messages()[0].text, "Enter no more than 9 characters.");
    // The exchange stops at the first failure: later fields are not read.
    dlg.port = 5;
    op.Type(IDC_PORT, "6");
    dlg.UpdateData(true);
    // The port stays 5 because the 10-character name fails first and the exchange never reaches
    // the port.
    EXPECT_EQ(dlg.port, 5u);
}

// A 100 ms timer fires 10 times over 1000 ms of virtual time, copying in and out on each tick. The
// caret stays at 1 and programWrites does not change. The port edit keeps its leading space
// because its text already parses to the member's value.
TEST_F(DataExchangeTest, RefreshTimerNeverDisturbsTyping) {
    dlg.refreshTimer = 7;
    dlg.SetTimer(7, 100);
    op.Type(IDC_NAME, "rec");
    op.Type(IDC_PORT, " 12");
    op.SetCaret(IDC_NAME, 1);
    const uint64_t nameWrites = dlg.Item(IDC_NAME).programWrites;
    const uint64_t portWrites = dlg.Item(IDC_PORT).programWrites;
    host.Advance(1000);
    EXPECT_EQ(dlg.timerLog.size(), 10u);
    EXPECT_EQ(dlg.ItemText(IDC_NAME), "rec");
    EXPECT_EQ(dlg.ItemText(IDC_PORT), " 12") << "12 shown as \" 12\" is the same number";
    EXPECT_EQ(dlg.Item(IDC_NAME).caret, 1u);
    EXPECT_EQ(dlg.Item(IDC_NAME).programWrites, nameWrites);
    EXPECT_EQ(dlg.Item(IDC_PORT).programWrites, portWrites);
    // A member that did change is shown.
    dlg.name = "new";
    dlg.UpdateData(false);
    EXPECT_EQ(dlg.ItemText(IDC_NAME), "new");
    // A member that changed costs exactly one write to its control.
    EXPECT_EQ(dlg.Item(IDC_NAME).programWrites, nameWrites + 1);
}

// Radio binds through the first button of a group and reads the 0-based index within that group.
// groupA 1 checks A2 and groupB 0 checks B1. Clicking A1 and B2 then reads back as 0 and 1, and
// Check reads 0 after the flag is clicked off.
TEST(DataExchangeBindingsTest, ChecksRadioGroupsAndComboSelectionBothWays) {
    struct Bound : TestDialog {
        using TestDialog::TestDialog;
        int flag = 0, groupA = -1, groupB = -1, combo = -1;
        void DoDataExchange(DataExchange& dx) override {
            dx.Check(IDC_FLAG, flag);
            dx.Radio(IDC_A1, groupA);
            dx.Radio(IDC_B1, groupB);
            dx.ComboIndex(IDC_COMBO, combo);
        }
    };
    HeadlessHost host;
    Bound dlg(host);
    host.Open(dlg);
    dlg.ComboAdd(IDC_COMBO, "01 PCI");
    dlg.ComboAdd(IDC_COMBO, "02 USB");
    dlg.flag = 1;
    dlg.groupA = 1;
    dlg.groupB = 0;
    dlg.combo = 1;
    dlg.UpdateData(false);
    EXPECT_TRUE(dlg.IsChecked(IDC_FLAG));
    EXPECT_EQ((std::vector<bool>{dlg.IsChecked(IDC_A1), dlg.IsChecked(IDC_A2), dlg.IsChecked(IDC_B1), dlg.IsChecked(IDC_B2)}),
              (std::vector<bool>{false, true, true, false}));
    EXPECT_EQ(dlg.ComboSelection(IDC_COMBO), 1);
    Operator op(dlg);
    op.Click(IDC_FLAG);
    op.Click(IDC_A1);
    op.Click(IDC_B2);
    op.Select(IDC_COMBO, 0);
    ASSERT_TRUE(dlg.UpdateData(true));
    EXPECT_EQ((std::vector<int>{dlg.flag, dlg.groupA, dlg.groupB, dlg.combo}), (std::vector<int>{0, 0, 1, 0}));
    // A group with nothing checked reads -1.
    dlg.CheckRadioButton(IDC_A1, IDC_A2, 0);
    dlg.UpdateData(true);
    EXPECT_EQ(dlg.groupA, -1);
}

using TimerTest = Fixture;

// A 0 ms timer is one-shot. It does not fire inside SetTimer but waits for the next Dispatch, and
// is then removed. Neither another Dispatch nor a minute of virtual time fires it again.
TEST_F(TimerTest, ZeroMsTimerFiresOnceAtNextDispatch) {
    dlg.SetTimer(1, 0);
    EXPECT_TRUE(dlg.timerLog.empty()) << "not inside SetTimer";
    host.Dispatch();
    ASSERT_EQ(dlg.timerLog.size(), 1u);
    host.Dispatch();
    host.Advance(60'000);
    EXPECT_EQ(dlg.timerLog.size(), 1u);
    EXPECT_FALSE(dlg.HasTimer(1));
}

// Timer 257 fires every 400 ms and timer 256 every 1000 ms, so 2000 ms gives seven firings in
// due-time order. At t0 + 2000 both are due, and 256 comes first. Two seconds of ticks move
// SystemSeconds by 2.
TEST_F(TimerTest, TimersFireInVirtualTimeOrderAtTheirDueTimes) {
    const uint64_t t0 = platform::TickMs();
    const int64_t s0 = platform::SystemSeconds();
    dlg.SetTimer(256, 1000);  // periodic
    dlg.SetTimer(257, 400);
    host.Advance(2000);
    std::vector<std::pair<int, uint64_t>> expected = {
        {257, t0 + 400}, {257, t0 + 800}, {256, t0 + 1000}, {257, t0 + 1200},
        {257, t0 + 1600}, {256, t0 + 2000}, {257, t0 + 2000},
    };
    EXPECT_EQ(dlg.timerLog, expected);
    EXPECT_EQ(platform::SystemSeconds(), s0 + 2);
}

// One Advance of an hour still delivers every 100 ms period: 3,600,000 / 100 = 36,000 firings of
// 257. Timer 256 fires once, because its handler kills it.
TEST_F(TimerTest, HourAheadInOneStepFiresEveryPeriodAndTheLimitOnce) {
    struct LimitDialog : TestDialog {
        using TestDialog::TestDialog;
        void OnTimer(int id) override {
            TestDialog::OnTimer(id);
            if (id == 256) KillTimer(256);  // a one-shot limit
        }
    } limited(host);
    // This second dialog runs on the fixture's host while the fixture's own dialog stays open.
    host.Open(limited);
    const uint64_t t0 = platform::TickMs();
    limited.SetTimer(257, 100);
    limited.SetTimer(256, 3'600'000);
    host.Advance(3'600'000);
    size_t fast = 0, limit = 0;
    for (auto& [id, at] : limited.timerLog) (id == 257 ? fast : limit) += 1;
    EXPECT_EQ(fast, 36000u);
    ASSERT_EQ(limit, 1u);
    EXPECT_FALSE(limited.HasTimer(256));
    // Closing the dialog removes all its timers, so another second logs nothing and the last entry
    // stays at t0 + 3,600,000.
    host.Close(limited);
    EXPECT_FALSE(limited.HasTimer(257)) << "destruction kills the dialog's timers";
    host.Advance(1000);
    EXPECT_EQ(limited.timerLog.back().second, t0 + 3'600'000);
}

using ControlTest = Fixture;

// CheckRadioButton checks one id and clears the rest of its range. A click moves the check only
// within the clicked button's group.
TEST_F(ControlTest, ButtonsChecksAndRadioGroups) {
    dlg.CheckRadioButton(IDC_A1, IDC_A2, IDC_A1);
    dlg.CheckRadioButton(IDC_B1, IDC_B2, IDC_B2);
    EXPECT_TRUE(op.Click(IDC_A2));
    EXPECT_FALSE(dlg.IsChecked(IDC_A1));
    EXPECT_TRUE(dlg.IsChecked(IDC_A2));
    EXPECT_TRUE(dlg.IsChecked(IDC_B2)) << "the other group is untouched";
    EXPECT_TRUE(op.Click(IDC_FLAG));
    EXPECT_TRUE(dlg.IsChecked(IDC_FLAG));
    op.Click(IDC_FLAG);
    EXPECT_FALSE(dlg.IsChecked(IDC_FLAG));
    // Disabled and hidden controls take no clicks and send no commands.
    size_t before = dlg.commands.size();
    EXPECT_FALSE(op.Click(IDC_APPLY));
    EXPECT_FALSE(op.Click(IDC_HIDDEN));
    // An unknown id is refused just like a disabled or hidden control.
    EXPECT_FALSE(op.Click(9999));
    EXPECT_EQ(dlg.commands.size(), before);
    // Enabling the button at run time lifts the disabled style it had in the template.
    dlg.EnableItem(IDC_APPLY, true);
    EXPECT_TRUE(op.Click(IDC_APPLY));
    EXPECT_EQ(dlg.commands.back(), std::make_pair(int(IDC_APPLY), Notify::Clicked));
    // Read-only edits refuse typing; programmatic texts send no change notice.
    dlg.SetReadOnly(IDC_NAME, true);
    EXPECT_FALSE(op.Type(IDC_NAME, "x"));
    before = dlg.commands.size();
    dlg.SetItemText(IDC_PORT, "5");
    EXPECT_EQ(dlg.commands.size(), before);
}

// A sorted combo inserts by text. Device-1 lands at index 1 and pushes the selected Device-2 from
// 1 to 2. With 3 items, selecting index 3 fails, and ComboReset leaves no selection.
TEST_F(ControlTest, ComboSortedInsertAndSelection) {
    dlg.ComboAdd(IDC_COMBO, "Device-2");
    dlg.ComboAdd(IDC_COMBO, "Device-0");
    dlg.ComboSelect(IDC_COMBO, 1);  // Device-2
    dlg.ComboAdd(IDC_COMBO, "Device-1");
    EXPECT_EQ(dlg.ComboCount(IDC_COMBO), 3);
    EXPECT_EQ(dlg.ComboItem(IDC_COMBO, 0), "Device-0");
    EXPECT_EQ(dlg.ComboItem(IDC_COMBO, 1), "Device-1");
    EXPECT_EQ(dlg.ComboSelection(IDC_COMBO), 2) << "the selection follows its entry";
    EXPECT_TRUE(op.Select(IDC_COMBO, 0));
    EXPECT_EQ(dlg.commands.back(), std::make_pair(int(IDC_COMBO), Notify::SelChange));
    EXPECT_FALSE(op.Select(IDC_COMBO, 3));
    dlg.ComboReset(IDC_COMBO);
    EXPECT_EQ(dlg.ComboSelection(IDC_COMBO), -1);
}

// Inserting at row 0 moves the selection and the hot item from 1 to 2, and moves the marked row
// from 2 to 3. That row's cell then reports RED, while an unmarked cell reports no color. Deleting
// row 2, which is both selected and hot, resets both to -1 and moves the marked row back to 2. Row
// 3 then no longer exists, so writing its text fails.
TEST_F(ControlTest, ListRowsDataSelectionHotItemAndCustomDraw) {
    dlg.ListSetExStyle(IDC_LIST, LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT, LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT);
    dlg.ListInsertColumn(IDC_LIST, 0, {"ID", Align::Center, 25});
    dlg.ListInsertColumn(IDC_LIST, 1, {"File Info.", Align::Left, 120});
    for (int i = 0; i < 3; ++i) {
        dlg.ListInsertRow(IDC_LIST, i, std::to_string(i + 1));
        dlg.ListSetText(IDC_LIST, i, 1, "/ts/" + std::to_string(i + 1) + ".ts");
    }
    dlg.ListSetData(IDC_LIST, 2, UNOPENABLE);
    op.ClickRow(IDC_LIST, 1);
    EXPECT_EQ(dlg.commands.back(), std::make_pair(int(IDC_LIST), Notify::ListClick));
    dlg.ListSetHotItem(IDC_LIST, 1);
    // Inserting above moves selection, hot item and item data with their rows.
    dlg.ListInsertRow(IDC_LIST, 0, "new");
    EXPECT_EQ(dlg.ListSelection(IDC_LIST), 2);
    EXPECT_EQ(dlg.ListHotItem(IDC_LIST), 2);
    EXPECT_EQ(dlg.ListData(IDC_LIST, 3), UNOPENABLE);
    EXPECT_EQ(dlg.ListText(IDC_LIST, 3, 1), "/ts/3.ts");
    EXPECT_EQ(dlg.ListCellColor(IDC_LIST, 3, 1), RED);
    EXPECT_EQ(dlg.ListCellColor(IDC_LIST, 2, 0), std::nullopt);
    // Deleting the selected row clears the selection; rows below move up.
    dlg.ListDeleteRow(IDC_LIST, 2);
    EXPECT_EQ(dlg.ListSelection(IDC_LIST), -1);
    EXPECT_EQ(dlg.ListHotItem(IDC_LIST), -1);
    EXPECT_EQ(dlg.ListData(IDC_LIST, 2), UNOPENABLE);
    EXPECT_EQ(dlg.ListRowCount(IDC_LIST), 3);
    EXPECT_FALSE(dlg.ListSetText(IDC_LIST, 3, 0, "x"));
    dlg.ListDeleteAll(IDC_LIST);
    EXPECT_EQ(dlg.ListRowCount(IDC_LIST), 0);
}

TEST_F(ControlTest, ProgressTimeAndIpValues) {
    dlg.ProgressSetRange(IDC_PROGRESS, 0, 1000);
    // A position past the range is held at its top, so 1500 reads back as 1000.
    dlg.ProgressSetPos(IDC_PROGRESS, 1500);
    EXPECT_EQ(dlg.ProgressPos(IDC_PROGRESS), 1000);
    PickerTime t = PickerTimeFromUtc(1767225600 + 86400 + 5 * 3600);  // 2026-01-02 05:00:00
    dlg.TimeSet(IDC_TIME, t);
    EXPECT_EQ(dlg.TimeGet(IDC_TIME).day, 2);
    EXPECT_EQ(dlg.TimeGet(IDC_TIME).hour, 5);
    // The arguments are hour, minute and second; hour 24 is refused and leaves the control
    // unchanged.
    op.SetTime(IDC_TIME, 1, 2, 3);
    EXPECT_EQ(dlg.TimeGet(IDC_TIME).minute, 2);
    EXPECT_FALSE(op.SetTime(IDC_TIME, 24, 0, 0));

    // addr starts at 1 to show that an empty control writes 0 into it. IpGet returns how many of
    // the four fields are filled.
    uint32_t addr = 1;
    EXPECT_EQ(dlg.IpGet(IDC_IP, addr), 0);
    EXPECT_EQ(addr, 0u);
    dlg.IpSet(IDC_IP, 0xC0A80102);  // 192.168.1.2
    EXPECT_EQ(dlg.IpGet(IDC_IP, addr), 4);
    EXPECT_EQ(addr, 0xC0A80102u);
    // Field 3 is blanked and field 0 given 300. IpGet then counts 3 filled fields and reads
    // 0xFFA80100: field 0 is held at 0xFF and the blank field reads as 0.
    op.SetIpField(IDC_IP, 3, -1);  // a blank field counts as 0
    op.SetIpField(IDC_IP, 0, 300);
    EXPECT_EQ(dlg.commands.back(), std::make_pair(int(IDC_IP), Notify::IpFieldChanged));
    EXPECT_EQ(dlg.IpGet(IDC_IP, addr), 3);
    EXPECT_EQ(addr, 0xFFA80100u);
}

TEST_F(ControlTest, KeysAndCloseBoxReachOkAndCancel) {
    // No OK button and no default button: Enter is the OK command.
    op.Type(IDC_PORT, "1");
    op.Focus(IDC_NAME);
    // The dialog is still running OnOK, which counts the call and then ends the dialog with IDOK.
    op.PressEnter();
    EXPECT_EQ(dlg.onOk, 1);
    EXPECT_TRUE(dlg.Ended());
    EXPECT_EQ(dlg.Result(), IDOK);

    // Each key gets a fresh dialog because the first one has already ended; the close box and
    // Escape both end with IDCANCEL.
    TestDialog second(host);
    host.Open(second);
    Operator(second).CloseBox();
    EXPECT_EQ(second.Result(), IDCANCEL);
    TestDialog third(host);
    host.Open(third);
    Operator(third).PressEscape();
    EXPECT_EQ(third.Result(), IDCANCEL);
}

using WindowTest = Fixture;

TEST_F(WindowTest, HideOnlyWhileTrayIconShown) {
    dlg.hideOnMinimize = true;
    // No icon yet: hiding would strand the window, so it is minimised.
    op.Minimize();
    EXPECT_TRUE(dlg.IsVisible());
    EXPECT_TRUE(dlg.IsMinimized());
    dlg.ShowWindow(ShowCommand::Restore);
    ASSERT_TRUE(dlg.TrayAdd({128, 128, "ZO Vezeze"}));
    // A second icon with the same id 128 is refused.
    EXPECT_FALSE(dlg.TrayAdd({128, 128, "again"}));
    op.Minimize();
    EXPECT_FALSE(dlg.IsVisible());
    // Tray events for an icon id reach OnTrayNotify of the dialog that owns that icon.
    op.Tray(128, TrayEvent::LeftDoubleClick);
    EXPECT_EQ(dlg.trayEvents, std::vector<TrayEvent>{TrayEvent::LeftDoubleClick});
    dlg.ShowWindow(ShowCommand::Show);
    EXPECT_TRUE(dlg.IsVisible());
    // Removing the icon of a hidden window shows it again.
    op.Minimize();
    dlg.TrayRemove(128);
    EXPECT_TRUE(dlg.IsVisible());
    // A desktop without a tray: never hidden.
    host.SetTrayAvailable(false);
    dlg.TrayAdd({128, 128, "ZO Vezeze"});
    op.Minimize();
    EXPECT_TRUE(dlg.IsVisible());
    // Closing the dialog removes its tray icons.
    host.Close(dlg);
    EXPECT_TRUE(dlg.TrayIcons().empty());
}

TEST_F(WindowTest, SystemMenuItemReachesHandler) {
    // Appending a system menu item first adds a separator with command 0, so the menu has two
    // entries. The custom command reaches OnSysCommand without ending the dialog.
    dlg.AppendSystemMenuItem(16, "关于 tsdeck(&A)...");
    ASSERT_EQ(dlg.SystemMenu().size(), 2u);
    EXPECT_EQ(dlg.SystemMenu()[0].command, 0) << "a separator first";
    op.SysCommand(16);
    EXPECT_EQ(dlg.sysCommands, std::vector<int>{16});
    EXPECT_FALSE(dlg.Ended());
}

TEST_F(WindowTest, MessageBoxAnswersAndPopupMenus) {
    // The scripted answer serves only the next box, so the second box gets the default IDOK. Both
    // boxes are recorded and captioned with the program stem.
    host.AnswerMessageBox(IDNO);
    EXPECT_EQ(dlg.MessageBox("Replace?", MessageButtons::YesNo), IDNO);
    EXPECT_EQ(dlg.MessageBox("No TS file"), IDOK);
    ASSERT_EQ(host.Messages().size(), 2u);
    EXPECT_EQ(host.Messages()[1].text, "No TS file");
    EXPECT_EQ(host.Messages()[1].caption, platform::ModuleStem());
    // An unscripted popup menu returns 0, and a scripted one returns the chosen command.
    EXPECT_EQ(dlg.PopupMenu({{57665, "Exit"}}), 0);
    host.AnswerPopupMenu(57665);
    EXPECT_EQ(dlg.PopupMenu({{57665, "Exit"}}), 57665);
}

TEST_F(WindowTest, FileDialogsApplyExtensionFilterAndOverwritePrompt) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("ui_file_dialog_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "taken.ts") << "x";
    FileDialogRequest save{true, "ts", "record", "*.ts|*.ts||", true, true};
    // The text "*.ts|*.ts||" parses into a single entry with a description and a pattern.
    auto filters = ParseFileFilter(save.filter);
    ASSERT_EQ(filters.size(), 1u);
    EXPECT_EQ(filters[0].description, "*.ts");
    EXPECT_EQ(filters[0].pattern, "*.ts");

    // Cancelled (nothing scripted).
    EXPECT_EQ(dlg.ChooseFile(save), std::nullopt);
    // The default extension is added to a bare name.
    host.AnswerFileDialog((dir / "new").string());
    EXPECT_EQ(dlg.ChooseFile(save), (dir / "new.ts").string());
    // An existing file asks first; No lets the operator choose again.
    host.AnswerFileDialog((dir / "taken").string());
    host.AnswerMessageBox(IDNO);
    host.AnswerFileDialog((dir / "other.ts").string());
    EXPECT_EQ(dlg.ChooseFile(save), (dir / "other.ts").string());
    ASSERT_EQ(host.Messages().size(), 1u);
    EXPECT_EQ(host.Messages()[0].buttons, MessageButtons::YesNo);
    EXPECT_NE(host.Messages()[0].text.find("taken.ts"), std::string::npos);
    host.AnswerFileDialog((dir / "taken.ts").string());
    host.AnswerMessageBox(IDYES);
    EXPECT_EQ(dlg.ChooseFile(save), (dir / "taken.ts").string());
    // Opening never asks about replacing.
    FileDialogRequest open{false, "ts", "", "*.ts|*.ts||", true, false};
    host.AnswerFileDialog((dir / "taken.ts").string());
    host.ClearMessages();
    EXPECT_EQ(dlg.ChooseFile(open), (dir / "taken.ts").string());
    EXPECT_TRUE(host.Messages().empty());
    // Six file dialogs were shown: the cancelled one, new, taken with its retry other.ts,
    // taken.ts, and the open request.
    ASSERT_EQ(host.FileRequests().size(), 6u);
    EXPECT_EQ(host.FileRequests()[0].initialName, "record");
    fs::remove_all(dir);
}

// OnModal scripts for template 500 are used one per modal run, in order. The first script drives
// the outer dialog, and its click on IDC_FLAG starts a nested run inside OnCommand. That nested
// run takes the second script, which presses Escape. A run with no script left returns IDABORT,
// records one error and leaves the dialog closed rather than waiting forever.
TEST(ModalRunTest, NestedRunsFollowScriptsAndAnUnscriptedRunEndsInsteadOfHanging) {
    HeadlessHost host;
    struct Outer : TestDialog {
        using TestDialog::TestDialog;
        int inner = 0;
        bool OnCommand(int id, Notify code) override {
            if (id == IDC_FLAG) {
                TestDialog nested(GetHost());
                inner = nested.DoModal();
                return true;
            }
            return TestDialog::OnCommand(id, code);
        }
    } outer(host);
    host.OnModal(500, [](Dialog& d) {
        Operator(d).Click(IDC_FLAG);
        Operator(d).Type(IDC_PORT, "1");
        Operator(d).PressEnter();
    });
    host.OnModal(500, [](Dialog& d) { Operator(d).PressEscape(); });
    EXPECT_EQ(outer.DoModal(), IDOK);
    EXPECT_EQ(outer.inner, IDCANCEL);
    // Each run records its template id, outer then nested.
    EXPECT_EQ(host.ModalRuns(), (std::vector<int>{500, 500}));
    EXPECT_TRUE(host.Errors().empty());

    TestDialog lonely(host);
    EXPECT_EQ(lonely.DoModal(), IDABORT);
    ASSERT_EQ(host.Errors().size(), 1u);
    EXPECT_FALSE(lonely.IsOpen());
}
