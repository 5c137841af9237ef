// tsdeck's dialogs on the Qt host under real input: key presses and mouse
// clicks delivered to the widgets (and through the window system where
// modality matters), and the accessibility interfaces through which screen
// readers and automation tools see and drive them. Offscreen platform, the
// platform booted on a machine with one card.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/about_dialog.h"
#include "app/app_resources.h"
#include "app/mode_dialog.h"
#include "app/platform_boot.h"
#include "app/player/dialog.h"
#include "app/recorder/dialog.h"
#include "platform/ui/qt/host.h"

namespace {

using R = RecorderDialog;
using M = ModeDialog;
using P = PlayerDialog;

// Acts on top-level windows as they are shown: each expectation takes the
// next shown window it accepts (a menu, a message box, a dialog) and acts
// on it from the event loop that shows it.
class WindowWatcher : public QObject {
public:
    using Match = std::function<bool(QWidget*)>;
    using Act = std::function<void(QWidget*)>;
    WindowWatcher() { qApp->installEventFilter(this); }
    ~WindowWatcher() override { qApp->removeEventFilter(this); }
    void Expect(Match match, Act act) { pending_.push_back({std::move(match), std::move(act)}); }
    size_t Pending() const { return pending_.size(); }

protected:
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() != QEvent::Show || !o->isWidgetType() || pending_.empty()) return false;
        auto* w = static_cast<QWidget*>(o);
        if (!w->isWindow() || !pending_.front().first(w)) return false;
        Act act = std::move(pending_.front().second);
        pending_.pop_front();
        QPointer<QWidget> shown(w);
        QTimer::singleShot(0, w, [act, shown] {
            if (shown) act(shown);
        });
        return false;
    }

private:
    std::deque<std::pair<Match, Act>> pending_;
};

bool IsMenu(QWidget* w) { return qobject_cast<QMenu*>(w) != nullptr; }

class QtInputTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        char pattern[] = "/tmp/qt_input_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        std::ofstream(dir_ + "/machine.toml") << "[[card]]\nasi_in = \"generator:38\"\n";
        setenv("TSDECK_MACHINE", (dir_ + "/machine.toml").c_str(), 1);
        std::string error;
        platform_ = PlatformBoot::Start(&error);
        ASSERT_TRUE(platform_) << error;
        host_ = ui::QtHost::Create(error);
        ASSERT_TRUE(host_) << error;
    }
    static void TearDownTestSuite() {
        host_.reset();
        platform_.reset();
        unsetenv("TSDECK_MACHINE");
        std::filesystem::remove_all(dir_);
    }

    // Runs d modally; steps run in the Qt loop once its window is up. A
    // dialog the steps leave open (a failed assertion) ends with IDABORT.
    int Run(ui::Dialog& d, std::function<void()> steps) {
        host_->SetModalHook([&d, steps](ui::Dialog& shown) {
            if (&shown != &d) return;
            QTimer::singleShot(0, [&d, steps] {
                steps();
                if (d.IsOpen() && !d.Ended()) d.EndDialog(ui::IDABORT);
            });
        });
        const int result = d.DoModal();
        host_->SetModalHook(nullptr);
        return result;
    }
    static QWidget* W(ui::Dialog& d, int id) { return host_->ControlWidget(d, id); }
    static QWidget* Window(ui::Dialog& d) { return host_->Window(d); }
    // Gives the widget the keyboard focus as a click or Tab would.
    static void Focus(QWidget* w) {
        w->window()->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(w->window()));
        w->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(w->hasFocus());
    }
    // A left click delivered through the window system, where a modal
    // window elsewhere keeps it away.
    static void WindowClick(QWidget* w, Qt::MouseButton button = Qt::LeftButton) {
        QWidget* top = w->window();
        QTest::mouseClick(top->windowHandle(), button, {}, w->mapTo(top, w->rect().center()));
    }
    static QAccessibleInterface* A(QWidget* w) { return QAccessible::queryAccessibleInterface(w); }
    // What a screen reader announces a control by: its name, or for a
    // drop-down list (whose name is its current text on this desktop) the
    // label it is labelled by.
    static std::string Label(QAccessibleInterface* a) {
        if (a->role() == QAccessible::ComboBox) {
            for (const auto& [other, relation] : a->relations(QAccessible::Label))
                return other->text(QAccessible::Name).toStdString();
            return "";
        }
        return a->text(QAccessible::Name).toStdString();
    }

    static inline std::string dir_;
    static inline std::unique_ptr<PlatformBoot> platform_;
    static inline std::unique_ptr<ui::QtHost> host_;
};

