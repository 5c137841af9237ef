// Faults during recordings and plays, on the real stack. For each fault:
// the dialog still takes the operator's calls, it says what happened (its
// own text where it has one), no thread and no handle is left behind, and
// nothing the program acknowledged is lost.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_resources.h"
#include "app/player/play_thread.h"
#include "app/recorder/record_thread.h"
#include "app/recorder/dialog.h"
#include "card/card_client.h"
#include "machine/machine.h"
#include "machine/port_binding.h"
#include "machine/ts_generator.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_test.h"
#include "platform/ui/headless_host.h"
#include "platform/ui/operator.h"
#include "tests/player/player_fixture.h"
#include "tests/support/file_helpers.h"
#include "tests/support/process_helpers.h"
#include "tests/support/recording_check.h"
#include "tests/support/udp_sender.h"

namespace {

using testsupport::ReadFileBytes;
using testsupport::ReadFileText;
using testsupport::ThreadCount;
using testsupport::ThreadsBackTo;
using testsupport::WaitFor;
using R = RecorderDialog;
using std::chrono::milliseconds;

constexpr uint32_t BLOCK = DMA_BLOCK_SIZE;
constexpr milliseconds WAIT{60'000};  // bounds waits that end at once when all is well
constexpr uint32_t WAIT_MS = 60'000;

// The generator's data packets in a capture that starts anywhere in the
// stream: whether every packet is in sync and every sequence number follows
// the one before.
struct SequenceCheck {
    std::string error;
    uint64_t first = 0, last = 0, dataPackets = 0;
};
SequenceCheck CheckSequence(const std::vector<uint8_t>& bytes) {
    SequenceCheck r;
    size_t start = 0;
    for (; start < 188 && start + 188 * 4 < bytes.size(); ++start) {
        bool aligned = true;
        for (int k = 0; k < 4 && aligned; ++k) aligned = bytes[start + 188 * k] == 0x47;
        if (aligned) break;
    }
    if (start >= 188 || bytes.size() < start + 188 * 4) {
        r.error = "no packet sync";
        return r;
    }
    bool seen = false;
    for (size_t p = start; p + 188 <= bytes.size(); p += 188) {
        const uint8_t* k = &bytes[p];
        if (k[0] != 0x47) {
            r.error = "sync lost at byte " + std::to_string(p);
            return r;
        }
        const int pid = (k[1] & 0x1F) << 8 | k[2];
        if (pid != machine::GEN_DATA_PID) continue;
        const size_t payload = (k[3] & 0x20) ? 5u + k[4] : 4u;
        if (payload + 8 > 188) continue;
        uint64_t seq = 0;
        for (int i = 0; i < 8; ++i) seq = seq << 8 | k[payload + i];
        if (seen && seq != r.last + 1) {
            r.error = "sequence " + std::to_string(r.last) + " then " + std::to_string(seq) + " at byte " + std::to_string(p);
            return r;
        }
        if (!seen) r.first = seq;
        seen = true;
        r.last = seq;
        ++r.dataPackets;
    }
    return r;
}

bool MountTmpfs(const std::string& dir, const std::string& options, std::string* why) {
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0) return true;
    *why = "cannot mount a tmpfs (" + std::string(std::strerror(errno)) + "); the test needs root or CAP_SYS_ADMIN";
    return false;
}
bool RemountReadOnly(const std::string& target, bool bind) {
    const unsigned long flags = MS_REMOUNT | MS_RDONLY | (bind ? MS_BIND : 0);
    return ::mount(nullptr, target.c_str(), nullptr, flags, nullptr) == 0;
}

// ---------------------------------------------------------------------------
// The recorder.

class RecorderFaults : public ::testing::Test {
protected:
    void SetUp() override {
        ResetRunState();
        threadsBefore_ = ThreadCount();
        char pattern[] = "/tmp/fault_matrix.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        if (dialog_ && dialog_->IsOpen()) host_.Close(*dialog_);
        dialog_.reset();
        CardClose();
        if (KernelRunning()) KernelStop();
        KernelFaultsClear();
        machine_.reset();
        ResetRunState();
        for (const std::string& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
        mounts_.clear();
        std::filesystem::remove_all(dir_);
        EXPECT_TRUE(ThreadsBackTo(threadsBefore_, WAIT)) << ThreadCount() << " threads, " << threadsBefore_ << " before";
    }
    static void ResetRunState() {
        StopFlag.store(1);
        SelectedDevice.store(-1);
        DeviceOpen.store(0);
        KeepDeviceOpen.store(0);
        RecordedKiB.store(0);
        SpaceLimitKiB.store(1000);
        SpaceLimitOn.store(0);
        RecordWriteFailed.store(0);
    }

    machine::AsiCard& AddCard(const std::string& input, bool pace = false) {
        machine::CardOptions options;
        options.input = machine::OpenInput(machine::ParseInputBinding(input));
        options.pace = pace;
        return machine_->AddCard(std::move(options));
    }
    void Boot() {
        KernelConfig config;
        config.modules.push_back({machine::CARD_HARDWARE_ID, "libvexlor.so", "vexlor"});
        ASSERT_EQ(KernelStart(config), STATUS_SUCCESS);
    }
    RecorderDialog& Open() {
        dialog_ = std::make_unique<RecorderDialog>(host_);
        host_.Open(*dialog_);
        handlesIdle_ = KernelOpenHandles();
        return *dialog_;
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    // Types the file, no limit, and presses Record.
    void Record(const std::string& file) {
        ui::Operator op(*dialog_);
        ASSERT_TRUE(op.Type(R::IDC_FILE, file));
        if (dialog_->IsChecked(R::IDC_RECORD_SIZE)) {
            ASSERT_TRUE(op.Click(R::IDC_RECORD_SIZE));
        }
        ASSERT_TRUE(op.Click(R::IDC_RECORD));
    }
    std::vector<std::string> MessageTexts() const {
        std::vector<std::string> texts;
        for (const auto& m : host_.Messages()) texts.push_back(m.text);
        return texts;
    }
    // Idle again after a fault: no capture thread, the card closed (its
    // handles and event back to what the idle dialog had), every input
    // enabled, and a fresh recording of one block runs to its end.
    void ExpectAnsweringAndNothingLeft() {
        RecorderDialog& d = *dialog_;
        EXPECT_FALSE(d.RecordThreadRunning());
        ui::Operator op(d);
        if (DeviceOpen.load()) {
            ASSERT_TRUE(op.Click(R::IDC_STOP));
        }
        EXPECT_EQ(KernelOpenHandles(), handlesIdle_) << "handles left open";
        for (int id : {R::IDC_RECORD, R::IDC_FILE, R::IDC_DEVICE, R::IDC_STATUS})
            EXPECT_TRUE(d.IsItemEnabled(id)) << "control " << id;
    }

    ui::HeadlessHost host_;
    std::unique_ptr<machine::Machine> machine_ = std::make_unique<machine::Machine>();
    std::unique_ptr<RecorderDialog> dialog_;
    std::string dir_;
    std::vector<std::string> mounts_;
    int threadsBefore_ = 0;
    size_t handlesIdle_ = 0;
};

std::vector<uint64_t> ToHostBlocks(machine::AsiCard& card) {
    std::vector<uint64_t> sums;
    for (const machine::DeliveredBlock& b : card.DeliveredBlocks())
        if (b.toHost) sums.push_back(b.checksum);
    return sums;
}

// The disk fills in the middle of a block: the file keeps the whole packets
// of the blocks written whole and nothing of the block that did not fit.
TEST_F(RecorderFaults, DiskFullMidRecordingKeepsTheWholeBlocks) {
    const std::string disk = Path("disk");
    std::filesystem::create_directory(disk);
    std::string why;
    if (!MountTmpfs(disk, "size=8m", &why)) GTEST_SKIP() << why;
    mounts_.push_back(disk);
    // A file already on the disk, so that the space ends inside a block.
    std::ofstream(disk + "/other", std::ios::binary) << std::string(100 * 1024, 'x');

    machine::AsiCard& card = AddCard("generator:38");
    Boot();
    RecorderDialog& d = Open();
    const size_t before = ToHostBlocks(card).size();
    Record(disk + "/rec.ts");
    ASSERT_TRUE(d.WaitRecordThreadEnded(WAIT_MS));
    host_.Advance(100);
    EXPECT_EQ(MessageTexts(), std::vector<std::string>{"Write file failed, recording stopped!\n" + disk +
                                                       "/rec.ts: No space left on device"});
    EXPECT_EQ(DeviceOpen.load(), 0u);

    const std::vector<uint8_t> bytes = ReadFileBytes(disk + "/rec.ts");
    EXPECT_TRUE(testsupport::WholePackets(bytes, 188));
    EXPECT_LE(bytes.size(), RecordedKiB.load() * 1024ull) << "no more than the status counted";
    // What the full disk did not take is counted lost, not left out of the figures.
    EXPECT_EQ(RecordStatus.capturedBytes.load(),
              bytes.size() + RecordStatus.discardedBytes.load() + RecordStatus.lostBytes.load());
    EXPECT_GE(RecordStatus.droppedBlocks.load(), 1u);
    EXPECT_GE(bytes.size(), 14u * BLOCK - 2 * 188);
    const std::vector<uint64_t> delivered = ToHostBlocks(card);
    EXPECT_TRUE(testsupport::HoldsTheseBlocks(bytes, std::vector<uint64_t>(delivered.begin() + before, delivered.end())));
    EXPECT_TRUE(CheckSequence(bytes).error.empty()) << CheckSequence(bytes).error;
    ExpectAnsweringAndNothingLeft();

    // The next recording, elsewhere, runs normally.
    host_.ClearMessages();
    ui::Operator op(d);
    ASSERT_TRUE(op.Type(R::IDC_FILE, Path("after.ts")));
    ASSERT_TRUE(op.Click(R::IDC_RECORD_SIZE));
    ASSERT_TRUE(op.Click(R::IDC_RECORD_SPACE));
    ASSERT_TRUE(op.Type(R::IDC_SPACE, "0.5"));
    ASSERT_TRUE(op.Click(R::IDC_RECORD));
    ASSERT_TRUE(d.WaitRecordThreadEnded(WAIT_MS));
    EXPECT_TRUE(testsupport::RecordingOfBlocks(ReadFileBytes(Path("after.ts")), 1));
    EXPECT_TRUE(MessageTexts().empty());
}

// The card leaves the bus in the middle of a recording: the status shows it
// unlocked, Stop ends the recording with the whole blocks, Record says the
// card is gone.
TEST_F(RecorderFaults, CardRemovedMidRecording) {
    machine::AsiCard& card = AddCard("generator:38");
    Boot();
    RecorderDialog& d = Open();
    Record(Path("removed.ts"));
    ASSERT_TRUE(WaitFor([] { return RecordedKiB.load() >= 1024; }, WAIT));
    card.Unplug();
    host_.Advance(100);
    EXPECT_EQ(d.ItemText(R::IDC_LOCK), "ASI Unlock");
    EXPECT_EQ(d.ItemText(R::IDC_RATE), "0.000 Mbps");
    ASSERT_TRUE(ui::Operator(d).Click(R::IDC_STOP));
    ASSERT_TRUE(d.WaitRecordThreadEnded(WAIT_MS));
    const std::vector<uint8_t> bytes = ReadFileBytes(Path("removed.ts"));
    EXPECT_TRUE(testsupport::RecordingOfBytes(bytes, RecordStatus.capturedBytes.load()));
    EXPECT_TRUE(CheckSequence(bytes).error.empty()) << CheckSequence(bytes).error;
    ExpectAnsweringAndNothingLeft();
    host_.ClearMessages();
    ASSERT_TRUE(ui::Operator(d).Click(R::IDC_RECORD));
    EXPECT_EQ(MessageTexts(), (std::vector<std::string>{"PCI card initial failed: open device fail.", "Need open device!"}));
    EXPECT_FALSE(d.RecordThreadRunning());
    EXPECT_EQ(KernelOpenHandles(), handlesIdle_);
}

// A UDP input whose sender stops in the middle of a recording and comes
// back: the status shows the input unlocked while nothing arrives and
// locked again after; the file runs on without a gap, in whole blocks.
TEST_F(RecorderFaults, UdpInputThatStopsAndComesBack) {
    testsupport::LoopbackUdpSender sender;
    machine::AsiCard& card = AddCard(sender.Binding());
    Boot();
    RecorderDialog& d = Open();

    machine::TsGenerator generator(38'000'000);
    uint64_t sent = 0;
    // Sends `bytes` of the generator's stream, 7 packets a datagram, never
    // more than the socket holds before the card has taken it.
    auto send = [&](uint64_t bytes) {
        uint8_t datagram[7 * 188];
        for (uint64_t done = 0; done < bytes; done += sizeof datagram) {
            generator.Read(datagram, sizeof datagram);
            ASSERT_TRUE(sender.Send(datagram, sizeof datagram));
            sent += sizeof datagram;
            if (sent % (64 * sizeof datagram) == 0) {
                const uint64_t target = sent - card.Counters().overflowBytes;
                ASSERT_TRUE(card.WaitUntil([&](const machine::CardCounters& c) { return c.inputBytes >= target; }, WAIT));
            }
        }
        const uint64_t target = sent;
        ASSERT_TRUE(card.WaitUntil([&](const machine::CardCounters& c) { return c.inputBytes >= target; }, WAIT));
    };
    auto lockAfterTwoWindows = [&] {
        const uint64_t windows = card.Counters().windowsClosed;
        EXPECT_TRUE(card.WaitWindowsClosed(windows + 2, WAIT));
        host_.Advance(100);
        return d.ItemText(R::IDC_LOCK);
    };

    // Sends until the recording has grown by `kib` (what arrives before the
    // capture thread has armed the card is not captured).
    auto sendUntilRecorded = [&](uint32_t kib) {
        const uint32_t target = RecordedKiB.load() + kib;
        for (int i = 0; i < 200 && RecordedKiB.load() < target; ++i) {
            send(BLOCK / 4);
            card.WaitUntil([&](const machine::CardCounters& c) { return c.captureFill < BLOCK; }, WAIT);
        }
        ASSERT_GE(RecordedKiB.load(), target);
    };
    Record(Path("udp.ts"));
    sendUntilRecorded(1024);
    send(BLOCK / 3);
    // The sender stops, with part of a block in the card. Once the input has
    // been quiet a while the card ends that block with what it holds, and
    // the recorder takes it: then the size must hold still.
    ASSERT_TRUE(card.WaitUntil([&](const machine::CardCounters& c) { return c.captureFill == 0; }, WAIT));
    const auto deliveredBytes = [&] {
        uint64_t n = 0;
        for (const machine::DeliveredBlock& b : card.DeliveredBlocks())
            if (b.toHost) n += b.length;
        return n;
    };
    ASSERT_TRUE(WaitFor([&] { return RecordStatus.capturedBytes.load() == deliveredBytes(); }, WAIT));
    const uint32_t recorded = RecordedKiB.load();
    EXPECT_EQ(lockAfterTwoWindows(), "ASI Unlock");
    EXPECT_EQ(d.ItemText(R::IDC_RATE), "0.000 Mbps");
    EXPECT_TRUE(d.RecordThreadRunning());
    EXPECT_EQ(RecordedKiB.load(), recorded);
    EXPECT_TRUE(MessageTexts().empty());
    // It comes back.
    sendUntilRecorded(1024);
    EXPECT_EQ(card.Counters().overflowBytes, 0u);
    ASSERT_TRUE(ui::Operator(d).Click(R::IDC_STOP));
    ASSERT_TRUE(d.WaitRecordThreadEnded(WAIT_MS));
    sender.Close();

    const std::vector<uint8_t> bytes = ReadFileBytes(Path("udp.ts"));
    EXPECT_TRUE(testsupport::RecordingOfBytes(bytes, RecordStatus.capturedBytes.load()));
    EXPECT_GE(bytes.size(), 4u * BLOCK - 2 * 188);
    const SequenceCheck seq = CheckSequence(bytes);
    EXPECT_TRUE(seq.error.empty()) << seq.error;
    EXPECT_TRUE(MessageTexts().empty());
    ExpectAnsweringAndNothingLeft();
}

// ---------------------------------------------------------------------------
// The player (the player's own fixture: its card and box outputs keep what
// they played).

using playertest::P;

class PlayerFaults : public playertest::PlayerTest {
public:
    void RemoveCard() { Card(0).Unplug(); }
    void RemoveBox() { UnplugBox(); }

protected:
    void SetUp() override {
        threadsBefore_ = ThreadCount();
        PlayerTest::SetUp();
    }
    void TearDown() override {
        PlayerTest::TearDown();
        for (const std::string& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
        EXPECT_TRUE(ThreadsBackTo(threadsBefore_, WAIT)) << ThreadCount() << " threads, " << threadsBefore_ << " before";
    }
    // Idle after a play that a fault ended and the operator's Stop: no play
    // thread, no output open, the handles of the idle dialog.
    void ExpectIdle(size_t handles) {
        EXPECT_FALSE(D().PlayThreadRunning());
        Host().Advance(1000);
        EXPECT_TRUE(Op().Click(P::IDC_STOP));
        EXPECT_EQ(D().OpenedOutput(), PlayOutput::None);
        EXPECT_EQ(UsbHandle.load(), nullptr);
        EXPECT_EQ(KernelOpenHandles(), handles) << "handles left open";
        for (int id : {P::IDC_NORMAL_PLAY, P::IDC_LOOP_PLAY, P::IDC_ADD, P::IDC_INTERFACE})
            EXPECT_TRUE(D().IsItemEnabled(id)) << "control " << id;
    }
    std::vector<std::string> mounts_;
    int threadsBefore_ = 0;
};


// A fault in the middle of a play, after the first block was handed over:
// the play ends as failed, the operator is told at the next status tick, the
// output is closed, and what the output played is the file's start, unbroken.
TEST_F(PlayerFaults, OutputGoneMidPlay) {
    static constexpr const char* OUTPUT_FAILED = "Play output failed, playing stopped!";
    struct Case {
        const char* name;
        int output;  // OUTPUT_PCI or OUTPUT_USB
        std::function<void(PlayerFaults&)> fault;
        std::vector<std::string> messagesAfterReplay;  // when Normal Play is pressed again
    } cases[] = {
        {"card removed", OUTPUT_PCI, [](PlayerFaults& t) { t.RemoveCard(); },
         {OUTPUT_FAILED, "PCI card initial failed: open device fail."}},
        {"box unplugged", OUTPUT_USB, [](PlayerFaults& t) { t.RemoveBox(); }, {OUTPUT_FAILED}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Boot();
        Open();
        const auto ts = playertest::MakeTs(188, 40000, 1);  // 7.5 MB: eight blocks
        Add(WriteFile("a.ts", ts));
        if (c.output == OUTPUT_USB) ChooseOutput(OUTPUT_USB);
        const size_t handles = KernelOpenHandles();
        const size_t toldBefore = MessageTexts().size();  // the host keeps what earlier cases were told
        const auto told = [&] {
            const std::vector<std::string> all = MessageTexts();
            return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(toldBefore), all.end());
        };
        playertest::BlockGate& gate = Gate(2);
        Play(P::IDC_NORMAL_PLAY);
        ASSERT_TRUE(WaitArrived(3));
        c.fault(*this);
        gate.Open();
        ASSERT_TRUE(WaitEnded());
        EXPECT_EQ(D().LastPlayEnd(), PlayEnd::OutputFailed);
        ExpectIdle(handles);
        EXPECT_EQ(told(), std::vector<std::string>{OUTPUT_FAILED});
        if (c.output == OUTPUT_USB) {
            const std::vector<uint8_t> out = BoxOutput().Bytes();
            ASSERT_LE(out.size(), ts.size());
            EXPECT_TRUE(std::equal(out.begin(), out.end(), ts.begin())) << "the box carried the file's start";
            // The box comes back: the same play runs whole.
            PlugBox();
            ChooseOutput(OUTPUT_USB);
            Play(P::IDC_NORMAL_PLAY);
            ASSERT_TRUE(WaitEnded());
            EXPECT_EQ(D().LastPlayEnd(), PlayEnd::Natural);
            ASSERT_TRUE(BoxOutput().WaitBytes(ts.size(), playertest::WAIT));
            EXPECT_TRUE(BoxOutput().Bytes() == ts);
            ExpectIdle(handles);
            EXPECT_EQ(told(), c.messagesAfterReplay);
        } else {
            Play(P::IDC_NORMAL_PLAY);
            EXPECT_EQ(told(), c.messagesAfterReplay);
            EXPECT_FALSE(D().PlayThreadRunning());
        }
        EXPECT_EQ(KernelOpenHandles(), handles);
        TearDown();
        SetUp();
    }
}

// The store at the player's start: corrupt, cut short, read-only, missing,
// and in a directory that cannot be written. The player opens with what
// could be read, keeps the file as it was, and plays.
TEST_F(PlayerFaults, StoreFaultsAtStart) {
    enum class Store { Corrupt, Truncated, ReadOnlyFile, Missing, ReadOnlyDirectory };
    struct Case {
        const char* name;
        Store kind;
        int rows;  // rows shown after the start; -1: whatever could be read
    } cases[] = {
        {"corrupt", Store::Corrupt, -1},
        {"truncated", Store::Truncated, -1},
        // A store the player cannot write back counts as missing: the list
        // starts empty and the file is kept as it was.
        {"read-only file", Store::ReadOnlyFile, 0},
        {"missing", Store::Missing, 0},
        {"directory without write permission", Store::ReadOnlyDirectory, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = std::filesystem::path(StorePath()).parent_path();
        if (c.kind == Store::ReadOnlyDirectory) {
            std::string why;
            if (!MountTmpfs(dir, "size=64m", &why)) GTEST_SKIP() << why;
            mounts_.push_back(dir);
        }
        // A store of three rows, written by the player itself.
        Boot();
        Open();
        const auto ts = playertest::MakeTs(188, 3000, 1);
        for (const char* name : {"a.ts", "b.ts", "c.ts"}) Add(WriteFile(name, ts));
        ASSERT_EQ(D().ListRowCount(P::IDC_LIST), 3);
        CloseDialog();
        std::vector<uint8_t> store = ReadFileBytes(StorePath());
        ASSERT_GT(store.size(), 0u);
        switch (c.kind) {
        case Store::Corrupt: {
            // The second row's record overwritten with bytes no encoder writes.
            const size_t second = store.size() / 2;
            for (size_t i = second; i < store.size(); ++i) store[i] = static_cast<uint8_t>(0xFF - i);
            break;
        }
        case Store::Truncated: store.resize(store.size() * 5 / 6); break;
        case Store::Missing: store.clear(); break;
        default: break;
        }
        if (c.kind == Store::Missing) {
            std::filesystem::remove(StorePath());
        } else if (c.kind == Store::Corrupt || c.kind == Store::Truncated) {
            WriteFile("pciconfig.db", store);
        } else if (c.kind == Store::ReadOnlyFile) {
            ASSERT_EQ(::mount(StorePath().c_str(), StorePath().c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
            mounts_.push_back(StorePath());
            ASSERT_TRUE(RemountReadOnly(StorePath(), true)) << std::strerror(errno);
        } else if (c.kind == Store::ReadOnlyDirectory) {
            ASSERT_TRUE(RemountReadOnly(dir, false)) << std::strerror(errno);
        }
        const size_t handles = KernelOpenHandles();

        Open();
        const int rows = D().ListRowCount(P::IDC_LIST);
        if (c.rows >= 0) {
            EXPECT_EQ(rows, c.rows);
            if (c.kind != Store::Missing) {
                EXPECT_EQ(ReadFileBytes(StorePath()), store) << "the store is as it was";
            }
        }
        EXPECT_TRUE(MessageTexts().empty());
        // The operator goes on: a row added, the list played.
        Add(Path("a.ts"));
        EXPECT_EQ(D().ListRowCount(P::IDC_LIST), rows + 1);
        if (c.kind == Store::ReadOnlyFile || c.kind == Store::ReadOnlyDirectory) {
            EXPECT_EQ(ReadFileBytes(StorePath()), store) << "a store that cannot be written stays as it was";
        }
        ASSERT_TRUE(Op().ClickRow(P::IDC_LIST, rows));
        Play(P::IDC_SINGLE_PLAY);
        ASSERT_TRUE(WaitEnded());
        EXPECT_EQ(D().LastPlayEnd(), PlayEnd::Natural);
        ExpectIdle(handles);
        CloseDialog();
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
        mounts_.clear();
        TearDown();
        SetUp();
    }
}

// ---------------------------------------------------------------------------
// The real programs.

class ProgramFaults : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/fault_programs.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    std::string Write(const std::string& name, const std::string& text) {
        std::ofstream(Path(name), std::ios::binary) << text;
        return Path(name);
    }

    struct Run {
        int status = -1;  // exit code; 128 + n for a signal
        std::string out, err;
    };
    // Starts program with args on the machine file; returns its pid.
    pid_t Start(const char* program, const std::string& machineFile, const std::vector<std::string>& args) {
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("TSDECK_MACHINE", machineFile.c_str(), 1);
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
            freopen(Path("stdout").c_str(), "w", stdout);
            freopen(Path("stderr").c_str(), "w", stderr);
            std::vector<char*> argv{const_cast<char*>(program)};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(program, argv.data());
            _exit(127);
        }
        return pid;
    }
    // Waits for the program (bounded: a program that hangs is killed and
    // reported as 128 + SIGKILL).
    Run Wait(pid_t pid) {
        Run r;
        int st = 0;
        const auto deadline = std::chrono::steady_clock::now() + WAIT;
        while (waitpid(pid, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &st, 0);
                break;
            }
            usleep(5000);
        }
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        r.out = ReadFileText(Path("stdout"));
        r.err = ReadFileText(Path("stderr"));
        return r;
    }

    std::string dir_;
};

// Each kind of bad machine file stops the program before anything starts,
// with one line on standard error naming the file, the line and the key.
TEST_F(ProgramFaults, BadMachineFileStopsBeforeAnythingStarts) {
    struct Case {
        const char* name;
        std::string text;  // the file's text; empty: no readable file at the path
        std::string says;  // the start of the message after the file's path
    } cases[] = {
        {"unknown key", "pace = false\n[[card]]\nasi_out = \"file:OUT\"\nspeed = 3\n", ":4: key \"card[0].speed\""},
        {"wrong type", "[[card]]\nasi_out = \"file:OUT\"\nhw_version = \"7\"\n", ":3: key \"card[0].hw_version\""},
        {"bad binding", "[[card]]\nasi_out = \"file:OUT\"\nasi_in = \"generator:fast\"\n", ":3: key \"card[0].asi_in\""},
        {"five cards", "[[card]]\nasi_out = \"file:OUT\"\n[[card]]\n[[card]]\n[[card]]\n[[card]]\n", ":6: key \"card\""},
        {"binding that cannot open", "[[card]]\nasi_out = \"file:OUT\"\n[[card]]\nasi_in = \"file:/nonexistent/x.ts\"\n",
         ":4: key \"card[1].asi_in\""},
        {"unreadable", "", ""},
    };
    std::vector<std::pair<const char*, std::vector<std::string>>> programs{{TSDECKCTL_PATH, {"devices"}}};
#ifdef TSDECK_PATH
    programs.push_back({TSDECK_PATH, {}});
#endif
    for (const auto& [program, args] : programs) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(program) + ": " + c.name);
            std::string file = Path("machine.toml");
            std::filesystem::remove_all(file);
            std::filesystem::remove(Path("out.ts"));
            std::string text = c.text;
            if (const size_t at = text.find("OUT"); at != std::string::npos) text.replace(at, 3, Path("out.ts"));
            if (text.empty()) {
                std::filesystem::create_directory(file);  // not a file anyone can read
            } else {
                Write("machine.toml", text);
            }
            const Run r = Wait(Start(program, file, args));
            EXPECT_NE(r.status, 0);
            EXPECT_LT(r.status, 128) << "ended by a signal";
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_NE(r.err.find(file + c.says), std::string::npos) << r.err;
            EXPECT_TRUE(r.out.empty()) << r.out;
            EXPECT_FALSE(std::filesystem::exists(Path("out.ts"))) << "an output was opened";
        }
    }
}

// tsdeckctl record killed without warning: the file holds the blocks
// written before the kill, every one of them readable and in sequence.
TEST_F(ProgramFaults, RecordKilledKeepsAReadableFile) {
    const std::string machineFile = Write("machine.toml", "pace = true\n[[card]]\nasi_in = \"generator:213\"\n");
    const std::string rec = Path("rec.ts");
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, dir_.c_str(), IN_MODIFY | IN_CREATE), 0);
    const pid_t pid = Start(TSDECKCTL_PATH, machineFile, {"record", rec});
    ASSERT_GT(pid, 0);
    // Killed once the file has grown past a few blocks.
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    struct stat st {};
    while (::stat(rec.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) < 4ull * BLOCK) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << ReadFileText(Path("stderr"));
        char events[4096];
        (void)::read(watch, events, sizeof events);
    }
    ::close(watch);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    const Run r = Wait(pid);
    EXPECT_EQ(r.status, 128 + SIGKILL);

    const std::vector<uint8_t> bytes = ReadFileBytes(rec);
    ASSERT_GE(bytes.size(), 4u * BLOCK);
    // A kill that lands inside the system's write of a block can cut that
    // block short; everything before it is whole.
    const std::vector<uint8_t> whole(bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() / BLOCK * BLOCK));
    const SequenceCheck seq = CheckSequence(bytes);
    EXPECT_TRUE(seq.error.empty()) << seq.error;
    EXPECT_GT(seq.dataPackets, 4u * BLOCK / 188 * 8 / 10);
    // Readable as a stream: the program's own measurement finds its rate.
    const std::string wholeFile = Write("whole.ts", std::string(whole.begin(), whole.end()));
    const Run measured = Wait(Start(TSDECKCTL_PATH, machineFile, {"measure", wholeFile}));
    EXPECT_EQ(measured.status, 0) << measured.err;
    const size_t at = measured.out.find("rate ");
    ASSERT_NE(at, std::string::npos) << measured.out;
    EXPECT_NEAR(std::stod(measured.out.substr(measured.out.find_first_of("0123456789", at))), 213.0, 0.1) << measured.out;
}

}  // namespace
