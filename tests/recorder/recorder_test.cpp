// The recorder on the headless host, through the real stack: the card
// client, the vexlor module on the kernel, and the machine's cards. Dialog
// time runs on the host's virtual clock; a card that needs exact amounts of
// input runs on a clock of the test's own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/about_dialog.h"
#include "app/app_resources.h"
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
#include "tests/support/file_helpers.h"
#include "tests/support/process_helpers.h"
#include "tests/support/recording_check.h"
#include "tests/support/udp_sender.h"

namespace {

using testsupport::ReadFileBytes;
using testsupport::RecordingOfBlocks;
using testsupport::RecordingOfBytes;
using testsupport::RecordingOfTheseBlocks;
using testsupport::WholePackets;
using testsupport::WaitFor;
using R = RecorderDialog;
using std::chrono::milliseconds;

constexpr uint32_t BLOCK = DMA_BLOCK_SIZE;
// Bound of every wait; never reached when things work.
constexpr milliseconds WAIT{30000};
constexpr uint32_t WAIT_MS = 30000;
// One step of a test-driven card clock: well under the second of input
// after which the card would take the jump for a stall.
constexpr int64_t CARD_STEP_NS = 20'000'000;

const std::string CARD_TITLE = "ZE Direvazo(H: 20090501 S: 1004022)";
const std::string PLAIN_TITLE = "ZE Direvazo(V1.11)";
constexpr int INPUTS[] = {R::IDC_RECORD_SIZE, R::IDC_RECORD_TIMES, R::IDC_TIME_LIMIT, R::IDC_RECORD_SPACE,
                          R::IDC_SPACE,       R::IDC_BROWSE,       R::IDC_DEVICE,     R::IDC_RECORD};

void ResetRunState() {
    StopFlag.store(1);
    SelectedDevice.store(-1);
    DeviceOpen.store(0);
    KeepDeviceOpen.store(0);
    RecordedKiB.store(0);
    SpaceLimitKiB.store(1000);
    SpaceLimitOn.store(0);
    RecordWriteFailed.store(0);
    WriteBehindBlocks.store(WRITE_BEHIND_DEFAULT_BLOCKS);
    RecordStreamCheck.store(1);
    RecordSyncBytes.store(RECORD_SYNC_DEFAULT_BYTES);
}

class RecorderTest : public ::testing::Test {
public:
    void SetUp() override {
        ResetRunState();
        char pattern[] = "/tmp/recorder_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }

    void TearDown() override {
        if (dialog_ && dialog_->IsOpen()) host_.Close(*dialog_);
        dialog_.reset();
        RecordThread::SetEndHook(nullptr);
        RecordThread::SetRefuseStart(false);
        RecordThread::SetWriterHook(nullptr);
        RecordThread::SetWriteFault(nullptr);
        RecordThread::SetEventSink(nullptr);
        CardClose();
        if (KernelRunning()) KernelStop();
        KernelFaultsClear();
        machine_.reset();
        ResetRunState();
        std::filesystem::remove_all(dir_);
    }

    struct Card {
        std::string input = "generator";
        bool pace = true;
        bool testClock = false;  // paced by cardNs_ instead of the real clock
    };
    machine::AsiCard& AddCard(const Card& cardSetup) {
        machine::CardOptions options;
        options.input = machine::OpenInput(machine::ParseInputBinding(cardSetup.input));
        options.pace = cardSetup.pace;
        if (cardSetup.testClock) options.clock = [this] { return cardNs_.load(); };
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
        return *dialog_;
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    // Types the file and the limit and presses Record. limit: "" unlimited,
    // "HH:MM:SS" a time limit, anything else a size limit in megabytes.
    void Record(RecorderDialog& d, const std::string& file, const std::string& limit = "") {
        ui::Operator op(d);
        ASSERT_TRUE(op.Type(R::IDC_FILE, file));
        const bool limited = !limit.empty();
        if (d.IsChecked(R::IDC_RECORD_SIZE) != limited) {
            ASSERT_TRUE(op.Click(R::IDC_RECORD_SIZE));
        }
        if (limited && limit.size() == 8 && limit[2] == ':') {
            ASSERT_TRUE(op.Click(R::IDC_RECORD_TIMES));
            ASSERT_TRUE(op.SetTime(R::IDC_TIME_LIMIT, std::stoi(limit.substr(0, 2)), std::stoi(limit.substr(3, 2)),
                                   std::stoi(limit.substr(6, 2))));
        } else if (limited) {
            ASSERT_TRUE(op.Click(R::IDC_RECORD_SPACE));
            ASSERT_TRUE(op.Type(R::IDC_SPACE, limit == "<empty>" ? "" : limit));
        }
        ASSERT_TRUE(op.Click(R::IDC_RECORD));
    }

    // Moves the test clock of `card` on until `blocks` card-to-host blocks
    // have been delivered in all. It feeds no more once a whole block waits
    // in the card, so no block beyond the last one asked for can complete.
    void DeliverBlocks(machine::AsiCard& card, uint64_t blocks) {
        const auto deadline = std::chrono::steady_clock::now() + WAIT;
        while (card.Counters().blocksToHost < blocks) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the capture never took its blocks";
            if (card.Counters().captureFill >= BLOCK) {
                card.WaitUntil([&](const machine::CardCounters& c) {
                    return c.blocksToHost >= blocks || c.captureFill < BLOCK;
                }, WAIT);
                continue;
            }
            AdvanceCard(card, CARD_STEP_NS);
        }
    }
    // Moves the test clock on and waits until the card has taken the input
    // that came due.
    void AdvanceCard(machine::AsiCard& card, int64_t ns) {
        for (int64_t done = 0; done < ns; done += CARD_STEP_NS) {
            const uint64_t before = card.Counters().inputBytes;
            cardNs_ += std::min(CARD_STEP_NS, ns - done);
            ASSERT_TRUE(card.WaitUntil([&](const machine::CardCounters& c) { return c.inputBytes > before; }, WAIT));
        }
    }
    static std::vector<uint64_t> ToHostBlocks(machine::AsiCard& card) {
        std::vector<uint64_t> sums;
        for (const machine::DeliveredBlock& b : card.DeliveredBlocks())
            if (b.toHost) sums.push_back(b.checksum);
        return sums;
    }
    static void ExpectInputsEnabled(RecorderDialog& d, bool enabled) {
        for (int id : INPUTS) EXPECT_EQ(d.IsItemEnabled(id), enabled) << "control " << id;
        for (int id : {static_cast<int>(R::IDC_STOP), static_cast<int>(ui::IDCANCEL), static_cast<int>(R::IDC_STATUS)})
            EXPECT_TRUE(d.IsItemEnabled(id)) << "control " << id;
    }
    std::vector<std::string> MessageTexts() const {
        std::vector<std::string> texts;
        for (const auto& m : host_.Messages()) {
            EXPECT_EQ(m.caption, host_.ProgramName());
            EXPECT_EQ(m.buttons, ui::MessageButtons::Ok);
            EXPECT_EQ(m.ownerTemplate, IDD_RECORDER);
            texts.push_back(m.text);
        }
        return texts;
    }

    ui::HeadlessHost host_;
    std::unique_ptr<machine::Machine> machine_ = std::make_unique<machine::Machine>();
    std::unique_ptr<RecorderDialog> dialog_;
    std::atomic<int64_t> cardNs_{0};
    std::string dir_;
};

TEST(SpaceLimitTest, MegabytesWithThreeDecimalsToKiB) {
    struct Case {
        const char* text;
        uint32_t kib;
    } cases[] = {
        {"100", 102400},      {"1.5", 1536},      {"2.25", 2304},       {"0.977", 1000},
        {"0.0005", 0},        {".5", 0},          {"", 0},              {"0", 0},
        {"1.23456", 1263},    {" 7", 7168},       {"12abc", 12288},     {"+3", 3072},
        {"-1", 0},            {"-0.5", 0},        {"-1.5", 0},          {"4194303", 4294966272u},
        {"4194304", 0xFFFFFFFFu}, {"999999999", 0xFFFFFFFFu},
    };
    for (const Case& c : cases) EXPECT_EQ(SpaceLimitFromText(c.text), c.kib) << '"' << c.text << '"';
}

TEST_F(RecorderTest, OpensWithOneCardSelectedAndTheDefaults) {
    AddCard({});
    Boot();
    RecorderDialog& d = Open();
    EXPECT_EQ(d.Title(), PLAIN_TITLE);
    const std::pair<int, const char*> texts[] = {
        {R::IDC_RECORD_SIZE, "Record Size"}, {R::IDC_RECORD_TIMES, "Record Times"},
        {R::IDC_RECORD_SPACE, "Record Space"}, {R::IDC_FILE_LABEL, "File:"},
        {R::IDC_BROWSE, "Browse"},           {R::IDC_DEVICE_LABEL, "Device:"},
        {R::IDC_RECORD, "Record"},           {R::IDC_STOP, "Stop"},
        {ui::IDCANCEL, "Exit"},              {R::IDC_STATUS, "Status"},
        {R::IDC_HELP, "&Help"},              {R::IDC_ELAPSED, "00:00:00"},
        {R::IDC_SIZE, "MBytes"},             {R::IDC_LOCK, "ASI Status:"},
        {R::IDC_RATE, "Mbps"},
    };
    for (const auto& [id, text] : texts) EXPECT_EQ(d.ItemText(id), text) << "control " << id;
    EXPECT_FALSE(d.IsItemVisible(R::IDC_HELP));
    EXPECT_EQ(d.ComboCount(R::IDC_DEVICE), 1);
    EXPECT_EQ(d.ComboItem(R::IDC_DEVICE, 0), "Device-1");
    EXPECT_EQ(d.ComboSelection(R::IDC_DEVICE), 0);
    // The virtual clock starts at 2026-01-01 00:00:00 UTC.
    EXPECT_EQ(d.TimeGet(R::IDC_TIME_LIMIT), (ui::PickerTime{2026, 1, 1, 5, 0, 0}));
    EXPECT_TRUE(d.IsChecked(R::IDC_RECORD_SIZE));
    EXPECT_TRUE(d.IsChecked(R::IDC_RECORD_TIMES));
    EXPECT_FALSE(d.IsChecked(R::IDC_RECORD_SPACE));
    ExpectInputsEnabled(d, true);
    EXPECT_TRUE(d.HasTimer(R::TIMER_STATUS));
    EXPECT_FALSE(d.HasTimer(R::TIMER_RECORD_TIME));
    EXPECT_EQ(d.Item(R::IDC_SPACE).limit, 9u);
    EXPECT_EQ(SpaceLimitKiB.load(), 1000u);
    EXPECT_EQ(SpaceLimitOn.load(), 0u);
    EXPECT_EQ(d.IconId(), IDR_MAINFRAME);
    ASSERT_EQ(d.SystemMenu().size(), 2u);
    EXPECT_EQ(d.SystemMenu()[1].command, IDM_ABOUTBOX);
    EXPECT_EQ(d.SystemMenu()[1].text, "关于 tsdeck(&A)...");
    EXPECT_TRUE(host_.Messages().empty());
    // No card is open yet: the status says so.
    host_.Advance(100);
    EXPECT_EQ(d.ItemText(R::IDC_LOCK), "ASI Unlock");
    EXPECT_EQ(d.ItemText(R::IDC_RATE), "0.000 Mbps");

    // The About box from the system menu.
    host_.OnModal(IDD_ABOUTBOX, [](ui::Dialog& about) { ui::Operator(about).PressEnter(); });
    ui::Operator(d).SysCommand(IDM_ABOUTBOX);
    EXPECT_EQ(host_.ModalRuns(), std::vector<int>{IDD_ABOUTBOX});
    EXPECT_TRUE(host_.Errors().empty());
}

TEST_F(RecorderTest, WithoutACardOpensEmptyAfterItsMessage) {
    Boot();
    RecorderDialog& d = Open();
    EXPECT_EQ(MessageTexts(), std::vector<std::string>{"No found PCI device!"});
    EXPECT_EQ(d.ComboCount(R::IDC_DEVICE), 0);
    EXPECT_FALSE(d.HasTimer(R::TIMER_STATUS));
    EXPECT_FALSE(d.IsChecked(R::IDC_RECORD_SIZE));
    EXPECT_FALSE(d.IsChecked(R::IDC_RECORD_TIMES));
    EXPECT_FALSE(d.IsChecked(R::IDC_RECORD_SPACE));
    host_.Advance(1000);
    EXPECT_EQ(d.ItemText(R::IDC_LOCK), "ASI Status:");
}

// Each refusal of Record and of Status, with the messages in order and
// nothing started.
TEST_F(RecorderTest, RefusedStartsSayWhy) {
    // "<dir>" in a message stands for the case's directory (each case has its own).
    struct Case {
        const char* name;
        bool card;
        std::function<void(RecorderTest&, RecorderDialog&)> act;
        std::vector<std::string> messages;
        bool cardOpen;
    } cases[] = {
        {"no card", false, [](RecorderTest& t, RecorderDialog& d) { t.Record(d, t.Path("a.ts"), "1.5"); },
         {"PCI card initial failed: open device fail.", "Need open device!"}, false},
        {"event refused", true,
         [](RecorderTest& t, RecorderDialog& d) {
             KernelFaults faults;
             faults.failHandleReference = true;
             KernelSetFaults(faults);
             t.Record(d, t.Path("a.ts"), "1.5");
             KernelFaultsClear();
         },
         {"PCI card initial failed: create interrupt fail.", "Need open device!"}, false},
        // A card open from Status is closed by the failed open: no recording without it.
        {"event refused after Status", true,
         [](RecorderTest& t, RecorderDialog& d) {
             ASSERT_TRUE(ui::Operator(d).Click(R::IDC_STATUS));
             KernelFaults faults;
             faults.failHandleReference = true;
             KernelSetFaults(faults);
             t.Record(d, t.Path("a.ts"), "1.5");
             KernelFaultsClear();
         },
         {"PCI card initial failed: create interrupt fail.", "Need open device!"}, false},
        {"no file", true, [](RecorderTest& t, RecorderDialog& d) { t.Record(d, "", "1.5"); },
         {"Please input record file!"}, true},
        {"bad path", true, [](RecorderTest& t, RecorderDialog& d) { t.Record(d, t.Path("no/such/dir/a.ts"), "1.5"); },
         {"File path or name error!\n<dir>/no/such/dir/a.ts: No such file or directory"}, true},
        {"a directory", true, [](RecorderTest& t, RecorderDialog& d) { t.Record(d, t.Path(""), "1.5"); },
         {"File path or name error!\n<dir>/: Is a directory"}, true},
        {"a file as a directory", true,
         [](RecorderTest& t, RecorderDialog& d) {
             std::ofstream(t.Path("plain")) << "x";
             t.Record(d, t.Path("plain/a.ts"), "1.5");
         },
         {"File path or name error!\n<dir>/plain/a.ts: Not a directory"}, true},
        // Neither waits for a peer nor takes the stream: refused at once.
        {"a FIFO without a reader", true,
         [](RecorderTest& t, RecorderDialog& d) {
             ASSERT_EQ(mkfifo(t.Path("fifo").c_str(), 0600), 0);
             t.Record(d, t.Path("fifo"), "1.5");
         },
         {"File path or name error!\n<dir>/fifo: not a regular file (a FIFO, a device or a socket)"}, true},
        {"/dev/null", true, [](RecorderTest& t, RecorderDialog& d) { t.Record(d, "/dev/null", "1.5"); },
         {"File path or name error!\n/dev/null: not a regular file (a FIFO, a device or a socket)"}, true},
        {"a newline in the name", true, [](RecorderTest& t, RecorderDialog& d) { t.Record(d, t.Path("no/a\nb.ts"), "1.5"); },
         {"File path or name error!\n$'<dir>/no/a\\nb.ts': No such file or directory"}, true},
        {"a path the host refuses", true,
         [](RecorderTest& t, RecorderDialog& d) {
             t.host_.SetPathRule([](const std::string&) { return std::string("it leads outside /srv"); });
             t.Record(d, t.Path("a.ts"), "1.5");
             t.host_.SetPathRule(nullptr);
             EXPECT_FALSE(std::filesystem::exists(t.Path("a.ts")));
         },
         {"File path or name error!\nit leads outside /srv"}, true},
        {"Status without a card", false, [](RecorderTest&, RecorderDialog& d) { ui::Operator(d).Click(R::IDC_STATUS); },
         {"PCI card initial failed: open device fail.", "PCI card initial failed! please restart the appication"},
         false},
        // No capture thread: back to idle as after Stop, which closes the card.
        {"no thread", true,
         [](RecorderTest& t, RecorderDialog& d) {
             RecordThread::SetRefuseStart(true);
             t.Record(d, t.Path("a.ts"), "1.5");
             RecordThread::SetRefuseStart(false);
         },
         {"Create record thread failed, recording stopped!"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.card) AddCard({.input = "null"});
        Boot();
        RecorderDialog& d = Open();
        host_.ClearMessages();
        c.act(*this, d);
        std::vector<std::string> expected = c.messages;
        for (std::string& text : expected)
            for (size_t at; (at = text.find("<dir>")) != std::string::npos;) text.replace(at, 5, dir_);
        EXPECT_EQ(MessageTexts(), expected);
        EXPECT_EQ(StopFlag.load(), 1u);
        EXPECT_FALSE(d.RecordThreadRunning());
        EXPECT_EQ(DeviceOpen.load(), c.cardOpen ? 1u : 0u);
        EXPECT_EQ(CardHwVersion() != -1, c.cardOpen);
        ExpectInputsEnabled(d, true);
        if (c.cardOpen) {
            // The refusal came after the card was opened; the status goes on
            // showing the open card's lock and rate.
            EXPECT_EQ(d.Title(), CARD_TITLE);
            EXPECT_TRUE(d.HasTimer(R::TIMER_STATUS));
            host_.Advance(100);
            EXPECT_EQ(d.ItemText(R::IDC_LOCK), "ASI Unlock");
            EXPECT_EQ(d.ItemText(R::IDC_RATE), "0.000 Mbps");
            EXPECT_EQ(d.ItemText(R::IDC_SIZE), "MBytes");
        }
        TearDown();
        SetUp();
        machine_ = std::make_unique<machine::Machine>();
    }
}

// A size limit ends the recording after whole blocks; the file holds the
// blocks the card delivered from the first of the run on, byte for byte,
// from the first whole packet to the last.
TEST_F(RecorderTest, SizeLimitStopsAfterWholeBlocks) {
    struct Case {
        const char* limit;
        size_t blocks;
    } cases[] = {{"1.5", 3}, {"0.977", 2}, {"0", 1}, {".5", 1}, {"-1", 1}, {"<empty>", 1}};
    machine::AsiCard& card = AddCard({.input = "generator:38", .pace = false});
    Boot();
    RecorderDialog& d = Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        const size_t before = ToHostBlocks(card).size();
        const std::string file = Path(std::string("limit") + c.limit + ".ts");
        Record(d, file, c.limit);
        ExpectInputsEnabled(d, false);
        ASSERT_TRUE(d.WaitRecordThreadEnded(WAIT_MS));
        host_.Advance(100);
        ExpectInputsEnabled(d, true);
        EXPECT_EQ(RecordedKiB.load(), c.blocks * 512);
        // The card stays open after a limit, with its title.
        EXPECT_EQ(d.Title(), CARD_TITLE);
        EXPECT_EQ(DeviceOpen.load(), 1u);

        const std::vector<uint64_t> delivered = ToHostBlocks(card);
        ASSERT_EQ(delivered.size(), before + c.blocks) << "every block from the first, none after the limit";
        EXPECT_TRUE(RecordingOfTheseBlocks(ReadFileBytes(file),
                                           std::vector<uint64_t>(delivered.begin() + before, delivered.end())));
    }
    EXPECT_TRUE(MessageTexts().empty());
}

TEST_F(RecorderTest, StatusShowsSizeAndTimeAgainstTheirLimits) {
    machine::AsiCard& card = AddCard({.input = "generator:15.04", .testClock = true});
    Boot();
    RecorderDialog& d = Open();

    // 1.5 MB: after the first block 0.500/1.500, then three blocks and the end.
    const size_t before = card.Counters().blocksToHost;
    Record(d, Path("size.ts"), "1.5");
    DeliverBlocks(card, before + 1);
    ASSERT_TRUE(WaitFor([] { return RecordedKiB.load() == 512; }, WAIT));
    host_.Advance(100);
    EXPECT_EQ(d.ItemText(R::IDC_SIZE), "0.500/1.500 MBytes");
    EXPECT_EQ(d.ItemText(R::IDC_ELAPSED), "00:00:00");
    DeliverBlocks(card, before + 3);
    ASSERT_TRUE(d.WaitRecordThreadEnded(WAIT_MS));
    ExpectInputsEnabled(d, false);
    host_.Advance(100);
    ExpectInputsEnabled(d, true);
    EXPECT_TRUE(RecordingOfBlocks(ReadFileBytes(Path("size.ts")), 3));
    // The tick after the end shows the size the recording ended with; the
    // status line the same, in decimal megabytes, as it reached the file.
    EXPECT_EQ(d.ItemText(R::IDC_SIZE), "1.500/1.500 MBytes");
    const std::string line = d.StatusLine();
    EXPECT_EQ(line.rfind("Recorded " + Path("size.ts") + " \u00b7 00:00:0", 0), 0u) << line;
    EXPECT_NE(line.find(" \u00b7 1.57 MB \u00b7 input "), std::string::npos) << line;

    // A time limit ends showing its whole time. Started on a whole second,
    // the last tick before the limit still reads 2 s.
    host_.Advance(1000 - host_.Clock().TickMs() % 1000);
    Record(d, Path("three.ts"), "00:00:03");
    host_.Advance(3000);
    EXPECT_EQ(StopFlag.load(), 1u);
    ASSERT_TRUE(d.WaitRecordThreadEnded(WAIT_MS));
    host_.Advance(100);
    EXPECT_EQ(d.ItemText(R::IDC_ELAPSED), "00:00:03/00:00:03");
    host_.Advance(1000);
    EXPECT_EQ(d.ItemText(R::IDC_ELAPSED), "00:00:03/00:00:03") << "idle: kept";

    // Five seconds into a one-hour limit; then without a limit.
    struct Case {
        const char* limit;
        const char* elapsed;
        const char* size;
    } cases[] = {{"01:00:00", "00:00:05/01:00:00", "0.000 MBytes"}, {"", "00:00:05", "0.000 MBytes"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.elapsed);
        std::filesystem::remove(Path("time.ts"));  // not the last case's recording to replace
        Record(d, Path("time.ts"), c.limit);
        EXPECT_EQ(d.HasTimer(R::TIMER_RECORD_TIME), *c.limit != '\0');
        host_.Advance(5000);
        EXPECT_EQ(d.ItemText(R::IDC_ELAPSED), c.elapsed);
        EXPECT_EQ(d.ItemText(R::IDC_SIZE), c.size);
        EXPECT_EQ(StopFlag.load(), 0u);
        ASSERT_TRUE(ui::Operator(d).Click(R::IDC_STOP));
        ExpectInputsEnabled(d, true);
        EXPECT_EQ(d.Title(), PLAIN_TITLE);
        ASSERT_TRUE(d.WaitRecordThreadEnded(WAIT_MS));
        // Idle: the fields keep their last texts.
        host_.Advance(1000);
        EXPECT_EQ(d.ItemText(R::IDC_ELAPSED), c.elapsed);
    }
    EXPECT_TRUE(MessageTexts().empty());
}

TEST_F(RecorderTest, TimeLimitOfZeroEndsAtOnceWithTheCardOpen) {
    AddCard({.input = "generator:38", .pace = false});
    Boot();
    RecorderDialog& d = Open();
    Record(d, Path("zero.ts"), "00:00:00");
    ExpectInputsEnabled(d, false);
    host_.Advance(0);
    EXPECT_EQ(StopFlag.load(), 1u);
    EXPECT_FALSE(d.HasTimer(R::TIMER_RECORD_TIME));
    ExpectInputsEnabled(d, true);
    ASSERT_TRUE(d.WaitRecordThreadEnded(WAIT_MS));
    EXPECT_TRUE(WholePackets(ReadFileBytes(Path("zero.ts")), 188));
    EXPECT_EQ(DeviceOpen.load(), 1u);
    EXPECT_EQ(d.Title(), CARD_TITLE);
    EXPECT_TRUE(MessageTexts().empty());
}

// Lock and rate of the selected card; after Status, Stop leaves the card
// open and the status keeps coming; a device change closes it.
TEST_F(RecorderTest, LockAndRateFollowTheOpenCard) {
    machine::AsiCard& locked = AddCard({.input = "generator:15.04", .testClock = true});
    AddCard({.input = "null"});
    Boot();
    RecorderDialog& d = Open();
    ASSERT_EQ(d.ComboCount(R::IDC_DEVICE), 2);
    EXPECT_EQ(d.ComboItem(R::IDC_DEVICE, 1), "Device-2");
    ui::Operator op(d);

    ASSERT_TRUE(op.Click(R::IDC_STATUS));
    EXPECT_EQ(d.Title(), CARD_TITLE);
    AdvanceCard(locked, 1'100'000'000);  // two measurement windows closed
    host_.Advance(100);
    EXPECT_EQ(d.ItemText(R::IDC_LOCK), "ASI Lock");
    EXPECT_EQ(d.ItemText(R::IDC_RATE), "15.040 Mbps");

    Record(d, Path("status.ts"));
    ASSERT_TRUE(op.Click(R::IDC_STOP));
    EXPECT_EQ(DeviceOpen.load(), 1u);
    EXPECT_EQ(SelectedDevice.load(), 0);
    EXPECT_EQ(d.Title(), PLAIN_TITLE);
    ASSERT_TRUE(d.WaitRecordThreadEnded(WAIT_MS));
    AdvanceCard(locked, 1'000'000'000);
    host_.Advance(100);
    EXPECT_EQ(d.ItemText(R::IDC_LOCK), "ASI Lock");
    EXPECT_EQ(d.ItemText(R::IDC_RATE), "15.040 Mbps");

    // A device change closes the card: unlocked from the next tick on.
    ASSERT_TRUE(op.Select(R::IDC_DEVICE, 1));
    EXPECT_EQ(DeviceOpen.load(), 0u);
    EXPECT_EQ(CardHwVersion(), -1);
    host_.Advance(100);
    EXPECT_EQ(d.ItemText(R::IDC_LOCK), "ASI Unlock");
    EXPECT_EQ(d.ItemText(R::IDC_RATE), "0.000 Mbps");

    // The second card has no input.
    ASSERT_TRUE(op.Click(R::IDC_STATUS));
    EXPECT_EQ(SelectedDevice.load(), 1);
    host_.Advance(100);
    EXPECT_EQ(d.ItemText(R::IDC_LOCK), "ASI Unlock");
    EXPECT_EQ(d.ItemText(R::IDC_RATE), "0.000 Mbps");
    EXPECT_TRUE(MessageTexts().empty());
}

// Record while recording is refused and changes nothing. Record while the
// last capture thread is still ending waits for it, a bounded time: right
// after Stop it starts; with a thread held in its ending it is refused.
TEST_F(RecorderTest, RecordWaitsForTheLastCaptureThread) {
    AddCard({.input = "generator:38", .pace = false});
    Boot();
    RecorderDialog& d = Open();
    ui::Operator op(d);

    std::mutex m;
    std::condition_variable cv;
    bool ending = false, release = false;
    RecordThread::SetEndHook([&] {
        std::unique_lock lock(m);
        ending = true;
        cv.notify_all();
        cv.wait_for(lock, WAIT, [&] { return release; });
    });

    Record(d, Path("first.ts"));
    ASSERT_TRUE(WaitFor([] { return RecordedKiB.load() >= 1024; }, WAIT));
    // While recording (the commands arrive as from a keyboard accelerator;
    // the controls themselves are disabled): Record and a device change are refused.
    d.Command(R::IDC_RECORD, ui::Notify::Clicked);
    d.Command(R::IDC_DEVICE, ui::Notify::SelChange);
    EXPECT_EQ(MessageTexts(), (std::vector<std::string>{"Please stop recording first!", "Please stop recording first!"}));
    EXPECT_EQ(StopFlag.load(), 0u);
    EXPECT_EQ(DeviceOpen.load(), 1u);
    host_.ClearMessages();

    ASSERT_TRUE(op.Click(R::IDC_STOP));
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, WAIT, [&] { return ending; }));
    }
    const uint64_t firstSize = ReadFileBytes(Path("first.ts")).size();
    EXPECT_GT(firstSize, 0u);
    ASSERT_TRUE(op.Type(R::IDC_FILE, Path("second.ts")));
    ASSERT_TRUE(op.Click(R::IDC_RECORD));
    EXPECT_EQ(MessageTexts(), std::vector<std::string>{"Please stop recording first!"});
    EXPECT_EQ(StopFlag.load(), 1u);
    EXPECT_EQ(DeviceOpen.load(), 0u);
    EXPECT_FALSE(std::filesystem::exists(Path("second.ts")));
    ExpectInputsEnabled(d, true);

    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(d.WaitRecordThreadEnded(WAIT_MS));
    RecordThread::SetEndHook(nullptr);
    host_.ClearMessages();
    ASSERT_TRUE(op.Click(R::IDC_RECORD));
    EXPECT_TRUE(MessageTexts().empty());
    EXPECT_EQ(StopFlag.load(), 0u);
    ASSERT_TRUE(WaitFor([] { return RecordedKiB.load() >= 512; }, WAIT));