// Enter and Escape wherever the focus is: in a field they are the dialog's
// OK and Cancel (the recorder's OK takes the fields and ends); on a push
// button Enter clicks that button.
TEST_F(QtInputTest, EnterAndEscapeActOnTheFocusedControl) {
    struct Case {
        const char* name;
        int focus;
        Qt::Key key;
        int result;           // the run's result
        bool cardOpened;      // Status clicked: the title shows the card's versions
    } cases[] = {
        {"edit, Enter", R::IDC_FILE, Qt::Key_Return, ui::IDOK, false},
        {"edit, Escape", R::IDC_FILE, Qt::Key_Escape, ui::IDCANCEL, false},
        {"time picker, Enter", R::IDC_TIME_LIMIT, Qt::Key_Enter, ui::IDOK, false},
        {"time picker, Escape", R::IDC_TIME_LIMIT, Qt::Key_Escape, ui::IDCANCEL, false},
        {"check box, Enter", R::IDC_RECORD_SIZE, Qt::Key_Return, ui::IDOK, false},
        {"check box, Escape", R::IDC_RECORD_SIZE, Qt::Key_Escape, ui::IDCANCEL, false},
        {"button, Enter", R::IDC_STATUS, Qt::Key_Return, ui::IDCANCEL, true},
        {"button, Escape", R::IDC_STATUS, Qt::Key_Escape, ui::IDCANCEL, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecorderDialog recorder(*host_);
        const std::string typed = dir_ + "/typed.ts";
        std::string title;
        const int result = Run(recorder, [&] {
            if (c.focus == R::IDC_FILE) {
                Focus(W(recorder, R::IDC_FILE));
                QTest::keyClicks(W(recorder, R::IDC_FILE), QString::fromStdString(typed));
            }
            Focus(W(recorder, c.focus));
            QTest::keyClick(W(recorder, c.focus), c.key);
            title = recorder.Title();
            // Enter on a button leaves the dialog open: Escape ends it.
            if (!recorder.Ended()) QTest::keyClick(W(recorder, c.focus), Qt::Key_Escape);
        });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(title.find("(H: ") != std::string::npos, c.cardOpened) << title;
        if (c.focus == R::IDC_FILE && c.result == ui::IDOK) {
            EXPECT_EQ(recorder.filePath, typed);
        }
    }
}

// Radio buttons by mouse and by arrow keys: the check moves within the group,
// the dialog's state and the widgets agree at each step, and the choice is
// what OK takes.
TEST_F(QtInputTest, RadioGroupsFollowClicksAndArrowKeys) {
    enum Input { CLICK, KEY_LEFT, KEY_RIGHT, KEY_UP, KEY_DOWN };
    struct Step {
        int target;  // clicked, or focused before the key
        Input input;
        int checked, unchecked;
    };
    auto apply = [](ui::Dialog& d, const Step& s) {
        QWidget* w = W(d, s.target);
        if (s.input == CLICK) {
            QTest::mouseClick(w, Qt::LeftButton);
        } else {
            Focus(w);
            const Qt::Key keys[] = {Qt::Key_unknown, Qt::Key_Left, Qt::Key_Right, Qt::Key_Up, Qt::Key_Down};
            QTest::keyClick(w, keys[s.input]);
        }
        for (auto [id, on] : {std::pair{s.checked, true}, std::pair{s.unchecked, false}}) {
            EXPECT_EQ(d.IsChecked(id), on) << id;
            EXPECT_EQ(static_cast<QAbstractButton*>(W(d, id))->isChecked(), on) << id;
        }
    };

    const Step modeSteps[] = {
        {M::IDC_MODE_RECORD, CLICK, M::IDC_MODE_RECORD, M::IDC_MODE_PLAY},
        {M::IDC_MODE_RECORD, KEY_LEFT, M::IDC_MODE_PLAY, M::IDC_MODE_RECORD},
        {M::IDC_MODE_PLAY, KEY_RIGHT, M::IDC_MODE_RECORD, M::IDC_MODE_PLAY},
        {M::IDC_MODE_PLAY, CLICK, M::IDC_MODE_PLAY, M::IDC_MODE_RECORD},
        {M::IDC_MODE_PLAY, KEY_RIGHT, M::IDC_MODE_RECORD, M::IDC_MODE_PLAY},
    };
    ModeDialog mode(*host_);
    const int result = Run(mode, [&] {
        EXPECT_TRUE(mode.IsChecked(M::IDC_MODE_PLAY));
        for (const Step& s : modeSteps) apply(mode, s);
        QTest::keyClick(W(mode, M::IDC_MODE_RECORD), Qt::Key_Return);
    });
    EXPECT_EQ(result, ui::IDOK);
    EXPECT_FALSE(mode.playMode);

    // The recorder's two limits stand one above the other; the check box
    // before them is no member of their group.
    const Step recorderSteps[] = {
        {R::IDC_RECORD_TIMES, KEY_DOWN, R::IDC_RECORD_SPACE, R::IDC_RECORD_TIMES},
        {R::IDC_RECORD_SPACE, KEY_UP, R::IDC_RECORD_TIMES, R::IDC_RECORD_SPACE},
        {R::IDC_RECORD_SPACE, CLICK, R::IDC_RECORD_SPACE, R::IDC_RECORD_TIMES},
    };
    RecorderDialog recorder(*host_);
    Run(recorder, [&] {
        for (const Step& s : recorderSteps) apply(recorder, s);
        EXPECT_TRUE(recorder.IsChecked(R::IDC_RECORD_SIZE));
        QTest::mouseClick(W(recorder, ui::IDCANCEL), Qt::LeftButton);
    });
}

// A drop-down list opened with the mouse and chosen in its list, and chosen
// with keys on the closed box: the player's output interface takes effect each time.
TEST_F(QtInputTest, ComboSelectionByMouseAndKeys) {
    PlayerDialog player(*host_, dir_ + "/combo.db");
    Run(player, [&] {
        auto* box = static_cast<QComboBox*>(W(player, P::IDC_INTERFACE));
        ASSERT_EQ(player.ComboSelection(P::IDC_INTERFACE), 0);
        QTest::mouseClick(box, Qt::LeftButton);
        QAbstractItemView* list = box->view();
        ASSERT_TRUE(list->isVisible());
        // In the open list (which takes no click within a double-click time
        // of opening, so keys choose there).
        QTest::keyClick(list, Qt::Key_Down);
        QTest::keyClick(list, Qt::Key_Down);
        EXPECT_EQ(player.ComboSelection(P::IDC_INTERFACE), 0) << "moving in the open list chooses nothing yet";
        QTest::keyClick(list, Qt::Key_Return);
        EXPECT_FALSE(list->isVisible());
        EXPECT_EQ(player.ComboSelection(P::IDC_INTERFACE), 2);
        EXPECT_EQ(player.ItemText(P::IDC_INTERFACE), "03 RJ45");
        EXPECT_TRUE(W(player, P::IDC_IP)->isEnabled());
        EXPECT_TRUE(W(player, P::IDC_PORT_EDIT)->isEnabled());
        EXPECT_FALSE(W(player, P::IDC_DEVICE)->isEnabled());

        Focus(box);
        QTest::keyClick(box, Qt::Key_Home);
        EXPECT_EQ(player.ComboSelection(P::IDC_INTERFACE), 0);
        EXPECT_FALSE(W(player, P::IDC_IP)->isEnabled());
        EXPECT_TRUE(W(player, P::IDC_DEVICE)->isEnabled());
        EXPECT_EQ(static_cast<QComboBox*>(W(player, P::IDC_DEVICE))->currentText(), "Device-0");
        QTest::mouseClick(W(player, ui::IDCANCEL), Qt::LeftButton);
    });
    EXPECT_FALSE(player.IsOpen());
}

// The caption's close box ends each main dialog as Cancel would.
TEST_F(QtInputTest, CloseBoxEndsTheDialog) {
    ModeDialog mode(*host_);
    RecorderDialog recorder(*host_);
    PlayerDialog player(*host_, dir_ + "/close.db");
    for (ui::Dialog* d : std::initializer_list<ui::Dialog*>{&mode, &recorder, &player}) {
        SCOPED_TRACE(d->Template().id);
        const int result = Run(*d, [d] { EXPECT_FALSE(Window(*d)->close()); });
        EXPECT_EQ(result, ui::IDCANCEL);
    }
}

// About from the recorder's system menu (the window's context menu or
// Alt+Space) is modal: while it is open the recorder takes no click, no key
// and no second About; once it is closed the recorder works again.
TEST_F(QtInputTest, SystemMenuAboutBlocksItsOwner) {
    RecorderDialog recorder(*host_);
    WindowWatcher watcher;
    int aboutRuns = 0;
    auto chooseAbout = [](QWidget* w) {
        auto* menu = static_cast<QMenu*>(w);
        QAction* about = nullptr;
        for (QAction* a : menu->actions())
            if (a->text().toStdString() == STR_ABOUTBOX) about = a;
        ASSERT_NE(about, nullptr);
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(about).center());
    };
    auto isAbout = [](QWidget* w) { return w->windowTitle().toStdString() == "关于 tsdeck"; };
    auto whileAboutIsOpen = [&](QWidget* aboutWindow) {
        ++aboutRuns;
        QWidget* owner = Window(recorder);
        EXPECT_EQ(QApplication::activeModalWidget(), aboutWindow);
        EXPECT_FALSE(owner->isEnabled());
        // Exit by the window system and straight at the widget; the menu by
        // a right click and by Alt+Space.
        WindowClick(W(recorder, ui::IDCANCEL));
        QTest::mouseClick(W(recorder, ui::IDCANCEL), Qt::LeftButton);
        WindowClick(W(recorder, R::IDC_ELAPSED), Qt::RightButton);
        QTest::keyClick(owner, Qt::Key_Space, Qt::AltModifier);
        QCoreApplication::processEvents();
        EXPECT_FALSE(recorder.Ended());
        EXPECT_EQ(watcher.Pending(), 0u) << "no menu may open over a modal About";
        int abouts = 0;
        for (QWidget* top : QApplication::topLevelWidgets()) abouts += top->isVisible() && isAbout(top);
        EXPECT_EQ(abouts, 1);
        QTest::keyClick(aboutWindow, Qt::Key_Return);
    };
    const int result = Run(recorder, [&] {
        // The context menu by a right click on the window, About from it.
        watcher.Expect(IsMenu, chooseAbout);
        watcher.Expect(isAbout, whileAboutIsOpen);
        WindowClick(W(recorder, R::IDC_ELAPSED), Qt::RightButton);
        EXPECT_EQ(aboutRuns, 1);
        EXPECT_TRUE(Window(recorder)->isEnabled());
        // Again by the keyboard: Alt+Space, then Down and Enter in the menu.
        watcher.Expect(IsMenu, [](QWidget* menu) {
            QTest::keyClick(menu, Qt::Key_Down);
            QTest::keyClick(menu, Qt::Key_Return);
        });
        watcher.Expect(isAbout, whileAboutIsOpen);
        QTest::keyClick(Window(recorder), Qt::Key_Space, Qt::AltModifier);
        EXPECT_EQ(aboutRuns, 2);
        EXPECT_TRUE(Window(recorder)->isEnabled());
        WindowClick(W(recorder, ui::IDCANCEL));
    });
    EXPECT_EQ(result, ui::IDCANCEL);
    EXPECT_EQ(watcher.Pending(), 0u);
}

