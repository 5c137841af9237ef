// tsdeck when its world ends under it: the display goes away (the X server
// dies) and a stop signal arrives (a service manager, Ctrl-C, the terminal
// closing), idle and mid-recording. Each time the recording stops as Stop
// does, the file holds whole blocks, and the program ends cleanly.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_resources.h"
#include "app/mode_dialog.h"
#include "app/recorder/record_thread.h"
#include "app/recorder/dialog.h"
#include "app/tsdeck_program.h"
#ifdef TSDECK_HAVE_WEB
#include "app/tsdeck_web.h"
#include "platform/ui/web/host.h"
#endif
#include "card/card_client.h"
#include "platform/ui/host.h"
#include "platform/ui/operator.h"
#include "tests/support/file_helpers.h"
#include "tests/support/recording_check.h"
#include "tests/support/process_helpers.h"
#include "tests/support/udp_helpers.h"

extern char** environ;

namespace {

using testsupport::FileSize;
using testsupport::ReadFileText;
using testsupport::ScopedEnv;
using testsupport::ThreadCount;
using testsupport::ThreadsBackTo;
using testsupport::WaitFileSize;
using R = RecorderDialog;
constexpr uint64_t BLOCK = DMA_BLOCK_SIZE;
const std::string DISPLAY_GONE = "tsdeck: the display went away; stopped and closed everything\n";
// Set in the environment of this test program's own child runs (below).
constexpr const char* CHILD_RECORD_FILE = "PROGRAM_FAULTS_CHILD_RECORD_FILE";
constexpr const char* CHILD_BOX = "PROGRAM_FAULTS_CHILD_BOX";  // "qt"/"web", then "refused"/"recording"
// Bounds of the waits for a recording to grow and for threads to end.
constexpr std::chrono::seconds FILE_WAIT{20};
constexpr std::chrono::seconds THREAD_WAIT{10};

// Standard error goes to output; standard output too when outputToo.
pid_t Spawn(const std::vector<std::string>& args, const std::string& output, bool outputToo = false) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (!output.empty()) posix_spawn_file_actions_addopen(&actions, 2, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!output.empty() && outputToo) posix_spawn_file_actions_adddup2(&actions, 2, 1);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits (bounded, woken by the process's end) for pid and returns its wait
// status; a process still running then is killed and reaped.
std::optional<int> Reap(pid_t pid, int seconds) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, seconds * 1000);
        ::close(fd);
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
}

// A private X server for one test; it is gone when the object is.
bool PathSocketAccepts(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

class PrivateDisplay {
public:
    PrivateDisplay() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        // Xvfb picks a free display number and writes it once it accepts.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // -noreset: the probes below are its first clients, and a server that
        // resets as its last client leaves is briefly unreachable.
        const char* argv[] = {"Xvfb", "-displayfd", "3", "-noreset", "-nolisten", "tcp", "-screen", "0", "1024x768x24", nullptr};
        if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char c;
        while (pid_ > 0 && ::poll(&p, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (number.empty()) return;
        number_ = number;
        name_ = ":" + number;
        // The server said it accepts; wait until a client really gets in, so
        // a program started next finds it whatever the machine's load. The
        // library may come in through the abstract socket, while tsdeck first
        // looks for the one in /tmp/.X11-unix: both must answer.
        const std::string socketPath = "/tmp/.X11-unix/X" + number;
        for (int i = 0; i < 500; ++i) {
            xcb_connection_t* c = xcb_connect(name_.c_str(), nullptr);
            const bool ok = !xcb_connection_has_error(c);
            xcb_disconnect(c);
            if (ok && PathSocketAccepts(socketPath)) return;
            ::usleep(10'000);
        }
    }
    ~PrivateDisplay() { Kill(); }
    const std::string& Name() const { return name_; }
    // Ends the server as a crash or a logout does.
    void Kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        // A killed server leaves its lock and socket behind; the next private
        // display takes the same number and must not meet them.
        if (!number_.empty()) {
            ::unlink(("/tmp/.X" + number_ + "-lock").c_str());
            ::unlink(("/tmp/.X11-unix/X" + number_).c_str());
        }
    }

private:
    pid_t pid_ = -1;
    std::string number_;
    std::string name_;
};

// Waits until some client maps a top-level window on the display.
bool WaitForMappedWindow(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, screen->root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);
    bool mapped = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!mapped && std::chrono::steady_clock::now() < deadline) {
        pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
        ::poll(&p, 1, 1000);
        while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
            mapped |= (e->response_type & 0x7F) == XCB_MAP_NOTIFY;
            std::free(e);
        }
        if (xcb_connection_has_error(c)) break;
    }
    xcb_disconnect(c);
    return mapped;
}