    // Stop and at once Record: the thread still finishes its block and its
    // pause; Record waits for that and starts.
    ASSERT_TRUE(op.Click(R::IDC_STOP));
    const bool stillEnding = d.RecordThreadRunning();
    ASSERT_TRUE(op.Type(R::IDC_FILE, Path("third.ts")));
    ASSERT_TRUE(op.Click(R::IDC_RECORD));
    EXPECT_TRUE(stillEnding) << "the thread pauses 500 ms after Stop";
    EXPECT_TRUE(MessageTexts().empty());
    EXPECT_EQ(StopFlag.load(), 0u);
    ExpectInputsEnabled(d, false);
    ASSERT_TRUE(WaitFor([] { return RecordedKiB.load() >= 512; }, WAIT));
    ASSERT_TRUE(op.Click(R::IDC_STOP));
    ASSERT_TRUE(d.WaitRecordThreadEnded(WAIT_MS));
    EXPECT_EQ(ReadFileBytes(Path("first.ts")).size(), firstSize) << "the old thread left the first file alone";
    const std::vector<uint8_t> second = ReadFileBytes(Path("second.ts"));
    EXPECT_GE(second.size(), BLOCK - 2 * 188);
    EXPECT_TRUE(WholePackets(second, 188)) << "closed by its own thread after its whole packets";
    EXPECT_GE(ReadFileBytes(Path("third.ts")).size(), BLOCK - 2 * 188);
}

// A write that fails (the disk fills after a few blocks) ends the
// recording: card stopped and closed, file closed on the whole packets of
// the blocks written before, one message with the system's reason, the
// inputs back; what was captured is in the file, discarded or counted lost.
TEST_F(RecorderTest, FailedWriteStopsTheRecordingOnce) {
    AddCard({.input = "generator:38", .pace = false});
    Boot();
    RecorderDialog& d = Open();
    constexpr int WRITTEN = 3;
    std::atomic<int> writes{0};
    RecordThread::SetWriteFault([&writes] { return writes.fetch_add(1) >= WRITTEN ? ENOSPC : 0; });
    std::mutex eventsMutex;
    std::vector<RecordEvent> failures;
    RecordThread::SetEventSink([&](const RecordEvent& e) {
        std::lock_guard lock(eventsMutex);
        if (e.kind == RecordEvent::WriteFailed) failures.push_back(e);
    });
    Record(d, Path("full.ts"));
    ASSERT_TRUE(d.WaitRecordThreadEnded(WAIT_MS));
    host_.Advance(100);
    EXPECT_EQ(MessageTexts(), std::vector<std::string>{"Write file failed, recording stopped!\n" + Path("full.ts") +
                                                       ": No space left on device"});
    ExpectInputsEnabled(d, true);
    EXPECT_EQ(d.Title(), PLAIN_TITLE);
    EXPECT_EQ(DeviceOpen.load(), 0u);
    EXPECT_EQ(SelectedDevice.load(), -1);
    EXPECT_EQ(CardHwVersion(), -1);
    host_.Advance(1000);
    EXPECT_EQ(host_.Messages().size(), 1u);

    const std::vector<uint8_t> bytes = ReadFileBytes(Path("full.ts"));
    EXPECT_TRUE(WholePackets(bytes, 188));
    EXPECT_GT(bytes.size(), (WRITTEN - 1) * uint64_t{BLOCK});
    EXPECT_LE(bytes.size(), WRITTEN * uint64_t{BLOCK});
    EXPECT_EQ(RecordStatus.fileBytes.load(), bytes.size());
    EXPECT_EQ(RecordStatus.capturedBytes.load(),
              bytes.size() + RecordStatus.discardedBytes.load() + RecordStatus.lostBytes.load());
    EXPECT_GE(RecordStatus.droppedBlocks.load(), 1u);
    {
        std::lock_guard lock(eventsMutex);
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].error, ENOSPC);
        EXPECT_EQ(failures[0].offset, bytes.size());
    }
    RecordThread::SetWriteFault(nullptr);
    RecordThread::SetEventSink(nullptr);

    // The next recording runs normally.
    host_.ClearMessages();
    Record(d, Path("after.ts"), "0.5");
    ASSERT_TRUE(d.WaitRecordThreadEnded(WAIT_MS));
    EXPECT_TRUE(RecordingOfBlocks(ReadFileBytes(Path("after.ts")), 1));
    EXPECT_TRUE(MessageTexts().empty());
}

