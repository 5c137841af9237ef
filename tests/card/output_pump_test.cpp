// Playout through the whole path: PlayRing, feeder, DmaRing, DMA writer,
// driver, card, and what the card's ASI output emitted.
#include <gtest/gtest.h>

#include <thread>

#include "card/card_client.h"
#include "card/ts_ring.h"
#include "tests/card/card_stack.h"
#include "machine/asi_card.h"

// The drain counts on the card's output FIFO: the client's figure must be the
// card's own.
static_assert(CARD_OUT_FIFO_BLOCKS == machine::CARD_OUT_FIFO_BLOCKS,
              "the card client's output FIFO size differs from the card's");

namespace cardtest {
namespace {

// Fast enough that a test plays in a fraction of a second, paced all the
// same, so that the card's output FIFO really holds blocks back.
constexpr uint32_t PLAY_KBPS = 80000;

class OutputPump : public CardStack {
protected:
    void SetUp() override
    {
        m_card = &AddPlayoutCard(&m_sink);
        Boot();
    }

    void StartPlayout()
    {
        ASSERT_EQ(CardOpen(0), 0);
        ASSERT_EQ(CardStart(false), 0);
        ASSERT_GT(CardSetRate(PLAY_KBPS), 0);
    }

    // Waits until the card has taken `more` blocks beyond those taken now.
    void AwaitBlocksTaken(uint64_t more)
    {
        const uint64_t target = m_card->Counters().blocksFromHost + more;
        ASSERT_TRUE(m_card->WaitUntil([&](const machine::CardCounters& c) { return c.blocksFromHost >= target; },
                                      WAIT));
    }