std::string ProgramDirectory() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

// The environment of the program under test, in this process and in every
// program it starts: nothing of the desktop session the tests may run in.
// No session or accessibility bus (libdbus would otherwise start a session
// bus for the private display, and its threads are no part of the test), no
// session manager, no desktop settings, and XDG folders of the test's own.
// The variables are put back as they were when it goes.
class ControlledEnvironment {
public:
    explicit ControlledEnvironment(const std::string& dir) {
        std::vector<std::string> drop = {"AT_SPI_BUS_ADDRESS", "QT_ACCESSIBILITY", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON",
                                         "SESSION_MANAGER", "QT_QPA_PLATFORMTHEME", "QT_STYLE_OVERRIDE",
                                         "DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID", "KDE_FULL_SESSION"};
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (entry.rfind("XDG_", 0) == 0) drop.push_back(entry.substr(0, entry.find('=')));
        }
        for (const std::string& name : drop) Set(name, nullptr);
        Set("DBUS_SESSION_BUS_ADDRESS", "disabled:");
        Set("DBUS_SYSTEM_BUS_ADDRESS", "disabled:");
        Set("NO_AT_BRIDGE", "1");
        for (const char* name : {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"}) {
            const std::string folder = dir + "/" + name;
            std::filesystem::create_directories(folder);
            std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
            Set(name, folder.c_str());
        }
    }
    ~ControlledEnvironment() {
        // Last set, first put back: a name set twice ends as it was at first.
        while (!vars_.empty()) vars_.pop_back();
    }
    ControlledEnvironment(const ControlledEnvironment&) = delete;
    ControlledEnvironment& operator=(const ControlledEnvironment&) = delete;

private:
    void Set(const std::string& name, const char* value) {
        names_.push_back(std::make_unique<std::string>(name));
        vars_.push_back(std::make_unique<ScopedEnv>(names_.back()->c_str(), value));
    }
    std::vector<std::unique_ptr<std::string>> names_;
    std::vector<std::unique_ptr<ScopedEnv>> vars_;  // after names_: put back first
};

class ProgramFaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tsdeck_faults_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        machine_ = dir_ + "/machine.toml";
        std::ofstream(machine_) << "[[card]]\nasi_in = \"generator:38\"\n";
        // A child run keeps the environment its parent test made for it.
        if (!std::getenv(CHILD_RECORD_FILE) && !std::getenv(CHILD_BOX)) environment_ = std::make_unique<ControlledEnvironment>(dir_ + "/env");
    }
    void TearDown() override {
        environment_.reset();
        std::filesystem::remove_all(dir_);
    }

    std::string dir_, machine_;
    std::unique_ptr<ControlledEnvironment> environment_;
};

// The mode dialog answered as an operator answers it for a recording.
void ChooseRecord(ui::Dialog& mode) {
    ui::Operator op(mode);
    op.Click(ModeDialog::IDC_MODE_RECORD);
    op.Click(ui::IDOK);
}

// Drives the program from the mode dialog to a running recording into file;
// atBlocks, if given, runs on a thread of its own once three blocks are on disk.
std::function<void(ui::Host&)> RecordTo(const std::string& file, std::function<void()> atBlocks,
                                        std::thread& watcher) {
    return [file, atBlocks, &watcher](ui::Host& host) {
        host.SetModalHook([&host, file, atBlocks, &watcher](ui::Dialog& d) {
            if (d.Template().id == IDD_MODE) {
                host.Post([&d] { ChooseRecord(d); });
            } else if (d.Template().id == IDD_RECORDER) {
                host.Post([&d, file, atBlocks, &watcher] {
                    ui::Operator op(d);
                    op.Type(R::IDC_FILE, file);
                    op.Click(R::IDC_RECORD_SIZE);  // no limit
                    op.Click(R::IDC_RECORD);
                    if (!atBlocks) return;
                    watcher = std::thread([file, atBlocks] {
                        if (WaitFileSize(file, 3 * BLOCK, FILE_WAIT)) atBlocks();
                    });
                });
            }
        });
    };
}