// A typed path to an existing file asks before Record replaces it, as
// Browse does; No keeps the old recording whole. A file Browse already
// asked about is not asked about again.
TEST_F(RecorderTest, ReplacingAnExistingRecordingAsksFirst) {
    AddCard({.input = "generator:38", .pace = false});
    Boot();
    RecorderDialog& d = Open();
    const std::string old = Path("old.ts");
    std::ofstream(old) << "the last recording";
    const std::string question = old + " already exists.\nDo you want to replace it?";
    auto questions = [this] {
        std::vector<std::string> texts;
        for (const auto& m : host_.Messages())
            if (m.buttons == ui::MessageButtons::YesNo) texts.push_back(m.text);
        return texts;
    };

    host_.AnswerMessageBox(ui::IDNO);
    Record(d, old, "0.5");
    EXPECT_EQ(questions(), std::vector<std::string>{question});
    EXPECT_FALSE(d.RecordThreadRunning());
    const std::vector<uint8_t> kept = ReadFileBytes(old);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "the last recording");
    ExpectInputsEnabled(d, true);

    host_.ClearMessages();
    host_.AnswerMessageBox(ui::IDYES);
    Record(d, old, "0.5");
    EXPECT_EQ(questions(), std::vector<std::string>{question});
    ASSERT_TRUE(d.WaitRecordThreadEnded(WAIT_MS));
    EXPECT_TRUE(RecordingOfBlocks(ReadFileBytes(old), 1));
    host_.Advance(100);  // the size limit gives the inputs back

    // Browse asks (and is answered yes); Record then does not ask again.
    host_.ClearMessages();
    host_.AnswerFileDialog(old);
    ASSERT_TRUE(ui::Operator(d).Click(R::IDC_BROWSE));
    EXPECT_EQ(questions(), std::vector<std::string>{question});
    ASSERT_TRUE(ui::Operator(d).Click(R::IDC_RECORD));
    ASSERT_TRUE(d.WaitRecordThreadEnded(WAIT_MS));
    EXPECT_EQ(questions().size(), 1u);
    EXPECT_EQ(host_.Messages().size(), 1u) << "nothing but the question";
}

