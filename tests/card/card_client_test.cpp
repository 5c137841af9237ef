// The card client against the real driver and the machine's cards:
// discovery, opening, the start sequence, registers, capture.
#include <gtest/gtest.h>

#include <thread>

#include "card/card_client.h"
#include "machine/port_binding.h"
#include "platform/kernel/hal_test.h"
#include "platform/kernel/ke.h"
#include "tests/card/card_stack.h"

namespace cardtest {
namespace {

using machine::CardOptions;

class CardControl : public CardStack {};

TEST_F(CardControl, NoCardCountsZero)
{
    Boot();
    EXPECT_EQ(CardCount(), 0);
    EXPECT_EQ(CardOpen(0), -2);
}

TEST_F(CardControl, CountsCardsWithoutKeepingAHandle)
{
    AddCard({});
    AddCard({});
    Boot();
    DbgLogClear();
    EXPECT_EQ(CardCount(), 2);
    EXPECT_EQ(OpenDeviceHandles(), 0);
    for (int index : {2, 4, -1})
        EXPECT_EQ(CardOpen(index), -2) << index;
    EXPECT_EQ(OpenDeviceHandles(), 0);
}

TEST_F(CardControl, OpenRegistersTheEventAndInitialisesTheCardMemory)
{
    machine::AsiCard& card = AddCard({});
    Boot();
    DbgLogClear();
    ASSERT_EQ(CardOpen(0), 0);
    EXPECT_TRUE(card.Counters().sdramReady);
    EXPECT_EQ(static_cast<uint32_t>(CardHwVersion()), machine::CARD_DEFAULT_HW_VERSION);
    // Opening again closes first: still one handle.
    ASSERT_EQ(CardOpen(0), 0);
    EXPECT_EQ(OpenDeviceHandles(), 1);
    EXPECT_EQ(CardClose(), 1);
    EXPECT_EQ(OpenDeviceHandles(), 0);
    EXPECT_EQ(CardHwVersion(), -1);
    EXPECT_EQ(CardClose(), 1);
}

TEST_F(CardControl, RefusedEventLeavesTheCardClosed)
{
    AddCard({});
    Boot();
    DbgLogClear();
    KernelFaults faults;
    faults.failHandleReference = true;
    KernelSetFaults(faults);
    EXPECT_EQ(CardOpen(0), -3);
    KernelFaultsClear();
    EXPECT_EQ(OpenDeviceHandles(), 0);
    EXPECT_EQ(CardRegRead(vexlor::REG_HW_VERSION), -1);
    EXPECT_EQ(CardOpen(0), 0);
}

TEST_F(CardControl, StartSequenceAndRateReachTheRegisters)
{
    machine::AsiCard& card = AddCard({});
    Boot();
    ASSERT_EQ(CardOpen(0), 0);

    struct Case {
        bool record;
        uint32_t direction;
    };
    for (const Case c : {Case{true, 1}, Case{false, 0}}) {
        SCOPED_TRACE(c.record ? "capture" : "playout");
        card.RecordPortWrites(true);
        ASSERT_EQ(CardStart(c.record), 0);
        card.RecordPortWrites(false);
        std::vector<std::pair<uint32_t, uint32_t>> seen;
        for (const auto& w : card.TakePortWrites())
            if (w.offset == vexlor::REG_RUN || w.offset == vexlor::REG_RESET || w.offset == vexlor::REG_DIRECTION)
                seen.emplace_back(w.offset, w.value);
        const std::vector<std::pair<uint32_t, uint32_t>> expected = {
            {vexlor::REG_RUN, 0}, {vexlor::REG_RESET, 0}, {vexlor::REG_RESET, 1}, {vexlor::REG_RUN, 1},
            {vexlor::REG_DIRECTION, c.direction}};
        EXPECT_EQ(seen, expected);
    }

    const struct {
        uint32_t kbps;
        uint32_t written;
    } rates[] = {{38000, 4750000}, {40000000, 0xFFFFFFFFu}};
    for (const auto& r : rates) {
        card.RecordPortWrites(true);
        CardSetRate(r.kbps);
        card.RecordPortWrites(false);
        bool found = false;
        for (const auto& w : card.TakePortWrites())
            found |= w.offset == vexlor::REG_OUT_RATE && w.value == r.written;
        EXPECT_TRUE(found) << r.kbps;
    }
    EXPECT_EQ(CardStopTransfer(), 0);
}

TEST_F(CardControl, InputStatusAsTheCardReportsIt)
{
    machine::AsiCard& card = AddCard({});
    Boot();
    ASSERT_EQ(CardOpen(0), 0);
    const struct {
        uint32_t status;
        int locked;
        int kbps;
    } cases[] = {{0x80000FA0u, 1, 12032}, {0x00000FA0u, 0, 12032}};
    for (const auto& c : cases) {
        card.ForceRegister(vexlor::REG_IN_STATUS, c.status);
        EXPECT_EQ(CardInputLocked(), c.locked) << std::hex << c.status;
        EXPECT_EQ(CardInputRateKbps(), c.kbps) << std::hex << c.status;
    }
    card.ForceRegister(vexlor::REG_IN_STATUS, std::nullopt);
    CardClose();
    // Closed: the failed read is neither a lock nor a rate.
    EXPECT_EQ(CardInputLocked(), 0);
    EXPECT_EQ(CardInputRateKbps(), 0);
}

TEST_F(CardControl, CaptureDeliversConsecutiveBlocks)
{
    CardOptions o;
    o.input = machine::OpenInput(machine::ParseInputBinding("generator:60"));
    machine::AsiCard& card = AddCard(std::move(o));
    Boot();
    ASSERT_EQ(CardOpen(0), 0);
    // As a recording does: the Record button starts the card, and so does
    // the capture thread.
    ASSERT_EQ(CardStart(true), 0);
    ASSERT_EQ(CardStart(true), 0);

    std::vector<uint8_t> stream;
    std::vector<uint8_t> block(DMA_BLOCK_SIZE);
    for (int i = 0; i < 6; ++i) {
        const int n = CardRead(block.data(), DMA_BLOCK_SIZE);
        ASSERT_EQ(n, static_cast<int>(DMA_BLOCK_SIZE)) << "block " << i;
        stream.insert(stream.end(), block.begin(), block.end());
    }
    uint64_t packets = 0;
    EXPECT_EQ(CheckSequence(stream, &packets), "");
    EXPECT_GT(packets, 6u * DMA_BLOCK_SIZE / 188 / 2);
    EXPECT_EQ(card.Counters().overflowBytes, 0u);
}

// An input whose bytes arrive only once the test lets them: the start of a
// generated stream, a few blocks of it.
class GatedInput : public machine::InputBinding {
public:
    explicit GatedInput(size_t budget = 3 * DMA_BLOCK_SIZE) : m_left(budget) {}
    std::atomic<bool> open{false};
    uint64_t RateBitsPerSecond() const override { return 0; }
    size_t Read(uint8_t* dst, size_t max) override
    {
        if (!open.load() || m_left == 0)
            return 0;
        const size_t n = std::min({max, m_left, size_t{188 * 64}});
        m_gen.Read(dst, n);
        m_left -= n;
        return n;
    }

private:
    machine::TsGenerator m_gen{38'000'000};
    size_t m_left;
};

TEST_F(CardControl, ReadWithoutInputGivesNothingAndTheLaterBlockArrivesWhole)
{
    CardOptions o;
    auto gate = std::make_unique<GatedInput>();
    GatedInput& input = *gate;
    o.input = std::move(gate);
    AddCard(std::move(o));
    Boot();
    ASSERT_EQ(CardOpen(0), 0);
    ASSERT_EQ(CardStart(true), 0);

    std::vector<uint8_t> block(DMA_BLOCK_SIZE);
    EXPECT_EQ(CardRead(block.data(), DMA_BLOCK_SIZE), 0);
    input.open = true;
    ASSERT_EQ(CardRead(block.data(), DMA_BLOCK_SIZE), static_cast<int>(DMA_BLOCK_SIZE));
    // The generator's stream from its first byte: nothing lost, nothing read twice.
    std::vector<uint8_t> expected(DMA_BLOCK_SIZE);
    machine::TsGenerator(38'000'000).Read(expected.data(), expected.size());
    EXPECT_TRUE(block == expected);
}

// The block of an earlier run, armed and taken by the card after its reader
// gave up, must not release the first wait of the next start.
TEST_F(CardControl, AnInterruptOfTheLastRunDoesNotReleaseTheNextRead)
{
    CardOptions o;
    auto gate = std::make_unique<GatedInput>(DMA_BLOCK_SIZE);
    GatedInput& input = *gate;
    o.input = std::move(gate);
    machine::AsiCard& card = AddCard(std::move(o));
    Boot();
    ASSERT_EQ(CardOpen(0), 0);
    ASSERT_EQ(CardStart(true), 0);
    std::vector<uint8_t> block(DMA_BLOCK_SIZE);
    ASSERT_EQ(CardRead(block.data(), DMA_BLOCK_SIZE), 0);

    // The one block the input has arrives; its interrupt signals the event
    // with nobody waiting.
    input.open = true;
    ASSERT_TRUE(card.WaitUntil([](const machine::CardCounters& c) { return c.blocksToHost == 1; }, WAIT));
    // The block is done; its interrupt is serviced once the card's request
    // reads as acknowledged, then the routine's DPC has been queued and runs.
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    while (card.ReadPort32(vexlor::REG_INTCSR) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    HalTestWaitDeliveryIdle();
    KeFlushQueuedDpcs();

    ASSERT_EQ(CardStart(true), 0);
    EXPECT_EQ(CardRead(block.data(), DMA_BLOCK_SIZE), 0);
}

TEST_F(CardControl, CloseReleasesAReaderThatNoBlockReaches)
{
    CardOptions quiet;
    quiet.input = machine::OpenInput(machine::ParseInputBinding("null"));
    AddCard(std::move(quiet));
    Boot();
    ASSERT_EQ(CardOpen(0), 0);
    ASSERT_EQ(CardStart(true), 0);

    std::atomic<bool> reading{false};
    std::atomic<int> last{0};
    std::thread reader([&] {
        std::vector<uint8_t> block(DMA_BLOCK_SIZE);
        int n;
        do {
            reading = true;
            n = CardRead(block.data(), DMA_BLOCK_SIZE);
        } while (n >= 0);
        last = n;
    });
    while (!reading.load())
        std::this_thread::yield();
    EXPECT_EQ(CardClose(), 1);
    reader.join();
    EXPECT_EQ(last.load(), -1);
}

}  // namespace
}  // namespace cardtest