// The child run of the display test: the program on the X server named by
// DISPLAY, recording until the server dies under it. The process must end
// from within the program (Qt exits it); reaching the end here is a failure.
TEST_F(ProgramFaultsTest, ChildRecordsUntilTheDisplayGoes) {
    const char* file = std::getenv(CHILD_RECORD_FILE);
    if (!file) GTEST_SKIP() << "runs as the child of DisplayLossStopsTheRecordingAndExits";
    // Nothing of this run is torn down: its folder goes now (the parent's holds the machine).
    std::filesystem::remove_all(dir_);
    std::thread watcher;
    // No thread of the test's own here: the process ends inside the program.
    const int code = TsDeckProgram(stderr, RecordTo(file, nullptr, watcher));
    ADD_FAILURE() << "the program returned " << code << " with its display gone";
}

// --help and --version answer on standard output and exit 0, whatever else
// is on the line and with no display; an unknown option is one line naming
// it and one pointing at --help, exit 2.
TEST_F(ProgramFaultsTest, HelpVersionAndUsageErrors) {
    const std::string dir = ::testing::TempDir();
    const struct {
        const char* args;
        int code;
        const char* out;  // the start of standard output
        const char* err;  // all of standard error
    } cases[] = {
        {"--help", 0, "usage: tsdeck ", ""},
        {"--web 0 --help", 0, "usage: tsdeck ", ""},
        {"--version", 0, "tsdeck ", ""},
        {"--bogus", 2, "", "tsdeck: unknown option --bogus\nTry 'tsdeck --help'.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const std::string out = dir + "/help.out", err = dir + "/help.err";
        const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY " + ProgramDirectory() + "/tsdeck " + c.args +
                                    " > " + out + " 2> " + err;
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.code);
        EXPECT_EQ(ReadFileText(out).rfind(c.out, 0), 0u) << ReadFileText(out);
        EXPECT_EQ(ReadFileText(err), c.err);
    }
    const std::string version = dir + "/version.out";
    ASSERT_EQ(std::system((ProgramDirectory() + "/tsdeck --version > " + version).c_str()), 0);
    EXPECT_NE(ReadFileText(version).find(" (commit "), std::string::npos) << ReadFileText(version);
    EXPECT_NE(ReadFileText(version).find("\nQt 6."), std::string::npos) << ReadFileText(version);
}

TEST_F(ProgramFaultsTest, DisplayLossIdleAtTheModeDialogExitsWithOneLine) {
    PrivateDisplay display;
    ASSERT_FALSE(display.Name().empty()) << "Xvfb did not start";
    ScopedEnv displayVar("DISPLAY", display.Name().c_str());
    ScopedEnv qpa("QT_QPA_PLATFORM", "xcb");
    ScopedEnv machineFile("TSDECK_MACHINE", machine_.c_str());
    const std::string err = dir_ + "/stderr.txt";
    const pid_t pid = Spawn({ProgramDirectory() + "/tsdeck"}, err);
    ASSERT_GT(pid, 0);
    const bool shown = WaitForMappedWindow(display.Name());
    display.Kill();
    const std::optional<int> status = Reap(pid, 20);
    EXPECT_TRUE(shown);
    ASSERT_TRUE(status.has_value()) << "tsdeck still ran after its display died";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << ": " << ReadFileText(err);
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    const std::string text = ReadFileText(err);
    EXPECT_NE(text.find(DISPLAY_GONE), std::string::npos) << text;
    EXPECT_EQ(text.find("terminate called"), std::string::npos) << text;
}

