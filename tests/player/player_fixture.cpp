/*
 * Builds the pieces the player tests share. MakeTs writes transport streams whose every packet
 * names its file and number. WithoutStuffing, FileRuns, RateWrites and Concat turn what an output
 * or a card recorded into short sequences a test can compare. HoldableOutput and BlockGate pause
 * the card engine or the play thread under a mutex and condition variable until the test lets them
 * go. PlayerTest::SetUp resets the shared play globals and makes the temporary directory, Boot
 * must come before Open, and TearDown lets every held thread go before it closes the dialog and
 * stops the kernel.
 */
#include "tests/player/player_fixture.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "app/app_resources.h"
#include "app/confirm_dialog.h"
#include "card/card_client.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_test.h"
#include "platform/kernel/usb_bus.h"
#include "platform/usb/ezusb_driver.h"
#include "tests/support/file_helpers.h"
#include "usbtx/usbtx.h"
#include "ts/ts_packet.h"

namespace playertest {

std::vector<uint8_t> MakeTs(int packetSize, int packets, uint8_t fileId, uint32_t kbps, int pcrEvery, size_t tail) {
    // The buffer holds packetSize * packets bytes plus the cut tail; 188 * 400 gives 75,200 bytes.
    std::vector<uint8_t> out(static_cast<size_t>(packetSize) * packets + tail);
    // 27 MHz ticks per packet at kbps.
    const double ticksPerPacket = packetSize * 8.0 * 27'000'000.0 / (kbps * 1000.0);
    for (size_t i = 0; i < out.size(); ++i) {
        const size_t packet = i / packetSize;
        const size_t at = i % packetSize;
        // The filler changes with the offset, the packet and the file, so no two files give the
        // same bytes.
        out[i] = static_cast<uint8_t>(at * 7 + packet * 13 + fileId);
        if (out[i] == 0x47) out[i] = 0x46;  // no stray sync bytes
    }
    for (int n = 0; n * packetSize < static_cast<int>(out.size()); ++n) {
        uint8_t* p = &out[static_cast<size_t>(n) * packetSize];
        const size_t room = out.size() - static_cast<size_t>(n) * packetSize;
        // A PCR packet writes up to p[12], so a tail shorter than 13 bytes is left as filler
        // without a header.
        if (room < 13) break;
        p[0] = 0x47;
        p[1] = 0x01;
        p[2] = 0x00;
        // 0x10 means payload only; the low nibble is a continuity counter that wraps every 16
        // packets.
        p[3] = static_cast<uint8_t>(0x10 | (n & 0x0F));
        p[4] = fileId;
        p[5] = static_cast<uint8_t>(n);
        p[6] = static_cast<uint8_t>(n >> 8);
        // Packet 0 always carries a PCR. In a PCR packet the fileId moves from p[4] to p[12], the
        // first byte after the 4 header bytes, the length byte and the 7-byte adaptation field.
        if (n % pcrEvery == 0) {
            const uint64_t ticks = static_cast<uint64_t>(n * ticksPerPacket);
            p[3] = static_cast<uint8_t>(0x30 | (n & 0x0F));
            p[4] = 7;
            p[5] = 0x10;
            WriteTsPcr(p, ticks);
            p[12] = fileId;
        }
    }
    return out;
}

std::vector<uint8_t> WithoutStuffing(const std::vector<uint8_t>& out) {
    // The template is a null packet: PID 0x1FFF, payload only, every other byte 0xFF.
    uint8_t null[188];
    std::memset(null, 0xFF, sizeof null);
    null[0] = 0x47;
    null[1] = 0x5F;
    null[2] = 0xFF;
    null[3] = 0x10;
    std::vector<uint8_t> real;
    real.reserve(out.size());
    for (size_t p = 0; p < out.size(); p += 188) {
        const size_t n = std::min<size_t>(188, out.size() - p);
        // Only whole packets that match the template are dropped; a cut packet at the end is kept
        // as it is.
        if (n == 188 && std::memcmp(&out[p], null, 188) == 0) continue;
        real.insert(real.end(), out.begin() + static_cast<long>(p), out.begin() + static_cast<long>(p + n));
    }
    return real;
}

std::vector<uint32_t> RateWrites(machine::AsiCard& card) {
    std::vector<uint32_t> rates;
    uint32_t next = 0;
    // The writes are taken, so a second call returns only the rates written after the first one.
    for (const auto& w : card.TakePortWrites()) {
        if (w.offset == machine::REG_OUT_RATE) rates.push_back(w.value);
        // A rate armed for a byte of the output: the count written arms it.
        if (w.offset == machine::REG_OUT_RATE_NEXT) next = w.value;
        if (w.offset == machine::REG_OUT_RATE_AT) rates.push_back(next);
    }
    return rates;
}

std::vector<uint8_t> Concat(const std::vector<const std::vector<uint8_t>*>& files) {
    std::vector<uint8_t> out;
    for (const auto* f : files) out.insert(out.end(), f->begin(), f->end());
    return out;
}

std::vector<uint8_t> FileRuns(const std::vector<uint8_t>& out) {
    std::vector<uint8_t> runs;
    // Only whole 188-byte packets are read; a cut tail is ignored.
    for (size_t p = 0; p + 188 <= out.size(); p += 188) {
        const uint8_t* packet = &out[p];
        // Packets without a sync byte and null packets (PID 0x1FFF) are skipped.
        if (packet[0] != 0x47 || ((packet[1] & 0x1F) == 0x1F && packet[2] == 0xFF)) continue;
        // A packet with an adaptation field (a PCR) carries the id after it.
        const uint8_t id = (packet[3] & 0x20) ? packet[12] : packet[4];
        // A new entry starts only when the id changes, so ids 2,2,3,3,2 give {2,3,2}.
        if (runs.empty() || runs.back() != id) runs.push_back(id);
    }
    return runs;
}

void HoldableOutput::Write(const uint8_t* data, size_t n) {
    {
        std::unique_lock lock(mutex_);
        // The engine's thread stays here while the output is held. The tap runs under the same
        // lock, so SetTap never swaps it during a call.
        cv_.wait(lock, [this] { return !held_; });
        if (tap_) tap_(data, n);
    }
    MemoryOutput::Write(data, n);
}

void HoldableOutput::SetTap(Tap tap) {
    std::lock_guard lock(mutex_);
    tap_ = std::move(tap);
}

void HoldableOutput::Hold(bool held) {
    {
        std::lock_guard lock(mutex_);
        held_ = held;
    }
    // Waiters are woken after the lock is released, so they can take it at once.
    cv_.notify_all();
}

void BlockGate::Arrive() {
    std::unique_lock lock(mutex_);
    // The row is recorded on arrival, before any wait, so a held block still shows which row it
    // belongs to.
    rows_.push_back(ThePlayRequest.currentIndex.load());
    const uint64_t me = arrived_++;
    // Arrivals are numbered from 0 and one passes while its number is below allowed_. With free =
    // 5, arrivals 0 to 4 pass and arrival 5 waits until Allow or Open.
    cv_.wait(lock, [&] { return open_ || me < allowed_; });
}

void BlockGate::Allow(uint64_t n) {
    {
        std::lock_guard lock(mutex_);
        allowed_ += n;
    }
    cv_.notify_all();
}

void BlockGate::Open() {
    {
        std::lock_guard lock(mutex_);
        open_ = true;
    }
    cv_.notify_all();
}

uint64_t BlockGate::Arrived() {
    std::lock_guard lock(mutex_);
    return arrived_;
}

std::vector<int32_t> BlockGate::Rows() {
    std::lock_guard lock(mutex_);
    return rows_;
}

void PlayerTest::SetUp() {
    // These globals outlive any one test, so each test starts from a stopped play, no device
    // chosen and none open.
    StopFlag.store(1);
    SelectedDevice.store(-1);
    DeviceOpen.store(0);
    ThePlayerConfig = PlayerConfig{};
    char pattern[] = "/tmp/player_test.XXXXXX";
    // mkdtemp replaces the X's in pattern itself, so dir_ is copied from pattern only after the
    // call succeeds.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Only confirm dialogs are answered. Each one takes the oldest queued answer, or IDOK when
    // none is queued, and its text is kept for Notices().
    host_.SetModalHook([this](ui::Dialog& d) {
        if (d.Template().id != IDD_CONFIRM) return;
        notices_.push_back(d.ItemText(ConfirmDialog::IDC_CONFIRM_TEXT));
        int answer = ui::IDOK;
        if (!confirmAnswers_.empty()) {
            answer = confirmAnswers_.front();
            confirmAnswers_.erase(confirmAnswers_.begin());
        }
        d.EndDialog(answer);
    });
}

void PlayerTest::TearDown() {
    // Held threads are let go before the dialog closes, because closing waits for the play thread,
    // which could be held at the gate or in an output write.
    if (gate_) gate_->Open();
    for (HoldableOutput* output : cardOutputs_) output->Hold(false);
    if (boxOutput_) boxOutput_->Hold(false);
    CloseDialog();
    PlayThread::SetBlockHook(nullptr);
    CardClose();
    if (booted_) KernelStop();
    KernelFaultsClear();
    box_.reset();
    // The machine owns the card outputs and the box owns its output, so the raw pointers are
    // cleared here as well.
    machine_.reset();
    // The outputs went with the machine; a test that tears down and sets up
    // again must not reach them at its final tear-down.
    cardOutputs_.clear();
    cardCounters_.clear();
    boxOutput_ = nullptr;
    boxCounter_ = nullptr;
    usb::Reset();
    StopFlag.store(1);
    SelectedDevice.store(-1);
    DeviceOpen.store(0);
    EXPECT_TRUE(host_.Errors().empty()) << host_.Errors().front();
    std::filesystem::remove_all(dir_);
}

void PlayerTest::Boot(const StackSetup& setup) {
    setup_ = setup;
    usb::Reset();
    machine_ = std::make_unique<machine::Machine>();
    // Each card gets a counting or a holdable output. The machine takes ownership, and the fixture
    // keeps only a raw pointer to it.
    for (const CardSetup& card : setup.cards) {
        machine::CardOptions options;
        options.pace = card.pace;
        if (setup.counting) {
            auto output = std::make_unique<machine::CountingOutput>();
            cardCounters_.push_back(output.get());
            options.output = std::move(output);
        } else {
            auto output = std::make_unique<HoldableOutput>();
            cardOutputs_.push_back(output.get());
            options.output = std::move(output);
        }
        machine_->AddCard(std::move(options));
    }
    KernelConfig config;
    config.modules.push_back({machine::CARD_HARDWARE_ID, "libvexlor.so", "vexlor"});
    config.drivers.push_back(EzusbDriverConfig());
    ASSERT_EQ(KernelStart(config), STATUS_SUCCESS);
    booted_ = true;
    if (setup.usb) PlugBox();
}

void PlayerTest::PlugBox() {
    // The old box and its output go first. A box plugged again starts with an empty output, so
    // BoxOutput afterwards holds only what was played after the new plug.
    box_.reset();
    machine::UsbBoxOptions options;
    if (setup_.counting) {
        auto output = std::make_unique<machine::CountingOutput>();
        boxCounter_ = output.get();
        options.output = std::move(output);
    } else {
        auto output = std::make_unique<HoldableOutput>();
        boxOutput_ = output.get();
        options.output = std::move(output);
    }
    options.pace = setup_.usbPace;
    options.fifoBytes = setup_.usbFifoBytes;
    box_ = std::make_unique<machine::UsbBox>(std::move(options));
    box_->Attach();
}

void PlayerTest::UnplugBox() { box_->Unplug(); }

PlayerDialog& PlayerTest::Open() {
    dialog_ = std::make_unique<PlayerDialog>(host_, StorePath());
    host_.Open(*dialog_);
    return *dialog_;
}

void PlayerTest::CloseDialog() {
    if (dialog_ && dialog_->IsOpen()) host_.Close(*dialog_);
    dialog_.reset();
}

std::string PlayerTest::WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = Path(name);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

void PlayerTest::Add(const std::string& path) {
    // The answer is queued before the click, because the click opens the file dialog that uses it.
    // A failed ASSERT here only returns from this helper.
    host_.AnswerFileDialog(path);
    ASSERT_TRUE(Op().Click(P::IDC_ADD));
}

void PlayerTest::Insert(const std::string& path) {
    host_.AnswerFileDialog(path);
    ASSERT_TRUE(Op().Click(P::IDC_INSERT));
}

std::vector<std::string> PlayerTest::MessageTexts() const {
    std::vector<std::string> texts;
    for (const auto& m : host_.Messages()) texts.push_back(m.text);
    return texts;
}

void PlayerTest::ChooseOutput(int interfaceIndex) { ASSERT_TRUE(Op().Select(P::IDC_INTERFACE, interfaceIndex)); }

void PlayerTest::Play(int buttonId) { ASSERT_TRUE(Op().Click(buttonId)); }

bool PlayerTest::WaitServing(const std::function<bool()>& cond) { return dialog_->WaitServing(cond, WAIT); }

BlockGate& PlayerTest::Gate(uint64_t free) {
    gate_ = std::make_shared<BlockGate>(free);
    // The hook holds its own shared_ptr, so the gate it calls stays alive even when a later Gate
    // call replaces gate_.
    PlayThread::SetBlockHook([gate = gate_] { gate->Arrive(); });
    return *gate_;
}

bool PlayerTest::WaitArrived(uint64_t n) { return WaitServing([this, n] { return gate_->Arrived() >= n; }); }

PlayerConfig PlayerTest::StoredConfig() {
    PlayerConfig config{};
    // The store file is decoded into default settings, so fields it does not hold keep their
    // defaults.
    DecodePlayerStore(testsupport::ReadFileBytes(StorePath()), config);
    return config;
}

std::vector<std::string> PlayerTest::RowTexts(int row) {
    std::vector<std::string> texts;
    for (int c = 0; c < PLAYLIST_COLUMNS; ++c) texts.push_back(dialog_->ListText(P::IDC_LIST, row, c));
    return texts;
}

std::vector<std::string> PlayerTest::Column(int column) {
    std::vector<std::string> texts;
    for (int r = 0; r < dialog_->ListRowCount(P::IDC_LIST); ++r) texts.push_back(dialog_->ListText(P::IDC_LIST, r, column));
    return texts;
}

}  // namespace playertest
