// tsdeck as the operator runs it, in-process on the Qt host's offscreen
// platform: the platform boots from a machine file, start-up runs, a
// recording is made through the dialog manager's calls, and afterwards no
// thread of the program is left.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app/app_resources.h"
#include "app/mode_dialog.h"
#include "app/recorder/dialog.h"
#include "app/tsdeck_program.h"
#include "card/card_client.h"
#include "platform/ui/host.h"
#include "platform/ui/operator.h"
#include "tests/support/file_helpers.h"
#include "tests/support/process_helpers.h"
#include "tests/support/recording_check.h"

namespace {

using testsupport::FileSize;
using testsupport::ScopedEnv;
using testsupport::ThreadCount;
using testsupport::ThreadsBackTo;
using testsupport::WaitFileSize;
using R = RecorderDialog;
// The size of one card block, used as the unit of recording growth.
constexpr uint64_t BLOCK = DMA_BLOCK_SIZE;
// Bounds of the waits for the recording to grow and for threads to end.
constexpr std::chrono::seconds FILE_WAIT{60};
constexpr std::chrono::seconds THREAD_WAIT{10};

// Each test gets its own temporary directory for the machine file and the recording.
class TsDeckProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tsdeck_program_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Rewrites machine.toml in the test directory on every call and returns its path, for
    // TSDECK_MACHINE.
    std::string WriteMachine(const std::string& text) {
        const std::string path = dir_ + "/machine.toml";
        std::ofstream(path) << text;
        return path;
    }
    std::string dir_;
};

// Runs the whole program in-process with one card whose input is given in the machine file. A
// modal hook drives each dialog as an operator would.
TEST_F(TsDeckProgramTest, RecordsFromTheModeDialogToExitAndLeavesNoThread) {
    ScopedEnv qpa("QT_QPA_PLATFORM", "offscreen");
    ScopedEnv machineFile("TSDECK_MACHINE", WriteMachine("[[card]]\nasi_in = \"generator:38\"\n").c_str());
    const std::string file = dir_ + "/record.ts";
    // Taken before the program starts, so any thread left behind afterwards shows up.
    const int threadsBefore = ThreadCount();

    std::vector<int> dialogs;
    std::vector<std::string> titles;
    std::thread watcher;
    std::atomic<bool> fileGrew{false};
    const int code = TsDeckProgram(stderr, [&](ui::Host& host) {
        // The hook runs as each modal dialog opens. Actions are posted so they run from the Qt
        // loop once the dialog is up, rather than inside the hook.
        host.SetModalHook([&](ui::Dialog& d) {
            dialogs.push_back(d.Template().id);
            titles.push_back(d.Title());
            if (d.Template().id == IDD_MODE) {
                host.Post([&d] {
                    ui::Operator op(d);
                    op.Click(ModeDialog::IDC_MODE_RECORD);
                    op.Click(ui::IDOK);
                });
            } else if (d.Template().id == IDD_RECORDER) {
                ui::Dialog* recorder = &d;
                host.Post([&, recorder] {
                    ui::Dialog& d = *recorder;
                    ui::Operator op(d);
                    op.Type(R::IDC_FILE, file);
                    op.Click(R::IDC_RECORD_SIZE);  // no limit
                    op.Click(R::IDC_RECORD);
                    // The title is read again after Record, once the dialog has started recording.
                    titles.push_back(d.Title());
                    // Stop and Exit once a few blocks are on disk; the clicks
                    // reach the dialog through the Qt loop, like an operator's.
                    watcher = std::thread([&, recorder] {
                        fileGrew = WaitFileSize(file, 3 * BLOCK, FILE_WAIT);
                        host.Post([recorder] {
                            ui::Operator op(*recorder);
                            op.Click(R::IDC_STOP);
                            op.Click(ui::IDCANCEL);
                        });
                    });
                });
            } else {
                // Any other dialog is cancelled, so an unexpected dialog cannot block the run.
                host.Post([&d] { d.EndDialog(ui::IDCANCEL); });
            }
        });
    });
    // The watcher captures locals by reference, so it must be joined before they go out of scope.
    if (watcher.joinable()) watcher.join();

    EXPECT_EQ(code, 0);
    EXPECT_EQ(dialogs, (std::vector<int>{IDD_MODE, IDD_RECORDER}));
    EXPECT_EQ(titles, (std::vector<std::string>{"DI Vuzoru&Dorirede(V1.11)", "ZE Direvazo(V1.11)",
                                                "ZE Direvazo(H: 20090501 S: 1004022)"}));
    EXPECT_TRUE(fileGrew);
    // The stream as the card delivered it, in whole 188-byte packets.
    const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(file);
    // The recording reached at least three blocks, less up to two packets.
    EXPECT_GE(bytes.size(), 3 * BLOCK - 2 * 188);
    EXPECT_TRUE(testsupport::WholePackets(bytes, 188));
    // Stopping the recording leaves StopFlag at 1.
    EXPECT_EQ(StopFlag.load(), 1u);
    EXPECT_TRUE(ThreadsBackTo(threadsBefore, THREAD_WAIT)) << ThreadCount() << " threads, " << threadsBefore << " before";
}

