// Playout through the whole path: PlayRing, feeder, DmaRing, DMA writer,
// driver, card, and what the card's ASI output emitted.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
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
    // A stopped output: the file fills the card's FIFO and it takes no more blocks.
    ASSERT_EQ(CardSetRate(0), 0);
    const auto fill = MakeFile(3u << 20, 7);
    ASSERT_EQ(PutFile(fill), static_cast<int>(fill.size()));
    // (The few packets of stuffing before it leave no room for another block.)
    ASSERT_TRUE(m_card->WaitUntil(
        [](const machine::CardCounters& c) {
            return c.outputFill > machine::CARD_OUT_FIFO_BYTES - machine::CARD_BLOCK_SIZE;
        },
        WAIT));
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
    EXPECT_EQ(CardAcceptedBytes(), fill.size() + file.size());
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

// Where the packets of a file start in what the output emitted, from `from`
// on, and where its last packet ends; npos when it is not all there.
struct Placed {
    size_t first = std::string::npos, end = std::string::npos;
};
Placed PlaceOf(const std::vector<uint8_t>& out, size_t from, const std::vector<uint8_t>& file)
{
    Placed p;
    size_t found = 0;
    // The line is on its packet grid from its first byte; a size read while
    // the card was mid-packet is taken back to that packet's start.
    from -= from % 188;
    for (size_t at = from; at + 188 <= out.size() && found < file.size(); at += 188) {
        if (std::memcmp(&out[at], NullPacket().data(), 188) == 0)
            continue;
        if (p.first == std::string::npos) {
            if (std::memcmp(&out[at], file.data(), 188) != 0)
                continue;  // before the run's packet grid (an earlier run's end)
            p.first = at;
        }
        found += 188;
        if (found >= file.size())
            p.end = at + 188;
    }
    return p;
}