// The file is synced as it goes (here after every block) and once more at
// the end, before the recording is over; with no periodic sync, only at
// the end.
TEST_F(RecorderTest, TheRecordingIsSyncedAsItGoesAndAtTheEnd) {
    struct Case {
        uint64_t syncEveryBytes;
        uint64_t syncs;
    } cases[] = {{1, 3 + 1}, {0, 1}};
    AddCard({.input = "generator:38", .pace = false});
    Boot();
    RecorderDialog& d = Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.syncEveryBytes);
        RecordSyncBytes.store(c.syncEveryBytes);
        const std::string file = Path("synced" + std::to_string(c.syncEveryBytes) + ".ts");
        Record(d, file, "1.5");
        ASSERT_TRUE(d.WaitRecordThreadEnded(WAIT_MS));
        EXPECT_TRUE(RecordingOfBlocks(ReadFileBytes(file), 3));
        EXPECT_EQ(RecordStatus.syncs.load(), c.syncs);
        EXPECT_TRUE(RecordStatus.synced.load());
        host_.Advance(100);  // the size limit gives the inputs back
    }
    RecordSyncBytes.store(RECORD_SYNC_DEFAULT_BYTES);
}

// A card that leaves the bus mid-recording: the capture thread's requests
// fail until Stop, then it ends with the file holding whole blocks.
TEST_F(RecorderTest, CardRemovedMidRecordingEndsAtStop) {
    machine::AsiCard& card = AddCard({.input = "generator:38", .pace = false});
    Boot();
    RecorderDialog& d = Open();
    Record(d, Path("removed.ts"));
    ASSERT_TRUE(WaitFor([] { return RecordedKiB.load() >= 1024; }, WAIT));
    card.Unplug();
    host_.Advance(100);
    EXPECT_EQ(d.ItemText(R::IDC_LOCK), "ASI Unlock");
    ASSERT_TRUE(ui::Operator(d).Click(R::IDC_STOP));
    ASSERT_TRUE(d.WaitRecordThreadEnded(WAIT_MS));
    EXPECT_TRUE(RecordingOfBytes(ReadFileBytes(Path("removed.ts")), RecordStatus.capturedBytes.load()));
    host_.ClearMessages();
    ASSERT_TRUE(ui::Operator(d).Click(R::IDC_RECORD));
    EXPECT_EQ(MessageTexts(),
              (std::vector<std::string>{"PCI card initial failed: open device fail.", "Need open device!"}));
}