// ---- The accessibility bus: what AT-SPI bridges call.

// Every control is there with its role and a name; a label names its field.
TEST_F(QtInputTest, EveryControlHasItsRoleAndName) {
    struct Named {
        int id;
        QAccessible::Role role;
        const char* name;  // nullptr: any non-empty name
    };
    struct Case {
        std::function<std::unique_ptr<ui::Dialog>()> make;
        std::vector<Named> expected;
    } cases[] = {
        {[] { return std::make_unique<ModeDialog>(*host_); },
         {{M::IDC_MODE_PLAY, QAccessible::RadioButton, "Play"},
          {M::IDC_MODE_RECORD, QAccessible::RadioButton, "Record"},
          {ui::IDOK, QAccessible::Button, "OK"},
          {M::IDC_MODE_GROUP, QAccessible::Grouping, "Select Mode"}}},
        {[] { return std::make_unique<RecorderDialog>(*host_); },
         {{R::IDC_RECORD_SIZE, QAccessible::CheckBox, "Record Size"},
          {R::IDC_RECORD_TIMES, QAccessible::RadioButton, "Record Times"},
          {R::IDC_TIME_LIMIT, QAccessible::SpinBox, "Record Times"},
          {R::IDC_SPACE, QAccessible::EditableText, "Record Space"},
          {R::IDC_FILE, QAccessible::EditableText, "File:"},
          {R::IDC_DEVICE, QAccessible::ComboBox, "Device:"}}},
        {[] { return std::make_unique<PlayerDialog>(*host_, dir_ + "/names.db"); },
         {{P::IDC_LIST, QAccessible::Table, nullptr},
          {P::IDC_BITRATE, QAccessible::EditableText, "Bitrate:"},
          {P::IDC_INTERFACE, QAccessible::ComboBox, "Interface:"},
          {P::IDC_DEVICE, QAccessible::ComboBox, "Device:"},
          {P::IDC_IP, QAccessible::EditableText, "IP:"},
          {P::IDC_PORT_EDIT, QAccessible::EditableText, "Port:"},
          {P::IDC_PROGRESS, QAccessible::ProgressBar, "Progress:"}}},
        {[] { return std::make_unique<AboutDialog>(*host_); },
         {{AboutDialog::IDC_ABOUT_ICON, QAccessible::Graphic, nullptr},
          {AboutDialog::IDC_ABOUT_TEXT, QAccessible::StaticText, "tsdeck 1.02 版"}}},
    };
    for (const Case& c : cases) {
        std::unique_ptr<ui::Dialog> d = c.make();
        SCOPED_TRACE(d->Template().id);
        Run(*d, [&] {
            for (int id : d->ControlIds()) {
                if (!d->IsItemVisible(id)) continue;
                QAccessibleInterface* a = A(W(*d, id));
                ASSERT_NE(a, nullptr) << id;
                EXPECT_FALSE(Label(a).empty()) << "control " << id << " has no name";
            }
            for (const Named& n : c.expected) {
                QAccessibleInterface* a = A(W(*d, n.id));
                EXPECT_EQ(a->role(), n.role) << n.id;
                if (n.name) {
                    EXPECT_EQ(Label(a), n.name) << n.id;
                }
            }
        });
    }
}

