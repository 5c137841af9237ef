// The player on the headless host over the real stack: the card client and
// the vexlor module on the kernel with the machine's cards, usbtx and the
// generic USB driver with the machine's box. Every output keeps what it
// played; files are built in a temporary directory; the store is a file of
// the test's own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/player/dialog.h"
#include "machine/machine.h"
#include "machine/port_binding.h"
#include "machine/usb_box.h"
#include "platform/ui/headless_host.h"
#include "platform/ui/operator.h"
#include "tests/support/memory_output.h"

namespace playertest {

using P = PlayerDialog;
constexpr std::chrono::milliseconds WAIT{60'000};  // bounds waits that end at once when all is well
constexpr uint32_t WAIT_MS = 60'000;

struct CardSetup {
    bool pace = false;      // false: the output plays as fast as the card takes blocks
    bool present = true;
};
struct StackSetup {
    std::vector<CardSetup> cards{CardSetup{}};
    bool usb = true;
    bool usbPace = false;
    size_t usbFifoBytes = machine::USB_BOX_FIFO_BYTES;
    // Outputs that count and drop what they play instead of keeping it
    // (plays of several GiB).
    bool counting = false;
};

// Holds the play thread before the blocks it hands over (the play thread's
// block hook): the first `free` blocks pass, every later one waits until
// the test lets it through. Each arrival records the row being played.
class BlockGate {
public:
    explicit BlockGate(uint64_t free) : allowed_(free) {}
    // On the play thread, before each block.
    void Arrive();
    // Lets n more blocks through; Open lets every block through from now on.
    void Allow(uint64_t n);
    void Open();
    uint64_t Arrived();
    // currentIndex at each arrival, in order.
    std::vector<int32_t> Rows();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    uint64_t allowed_;
    uint64_t arrived_ = 0;
    bool open_ = false;
    std::vector<int32_t> rows_;
};

// A card output that the test can hold: while held, the card's engine waits
// in its write, so the card plays nothing and takes no block.
// A tap sees every write as it is kept (a receiver of the test's).
class HoldableOutput : public machine::MemoryOutput {
public:
    using Tap = std::function<void(const uint8_t* data, size_t n)>;
    void Write(const uint8_t* data, size_t n) override;
    void Hold(bool held);
    void SetTap(Tap tap);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool held_ = false;
    Tap tap_;
};

// A TS file of `packets` packets of `packetSize` bytes on PID 0x100 with a
// PCR every `pcrEvery` packets at `kbps`, then `tail` more bytes (a cut
// packet). Payloads carry fileId and the packet number, so no two files and
// no two packets are alike, and none is a null packet.
std::vector<uint8_t> MakeTs(int packetSize, int packets, uint8_t fileId, uint32_t kbps = 15040, int pcrEvery = 20,
                            size_t tail = 0);
// The output of a card with null packets taken out (whole 188-byte null
// packets at 188-byte steps from the start).
std::vector<uint8_t> WithoutStuffing(const std::vector<uint8_t>& out);
// The rates the card was given since the last call, written at once or
// armed for a byte of its output (the card must record its port writes).
std::vector<uint32_t> RateWrites(machine::AsiCard& card);
// The files' bytes one after another.
std::vector<uint8_t> Concat(const std::vector<const std::vector<uint8_t>*>& files);
// The fileIds of MakeTs packets (188 bytes) in the order an output carried
// them, a run of packets of one file counted once; null packets are skipped.
std::vector<uint8_t> FileRuns(const std::vector<uint8_t>& out);

class PlayerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void Boot(const StackSetup& setup = {});
    // Opens the player (OnInitDialog: store load, interface, tray, timer).
    PlayerDialog& Open();
    void CloseDialog();
    PlayerDialog& D() { return *dialog_; }
    ui::Operator Op() { return ui::Operator(*dialog_); }
    ui::HeadlessHost& Host() { return host_; }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    std::string WriteFile(const std::string& name, const std::vector<uint8_t>& bytes);
    std::string StorePath() const { return Path("pciconfig.db"); }

    // Add through the file dialog, answering it with path; the ConfirmDialog
    // notices it raises are answered OK and their texts kept in Notices().
    void Add(const std::string& path);
    void Insert(const std::string& path);
    const std::vector<std::string>& Notices() const { return notices_; }
    // The answer of the next ConfirmDialog (IDOK when none is queued).
    void AnswerConfirm(int answer) { confirmAnswers_.push_back(answer); }
    std::vector<std::string> MessageTexts() const;

    // Chooses the interface as the operator does (0 card, 1 USB, 2 network).
    void ChooseOutput(int interfaceIndex);
    // Presses a play button; waits until the play thread has ended when asked.
    void Play(int buttonId);
    bool WaitEnded() { return dialog_->WaitPlayThreadEnded(WAIT_MS); }
    // Serves the thread's sends until cond holds (bounded).
    bool WaitServing(const std::function<bool()>& cond);
    // Installs a gate as the play thread's block hook; opened before the
    // dialog closes, so no test leaves a play held.
    BlockGate& Gate(uint64_t free = 0);
    // Serves the thread's sends until `n` blocks have arrived at the gate.
    bool WaitArrived(uint64_t n);
    // The settings as the store file holds them now.
    PlayerConfig StoredConfig();

    machine::AsiCard& Card(size_t i) { return machine_->Card(i); }
    machine::MemoryOutput& CardOutput(size_t i) { return *cardOutputs_.at(i); }
    // Holds card i's output (the machine plays nothing) until let go; let
    // go before the machine goes.
    void HoldCardOutput(size_t i, bool held) { cardOutputs_.at(i)->Hold(held); }
    // Holds the box's output likewise (the box plays nothing).
    void HoldBoxOutput(bool held) { boxOutput_->Hold(held); }
    // Every write of card i's output (the box's: i = -1) reaches `tap` too.
    void TapOutput(int i, HoldableOutput::Tap tap) {
        (i < 0 ? boxOutput_ : cardOutputs_.at(static_cast<size_t>(i)))->SetTap(std::move(tap));
    }
    machine::UsbBox& Box() { return *box_; }
    machine::MemoryOutput& BoxOutput() { return *boxOutput_; }
    machine::CountingOutput& CardCounter(size_t i) { return *cardCounters_.at(i); }
    machine::CountingOutput& BoxCounter() { return *boxCounter_; }
    void UnplugBox();
    void PlugBox();

    std::vector<std::string> RowTexts(int row);
    std::vector<std::string> Column(int column);

private:
    std::string dir_;
    ui::HeadlessHost host_;
    std::unique_ptr<machine::Machine> machine_;
    std::vector<HoldableOutput*> cardOutputs_;
    std::unique_ptr<machine::UsbBox> box_;
    HoldableOutput* boxOutput_ = nullptr;
    std::vector<machine::CountingOutput*> cardCounters_;
    machine::CountingOutput* boxCounter_ = nullptr;
    std::shared_ptr<BlockGate> gate_;
    StackSetup setup_;
    bool booted_ = false;
    std::unique_ptr<PlayerDialog> dialog_;
    std::vector<std::string> notices_;
    std::vector<int> confirmAnswers_;
};

}  // namespace playertest