// However the dialog closes, even in the middle of a recording, the card is
// closed and no capture thread is left.
TEST_F(RecorderTest, ClosingEndsTheRecordingAndItsThread) {
    struct Case {
        const char* name;
        std::function<void(ui::Operator&)> close;
        int result;
    } cases[] = {
        {"Exit", [](ui::Operator& op) { op.Click(ui::IDCANCEL); }, ui::IDCANCEL},
        {"Escape", [](ui::Operator& op) { op.PressEscape(); }, ui::IDCANCEL},
        {"close box", [](ui::Operator& op) { op.CloseBox(); }, ui::IDCANCEL},
        {"Enter in the file field", [](ui::Operator& op) { op.Focus(R::IDC_FILE); op.PressEnter(); }, ui::IDOK},
    };
    AddCard({.input = "generator:38", .pace = false});
    Boot();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = Path(std::string(c.name) + ".ts");
        bool wasRunning = false;
        RecorderDialog* seen = nullptr;
        host_.OnModal(IDD_RECORDER, [&](ui::Dialog& dialog) {
            auto& d = static_cast<RecorderDialog&>(dialog);
            seen = &d;
            Record(d, file);
            ASSERT_TRUE(WaitFor([] { return RecordedKiB.load() >= 512; }, WAIT));
            wasRunning = d.RecordThreadRunning();
            ui::Operator op(d);
            c.close(op);
        });
        RecorderDialog d(host_);
        EXPECT_EQ(d.DoModal(), c.result);
        EXPECT_EQ(seen, &d);
        EXPECT_TRUE(wasRunning);
        EXPECT_FALSE(d.RecordThreadRunning());
        EXPECT_EQ(StopFlag.load(), 1u);
        EXPECT_EQ(DeviceOpen.load(), 0u);
        EXPECT_EQ(CardHwVersion(), -1);
        if (c.result == ui::IDOK) {
            EXPECT_EQ(d.filePath, file);
        }
        const std::vector<uint8_t> bytes = ReadFileBytes(file);
        EXPECT_GE(bytes.size(), BLOCK - 2 * 188);
        EXPECT_TRUE(WholePackets(bytes, 188));
    }
    EXPECT_TRUE(host_.Errors().empty());
}