// The line carries stuffing while the play engine has nothing ready, but
// never more of it queued than the line needs to stay fed: a file put after
// the line has run on stuffing for a while leaves within a tenth of a
// second's worth of stuffing, at the slowest rate and at the fastest; the
// drain ends soon after its last byte left, having counted every byte; and
// the close ends the line on a whole packet.
TEST_F(OutputPump, TheFileLeadsTheLineAtEveryRate)
{
    uint8_t fileId = 10;
    for (const uint32_t kbps : {1000u, 4000u, 213'000u}) {
        SCOPED_TRACE(std::to_string(kbps) + " kbit/s");
        const uint64_t bytesPerSecond = uint64_t{kbps} * 125;
        const size_t before = m_sink->Size();
        ASSERT_EQ(CardOpen(0), 0);
        ASSERT_EQ(CardStart(false), 0);
        ASSERT_GT(CardSetRate(kbps), 0);
        // A fifth of a second of stuffing first, as a play engine's start may take.
        const uint64_t started = m_card->Counters().outputBytes;
        ASSERT_TRUE(m_card->WaitUntil(
            [&](const machine::CardCounters& c) { return c.outputBytes >= started + bytesPerSecond / 5; }, WAIT));
        const auto file = MakeFile(188 * 200, ++fileId);
        const size_t playedAtPut = m_sink->Size();
        ASSERT_EQ(PutFile(file), static_cast<int>(file.size()));
        ASSERT_EQ(CardDrainPlayData(DRAIN_TIMEOUT_MS), 0);
        const uint64_t playedAtDrain = m_card->Counters().outputBytes;
        EXPECT_EQ(CardPlayedBytes(), file.size());
        EXPECT_EQ(CardUnderrunBytes(), 0u);
        EXPECT_EQ(CardClose(), 1);
        ASSERT_TRUE(m_card->WaitUntil(
            [&](const machine::CardCounters& c) { return c.outputBytes % 188 == 0 && m_sink->Size() == c.outputBytes; },
            WAIT))
            << "the line stops on a whole packet";

        const auto out = m_sink->Bytes();
        const Placed at = PlaceOf(out, before, file);
        ASSERT_NE(at.end, std::string::npos);
        EXPECT_LE(at.first - playedAtPut, bytesPerSecond / 10) << "stuffing queued ahead of the file";
        EXPECT_LE(playedAtDrain - at.end, bytesPerSecond / 2) << "played after the file's last byte, drained";
        const Stripped stripped = StripStuffing(out, at.first, file.size());
        EXPECT_TRUE(stripped.real == file);
        EXPECT_TRUE(stripped.onlyStuffingAfter);
    }
}

// A Stop (the close) ends the line on a whole packet, and what the card
// says it played of the file is what its output emitted of it.
TEST_F(OutputPump, AStopSaysToTheByteWhatLeft)
{
    StartPlayout();
    const auto file = MakeFile(188 * 40'000, 20);
    // Well into the file (a tenth of a second of stuffing stands before it at most).
    const uint64_t atPut = m_card->Counters().outputBytes;
    ASSERT_EQ(PutFile(file), static_cast<int>(file.size()));
    ASSERT_TRUE(m_card->WaitUntil(
        [&](const machine::CardCounters& c) { return c.outputBytes >= atPut + 1'500'000; }, WAIT));
    EXPECT_EQ(CardClose(), 1);
    const uint64_t played = CardPlayedBytes();
    ASSERT_TRUE(m_card->WaitUntil(
        [&](const machine::CardCounters& c) { return c.outputBytes % 188 == 0 && m_sink->Size() == c.outputBytes; },
        WAIT));
    ASSERT_GT(played, 0u);
    ASSERT_LT(played, file.size()) << "the close came before the end";
    EXPECT_EQ(played % 188, 0u);
    const Stripped s = StripStuffing(m_sink->Bytes(), 0, file.size());
    EXPECT_EQ(s.real.size(), played);
    EXPECT_TRUE(std::equal(s.real.begin(), s.real.end(), file.begin()));
}

// Every block the card takes ends on a packet's edge, whole blocks and
// short ones alike: a line that runs dry before the next block, or is
// stopped then, stands between two packets and not inside one. (The card
// holds what it took and has not played: at every pass, what it played
// and what it holds add up to what it took.)
TEST_F(OutputPump, TheCardTakesBlocksThatEndOnAPacketsEdge)
{
    StartPlayout();
    const auto file = MakeFile(188 * 12'000, 21);
    ASSERT_EQ(PutFile(file), static_cast<int>(file.size()));
    uint64_t cut = 0, blocks = 0;
    ASSERT_TRUE(m_card->WaitUntil(
        [&](const machine::CardCounters& c) {
            if ((c.outputBytes + c.outputFill) % 188 != 0)
                cut = c.outputBytes + c.outputFill;
            blocks = c.blocksFromHost;
            return c.outputBytes >= file.size() + 188 * 1000;
        },
        WAIT));
    EXPECT_EQ(cut, 0u) << "a block ended inside a packet, " << cut % 188 << " bytes into it";
    EXPECT_GT(blocks, 4u);
}

// A file's rate takes over on its first byte: the card is armed for the
// output count at which that byte leaves, and takes the rate there.
TEST_F(OutputPump, ARateChangeIsArmedForTheNextFilesFirstByte)
{
    ASSERT_EQ(CardOpen(0), 0);
    ASSERT_EQ(CardStart(false), 0);
    const size_t before = m_sink->Size();
    m_card->RecordPortWrites(true);
    ASSERT_GT(CardSetRate(100'000), 0);
    const auto fast = MakeFile(188 * 4000, 30);
    const auto slow = MakeFile(188 * 100, 31);
    ASSERT_EQ(PutFile(fast), static_cast<int>(fast.size()));
    EXPECT_EQ(CardSetRateAt(2000, fast.size()), 0) << "pending until the slow file's first byte";
    ASSERT_EQ(PutFile(slow), static_cast<int>(slow.size()));
    ASSERT_EQ(CardDrainPlayData(DRAIN_TIMEOUT_MS), 0);

    std::optional<uint32_t> next, at;
    for (const machine::PortWriteRecord& w : m_card->TakePortWrites()) {
        if (w.offset == vexlor::REG_OUT_RATE_NEXT)
            next = w.value;
        if (w.offset == vexlor::REG_OUT_RATE_AT)
            at = w.value;
    }
    ASSERT_TRUE(next && at);
    EXPECT_EQ(*next, 250'000u);
    const auto out = m_sink->Bytes();
    ASSERT_GE(out.size(), before + *at + 188);
    EXPECT_EQ(std::memcmp(&out[before + *at], slow.data(), 188), 0) << "armed for the slow file's first byte";
    EXPECT_EQ(m_card->Counters().rateChangesAt, 1u);
    EXPECT_EQ(CardRegRead(vexlor::REG_OUT_RATE), 250'000);
}

// A pump held up in the middle of a play lets the line run dry: the card
// counts the bytes it lacked, and the client says the same, from the play's
// first byte on (before it, the line only waited for the play).
TEST_F(OutputPump, TheBytesTheLineLackedAreTheCardsCount)
{
    ASSERT_EQ(CardOpen(0), 0);
    ASSERT_EQ(CardStart(false), 0);
    const uint64_t lackedAtStart = m_card->Counters().underflowBytes;
    ASSERT_GT(CardSetRate(4000), 0);
    const auto file = MakeFile(188 * 100, 50);
    ASSERT_EQ(PutFile(file), static_cast<int>(file.size()));
    ASSERT_TRUE(m_card->WaitUntil([&](const machine::CardCounters&) { return CardPlayedBytes() > 0; }, WAIT));
    const uint64_t lackedBefore = m_card->Counters().underflowBytes;
    // The next block the DMA writer arms holds it until the card has run dry.
    std::atomic<bool> held{false};
    m_card->SetPortWriteHook([&](uint32_t offset, uint32_t value) {
        if (offset == vexlor::REG_DMA_START && value == vexlor::DMA_START_HOST_TO_CARD && !held.exchange(true))
            m_card->WaitUntil([&](const machine::CardCounters& c) { return c.underflowBytes > lackedBefore; }, WAIT);
    });
    ASSERT_TRUE(m_card->WaitUntil(
        [&](const machine::CardCounters& c) { return c.underflowBytes > lackedBefore; }, WAIT));
    m_card->SetPortWriteHook({});
    EXPECT_EQ(CardClose(), 1);
    const uint64_t lacked = m_card->Counters().underflowBytes - lackedBefore;
    EXPECT_GT(lacked, 0u);
    EXPECT_GE(CardUnderrunBytes(), lacked);
    EXPECT_LE(CardUnderrunBytes(), m_card->Counters().underflowBytes - lackedAtStart);
}

// A play that falls behind its line: the null packets that kept the line
// fed between two of the play's bytes are what it lacked; the stuffing
// before its first byte and after its last is none.
TEST_F(OutputPump, StuffingBetweenAPlaysFirstByteAndItsDrainIsAnUnderrun)
{
    ASSERT_EQ(CardOpen(0), 0);
    ASSERT_EQ(CardStart(false), 0);
    const uint64_t dryAtStart = m_card->Counters().underflowBytes;
    ASSERT_GT(CardSetRate(4000), 0);
    const size_t before = m_sink->Size();
    const auto first = MakeFile(188 * 200, 40);
    const auto second = MakeFile(188 * 2000, 41);
    ASSERT_EQ(PutFile(first), static_cast<int>(first.size()));
    // The first file has left and the line has run on stuffing for a while.
    ASSERT_TRUE(m_card->WaitUntil([&](const machine::CardCounters&) { return CardPlayedBytes() == first.size(); }, WAIT));
    const uint64_t at = m_card->Counters().outputBytes;
    ASSERT_TRUE(m_card->WaitUntil([&](const machine::CardCounters& c) { return c.outputBytes >= at + 50'000; }, WAIT));
    ASSERT_EQ(PutFile(second), static_cast<int>(second.size()));
    ASSERT_EQ(CardDrainPlayData(DRAIN_TIMEOUT_MS), 0);
    const uint64_t underrun = CardUnderrunBytes();
    EXPECT_EQ(CardClose(), 1);
    const auto out = m_sink->Bytes();
    const Placed a = PlaceOf(out, before, first), b = PlaceOf(out, before, second);
    ASSERT_NE(a.end, std::string::npos);
    ASSERT_NE(b.first, std::string::npos);
    EXPECT_GE(underrun, 50'000u);
    // The stuffing between the files, and beside it only the time the card's
    // line stood dry (none, unless a slow build let the pump fall behind).
    const uint64_t dry = m_card->Counters().underflowBytes - dryAtStart;
    EXPECT_GE(underrun, b.first - a.end);
    EXPECT_LE(underrun, b.first - a.end + dry) << "the stuffing between the files, and only it";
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