// Without its machine or without a display the program says so in one line
// and ends with nothing left running; cancelling the mode choice opens
// nothing; Play opens the player.
TEST_F(TsDeckProgramTest, EndsCleanlyWhenItCannotOrNeedNotRun) {
    struct Case {
        const char* name;
        const char* qpa;
        std::string machine;
        int code;
        std::string message;  // the start of the one line; empty: none
    } cases[] = {
        {"bad machine file", "offscreen", "pace = maybe\n", 1, "tsdeck: " + dir_ + "/machine.toml:1"},
        {"no display", nullptr, "[[card]]\n", 1, "tsdeck: no display"},
        {"mode cancelled", "offscreen", "[[card]]\n", 0, ""},
        {"Play", "offscreen", "[[card]]\n", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv qpa("QT_QPA_PLATFORM", c.qpa);
        // The display variables are given nullptr, so in the "no display" case, with no platform
        // named, nothing can be opened.
        ScopedEnv display("DISPLAY", nullptr);
        ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
        ScopedEnv machineFile("TSDECK_MACHINE", WriteMachine(c.machine).c_str());
        const int threadsBefore = ThreadCount();
        // A temporary file stands in for stderr, so the program's one-line message can be read
        // back.
        std::FILE* err = std::tmpfile();
        ASSERT_NE(err, nullptr);
        std::vector<int> dialogs;
        std::vector<std::string> titles;
        // Stays -1 when start-up never reached the hook, as in the failing cases.
        int cardsSeen = -1;
        const int code = TsDeckProgram(err, [&](ui::Host& host) {
            cardsSeen = CardCount();
            host.SetModalHook([&](ui::Dialog& d) {
                dialogs.push_back(d.Template().id);
                titles.push_back(d.Title());
                // Only the Play case confirms the mode dialog. Every other dialog, including the
                // player, is cancelled.
                const bool play = d.Template().id == IDD_MODE && std::string(c.name) == "Play";
                host.Post([&d, play] { ui::Operator(d).Click(play ? ui::IDOK : ui::IDCANCEL); });
            });
        });
        std::rewind(err);
        std::string text;
        for (int ch; (ch = std::fgetc(err)) != EOF;) text += static_cast<char>(ch);
        std::fclose(err);
        EXPECT_EQ(code, c.code);
        if (c.message.empty()) {
            EXPECT_EQ(text, "");
            EXPECT_EQ(cardsSeen, 1);
            if (std::string(c.name) == "Play") {
                EXPECT_EQ(dialogs, (std::vector<int>{IDD_MODE, IDD_PLAYER}));
                ASSERT_EQ(titles.size(), 2u);
                EXPECT_EQ(titles[1], "ZO Vezeze(V1.11)");
            } else {
                EXPECT_EQ(dialogs, std::vector<int>{IDD_MODE});
            }
        } else {
            // rfind at position 0 tests that the text starts with the expected message.
            EXPECT_EQ(text.rfind(c.message, 0), 0u) << text;
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
            EXPECT_TRUE(dialogs.empty());
        }
        // No case may leave the card device open.
        EXPECT_EQ(DeviceOpen.load(), 0u);
        EXPECT_TRUE(ThreadsBackTo(threadsBefore, THREAD_WAIT)) << ThreadCount() << " threads, " << threadsBefore << " before";
    }
}

}  // namespace