// Toggling a radio button through the bus moves the group's check as a click
// does; a check box toggled there runs its handler; text set there is what the
// data exchange takes.
TEST_F(QtInputTest, BusActionsReachTheDialog) {
    ModeDialog mode(*host_);
    const int result = Run(mode, [&] {
        A(W(mode, M::IDC_MODE_RECORD))->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
        EXPECT_TRUE(mode.IsChecked(M::IDC_MODE_RECORD));
        EXPECT_FALSE(mode.IsChecked(M::IDC_MODE_PLAY));
        EXPECT_FALSE(static_cast<QAbstractButton*>(W(mode, M::IDC_MODE_PLAY))->isChecked());
        EXPECT_FALSE(A(W(mode, M::IDC_MODE_PLAY))->state().checked);
        // A checked radio button is not unchecked by toggling it.
        A(W(mode, M::IDC_MODE_RECORD))->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
        EXPECT_TRUE(mode.IsChecked(M::IDC_MODE_RECORD));
        A(W(mode, ui::IDOK))->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        EXPECT_TRUE(QTest::qWaitFor([&] { return mode.Ended(); }));
    });
    EXPECT_EQ(result, ui::IDOK);
    EXPECT_FALSE(mode.playMode);

    struct TextCase {
        const char* how;
        std::function<void(QAccessibleInterface*, const QString&)> set;
    } texts[] = {
        {"Value", [](QAccessibleInterface* a, const QString& t) { a->setText(QAccessible::Value, t); }},
        {"replaceText",
         [](QAccessibleInterface* a, const QString& t) {
             a->editableTextInterface()->replaceText(0, a->textInterface()->characterCount(), t);
         }},
        {"insertText", [](QAccessibleInterface* a, const QString& t) { a->editableTextInterface()->insertText(0, t); }},
    };
    for (const TextCase& t : texts) {
        SCOPED_TRACE(t.how);
        RecorderDialog recorder(*host_);
        const std::string path = dir_ + "/bus.ts";
        Run(recorder, [&] {
            t.set(A(W(recorder, R::IDC_FILE)), QString::fromStdString(path));
            EXPECT_EQ(recorder.ItemText(R::IDC_FILE), path);
            EXPECT_TRUE(recorder.UpdateData(true));
            EXPECT_EQ(recorder.filePath, path);
            // The size limit's check box, toggled there, turns the limits off.
            A(W(recorder, R::IDC_RECORD_SIZE))->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
            EXPECT_FALSE(recorder.IsChecked(R::IDC_RECORD_SIZE));
            EXPECT_FALSE(W(recorder, R::IDC_SPACE)->isEnabled());
            recorder.EndDialog(ui::IDCANCEL);
        });
    }
}