TEST_F(ProgramFaultsTest, DisplayLossStopsTheRecordingAndExits) {
    PrivateDisplay display;
    ASSERT_FALSE(display.Name().empty()) << "Xvfb did not start";
    const std::string file = dir_ + "/record.ts";
    ScopedEnv displayVar("DISPLAY", display.Name().c_str());
    ScopedEnv qpa("QT_QPA_PLATFORM", "xcb");
    ScopedEnv machineFile("TSDECK_MACHINE", machine_.c_str());
    ScopedEnv child(CHILD_RECORD_FILE, file.c_str());
    const std::string err = dir_ + "/stderr.txt";
    const pid_t pid = Spawn({std::filesystem::read_symlink("/proc/self/exe").string(),
                             "--gtest_filter=ProgramFaultsTest.ChildRecordsUntilTheDisplayGoes"},
                            err);
    ASSERT_GT(pid, 0);
    const bool recording = WaitFileSize(file, 3 * BLOCK, FILE_WAIT);
    display.Kill();
    const std::optional<int> status = Reap(pid, 20);
    EXPECT_TRUE(recording);
    ASSERT_TRUE(status.has_value()) << "the program still ran after its display died";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << ": " << ReadFileText(err);
    EXPECT_EQ(WEXITSTATUS(*status), 1) << ReadFileText(err);
    const std::string text = ReadFileText(err);
    EXPECT_NE(text.find(DISPLAY_GONE), std::string::npos) << text;
    EXPECT_EQ(text.find("terminate called"), std::string::npos) << text;
    EXPECT_EQ(text.find("Failure"), std::string::npos) << text;
    const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(file);
    EXPECT_GE(bytes.size(), 3 * BLOCK - 2 * 188);
    EXPECT_TRUE(testsupport::WholePackets(bytes, 188));
}

