// How a play ends when the operator changes the rate during its natural end,
// and what the player does with playlist files that are no regular files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <thread>

#include "app/player/play_thread.h"
#include "tests/player/player_fixture.h"
#include "tests/support/file_helpers.h"

namespace playertest {
namespace {

using std::chrono::milliseconds;

// The natural end's steps as the play thread reports them.
class DrainWatch {
public:
    DrainWatch() {
        PlayThread::SetDrainHook([state = state_](const DrainProgress& p) {
            std::lock_guard lock(state->mutex);
            state->last = p;
            ++state->steps;
        });
    }
    ~DrainWatch() { PlayThread::SetDrainHook(nullptr); }
    DrainWatch(const DrainWatch&) = delete;
    DrainWatch& operator=(const DrainWatch&) = delete;

    // Whether a step has been reported and the last one satisfies pred.
    bool Last(const std::function<bool(const DrainProgress&)>& pred) {
        std::lock_guard lock(state_->mutex);
        return state_->steps > 0 && pred(state_->last);
    }

private:
    struct State {
        std::mutex mutex;
        DrainProgress last;
        uint64_t steps = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

enum class Then { Release, KeepHeld, Stop };
struct DrainCase {
    const char* name;
    // Rates set during the natural end, each with the step it must lead to.
    std::vector<std::pair<const char*, std::function<bool(const DrainProgress&)>>> rates;
    Then then;
    PlayEnd end;
};

const DrainCase DRAIN_CASES[] = {
    // At 1 Mbit/s the bytes pending take 7.5 s (at 5 Mbit/s 1.5): the wait
    // grows with them, and the output played late plays everything.
    {"RateLowered",
     {{"1.000", [](const DrainProgress& p) { return p.rateKbps == 1000 && p.left >= milliseconds(7'500); }}},
     Then::Release,
     PlayEnd::Natural},
    // The wait shrinks to a higher rate; an output that plays nothing in that
    // time has failed, and the operator is told.
    {"RateRaisedOutputHeld",
     {{"200.000", [](const DrainProgress& p) { return p.rateKbps == 200'000 && p.left < milliseconds(3'000); }}},
     Then::KeepHeld,
     PlayEnd::OutputFailed},
    // 0.000 plays nothing: the wait is the longest there is, until a rate
    // rescues it.
    {"RateZeroAndRescued",
     {{"0.000", [](const DrainProgress& p) { return p.rateKbps == 0 && p.left >= milliseconds(3'000'000); }},
      {"5.000", [](const DrainProgress& p) { return p.rateKbps == 5000 && p.left < milliseconds(60'000); }}},
     Then::Release,
     PlayEnd::Natural},
    {"Stop", {}, Then::Stop, PlayEnd::Stopped},
};

class PlayerDrainTest : public PlayerTest, public ::testing::WithParamInterface<size_t> {
protected:
    void SetRate(const char* mbps) {
        ASSERT_TRUE(Op().ClickRow(P::IDC_LIST, 0));
        ASSERT_TRUE(Op().Type(P::IDC_BITRATE, mbps));
        ASSERT_TRUE(Op().Click(P::IDC_SET_RATE));
    }
    // Serves the play thread until the natural end reports a step that pred holds for.
    bool WaitDrain(DrainWatch& watch, const std::function<bool(const DrainProgress&)>& pred) {
        return WaitServing([&] { return watch.Last(pred); });
    }
};

// The card's output is held from the start, so every byte of the file is
// still pending when the play's natural end begins; what the operator does
// then decides how it ends.
TEST_P(PlayerDrainTest, TheNaturalEndFollowsTheRateAndNeverCutsTheTail) {
    const DrainCase& c = DRAIN_CASES[GetParam()];
    const auto a = MakeTs(188, 5000, 1);
    Boot();
    Open();
    Add(WriteFile("a.ts", a));
    SetRate("5.000");
    DrainWatch watch;
    HoldCardOutput(0, true);
    Play(P::IDC_SINGLE_PLAY);
    ASSERT_TRUE(WaitDrain(watch, [&](const DrainProgress& p) { return p.pending == a.size(); }));
    for (const auto& [rate, reached] : c.rates) {
        SetRate(rate);
        ASSERT_TRUE(WaitDrain(watch, reached)) << rate;
    }
    if (c.then == Then::Release) HoldCardOutput(0, false);
    if (c.then == Then::Stop) {
        ASSERT_TRUE(Op().Click(P::IDC_STOP));
    }
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(D().LastPlayEnd(), c.end);
    Host().Advance(1000);  // an output failure is told at the next status tick
    HoldCardOutput(0, false);
    const std::vector<uint8_t> real = WithoutStuffing(CardOutput(0).Bytes());
    if (c.end == PlayEnd::Natural) {
        // (the output ends with a cut null packet, kept as real bytes)
        ASSERT_GE(real.size(), a.size());
        EXPECT_TRUE(std::equal(a.begin(), a.end(), real.begin()));
        EXPECT_TRUE(MessageTexts().empty());
    } else {
        EXPECT_LT(real.size(), a.size());
        EXPECT_EQ(MessageTexts(), (c.end == PlayEnd::OutputFailed
                                       ? std::vector<std::string>{"Play output failed, playing stopped!"}
                                       : std::vector<std::string>{}));
    }
}

INSTANTIATE_TEST_SUITE_P(DuringTheNaturalEnd, PlayerDrainTest, ::testing::Range(size_t{0}, std::size(DRAIN_CASES)),
                         [](const ::testing::TestParamInfo<size_t>& info) { return DRAIN_CASES[info.param].name; });

// The output holds the whole file when the play thread has handed it over:
// "Played" and the progress follow what the output has played, nothing
// until it plays, and the natural end leaves the bar full.
class PlayerOnAirTest : public PlayerTest, public ::testing::WithParamInterface<int> {};

TEST_P(PlayerOnAirTest, PlayedAndTheProgressFollowWhatTheOutputHasPlayed) {
    const bool usb = GetParam() == OUTPUT_USB;
    const auto a = MakeTs(188, 3000, 1);  // 564,000 bytes
    Boot();
    Open();
    if (usb) ChooseOutput(OUTPUT_USB);
    const std::string path = WriteFile("a.ts", a);
    Add(path);
    DrainWatch watch;
    if (usb)
        HoldBoxOutput(true);
    else
        HoldCardOutput(0, true);
    Play(P::IDC_SINGLE_PLAY);
    ASSERT_TRUE(WaitServing([&] { return watch.Last([&](const DrainProgress& p) { return p.pending == a.size(); }); }));
    Host().Advance(1000);
    EXPECT_EQ(D().ItemText(P::IDC_STATUS), "Status:Single Play");
    EXPECT_EQ(D().ItemText(P::IDC_PLAYED), "Played:0.0000M");
    // The status line follows the same figures: the file on air, nothing played yet.
    const std::string line = D().StatusLine();
    EXPECT_EQ(line.rfind("Playing " + path + " (row 1 of 1) \u00b7 00:00:00 / ", 0), 0u) << line;
    EXPECT_TRUE(line.ends_with(" \u00b7 loop 0 \u00b7 0.00 MB played \u00b7 Single Play")) << line;
    EXPECT_EQ(D().Item(P::IDC_PROGRESS).rangeMax, PROGRESS_STEPS);
    EXPECT_EQ(D().ProgressPos(P::IDC_PROGRESS), 0);
    EXPECT_EQ(PlayedBytes.load(), a.size()) << "all of it handed over";

    if (usb)
        HoldBoxOutput(false);
    else
        HoldCardOutput(0, false);
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(D().LastPlayEnd(), PlayEnd::Natural);
    EXPECT_EQ(D().ProgressPos(P::IDC_PROGRESS), PROGRESS_STEPS) << "the end fills the bar";
    EXPECT_EQ(D().PlayedOnAir().fileBytes, a.size());
    Host().Advance(1000);
    EXPECT_EQ(D().ItemText(P::IDC_STATUS), "Stop");
    EXPECT_EQ(D().ItemText(P::IDC_PLAYED), "Played:0.564000M");
    EXPECT_EQ(D().StatusLine(), "Played to the end \u00b7 0.56 MB played");
    EXPECT_EQ(D().ProgressPos(P::IDC_PROGRESS), PROGRESS_STEPS);
}

INSTANTIATE_TEST_SUITE_P(Outputs, PlayerOnAirTest, ::testing::Values(OUTPUT_PCI, OUTPUT_USB),
                         [](const auto& info) { return info.param == OUTPUT_PCI ? "Card" : "UsbBox"; });

// A file cut shorter while it plays ends where its bytes end: the output
// gets its whole packets up to there, and the operator is told what was
// not played (its new end cuts a packet too).
TEST_F(PlayerTest, AFileCutShorterWhileItPlaysIsTold) {
    const auto a = MakeTs(188, 6000, 1);  // 1,128,000 bytes: two blocks
    Boot();
    Open();
    const std::string path = WriteFile("a.ts", a);
    Add(path);
    BlockGate& gate = Gate(0);
    Play(P::IDC_SINGLE_PLAY);
    ASSERT_TRUE(WaitArrived(1));  // the first block read and held
    ASSERT_EQ(::truncate(path.c_str(), 1'100'000), 0);
    gate.Open();
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(D().LastPlayEnd(), PlayEnd::Natural);
    const size_t whole = 1'100'000 / 188 * 188;
    const std::vector<uint8_t> real = WithoutStuffing(CardOutput(0).Bytes());
    ASSERT_GE(real.size(), whole);
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + static_cast<long>(whole), real.begin()));
    EXPECT_EQ(FileRuns(real), std::vector<uint8_t>{1});
    EXPECT_EQ(D().EndedEarlyBytes(), a.size() - 1'100'000);
    EXPECT_EQ(D().LeftOutBytes(), 1'100'000 - whole);
    EXPECT_EQ(D().PlayedOnAir().fileBytes, whole);
    Host().Advance(1000);
    EXPECT_EQ(MessageTexts(), (std::vector<std::string>{
                                  path + " ended at byte 1100000 of 1128000 while it played: 28000 bytes not played",
                                  path + ": 12 bytes that are no whole packets not played"}));
}

// A row whose file changed since it was added (its size, or its
// modification time) plays at the rate the file measures now, and shows and
// stores it; an unchanged file keeps its row's rate.
TEST_F(PlayerTest, ARowWhoseFileChangedSinceItWasAddedIsMeasuredAgain) {
    const struct {
        const char* name;
        int packets;   // of the file that replaces it (4000: the same size)
        uint32_t kbps;
        const char* rowRate;  // set on the row before the play; "" for none
        const char* plays;    // the row's rate after the play, and the box's
    } cases[] = {
        {"another size", 3000, 4000, "", "4.000"},
        {"the same size, a later time", 4000, 8000, "", "8.000"},
        {"unchanged, the operator's rate", 0, 0, "5.000", "5.000"},
    };
    Boot();
    Open();
    ChooseOutput(OUTPUT_USB);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Op().Click(P::IDC_CLEAR));
        const std::string path = WriteFile("a.ts", MakeTs(188, 4000, 1, 15040));
        Add(path);
        ASSERT_EQ(RowTexts(0)[COL_RATE], "15.040");
        if (c.packets > 0) {
            const auto replacement = MakeTs(188, c.packets, 2, c.kbps);
            WriteFile("a.ts", replacement);
            // A second later than the row knows, whatever the clock's grain.
            const timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 10, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
        }
        if (*c.rowRate) {
            ASSERT_TRUE(Op().ClickRow(P::IDC_LIST, 0));
            ASSERT_TRUE(Op().Type(P::IDC_BITRATE, c.rowRate));
            ASSERT_TRUE(Op().Click(P::IDC_SET_RATE));
        }
        Play(P::IDC_SINGLE_PLAY);
        ASSERT_TRUE(WaitEnded());
        Host().Advance(1000);  // the idle tick enables the play buttons again
        EXPECT_EQ(RowTexts(0)[COL_RATE], c.plays);
        const uint64_t size = std::filesystem::file_size(path);
        EXPECT_EQ(RowTexts(0)[COL_SIZE], std::to_string(size));
        EXPECT_EQ(std::llround(static_cast<double>(Box().Counters().rateMilliBps) / 1e6), ParseRateText(c.plays))
            << "the box plays at the row's rate, to the kbit/s";
        PlayerConfig config{};
        const DecodedStore stored = DecodePlayerStore(testsupport::ReadFileBytes(StorePath()), config);
        ASSERT_EQ(stored.entries.size(), 1u);
        EXPECT_EQ(stored.entries[0].rate, static_cast<uint32_t>(ParseRateText(c.plays)));
        EXPECT_EQ(PlaylistEntrySize(stored.entries[0]), size);
        EXPECT_NE(stored.entries[0].fileTime, 0u);
    }
}

// Fails the test, and frees the UI thread, if a step of it keeps the UI
// thread for longer than any step takes when nothing blocks: the test then
// ends with a failure instead of hanging. A reader held in a FIFO's open is
// freed by a writer that opens and closes it.
class UiWatchdog {
public:
    explicit UiWatchdog(std::string fifo) : fifo_(std::move(fifo)), thread_([this] { Watch(); }) {}
    ~UiWatchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    // A step has ended; the next one starts now.
    void Step() {
        std::lock_guard lock(mutex_);
        ++steps_;
    }

private:
    void Watch() {
        std::unique_lock lock(mutex_);
        while (!done_) {
            const uint64_t seen = steps_;
            if (cv_.wait_for(lock, std::chrono::seconds(20), [&] { return done_ || steps_ != seen; })) continue;
            ADD_FAILURE() << "the UI thread is held";
            const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        }
    }

    std::string fifo_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    uint64_t steps_ = 0;
    std::thread thread_;
};

TEST_F(PlayerTest, AFifoADirectoryAndADeviceAreRefusedAndSkippedWithoutHoldingTheUiThread) {
    Boot();
    Open();
    const auto good = MakeTs(188, 400, 4);
    const std::string fifo = Path("fifo.ts"), dir = Path("dir.ts"), device = Path("device.ts");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(dir);
    std::filesystem::create_symlink("/dev/zero", device);
    UiWatchdog watchdog(fifo);

    for (const std::string& path : {fifo, dir, device}) {
        SCOPED_TRACE(path);
        const size_t before = MessageTexts().size();
        Add(path);
        watchdog.Step();
        Insert(path);
        watchdog.Step();
        EXPECT_EQ(D().ListRowCount(P::IDC_LIST), 0);
        const std::vector<std::string> all = MessageTexts();
        const std::vector<std::string> said(all.begin() + static_cast<long>(before), all.end());
        // The box's own text, then the path and the reason.
        const std::string why = path + (path == dir ? ": Is a directory"
                                                    : ": not a regular file (a FIFO, a device or a socket)");
        EXPECT_EQ(said, (std::vector<std::string>{"Open file failed\n" + why, "Open file failed\n" + why}));
    }

    // Rows whose files became a FIFO, a directory and a device since they
    // were added, then a file that plays.
    for (const char* name : {"a.ts", "b.ts", "c.ts", "d.ts"}) Add(WriteFile(name, good));
    std::filesystem::remove(Path("a.ts"));
    ASSERT_EQ(::mkfifo(Path("a.ts").c_str(), 0600), 0);
    std::filesystem::remove(Path("b.ts"));
    std::filesystem::create_directory(Path("b.ts"));
    std::filesystem::remove(Path("c.ts"));
    std::filesystem::create_symlink("/dev/zero", Path("c.ts"));
    UiWatchdog rowsWatchdog(Path("a.ts"));

    Play(P::IDC_SINGLE_PLAY);  // row 0: the FIFO
    ASSERT_TRUE(WaitEnded());
    rowsWatchdog.Step();
    EXPECT_EQ(D().LastPlayEnd(), PlayEnd::Failed);
    EXPECT_EQ(D().ListData(P::IDC_LIST, 0), static_cast<uintptr_t>(ENTRY_UNOPENABLE));

    // Loop Play marks every row that does not open and plays the one that
    // does, again and again; the status tick meanwhile is served at once.
    Host().Advance(1000);
    BlockGate& gate = Gate(1);
    Play(P::IDC_LOOP_PLAY);
    ASSERT_TRUE(WaitArrived(2));
    rowsWatchdog.Step();
    Host().Advance(1000);
    EXPECT_EQ(D().ItemText(P::IDC_STATUS), "Status:Loop Play");
    for (int row = 0; row < 3; ++row)
        EXPECT_EQ(D().ListData(P::IDC_LIST, row), static_cast<uintptr_t>(ENTRY_UNOPENABLE)) << row;
    EXPECT_EQ(D().ListData(P::IDC_LIST, 3), static_cast<uintptr_t>(ENTRY_OPENED));
    EXPECT_EQ(gate.Rows(), (std::vector<int32_t>{3, 3}));
    ASSERT_TRUE(Op().Click(P::IDC_STOP));
    gate.Open();
    ASSERT_TRUE(WaitEnded());
    rowsWatchdog.Step();
    EXPECT_EQ(D().LastPlayEnd(), PlayEnd::Stopped);
}

// A play thread held in a call that does not return (a file on a hung
// mount; here the block hook stands in for it) holds neither the operator
// nor the dialog: Stop closes the output at once, Exit closes the dialog
// after its bounded wait, and the thread, let go later, ends on its own
// without touching the output.
TEST_F(PlayerTest, APlayThreadHeldInACallHoldsNeitherStopNorExit) {
    Boot();
    Open();
    Add(WriteFile("a.ts", MakeTs(188, 400, 1)));
    BlockGate& gate = Gate(0);
    Play(P::IDC_SINGLE_PLAY);
    ASSERT_TRUE(WaitArrived(1));
    ASSERT_TRUE(Op().Click(P::IDC_STOP));
    EXPECT_EQ(D().OpenedOutput(), PlayOutput::None);
    Host().Advance(1000);
    EXPECT_EQ(D().ItemText(P::IDC_STATUS), "Stop");
    CloseDialog();
    ASSERT_GE(PlayFilePosition.load(), 0) << "the thread is still held with its file open";
    gate.Open();
    for (int i = 0; i < 60'000 && PlayFilePosition.load() >= 0; ++i) std::this_thread::sleep_for(milliseconds(1));
    EXPECT_EQ(PlayFilePosition.load(), -1) << "the thread let go has ended";
    EXPECT_TRUE(FileRuns(CardOutput(0).Bytes()).empty()) << "a packet of the file reached the output";
}

}  // namespace
}  // namespace playertest