// Text set by the program sends no change notice; typing, pasting and the
// bus each send one.
class NoticeDialog : public ui::Dialog {
public:
    explicit NoticeDialog(ui::Host& host)
        : Dialog(host, ui::DialogTemplate{700, "Notices", "宋体", 9, 120, 60, ui::DS_CAPTION,
                                          {{-1, ui::ControlKind::Static, "Name:", 0, {5, 7, 30, 8}},
                                           {10, ui::ControlKind::Edit, "", 0, {40, 5, 70, 12}}}}) {}
    int notices = 0;

protected:
    bool OnCommand(int id, ui::Notify code) override {
        if (id == 10 && code == ui::Notify::EditChange) ++notices;
        return true;
    }
};

TEST_F(QtInputTest, OnlyTheOperatorsTextSendsChangeNotices) {
    NoticeDialog d(*host_);
    Run(d, [&] {
        auto* edit = static_cast<QLineEdit*>(W(d, 10));
        EXPECT_EQ(A(edit)->text(QAccessible::Name).toStdString(), "Name:");
        d.SetItemText(10, "program");
        EXPECT_EQ(edit->text().toStdString(), "program");
        EXPECT_EQ(d.notices, 0);
        A(edit)->setText(QAccessible::Value, "bus");
        EXPECT_EQ(d.ItemText(10), "bus");
        EXPECT_EQ(d.notices, 1);
        Focus(edit);
        QTest::keyClick(edit, Qt::Key_End);
        QTest::keyClick(edit, Qt::Key_X);
        EXPECT_EQ(d.ItemText(10), "busx");
        EXPECT_EQ(d.notices, 2);
        edit->selectAll();
        edit->cut();
        EXPECT_EQ(d.ItemText(10), "");
        edit->paste();
        EXPECT_EQ(d.ItemText(10), "busx");
        EXPECT_EQ(d.notices, 4);
        d.EndDialog(ui::IDOK);
    });
}

}  // namespace