// The file field is read-only while its recording runs, and Stop and Exit
// act whatever a confining host would say of the field: the path is judged
// by Record alone.
TEST_F(RecorderTest, StopAndExitActWhateverTheFileFieldHolds) {
    AddCard({.input = "generator:38", .pace = false});
    Boot();
    RecorderDialog& d = Open();
    ui::Operator op(d);
    Record(d, Path("a.ts"));
    ASSERT_TRUE(WaitFor([] { return RecordedKiB.load() >= 512; }, WAIT));
    EXPECT_FALSE(op.Type(R::IDC_FILE, "/elsewhere/b.ts"));
    host_.SetPathRule([](const std::string&) { return std::string("refused"); });
    ASSERT_TRUE(op.Click(R::IDC_STOP));
    EXPECT_EQ(StopFlag.load(), 1u);
    EXPECT_TRUE(d.WaitRecordThreadEnded(5000));
    EXPECT_TRUE(MessageTexts().empty());
    EXPECT_TRUE(op.Type(R::IDC_FILE, "/elsewhere/b.ts"));
    host_.SetPathRule(nullptr);
    Record(d, Path("c.ts"));
    ASSERT_TRUE(WaitFor([] { return RecordedKiB.load() >= 512; }, WAIT));
    host_.SetPathRule([](const std::string&) { return std::string("refused"); });
    ASSERT_TRUE(op.Click(ui::IDCANCEL));
    EXPECT_TRUE(d.Ended());
    EXPECT_EQ(d.Result(), ui::IDCANCEL);
    EXPECT_EQ(CardHwVersion(), -1);
    EXPECT_TRUE(MessageTexts().empty());
}

TEST_F(RecorderTest, BrowseHelpAndUnlimitedRecording) {
    AddCard({.input = "generator:38", .pace = false});
    Boot();
    RecorderDialog& d = Open();
    ui::Operator op(d);

    // Browse: a save dialog for *.ts named "record"; Cancel changes nothing.
    host_.AnswerFileDialog(std::nullopt);
    ASSERT_TRUE(op.Click(R::IDC_BROWSE));
    EXPECT_EQ(d.ItemText(R::IDC_FILE), "");
    host_.AnswerFileDialog(Path("chosen"));
    ASSERT_TRUE(op.Click(R::IDC_BROWSE));
    ASSERT_EQ(host_.FileRequests().size(), 2u);
    const ui::FileDialogRequest& request = host_.FileRequests()[1];
    EXPECT_TRUE(request.save);
    EXPECT_EQ(request.defaultExt, "ts");
    EXPECT_EQ(request.initialName, "record");
    EXPECT_EQ(request.filter, "*.ts|*.ts||");
    EXPECT_TRUE(request.hideReadOnly);
    EXPECT_TRUE(request.overwritePrompt);
    EXPECT_EQ(d.ItemText(R::IDC_FILE), Path("chosen.ts"));
    EXPECT_EQ(d.filePath, Path("chosen.ts"));

    // Help: the nine lines.
    d.Command(R::IDC_HELP, ui::Notify::Clicked);
    ASSERT_EQ(host_.Messages().size(), 1u);
    const std::string help = host_.Messages()[0].text;
    EXPECT_EQ(help.substr(0, 36 + 9 + 34 + 1), std::string(36, ' ') + "采集卡" + std::string(34, ' ') + "\n");
    EXPECT_NE(help.find("\n  e.\"Recod\":如果ASI锁定，将开始采集码流并保存到磁盘上。\n"), std::string::npos);
    EXPECT_EQ(help.substr(help.size() - std::strlen("  h.\"Status\":显示是否锁定和当前码率。\n")),
              "  h.\"Status\":显示是否锁定和当前码率。\n");
    EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 9);
    host_.ClearMessages();

    // "Record Size" off: the limit inputs are disabled and the recording runs until Stop.
    ASSERT_TRUE(op.Click(R::IDC_RECORD_SIZE));
    for (int id : {R::IDC_RECORD_TIMES, R::IDC_TIME_LIMIT, R::IDC_RECORD_SPACE, R::IDC_SPACE})
        EXPECT_FALSE(d.IsItemEnabled(id));
    ASSERT_TRUE(op.Click(R::IDC_RECORD));
    ASSERT_TRUE(WaitFor([] { return RecordedKiB.load() >= 4 * 512; }, WAIT));
    EXPECT_EQ(StopFlag.load(), 0u);
    host_.Advance(100);
    EXPECT_EQ(d.ItemText(R::IDC_ELAPSED), "00:00:00");
    ASSERT_TRUE(op.Click(R::IDC_STOP));
    ASSERT_TRUE(d.WaitRecordThreadEnded(WAIT_MS));
    EXPECT_TRUE(RecordingOfBytes(ReadFileBytes(Path("chosen.ts")), RecordStatus.capturedBytes.load()));
    EXPECT_TRUE(MessageTexts().empty());
}

// Holds the writer thread in its hook, as a disk that does not answer would,
// until Release; and keeps the events the recording tells.
class HeldWriter {
public:
    HeldWriter() {
        RecordThread::SetWriterHook([this] {
            std::unique_lock lock(m_);
            ++entered_;
            cv_.notify_all();
            cv_.wait(lock, [this] { return released_; });
        });
        RecordThread::SetEventSink([this](const RecordEvent& e) {
            std::lock_guard lock(m_);
            events_.push_back(e);
        });
    }
    bool WaitHeld() {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, WAIT, [this] { return entered_ > 0; });
    }
    void Release() {
        std::lock_guard lock(m_);
        released_ = true;
        cv_.notify_all();
    }
    std::vector<RecordEvent> Events(RecordEvent::Kind kind) {
        std::lock_guard lock(m_);
        std::vector<RecordEvent> out;
        for (const RecordEvent& e : events_)
            if (e.kind == kind) out.push_back(e);
        return out;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int entered_ = 0;
    bool released_ = false;
    std::vector<RecordEvent> events_;
};

