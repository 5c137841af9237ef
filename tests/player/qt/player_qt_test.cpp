// The player as an operator drives it on the Qt host (offscreen), with real
// key presses and mouse clicks: Add answered in the file dialog, a row
// chosen in the list, Normal Play to the card, Loop Play stopped with Stop,
// and Exit. The platform runs a machine whose card writes its output to a
// file, unpaced.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/platform_boot.h"
#include "app/player/play_thread.h"
#include "app/player/dialog.h"
#include "platform/ui/qt/host.h"
#include "tests/player/qt/ts_files.h"
#include "tests/support/file_dialog_answers.h"
#include "tests/support/file_helpers.h"

namespace {

using P = PlayerDialog;

// The card's output with its null packets (stuffing) taken out.
std::vector<uint8_t> WithoutStuffing(const std::vector<uint8_t>& out) {
    std::vector<uint8_t> real;
    for (size_t p = 0; p < out.size(); p += 188) {
        const size_t n = std::min<size_t>(188, out.size() - p);
        // A null packet, or the start of one that the card's close cut.
        if (n >= 3 && out[p] == 0x47 && (out[p + 1] & 0x1F) == 0x1F && out[p + 2] == 0xFF) continue;
        real.insert(real.end(), out.begin() + static_cast<long>(p), out.begin() + static_cast<long>(p + n));
    }
    return real;
}

// An operator's answer to the file dialogs the player opens: the path put
// into the dialog's file name field, then Enter.
void TypeIntoNameField(QFileDialog& dialog, const QString& path) {
    auto* name = dialog.findChild<QLineEdit*>("fileNameEdit");
    if (!name) {
        ADD_FAILURE() << "the file dialog has no file name field";
        dialog.reject();
        return;
    }
    // Pasted rather than typed: the field completes names as they are
    // typed, which a person sees and a script cannot.
    name->setFocus();
    name->setText(path);
    QTest::keyClick(name, Qt::Key_Return);
}

class PlayerQtTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        char pattern[] = "/tmp/player_qt_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        std::ofstream(dir_ + "/machine.toml")
            << "pace = false\n[[card]]\nasi_in = \"null\"\nasi_out = \"file:" << dir_ << "/card.out\"\n";
        setenv("TSDECK_MACHINE", (dir_ + "/machine.toml").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("TSDECK_MACHINE");
        std::filesystem::remove_all(dir_);
    }
    std::string dir_;
};

TEST_F(PlayerQtTest, AddPlayStopAndExitByKeysAndClicks) {
    const std::vector<uint8_t> a = playerqt::MakeTs(3000, 1, 8000), b = playerqt::MakeTs(1500, 2, 4000);
    ASSERT_TRUE(playerqt::WriteFile(dir_ + "/a.ts", a));
    ASSERT_TRUE(playerqt::WriteFile(dir_ + "/b.ts", b));
    std::vector<uint8_t> both = a;
    both.insert(both.end(), b.begin(), b.end());
    const std::string out = dir_ + "/card.out";

    std::string error;
    std::unique_ptr<PlatformBoot> platform = PlatformBoot::Start(&error);
    ASSERT_TRUE(platform) << error;
    std::unique_ptr<ui::QtHost> host = ui::QtHost::Create(error);
    ASSERT_TRUE(host) << error;
    {
        PlayerDialog player(*host, dir_ + "/store.db");
        testsupport::FileDialogAnswers files(TypeIntoNameField);
        auto widget = [&](int id) { return host->ControlWidget(player, id); };
        auto text = [&](int id) { return static_cast<QLabel*>(widget(id))->text().toStdString(); };
        host->SetModalHook([&](ui::Dialog& shown) {
            if (&shown != &player) return;
            QTimer::singleShot(0, [&] {
                // Add by a click, then by Enter on the focused button.
                files.Answer(dir_ + "/a.ts");
                QTest::mouseClick(widget(P::IDC_ADD), Qt::LeftButton);
                files.Answer(dir_ + "/b.ts");
                widget(P::IDC_ADD)->window()->activateWindow();
                ASSERT_TRUE(QTest::qWaitForWindowActive(widget(P::IDC_ADD)->window()));
                widget(P::IDC_ADD)->setFocus();
                QTest::keyClick(widget(P::IDC_ADD), Qt::Key_Return);
                EXPECT_EQ(files.Pending(), 0u);
                auto* list = static_cast<QTableView*>(widget(P::IDC_LIST));
                ASSERT_EQ(list->model()->rowCount(), 2);
                EXPECT_EQ(list->model()->index(1, COL_PATH).data().toString().toStdString(), dir_ + "/b.ts");
                EXPECT_EQ(list->model()->index(0, COL_SIZE).data().toString().toStdString(), std::to_string(a.size()));

                // The first row chosen in the list, then Normal Play to the
                // card, to its natural end.
                QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                                  list->visualRect(list->model()->index(0, COL_PATH)).center());
                EXPECT_EQ(player.ListSelection(P::IDC_LIST), 0);
                QTest::mouseClick(widget(P::IDC_NORMAL_PLAY), Qt::LeftButton);
                EXPECT_FALSE(widget(P::IDC_NORMAL_PLAY)->isEnabled());
                EXPECT_TRUE(QTest::qWaitFor([&] { return !player.PlayThreadRunning(); }, 60'000));
                EXPECT_TRUE(QTest::qWaitFor([&] { return widget(P::IDC_NORMAL_PLAY)->isEnabled(); }, 60'000));
                const std::vector<uint8_t> played = WithoutStuffing(testsupport::ReadFileBytes(out));
                EXPECT_EQ(played.size(), both.size());
                EXPECT_TRUE(played == both) << "the card played the two files, in order, whole";

                // Loop Play runs until Stop: twice round the list first.
                QTest::mouseClick(widget(P::IDC_LOOP_PLAY), Qt::LeftButton);
                EXPECT_TRUE(QTest::qWaitFor([&] { return LoopCount.load() >= 2; }, 60'000));
                EXPECT_TRUE(QTest::qWaitFor([&] { return text(P::IDC_LOOP).rfind("Loop:", 0) == 0 &&
                                                          text(P::IDC_LOOP) != "Loop:0"; }, 60'000))
                    << text(P::IDC_LOOP);
                EXPECT_TRUE(player.PlayThreadRunning());
                QTest::mouseClick(widget(P::IDC_STOP), Qt::LeftButton);
                EXPECT_TRUE(player.WaitPlayThreadEnded(60'000));
                EXPECT_FALSE(player.PlayThreadRunning());
                EXPECT_TRUE(widget(P::IDC_LOOP_PLAY)->isEnabled());

                QTest::mouseClick(widget(ui::IDCANCEL), Qt::LeftButton);
            });
        });
        EXPECT_EQ(player.DoModal(), ui::IDCANCEL);
        host->SetModalHook(nullptr);
        EXPECT_FALSE(player.PlayThreadRunning());
    }
    host.reset();
    platform.reset();
}

}  // namespace
