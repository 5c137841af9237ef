// The recorder on the headless host, through the real stack: the card
// client, the vexlor module on the kernel, and the machine's cards. Dialog
// time runs on the host's virtual clock; a card that needs exact amounts of
// input runs on a clock of the test's own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_test.h"
#include "platform/ui/headless_host.h"
#include "platform/ui/operator.h"
#include "tests/support/file_helpers.h"
#include "tests/support/process_helpers.h"

namespace {

using testsupport::BlockChecksum;
using testsupport::ReadFileBytes;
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
         {"File path or name error!"}, true},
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
        EXPECT_EQ(MessageTexts(), c.messages);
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
// blocks the card delivered from the second of the run on, byte for byte.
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

        const std::vector<uint8_t> bytes = ReadFileBytes(file);
        ASSERT_EQ(bytes.size(), c.blocks * BLOCK);
        const std::vector<uint64_t> delivered = ToHostBlocks(card);
        ASSERT_EQ(delivered.size(), before + 1 + c.blocks) << "one block thrown away, then the recorded ones";
        for (size_t i = 0; i < c.blocks; ++i)
            EXPECT_EQ(BlockChecksum(&bytes[i * BLOCK], BLOCK), delivered[before + 1 + i]) << "block " << i;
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
    DeliverBlocks(card, before + 2);
    ASSERT_TRUE(WaitFor([] { return RecordedKiB.load() == 512; }, WAIT));
    host_.Advance(100);
    EXPECT_EQ(d.ItemText(R::IDC_SIZE), "0.500/1.500 MBytes");
    EXPECT_EQ(d.ItemText(R::IDC_ELAPSED), "00:00:00");
    DeliverBlocks(card, before + 4);
    ASSERT_TRUE(d.WaitRecordThreadEnded(WAIT_MS));
    ExpectInputsEnabled(d, false);
    host_.Advance(100);
    ExpectInputsEnabled(d, true);
    EXPECT_EQ(ReadFileBytes(Path("size.ts")).size(), 3u * BLOCK);
    // The tick after the end shows the size the recording ended with.
    EXPECT_EQ(d.ItemText(R::IDC_SIZE), "1.500/1.500 MBytes");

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
    EXPECT_EQ(ReadFileBytes(Path("zero.ts")).size() % BLOCK, 0u);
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
    const uint64_t secondSize = ReadFileBytes(Path("second.ts")).size();
    EXPECT_GE(secondSize, BLOCK);
    EXPECT_EQ(secondSize % BLOCK, 0u) << "closed by its own thread after whole blocks";
    EXPECT_GE(ReadFileBytes(Path("third.ts")).size(), BLOCK);
}

// A write that fails ends the recording: card stopped and closed, file
// closed, one message, the inputs back.
TEST_F(RecorderTest, FailedWriteStopsTheRecordingOnce) {
    AddCard({.input = "generator:38", .pace = false});
    Boot();
    RecorderDialog& d = Open();
    Record(d, "/dev/full");
    ASSERT_TRUE(d.WaitRecordThreadEnded(WAIT_MS));
    EXPECT_EQ(RecordedKiB.load(), 0u);
    host_.Advance(100);
    EXPECT_EQ(MessageTexts(), std::vector<std::string>{"Write file failed, recording stopped!"});
    ExpectInputsEnabled(d, true);
    EXPECT_EQ(d.Title(), PLAIN_TITLE);
    EXPECT_EQ(DeviceOpen.load(), 0u);
    EXPECT_EQ(SelectedDevice.load(), -1);
    EXPECT_EQ(CardHwVersion(), -1);
    host_.Advance(1000);
    EXPECT_EQ(host_.Messages().size(), 1u);

    // The next recording runs normally.
    host_.ClearMessages();
    Record(d, Path("after.ts"), "0.5");
    ASSERT_TRUE(d.WaitRecordThreadEnded(WAIT_MS));
    EXPECT_EQ(ReadFileBytes(Path("after.ts")).size(), BLOCK);
    EXPECT_TRUE(MessageTexts().empty());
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
    const size_t size = ReadFileBytes(Path("removed.ts")).size();
    EXPECT_EQ(size, RecordedKiB.load() * 1024ull);
    EXPECT_EQ(size % BLOCK, 0u);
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
        const size_t size = ReadFileBytes(file).size();
        EXPECT_GE(size, BLOCK);
        EXPECT_EQ(size % BLOCK, 0u);
    }
    EXPECT_TRUE(host_.Errors().empty());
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
    EXPECT_EQ(ReadFileBytes(Path("chosen.ts")).size(), RecordedKiB.load() * 1024ull);
    EXPECT_TRUE(MessageTexts().empty());
}

}  // namespace