// A stop signal ends the program as Exit does, whether it waits at the mode
// choice or records: the capture stops, the file holds every block counted
// as recorded (in whole packets), the card is closed and no thread is left.
TEST_F(ProgramFaultsTest, StopSignalsEndCleanly) {
    struct Case {
        const char* name;
        int signal;
        bool recording;
    } cases[] = {
        {"SIGTERM at the mode choice", SIGTERM, false},
        {"SIGTERM mid-recording", SIGTERM, true},
        {"SIGINT mid-recording", SIGINT, true},
        {"SIGHUP mid-recording", SIGHUP, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv qpa("QT_QPA_PLATFORM", "offscreen");
        ScopedEnv machineFile("TSDECK_MACHINE", machine_.c_str());
        const std::string file = dir_ + "/record.ts";
        std::filesystem::remove(file);
        const int threadsBefore = ThreadCount();
        std::thread watcher;
        std::atomic<bool> signalled{false};
        const int sig = c.signal;
        auto raise = [&signalled, sig] {
            signalled = true;
            ::kill(::getpid(), sig);
        };
        std::function<void(ui::Host&)> onHost;
        if (c.recording) {
            onHost = RecordTo(file, raise, watcher);
        } else {
            onHost = [&](ui::Host& host) {
                host.SetModalHook([&](ui::Dialog&) { watcher = std::thread(raise); });
            };
        }
        const int code = TsDeckProgram(stderr, onHost);
        if (watcher.joinable()) watcher.join();
        EXPECT_TRUE(signalled);
        EXPECT_EQ(code, 0);
        EXPECT_EQ(DeviceOpen.load(), 0u);
        if (c.recording) {
            EXPECT_EQ(StopFlag.load(), 1u);
            const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(file);
            EXPECT_GE(bytes.size(), 3 * BLOCK - 2 * 188);
            EXPECT_TRUE(testsupport::RecordingOfBytes(bytes, RecordStatus.capturedBytes.load()));
        }
        EXPECT_TRUE(ThreadsBackTo(threadsBefore, THREAD_WAIT))
            << ThreadCount() << " threads, " << threadsBefore << " before";
        // The program gave the signals back: the default action is in force again.
        struct sigaction now {};
        sigaction(c.signal, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_DFL);
    }
}

// The child run of the box test: the program on the host CHILD_BOX names,
// driven to the recorder, which opens a message box (a refused card's, or
// Record's again over a running recording) with SIGTERM on its way. It must
// end as Exit does, the recording stopped with its figures final and the
// card closed; a box that outlives the signal keeps it running and the
// parent finds it still there.
TEST_F(ProgramFaultsTest, ChildSignalledWithABoxOpen) {
    const char* box = std::getenv(CHILD_BOX);
    const char* file = std::getenv(CHILD_RECORD_FILE);
    if (!box || !file) GTEST_SKIP() << "runs as the child of StopSignalsEndWhateverBoxIsOpen";
    std::filesystem::remove_all(dir_);
    const std::string what = box;
    const bool web = what.starts_with("web"), recording = what.ends_with("recording");
    const std::string path = file;
    std::thread watcher;
    // The signal is raised on the UI thread right before the click whose
    // handler shows the box: the host reads it from its pipe only in the
    // next turn of a loop, the box's own.
    auto signalThenRecord = [](ui::Dialog& d) {
        ::kill(::getpid(), SIGTERM);
        ui::Operator(d).Click(R::IDC_RECORD);
    };
    auto drive = [&](ui::Host& host) {
        host.SetModalHook([&host, &watcher, path, recording, signalThenRecord](ui::Dialog& d) {
            if (d.Template().id == IDD_MODE) {
                host.Post([&d] { ChooseRecord(d); });
            } else if (d.Template().id == IDD_RECORDER) {
                host.Post([&host, &d, &watcher, path, recording, signalThenRecord] {
                    ui::Operator op(d);
                    op.Type(R::IDC_FILE, path);
                    op.Click(R::IDC_RECORD_SIZE);  // no limit
                    if (!recording) return signalThenRecord(d);
                    op.Click(R::IDC_RECORD);
                    watcher = std::thread([&host, &d, path, signalThenRecord] {
                        if (WaitFileSize(path, 3 * BLOCK, FILE_WAIT)) host.Post([&d, signalThenRecord] { signalThenRecord(d); });
                    });
                });
            }
        });
    };
    int code = -1;
    if (web) {
#ifdef TSDECK_HAVE_WEB
        const char* argv[] = {"tsdeck", "--web", "127.0.0.1:0", nullptr};
        std::FILE* out = std::fopen("/dev/null", "w");
        code = TsDeckWebProgram(3, const_cast<char**>(argv), out, stderr, [&](ui::WebHost& h) { drive(h); });
        std::fclose(out);
#endif
    } else {
        code = TsDeckProgram(stderr, drive);
    }
    if (watcher.joinable()) watcher.join();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(DeviceOpen.load(), 0u);
    if (recording) {
        EXPECT_EQ(StopFlag.load(), 1u);
        const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(path);
        EXPECT_GE(bytes.size(), 3 * BLOCK - 2 * 188);
        EXPECT_TRUE(testsupport::RecordingOfBytes(bytes, RecordStatus.capturedBytes.load()));
    } else {
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

// A stop signal ends the program whatever message box is open, on the Qt
// host and the web host alike (where the page that opened the box may be
// long gone): a refused card's box, which its handler follows with
// another, and a box over a running recording.
TEST_F(ProgramFaultsTest, StopSignalsEndWhateverBoxIsOpen) {
    uint16_t port = 0;
    const int held = testsupport::BindLoopbackUdp(port);  // the refused card's input, taken
    ASSERT_GE(held, 0);
    const std::string udp = "udp://127.0.0.1:" + std::to_string(port);
    struct Case {
        const char* box;
        std::string machine;
    } cases[] = {
        {"qt refused", "[[card]]\nasi_in = \"" + udp + "\"\n"},
        {"web refused", "[[card]]\nasi_in = \"" + udp + "\"\n"},
        {"qt recording", "[[card]]\nasi_in = \"generator:38\"\n"},
        {"web recording", "[[card]]\nasi_in = \"generator:38\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box);
#ifndef TSDECK_HAVE_WEB
        if (std::string(c.box).starts_with("web")) {
            std::printf("skipped: %s (the web host is not built)\n", c.box);
            continue;
        }
#endif
        const std::string machine = dir_ + "/box_machine.toml", file = dir_ + "/record.ts", err = dir_ + "/child.txt";
        std::ofstream(machine) << c.machine;
        std::filesystem::remove(file);
        ScopedEnv qpa("QT_QPA_PLATFORM", "offscreen");
        ScopedEnv machineFile("TSDECK_MACHINE", machine.c_str());
        ScopedEnv child(CHILD_RECORD_FILE, file.c_str());
        ScopedEnv boxVar(CHILD_BOX, c.box);
        const pid_t pid = Spawn({std::filesystem::read_symlink("/proc/self/exe").string(),
                                 "--gtest_filter=ProgramFaultsTest.ChildSignalledWithABoxOpen"},
                                err, true);
        ASSERT_GT(pid, 0);
        // Generous: a sanitized build on a loaded machine; a box that keeps
        // the program alive keeps it for good.
        const std::optional<int> status = Reap(pid, 120);
        const std::string text = ReadFileText(err);
        ASSERT_TRUE(status.has_value()) << "the program still ran after SIGTERM with a box open: " << text;
        ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << ": " << text;
        EXPECT_EQ(WEXITSTATUS(*status), 0) << text;
        EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
        if (std::string(c.box).ends_with("refused")) {
            EXPECT_NE(text.find(udp), std::string::npos) << text;
        }
    }
    ::close(held);
}

}  // namespace
