// The player end to end on the headless host: a playlist built through the
// file dialog, played to the card and to the USB box, and what each output
// carried compared with the files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "app/metrics.h"
#include "app/player/play_thread.h"
#include "card/card_client.h"
#include "machine/asi_card.h"
#include "platform/user/file.h"
#include "ts/stream_analysis.h"
#include "tests/player/player_fixture.h"
#include "usbtx/usbtx.h"

namespace playertest {
namespace {

// Each 204-byte packet without the 16 bytes after its first 188.
std::vector<uint8_t> Stripped204(const std::vector<uint8_t>& file) {
    std::vector<uint8_t> out;
    for (size_t p = 0; p < file.size(); p += 204)
        out.insert(out.end(), file.begin() + static_cast<long>(p),
                   file.begin() + static_cast<long>(std::min(p + 188, file.size())));
    return out;
}

TEST_F(PlayerTest, NormalPlayToCardCarriesEveryWholePacketAndSaysWhatItLeftOut) {
    Metrics::Process().Reset();
    Boot();
    Open();
    const auto a = MakeTs(188, 6000, 1, 15040, 20, 100);  // a cut last packet
    const auto b = MakeTs(204, 3000, 2, 16320);
    const auto c = MakeTs(188, 120, 3);                   // under 32,767 bytes
    for (const auto& [name, bytes] : {std::pair{"a.ts", a}, {"b.ts", b}, {"c.ts", c}}) Add(WriteFile(name, bytes));
    ASSERT_EQ(D().ListRowCount(P::IDC_LIST), 3);
    EXPECT_EQ(Column(COL_PACKET_SIZE), (std::vector<std::string>{"188", "204", "188"}));
    EXPECT_EQ(Column(COL_RATE), (std::vector<std::string>{"15.040", "16.320", "15.040"}));

    Play(P::IDC_NORMAL_PLAY);
    EXPECT_EQ(D().Title(), "ZO Vezeze(H: 20090501 S: 1004022)");
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(D().OpenedOutput(), PlayOutput::None);
    // B's 204-byte packets reach the card as 188-byte packets.
    const std::vector<uint8_t> strippedB = Stripped204(b);
    const std::vector<uint8_t> wholeA(a.begin(), a.end() - 100);
    const std::vector<uint8_t> expected = Concat({&wholeA, &strippedB, &c});
    const std::vector<uint8_t> out = WithoutStuffing(CardOutput(0).Bytes());
    ASSERT_GE(out.size(), expected.size());
    EXPECT_EQ(std::mismatch(expected.begin(), expected.end(), out.begin()).first - expected.begin(),
              static_cast<long>(expected.size()));
    // The counters count the files' bytes, A's cut packet aside.
    const uint64_t files = a.size() - 100 + b.size() + c.size();
    EXPECT_EQ(PlayedBytes.load(), files);
    EXPECT_EQ(D().LeftOutBytes(), 100u);

    Host().Advance(1000);
    EXPECT_EQ(D().ItemText(P::IDC_STATUS), "Stop");
    EXPECT_EQ(D().Title(), "ZO Vezeze(H: 20090501 S: 1004022)");
    EXPECT_EQ(MessageTexts(), std::vector<std::string>{Path("a.ts") + ": 100 bytes that are no whole packets not played"});
    // The status tick published the play for monitoring: all of it, on the card, and over.
    const Metrics::Output& card = *Metrics::Process().At(0);
    EXPECT_EQ(card.playedBytes.load(), files);
    EXPECT_EQ(card.playing.load(), 0u);
    EXPECT_EQ(card.playRow.load(), 0u);
    EXPECT_EQ(Metrics::Process().At(METRICS_USB_OUTPUT)->playedBytes.load(), 0u);
}

TEST_F(PlayerTest, NormalPlayToUsbBoxCarriesEveryByte) {
    Metrics::Process().Reset();
    Boot();
    Open();
    ChooseOutput(OUTPUT_USB);
    EXPECT_EQ(D().ComboCount(P::IDC_DEVICE), 1);
    EXPECT_EQ(D().ComboItem(P::IDC_DEVICE, 0), "Device-0");
    const auto a = MakeTs(188, 9000, 1, 15040, 20, 77);
    const auto b = MakeTs(204, 100, 2, 16320);
    Add(WriteFile("a.ts", a));
    Add(WriteFile("b.ts", b));
    Play(P::IDC_NORMAL_PLAY);
    ASSERT_TRUE(WaitEnded());
    std::vector<uint8_t> expected(a.begin(), a.end() - 77);  // whole packets only
    expected.insert(expected.end(), b.begin(), b.end());
    ASSERT_TRUE(BoxOutput().WaitBytes(expected.size(), WAIT));
    EXPECT_EQ(BoxOutput().Bytes(), expected);
    EXPECT_TRUE(Notices().empty());
    Host().Advance(1000);
    EXPECT_EQ(Metrics::Process().At(METRICS_USB_OUTPUT)->playedBytes.load(), expected.size());
    EXPECT_EQ(Metrics::Process().At(0)->playedBytes.load(), 0u);
}

// A file of 204-byte packets: the card sends each packet's first 188 bytes
// at the file's rate x 188/204 (its register in whole kbit/s, the nearest),
// so a receiver finds a sync byte every 188 bytes; the USB box gets the file
// as it is, at the rate it measures, to the millibit.
TEST_F(PlayerTest, A204ByteFileGoesToTheCardIn188BytePacketsAtItsRateScaled) {
    Boot();
    Open();
    // 16,321 kbit/s: x 188/204 is 15,040.9, which truncation would make 15,040.
    const auto file = MakeTs(204, 7000, 1, 16'321);
    const std::string path = WriteFile("b.ts", file);
    Add(path);
    ASSERT_EQ(Column(COL_PACKET_SIZE), (std::vector<std::string>{"204"}));
    File measured;
    ASSERT_TRUE(measured.Open(path, File::modeRead | File::typeBinary));
    int packetSize = 0, spanMs = 0;
    TsMeasureDetails details;
    ASSERT_GT(MeasureTsFile(measured, packetSize, spanMs, TsDiagnostics{}, &details), 0);
    const auto cardKbps = static_cast<uint32_t>(std::llround(details.bitsPerSecond * 188 / 204 / 1000));
    EXPECT_EQ(cardKbps, 15'041u);

    Card(0).RecordPortWrites(true);
    Play(P::IDC_SINGLE_PLAY);
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(RateWrites(Card(0)), (std::vector<uint32_t>{cardKbps * 1000 / 8}));
    const std::vector<uint8_t> out = CardOutput(0).Bytes();
    for (size_t p = 0; p + 188 <= out.size(); p += 188) ASSERT_EQ(out[p], 0x47) << "packet at " << p;
    const std::vector<uint8_t> expected = Stripped204(file);
    std::vector<uint8_t> real = WithoutStuffing(out);
    ASSERT_GE(real.size(), expected.size());
    real.resize(expected.size());  // the stuffing after it may end cut
    EXPECT_EQ(real, expected);
    EXPECT_EQ(PlayedBytes.load(), file.size());

}

// Seamless Single Loop of a 204-byte file on the card: every restart starts
// on a whole 188-byte packet again and the counters run on across it.
TEST_F(PlayerTest, ASeamlessLoopOfA204ByteFileKeepsPacketsAndCountersWholeOnTheCard) {
    Boot();
    Open();
    D().SetSeamless(true);
    const auto file = MakeTs(204, 1001, 1);  // 1001 packets: each restart would break the counter
    Add(WriteFile("b.ts", file));
    Play(P::IDC_SINGLE_LOOP);
    // 40 passes handed over: more than the rings and the FIFO hold has gone out.
    ASSERT_TRUE(WaitServing([] { return LoopCount.load() >= 40; }));
    ASSERT_TRUE(Op().Click(P::IDC_STOP));
    ASSERT_TRUE(WaitEnded());
    const std::vector<uint8_t> out = CardOutput(0).Bytes();
    int last = -1;
    uint64_t packets = 0;
    for (size_t p = 0; p + 188 <= out.size(); p += 188) {
        ASSERT_EQ(out[p], 0x47) << "packet at " << p;
        if (((out[p + 1] & 0x1F) << 8 | out[p + 2]) != 0x100) continue;
        const int cc = out[p + 3] & 0x0F;
        if (last >= 0) {
            ASSERT_EQ(cc, (last + 1) & 0x0F) << "packet " << packets;
        }
        last = cc;
        ++packets;
    }
    EXPECT_GT(packets, 2u * 1001);
}

TEST_F(PlayerTest, A204ByteFileGoesToTheBoxAsItIsAtItsExactRate) {
    Boot();
    Open();
    ChooseOutput(OUTPUT_USB);
    const auto file = MakeTs(204, 7000, 1, 16'321);
    const std::string path = WriteFile("b.ts", file);
    Add(path);
    File measured;
    ASSERT_TRUE(measured.Open(path, File::modeRead | File::typeBinary));
    int packetSize = 0, spanMs = 0;
    TsMeasureDetails details;
    ASSERT_GT(MeasureTsFile(measured, packetSize, spanMs, TsDiagnostics{}, &details), 0);
    Play(P::IDC_SINGLE_PLAY);
    ASSERT_TRUE(WaitEnded());
    ASSERT_TRUE(BoxOutput().WaitBytes(file.size(), WAIT));
    EXPECT_EQ(BoxOutput().Bytes(), file);
    EXPECT_EQ(Box().Counters().rateMilliBps, static_cast<uint64_t>(std::llround(details.bitsPerSecond * 1000)))
        << "the box takes the exact rate, not whole kbit/s";
    EXPECT_NE(Box().Counters().rateMilliBps % 1'000'000, 0u);
}

// Stop cuts a play at once: what reached the output is a prefix of the
// playlist, and neither the thread nor the output is left behind.
class PlayerStopTest : public PlayerTest, public ::testing::WithParamInterface<int> {};

TEST_P(PlayerStopTest, StopLeavesAPrefixAndNoThread) {
    const int output = GetParam();
    Boot();
    Open();
    if (output == OUTPUT_USB) ChooseOutput(OUTPUT_USB);
    const auto a = MakeTs(188, 6000, 1), b = MakeTs(188, 6000, 2), c = MakeTs(188, 6000, 3);
    for (const auto& [name, bytes] : {std::pair{"a.ts", a}, {"b.ts", b}, {"c.ts", c}}) Add(WriteFile(name, bytes));
    const std::vector<uint8_t> all = Concat({&a, &b, &c});
    BlockGate& gate = Gate(2);
    Play(P::IDC_NORMAL_PLAY);
    ASSERT_TRUE(WaitArrived(3));  // B's first block held
    // The card's stuffing carries all of A out of its FIFO; the box's
    // library holds A (less than it sends without a drain).
    if (output == OUTPUT_PCI) {
        ASSERT_TRUE(WaitServing([&] { return CardPlayedBytes() >= a.size(); }));
    }
    Host().Advance(1000);
    EXPECT_EQ(D().ItemText(P::IDC_STATUS), "Status:Normal Play");
    // What the output has played: all of A's 1,128,000 bytes, or nothing.
    EXPECT_EQ(D().ItemText(P::IDC_PLAYED), output == OUTPUT_PCI ? "Played:1.79424M" : "Played:0.0000M");
    EXPECT_EQ(D().ItemText(P::IDC_LOOP), "Loop:0");
    EXPECT_EQ(D().ListHotItem(P::IDC_LIST), 1);
    EXPECT_EQ(D().Item(P::IDC_PROGRESS).rangeMax, PROGRESS_STEPS);
    // The bar shows the file on air, A: played out, or not begun.
    EXPECT_EQ(D().ProgressPos(P::IDC_PROGRESS), output == OUTPUT_PCI ? PROGRESS_STEPS : 0);

    ASSERT_TRUE(Op().Click(P::IDC_STOP));
    EXPECT_EQ(StopFlag.load(), 1u);
    EXPECT_EQ(D().OpenedOutput(), PlayOutput::None);
    gate.Open();
    ASSERT_TRUE(WaitEnded());
    EXPECT_FALSE(D().PlayThreadRunning());
    EXPECT_EQ(PlayedBytes.load(), a.size());  // the held block met a closed output

    std::vector<uint8_t> out;
    if (output == OUTPUT_USB) {
        ASSERT_TRUE(Box().WaitUntil([](const auto& k) { return k.outputBytes == k.receivedBytes; }, WAIT));
        out = BoxOutput().Bytes();
        EXPECT_EQ(UsbHandle.load(), nullptr);
    } else {
        out = CardOutput(0).Bytes();
        out.resize(out.size() / 188 * 188);  // the stop may cut a packet
        out = WithoutStuffing(out);
        EXPECT_EQ(D().Title(), "ZO Vezeze(H: 20090501 S: 1004022)");
    }
    EXPECT_LT(out.size(), all.size());
    EXPECT_TRUE(std::equal(out.begin(), out.end(), all.begin()));
    Host().Advance(1000);
    EXPECT_EQ(D().ItemText(P::IDC_STATUS), "Stop");
    if (output == OUTPUT_PCI) {
        EXPECT_EQ(D().Title(), "ZO Vezeze(H: 20090501 S: 1004022)");
    }
    EXPECT_TRUE(MessageTexts().empty());
}

INSTANTIATE_TEST_SUITE_P(Outputs, PlayerStopTest, ::testing::Values(OUTPUT_PCI, OUTPUT_USB),
                         [](const auto& info) { return info.param == OUTPUT_PCI ? "Card" : "UsbBox"; });

}  // namespace
}  // namespace playertest