// The card's fastest input while the disk takes nothing for 5 s of it: the
// capture goes on into the write-behind queue, the card drops nothing, Stop
// waits until the queue is on disk, and the file is every captured block,
// in whole packets, with no break in the stream.
TEST_F(RecorderTest, WriterHeldFiveSecondsAtTheFastestInputLosesNothing) {
    machine::AsiCard& card = AddCard({.input = "generator:213", .testClock = true});
    Boot();
    RecorderDialog& d = Open();
    HeldWriter writer;
    const size_t before = card.Counters().blocksToHost;
    Record(d, Path("held.ts"));
    // 5 s at 213 Mbit/s: 254 blocks, four times what the card's FIFO holds.
    const uint64_t blocks = 213'000'000ull * 5 / 8 / BLOCK;
    DeliverBlocks(card, before + blocks);
    ASSERT_TRUE(writer.WaitHeld());
    ASSERT_TRUE(WaitFor([&] { return RecordedKiB.load() == blocks * 512; }, WAIT));
    EXPECT_EQ(card.Counters().overflowBytes, 0u);
    EXPECT_GE(RecordStatus.queueHighBlocks.load(), blocks - 1);
    EXPECT_EQ(RecordStatus.droppedBlocks.load(), 0u);

    ASSERT_TRUE(ui::Operator(d).Click(R::IDC_STOP));
    EXPECT_TRUE(d.RecordThreadRunning()) << "the recording ends when its queue is on disk";
    writer.Release();
    ASSERT_TRUE(d.WaitRecordThreadEnded(WAIT_MS));
    const std::vector<uint64_t> delivered = ToHostBlocks(card);
    // Stop ends the block the card was filling: the file ends with it.
    ASSERT_GE(delivered.size(), before + blocks);
    ASSERT_LE(delivered.size(), before + blocks + 2);
    const std::vector<uint8_t> bytes = ReadFileBytes(Path("held.ts"));
    EXPECT_TRUE(RecordingOfBytes(bytes, RecordStatus.capturedBytes.load()));
    EXPECT_TRUE(testsupport::HoldsTheseBlocks(bytes, std::vector<uint64_t>(delivered.begin() + before, delivered.end())));
    EXPECT_EQ(RecordStatus.continuityErrors.load(), 0u);
    EXPECT_EQ(RecordStatus.syncLosses.load(), 0u);
    EXPECT_EQ(RecordStatus.droppedBlocks.load(), 0u);
    EXPECT_EQ(RecordStatus.packetSize.load(), 188);
    EXPECT_EQ(RecordStatus.queuedBlocks.load(), 0u);
    EXPECT_GE(writer.Events(RecordEvent::QueueHigh).size(), 5u) << "8, 16, 32, 64 and 128 blocks";
    EXPECT_TRUE(writer.Events(RecordEvent::Continuity).empty());
    EXPECT_TRUE(MessageTexts().empty());
}

// A disk held longer than the queue reaches: the blocks that find the queue
// full are lost, and the loss is counted and told: the blocks, the breaks
// in the stream per PID. The file goes on after its last whole packet.
TEST_F(RecorderTest, WriterHeldBeyondTheQueueCountsTheLoss) {
    machine::AsiCard& card = AddCard({.input = "generator:213", .testClock = true});
    Boot();
    RecorderDialog& d = Open();
    WriteBehindBlocks.store(16);
    HeldWriter writer;
    const size_t before = card.Counters().blocksToHost;
    Record(d, Path("over.ts"));
    constexpr uint64_t CAPTURED = 40;
    DeliverBlocks(card, before + CAPTURED);
    ASSERT_TRUE(writer.WaitHeld());
    ASSERT_TRUE(WaitFor([] { return RecordStatus.capturedBytes.load() == CAPTURED * BLOCK; }, WAIT));
    // The writer holds one block; 16 wait; the rest are lost.
    const uint64_t kept = RecordedKiB.load() / 512;
    EXPECT_GE(kept, 16u);
    EXPECT_LE(kept, 17u);
    EXPECT_EQ(RecordStatus.droppedBlocks.load(), CAPTURED - kept);
    EXPECT_EQ(writer.Events(RecordEvent::Overflow).size(), CAPTURED - kept);

    // The disk comes back; the recording goes on without loss.
    writer.Release();
    ASSERT_TRUE(WaitFor([] { return RecordStatus.queuedBlocks.load() == 0; }, WAIT));
    DeliverBlocks(card, before + CAPTURED + 4);
    ASSERT_TRUE(WaitFor([&] { return RecordedKiB.load() == (kept + 4) * 512; }, WAIT));
    ASSERT_TRUE(ui::Operator(d).Click(R::IDC_STOP));
    ASSERT_TRUE(d.WaitRecordThreadEnded(WAIT_MS));
    EXPECT_EQ(RecordStatus.droppedBlocks.load(), CAPTURED - kept);

    // One break: every PID that carries payload counts it once.
    const std::vector<RecordEvent> breaks = writer.Events(RecordEvent::Continuity);
    EXPECT_EQ(RecordStatus.continuityErrors.load(), breaks.size());
    ASSERT_FALSE(breaks.empty());
    EXPECT_LE(breaks.size(), 3u) << "PAT, PMT and the data PID";
    bool dataPid = false;
    for (const RecordEvent& e : breaks) dataPid = dataPid || e.pid == machine::GEN_DATA_PID;
    EXPECT_TRUE(dataPid);
    EXPECT_EQ(RecordStatus.syncLosses.load(), 0u) << "the file goes on at a whole packet";
    const std::vector<uint8_t> bytes = ReadFileBytes(Path("over.ts"));
    EXPECT_TRUE(WholePackets(bytes, 188));
    // What the queue took (with the block Stop ended), less a part packet
    // at each end and at the break.
    const uint64_t queued = RecordStatus.capturedBytes.load() - (CAPTURED - kept) * BLOCK;
    EXPECT_GE(queued, (kept + 4) * BLOCK);
    EXPECT_LT(bytes.size(), queued);
    EXPECT_GT(bytes.size() + 3 * 188, queued);
    EXPECT_EQ(RecordStatus.discardedBytes.load(), queued - bytes.size());
    EXPECT_EQ(card.Counters().overflowBytes, 0u) << "the card lost nothing: the queue did";
    // Each break is told where the file has the packet that shows it.
    for (const RecordEvent& e : breaks) {
        ASSERT_LT(e.offset + 188, bytes.size() + 1);
        EXPECT_EQ(bytes[e.offset], 0x47);
        EXPECT_EQ(((bytes[e.offset + 1] & 0x1F) << 8) | bytes[e.offset + 2], e.pid);
        EXPECT_EQ(bytes[e.offset + 3] & 0x0F, e.got);
    }
    EXPECT_TRUE(MessageTexts().empty());
}

