// tsdeck's start-up on the headless host: the mode choice, then one main dialog.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "app/about_dialog.h"
#include "app/app_resources.h"
#include "app/confirm_dialog.h"
#include "app/mode_dialog.h"
#include "app/player/playlist_store.h"
#include "app/startup.h"
#include "platform/user/module_path.h"
#include "platform/ui/headless_host.h"
#include "platform/ui/operator.h"

using ui::Dialog;
using ui::Operator;

namespace {

// The player keeps its store next to the program, which is the test
// programs' shared directory: a store this test made is removed again.
class ProgramStoreGuard {
public:
    // Whether the store file existed is recorded before the test runs, so the destructor removes
    // only a file this test created and leaves one that was already there.
    ProgramStoreGuard() : path_(platform::PathNextToModule(STORE_FILE_NAME)), existed_(std::ifstream(path_).good()) {}
    ~ProgramStoreGuard() {
        if (!existed_) std::remove(path_.c_str());
    }

private:
    std::string path_;
    bool existed_;
};

}  // namespace

TEST(StartupTest, ModeChoiceDecidesTheOneMainDialog) {
    ProgramStoreGuard store;
    using Act = std::function<void(Operator&)>;
    // runs lists the template ids of every modal run, in order; choice is what InitInstance must
    // return for that input.
    struct Case {
        const char* name;
        Act act;
        StartupChoice choice;
        std::vector<int> runs;
    } cases[] = {
        {"Cancel", [](Operator& op) { op.Click(ui::IDCANCEL); }, StartupChoice::Cancelled, {IDD_MODE}},
        {"Escape", [](Operator& op) { op.PressEscape(); }, StartupChoice::Cancelled, {IDD_MODE}},
        {"close box", [](Operator& op) { op.CloseBox(); }, StartupChoice::Cancelled, {IDD_MODE}},
        // Without a card the player says "No Found Play Device!" as it opens.
        {"OK untouched", [](Operator& op) { op.Click(ui::IDOK); }, StartupChoice::Player, {IDD_MODE, IDD_PLAYER, IDD_CONFIRM}},
        {"Enter untouched", [](Operator& op) { op.PressEnter(); }, StartupChoice::Player, {IDD_MODE, IDD_PLAYER, IDD_CONFIRM}},
        {"Record", [](Operator& op) { op.Click(ModeDialog::IDC_MODE_RECORD); op.Click(ui::IDOK); },
         StartupChoice::Recorder, {IDD_MODE, IDD_RECORDER}},
        {"Record then Play",
         [](Operator& op) { op.Click(ModeDialog::IDC_MODE_RECORD); op.Click(ModeDialog::IDC_MODE_PLAY); op.Click(ui::IDOK); },
         StartupChoice::Player, {IDD_MODE, IDD_PLAYER, IDD_CONFIRM}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ui::HeadlessHost host;
        // Any confirm notice is answered with OK as it opens. This is why the player cases, where
        // the card-less player raises a notice, list IDD_CONFIRM after IDD_PLAYER and still
        // finish.
        host.SetModalHook([](Dialog& d) {
            if (d.Template().id == IDD_CONFIRM) Operator(d).Click(ui::IDOK);
        });
        // Only the mode dialog gets the case's action, so each action is judged by which main
        // dialog follows.
        host.OnModal(IDD_MODE, [&](Dialog& d) { Operator op(d); c.act(op); });
        std::string mainTitle;
        // The handler registered under 0 is the one expected to catch the main dialog: it records
        // its title and cancels it. If no main dialog opens, mainTitle stays empty, which is what
        // the Cancelled cases expect.
        host.OnModal(0, [&](Dialog& d) { mainTitle = d.Title(); Operator(d).Click(ui::IDCANCEL); });
        TsDeckApp app(host);
        // Constructing the app makes it the instance that Current() returns.
        EXPECT_EQ(TsDeckApp::Current(), &app);
        EXPECT_EQ(app.InitInstance(), c.choice);
        EXPECT_EQ(host.ModalRuns(), c.runs);
        // Cancelling opens nothing at all; a main dialog may speak for itself.
        if (c.choice == StartupChoice::Cancelled) {
            EXPECT_TRUE(host.Messages().empty());
        }
        // Player and Recorder each have their own main-dialog title. Cancelled expects the empty
        // string because no main dialog ran.
        const char* expectedTitle = c.choice == StartupChoice::Player     ? "ZO Vezeze(V1.11)"
                                    : c.choice == StartupChoice::Recorder ? "ZE Direvazo(V1.11)"
                                                                          : "";
        EXPECT_EQ(mainTitle, expectedTitle);
        EXPECT_TRUE(host.Errors().empty());
    }
}

TEST(StartupTest, RunStartupEndsWithZeroAndNothingOpenAfterCancel) {
    ui::HeadlessHost host;
    host.OnModal(IDD_MODE, [](Dialog& d) { Operator(d).Click(ui::IDCANCEL); });
    EXPECT_EQ(RunStartup(host), 0);
    EXPECT_EQ(host.ModalRuns(), std::vector<int>{IDD_MODE});
    EXPECT_TRUE(host.Errors().empty());
    // Once RunStartup returns, Current() is null again, so the app it built is no longer
    // registered.
    EXPECT_EQ(TsDeckApp::Current(), nullptr);
}

TEST(ModeDialogTest, ShowsVersionOneElevenAndPlayChecked) {
    ui::HeadlessHost host;
    ModeDialog mode(host);
    // Open shows the dialog without a modal loop, so its texts and checks can be read directly;
    // Close ends it.
    host.Open(mode);
    EXPECT_EQ(mode.Title(), "DI Vuzoru&Dorirede(V1.11)");
    EXPECT_EQ(mode.ItemText(ModeDialog::IDC_MODE_GROUP), "Select Mode");
    EXPECT_EQ(mode.ItemText(ModeDialog::IDC_MODE_PLAY), "Play");
    EXPECT_EQ(mode.ItemText(ModeDialog::IDC_MODE_RECORD), "Record");
    EXPECT_EQ(mode.ItemText(ui::IDOK), "OK");
    EXPECT_EQ(mode.ItemText(ui::IDCANCEL), "Cancel");
    // Play starts checked, which is why pressing OK or Enter untouched on the mode dialog leads to
    // the player.
    EXPECT_TRUE(mode.IsChecked(ModeDialog::IDC_MODE_PLAY));
    EXPECT_FALSE(mode.IsChecked(ModeDialog::IDC_MODE_RECORD));
    host.Close(mode);
}

TEST(ConfirmDialogTest, TitleAndButtonTexts) {
    // An empty title falls back to "Dialog". Enter gives IDOK, while Escape and the close box both
    // give IDCANCEL, just like the Cancel button.
    struct Case {
        std::string title, expectedTitle;
        std::function<void(Operator&)> act;
        int result;
    } cases[] = {
        {"", "Dialog", [](Operator& op) { op.Click(ui::IDOK); }, ui::IDOK},
        {"Delete", "Delete", [](Operator& op) { op.PressEnter(); }, ui::IDOK},
        {"", "Dialog", [](Operator& op) { op.Click(ui::IDCANCEL); }, ui::IDCANCEL},
        {"", "Dialog", [](Operator& op) { op.PressEscape(); }, ui::IDCANCEL},
        {"", "Dialog", [](Operator& op) { op.CloseBox(); }, ui::IDCANCEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expectedTitle);
        ui::HeadlessHost host;
        ConfirmDialog confirm(host);
        confirm.title = c.title;
        confirm.text = "Delete Task '3' ?";
        confirm.okText = "OK";
        confirm.cancelText = "Cancel";
        std::string title, text, ok, cancel;
        // The texts are read while the dialog is still modal, before the case's action ends it.
        host.OnModal(IDD_CONFIRM, [&](Dialog& d) {
            title = d.Title();
            text = d.ItemText(ConfirmDialog::IDC_CONFIRM_TEXT);
            ok = d.ItemText(ui::IDOK);
            cancel = d.ItemText(ui::IDCANCEL);
            Operator op(d);
            c.act(op);
        });
        EXPECT_EQ(confirm.DoModal(), c.result);
        EXPECT_EQ(title, c.expectedTitle);
        EXPECT_EQ(text, "Delete Task '3' ?");
        EXPECT_EQ(ok, "OK");
        EXPECT_EQ(cancel, "Cancel");
    }
}

TEST(ConfirmDialogTest, SharedNoticeCanBeShownAgainAndKeepsDialogTitle) {
    ui::HeadlessHost host;
    TsDeckApp app(host);
    std::vector<std::string> seen;
    for (const char* message : {"No Found Play Device!", "Reserved"}) {
        // The handler is registered again on each pass. Each entry in seen joins the title and the
        // text, showing that reusing the app's one Notice dialog changes its text but keeps the
        // default title.
        host.OnModal(IDD_CONFIRM, [&](Dialog& d) {
            seen.push_back(d.Title() + "|" + d.ItemText(ConfirmDialog::IDC_CONFIRM_TEXT));
            Operator(d).Click(ui::IDOK);
        });
        app.Notice().text = message;
        app.Notice().okText = "OK";
        app.Notice().cancelText = "Cancel";
        EXPECT_EQ(app.Notice().DoModal(), ui::IDOK);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"Dialog|No Found Play Device!", "Dialog|Reserved"}));
}

TEST(AboutDialogTest, IconTextAndOk) {
    ui::HeadlessHost host;
    AboutDialog about(host);
    host.OnModal(IDD_ABOUTBOX, [](Dialog& d) {
        EXPECT_EQ(d.Title(), "关于 tsdeck");
        EXPECT_EQ(d.ItemText(AboutDialog::IDC_ABOUT_TEXT), "tsdeck 1.02 版");
        EXPECT_EQ(d.ItemText(ui::IDOK), "确定");
        // The icon item carries the IDR_MAINFRAME resource id rather than text.
        EXPECT_EQ(d.Item(AboutDialog::IDC_ABOUT_ICON).iconId, IDR_MAINFRAME);
        Operator(d).PressEnter();
    });
    EXPECT_EQ(about.DoModal(), ui::IDOK);
    EXPECT_TRUE(host.Errors().empty());
}