    machine::AsiCard* m_card = nullptr;
    machine::MemoryOutput* m_sink = nullptr;
};

TEST_F(OutputPump, FilePlaysOutWholeWithItsTail)
{
    // Whole packets; a partial last packet; the 1 MiB play block with a
    // partial packet inside the ring's wrap.
    uint8_t fileId = 0;
    for (const size_t length : {size_t{188 * 3000}, size_t{1000000}, size_t{(3u << 20) + 77}}) {
        SCOPED_TRACE(length);
        const size_t before = m_sink->Size();
        StartPlayout();
        const auto file = MakeFile(length, ++fileId);
        ASSERT_EQ(PutFile(file), static_cast<int>(length));
        ASSERT_EQ(CardDrainPlayData(DRAIN_TIMEOUT_MS), 0);
        const auto out = m_sink->Bytes();
        // The run starts after the last run's output; the card's reset at
        // start may cut a null packet of the last run short.
        size_t from = before;
        while (from < out.size() && std::memcmp(&out[from], file.data(), 188) != 0)
            ++from;
        const Stripped s = StripStuffing(out, from, file.size());
        EXPECT_TRUE(s.real == file);
        EXPECT_TRUE(s.onlyStuffingAfter);
        // Drained, every byte put has left the output: the stuffing is not counted.
        EXPECT_EQ(CardPlayedBytes(), length);
        EXPECT_EQ(CardClose(), 1);
        EXPECT_EQ(CardPlayedBytes(), length) << "kept after the close";
    }
}

TEST_F(OutputPump, LessThanAPacketWaitsForMoreUntilDrained)
{
    StartPlayout();
    const auto file = MakeFile(1000000, 2);
    ASSERT_EQ(CardPutPlayData(file.data(), static_cast<uint32_t>(file.size())), 1000000);
    // 524,144 and then 475,828 bytes go on; 28 wait for a packet's worth.
    while (TsRingFill(PlayRing) != 28)
        std::this_thread::yield();
    AwaitBlocksTaken(4);
    EXPECT_EQ(TsRingFill(PlayRing), 28u);
    ASSERT_EQ(CardDrainPlayData(DRAIN_TIMEOUT_MS), 0);
    EXPECT_EQ(TsRingFill(PlayRing), 0u);
    const Stripped s = StripStuffing(m_sink->Bytes(), 0, file.size());
    EXPECT_TRUE(s.real == file);
    EXPECT_TRUE(s.onlyStuffingAfter);
}

TEST_F(OutputPump, NothingToPlayGivesOnlyStuffing)
{
    StartPlayout();
    ASSERT_TRUE(m_sink->WaitBytes(3 * DMA_BLOCK_SIZE, WAIT));
    const auto out = m_sink->Bytes();
    const Stripped s = StripStuffing(out, 0, 0);
    EXPECT_TRUE(s.onlyStuffingAfter);
    // Drained with nothing put: at once.
    EXPECT_EQ(CardDrainPlayData(DRAIN_TIMEOUT_MS), 0);
}

TEST_F(OutputPump, ClosingEndsPutsAndTheThreadsEvenWhenTheCardNeverAnswers)
{
    StartPlayout();
    // A stopped output: the card's FIFO fills and it takes no more blocks.
    ASSERT_EQ(CardSetRate(0), 0);
    ASSERT_TRUE(m_card->WaitUntil(
        [](const machine::CardCounters& c) { return c.outputFill >= machine::CARD_OUT_FIFO_BYTES; }, WAIT));
    const auto file = MakeFile(188 * 100, 3);
    EXPECT_EQ(CardPutPlayData(file.data(), static_cast<uint32_t>(file.size())), static_cast<int>(file.size()));
    // The play thread's end and the operator's Stop may close at once.
    std::atomic<int> otherResult{0};
    std::thread other([&] { otherResult = CardClose(); });
    EXPECT_EQ(CardClose(), 1);
    other.join();
    EXPECT_EQ(otherResult.load(), 1);
    EXPECT_EQ(CardPutPlayData(file.data(), static_cast<uint32_t>(file.size())), -2);
    EXPECT_EQ(CardDrainPlayData(DRAIN_TIMEOUT_MS), -1);
    // Taken from the player, never played.
    EXPECT_EQ(CardAcceptedBytes(), file.size());
    EXPECT_EQ(CardPlayedBytes(), 0u);
    EXPECT_EQ(FeederStop.load(), 1u);
    EXPECT_EQ(DmaWriterStop.load(), 1u);
}

TEST_F(OutputPump, StartsAndClosesBackToBackLeaveACleanStream)
{
    ASSERT_EQ(CardOpen(0), 0);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(CardStart(false), 0);
        if (i % 2) {
            ASSERT_EQ(CardOpen(0), 0);  // closes, ending the pump, and opens again
        }
    }
    // A second start in playout mode ends the pump the first one started.
    ASSERT_EQ(CardStart(false), 0);
    ASSERT_GT(CardSetRate(PLAY_KBPS), 0);
    const auto first = MakeFile(188 * 4000, 4);
    ASSERT_EQ(PutFile(first), static_cast<int>(first.size()));
    ASSERT_EQ(CardDrainPlayData(DRAIN_TIMEOUT_MS), 0);
    CardClose();

    const size_t before = m_sink->Size();
    StartPlayout();
    const auto second = MakeFile(188 * 3000 + 5, 5);
    ASSERT_EQ(PutFile(second), static_cast<int>(second.size()));
    ASSERT_EQ(CardDrainPlayData(DRAIN_TIMEOUT_MS), 0);

    const auto out = m_sink->Bytes();
    const Stripped a = StripStuffing(out, 0, first.size());
    EXPECT_TRUE(a.real == first);
    size_t from = before;
    while (from < out.size() && std::memcmp(&out[from], second.data(), 188) != 0)
        ++from;
    const Stripped b = StripStuffing(out, from, second.size());
    EXPECT_TRUE(b.real == second);
    EXPECT_TRUE(b.onlyStuffingAfter);
}

TEST_F(OutputPump, ARemovedCardEndsThePlay)
{
    StartPlayout();
    const auto file = MakeFile(1 << 20, 6);
    ASSERT_EQ(PutFile(file), static_cast<int>(file.size()));
    AwaitBlocksTaken(1);
    // The arms fail from now on: the puts end with -2 instead of waiting for
    // ever on full rings.
    m_card->Unplug();
    int r;
    while ((r = CardPutPlayData(file.data(), static_cast<uint32_t>(file.size()))) >= 0)
        std::this_thread::yield();
    EXPECT_EQ(r, -2);
    EXPECT_EQ(CardDrainPlayData(DRAIN_TIMEOUT_MS), -1);
}

}  // namespace
}  // namespace cardtest