// A disk that stops answering holds neither Stop nor the limits: the
// recording ends a bounded time after them, what the disk did not take (the
// queue and the block in the write) is counted lost before anyone reads the
// figures, and the writer is left in its write until the disk answers.
TEST_F(RecorderTest, AWriteThatNeverReturnsHoldsNeitherStopNorTheLimits) {
    struct Case {
        const char* name;
        const char* limit;
        std::function<void(RecorderTest&, RecorderDialog&)> end;
    } cases[] = {
        {"Stop", "", [](RecorderTest&, RecorderDialog& d) { ASSERT_TRUE(ui::Operator(d).Click(R::IDC_STOP)); }},
        {"time limit", "00:00:01", [](RecorderTest& t, RecorderDialog&) { t.host_.Advance(1000); }},
        {"size limit", "2", [](RecorderTest&, RecorderDialog&) {}},
    };
    AddCard({.input = "generator:38", .pace = false});
    Boot();
    RecorderDialog& d = Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto writer = std::make_unique<HeldWriter>();
        Record(d, Path(std::string(c.name) + ".ts"), c.limit);
        ASSERT_TRUE(writer->WaitHeld());
        ASSERT_TRUE(WaitFor([] { return RecordedKiB.load() >= 4 * 512; }, WAIT));
        c.end(*this, d);
        ASSERT_TRUE(d.WaitRecordThreadEnded(WAIT_MS)) << "the held write holds the recording";
        EXPECT_EQ(RecordThread::LiveWriters(), 1) << "left in its write";
        EXPECT_EQ(RecordStatus.queuedBlocks.load(), 0u);
        EXPECT_EQ(RecordStatus.fileBytes.load(), 0u);
        EXPECT_GE(RecordStatus.droppedBlocks.load(), 4u);
        EXPECT_EQ(RecordStatus.capturedBytes.load(),
                  RecordStatus.discardedBytes.load() + RecordStatus.lostBytes.load());
        EXPECT_FALSE(RecordStatus.synced.load());
        const uint64_t lost = RecordStatus.lostBytes.load();
        const std::vector<RecordEvent> abandoned = writer->Events(RecordEvent::Abandoned);
        ASSERT_EQ(abandoned.size(), 1u);
        EXPECT_EQ(abandoned[0].bytes, lost);

        // The disk answers: the writer tells and counts nothing more, and ends.
        writer->Release();
        ASSERT_TRUE(WaitFor([] { return RecordThread::LiveWriters() == 0; }, WAIT));
        EXPECT_EQ(RecordStatus.lostBytes.load(), lost);
        EXPECT_EQ(writer->Events(RecordEvent::Abandoned).size(), 1u);
        EXPECT_TRUE(writer->Events(RecordEvent::WriterStall).empty());
        host_.Advance(100);
    }
    EXPECT_TRUE(MessageTexts().empty());
}

// A feed that starts after Record and ends before Stop is in the file
// byte for byte, from its first packet to its last: the start's reset
// empties the card's FIFO, so nothing is thrown away at the head, and the
// block the card was filling when the feed ended reaches the file, either
// once the input has been quiet a while or at Stop (on a card whose clock
// stands still, only Stop can end it).
TEST_F(RecorderTest, FeedBetweenRecordAndStopIsRecordedWhole) {
    struct Case {
        const char* name;
        bool quietEndsTheBlock;
        uint64_t datagrams;
    } cases[] = {
        {"the quiet input ends the last block", true, 1000},
        {"Stop ends the last block", false, 1000},
        {"a feed shorter than one block", false, 37},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LoopbackUdpSender sender;
        machine_ = std::make_unique<machine::Machine>();
        machine::AsiCard& card = AddCard({.input = sender.Binding(),
                                          .testClock = !c.quietEndsTheBlock});
        // The capture thread has started the card and armed its first block.
        std::atomic<bool> armed{false};
        card.SetPortWriteHook([&armed](uint32_t offset, uint32_t value) {
            if (offset == machine::REG_DMA_START && value == machine::DMA_START_TO_HOST) armed.store(true);
        });
        Boot();
        RecorderDialog& d = Open();
        std::vector<RecordEvent> events;
        std::mutex eventsMutex;
        RecordThread::SetEventSink([&](const RecordEvent& e) {
            std::lock_guard lock(eventsMutex);
            events.push_back(e);
        });
        std::filesystem::remove(Path("feed.ts"));  // not the last case's recording to replace
        Record(d, Path("feed.ts"));
        ASSERT_TRUE(WaitFor([&] { return armed.load(); }, WAIT));

        // The sender keeps pace with the card: never more than the socket
        // holds before the card has taken it.
        machine::TsGenerator generator(38'000'000);
        std::vector<uint8_t> sent;
        uint8_t datagram[7 * 188];
        for (uint64_t i = 0; i < c.datagrams; ++i) {
            generator.Read(datagram, sizeof datagram);
            ASSERT_TRUE(sender.Send(datagram, sizeof datagram));
            sent.insert(sent.end(), datagram, datagram + sizeof datagram);
            if ((i + 1) % 64 == 0 || i + 1 == c.datagrams) {
                const uint64_t target = sent.size();
                ASSERT_TRUE(card.WaitUntil([&](const machine::CardCounters& k) { return k.inputBytes >= target; },
                                           WAIT));
            }
        }
        sender.Close();
        if (c.quietEndsTheBlock) {
            ASSERT_TRUE(WaitFor([&] { return RecordStatus.capturedBytes.load() == sent.size(); }, WAIT))
                << RecordStatus.capturedBytes.load() << " of " << sent.size();
        } else {
            EXPECT_LT(RecordStatus.capturedBytes.load(), sent.size()) << "the last block is still in the card";
        }
        ASSERT_TRUE(ui::Operator(d).Click(R::IDC_STOP));
        ASSERT_TRUE(d.WaitRecordThreadEnded(WAIT_MS));

        const std::vector<uint8_t> file = ReadFileBytes(Path("feed.ts"));
        EXPECT_EQ(file.size(), sent.size());
        EXPECT_TRUE(file == sent) << "the file is not the feed";
        EXPECT_EQ(RecordStatus.capturedBytes.load(), sent.size());
        EXPECT_EQ(RecordStatus.discardedBytes.load(), 0u);
        EXPECT_EQ(RecordStatus.droppedBlocks.load(), 0u);
        EXPECT_EQ(RecordStatus.continuityErrors.load(), 0u);
        EXPECT_EQ(RecordedKiB.load(), sent.size() / 1024);
        EXPECT_EQ(card.Counters().overflowBytes, 0u);
        {
            std::lock_guard lock(eventsMutex);
            for (const RecordEvent& e : events) EXPECT_NE(e.kind, RecordEvent::Discarded) << e.bytes;
        }
        EXPECT_TRUE(MessageTexts().empty());
        host_.Close(d);
        dialog_.reset();
        RecordThread::SetEventSink(nullptr);
        CardClose();
        KernelStop();
    }
}

// A TS of 204-byte packets (188 and 16 bytes of parity), every PID's
// counter running on across the file's end so that a looped input has no break.
std::string Ts204(int packets) {
    std::string ts(static_cast<size_t>(packets) * 204, '\0');
    for (int n = 0; n < packets; ++n) {
        auto* p = reinterpret_cast<uint8_t*>(&ts[static_cast<size_t>(n) * 204]);
        p[0] = 0x47, p[1] = 0x01, p[2] = 0x23, p[3] = static_cast<uint8_t>(0x10 | (n & 15));
        for (int i = 4; i < 204; ++i) p[i] = static_cast<uint8_t>(i * 7 + n == 0x47 ? 0 : i * 7 + n);
    }
    return ts;
}

// Recordings are whole packets of the stream's size from the first byte to
// the last, however the card's blocks fall on them.
TEST_F(RecorderTest, RecordingsHoldWholePackets) {
    const std::string ts204 = Path("in204.ts");
    {
        std::ofstream out(ts204, std::ios::binary);
        out << Ts204(16 * 1000);
    }
    struct Case {
        std::string input;
        int packetSize;
    } cases[] = {{"generator:38", 188}, {"file:" + ts204 + "@38", 204}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        machine_ = std::make_unique<machine::Machine>();
        AddCard({.input = c.input, .pace = false});
        Boot();
        RecorderDialog& d = Open();
        std::filesystem::remove(Path("whole.ts"));  // not the last case's recording to replace
        Record(d, Path("whole.ts"), "1.5");
        ASSERT_TRUE(d.WaitRecordThreadEnded(WAIT_MS));
        EXPECT_TRUE(RecordingOfBlocks(ReadFileBytes(Path("whole.ts")), 3, c.packetSize));
        EXPECT_EQ(RecordStatus.packetSize.load(), c.packetSize);
        EXPECT_EQ(RecordStatus.continuityErrors.load(), 0u);
        EXPECT_TRUE(MessageTexts().empty());
        host_.Close(d);
        dialog_.reset();
        CardClose();
        KernelStop();
    }
}

}  // namespace
