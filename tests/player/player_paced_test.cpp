// PCR-paced play: a VBR file made here goes out at one rate at or above its
// peak, each packet in the slot its PCRs give and null packets between, so
// that each PCR packet's place in the output, over the output's rate, is its
// PCR; across a PCR discontinuity the packets go back to back and the timing
// picks up from the next PCR.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "app/player/pcr_pacer.h"
#include "machine/asi_card.h"
#include "tests/player/player_fixture.h"
#include "ts/ts_packet.h"

namespace playertest {
namespace {

constexpr int PCR_EVERY = 8;
constexpr uint64_t JUMP_TICKS = 10 * 27'000'000ull;  // the discontinuity's jump: 10 s ahead

// MakeTs's packets with a VBR clock: stretches of `stretch` s whose rates
// cycle through `mbps`. From packet `jumpAt` on (when > 0) the PCR is
// JUMP_TICKS further on, and that packet carries the discontinuity indicator.
std::vector<uint8_t> MakeVbrTs(int packets, const std::vector<double>& mbps, double stretch, int jumpAt = 0) {
    std::vector<uint8_t> out = MakeTs(188, packets, 1, 15'040, PCR_EVERY);
    double seconds = 0;
    for (int n = 0; n < packets; ++n) {
        const double rate = mbps[static_cast<size_t>(seconds / stretch) % mbps.size()] * 1e6;
        if (n % PCR_EVERY == 0) {
            uint8_t* p = &out[static_cast<size_t>(n) * 188];
            const uint64_t ticks = static_cast<uint64_t>(std::llround(seconds * 27e6)) + (jumpAt > 0 && n >= jumpAt ? JUMP_TICKS : 0);
            p[5] = static_cast<uint8_t>(0x10 | (n == jumpAt ? 0x80 : 0));
            WriteTsPcr(p, ticks);
        }
        seconds += 188 * 8 / rate;
    }
    return out;
}

uint64_t PcrOf(const uint8_t* p) {
    PcrSample pcr;
    ParsePcr(p, pcr);
    return static_cast<uint64_t>(pcr.Ticks());
}

class PlayerPacedTest : public PlayerTest, public ::testing::WithParamInterface<int> {};

TEST_P(PlayerPacedTest, EachPcrLeavesAtItsTimeAtOneRateAboveThePeak) {
    const bool usb = GetParam() == OUTPUT_USB;
    StackSetup setup;
    setup.cards = {CardSetup{.pace = true}};
    setup.usbPace = true;
    Boot(setup);
    Open();
    D().SetPcrPaced(true);
    // 1.2 s at 5, 20, 10 and 30 Mbit/s by turns, 100 ms each; the PCR
    // jumps 10 s ahead half way.
    const int packets = 13'000, jumpAt = 6'400;
    const std::vector<uint8_t> file = MakeVbrTs(packets, {5, 20, 10, 30}, 0.1, jumpAt);
    Add(WriteFile("vbr.ts", file));
    ChooseOutput(GetParam());
    Card(0).RecordPortWrites(true);
    Play(P::IDC_SINGLE_PLAY);
    ASSERT_TRUE(WaitEnded());

    double bps = 0;
    std::vector<uint8_t> out;
    if (usb) {
        bps = static_cast<double>(Box().Counters().rateMilliBps) / 1000;
        ASSERT_TRUE(Box().WaitUntil([](const auto& k) { return k.outputBytes == k.receivedBytes; }, WAIT));
        out = BoxOutput().Bytes();
    } else {
        const std::vector<uint32_t> rates = RateWrites(Card(0));
        ASSERT_EQ(rates.size(), 1u);
        bps = rates[0] * 8.0;
        out = CardOutput(0).Bytes();
    }
    std::printf("paced at %.3f Mbit/s\n", bps / 1e6);
    // At or above the peak (30 Mbit/s), and not far above it.
    EXPECT_GE(bps, 30e6);
    EXPECT_LT(bps, 30.3e6);

    // The file's packets in order, each with its place in the output.
    std::vector<uint8_t> real;
    std::vector<size_t> places;
    bool nullSinceLastPcr = false, nullAcrossJump = false;
    for (size_t at = 0; at + 188 <= out.size(); at += 188) {
        const uint8_t* p = &out[at];
        ASSERT_EQ(p[0], 0x47) << "at " << at;
        if (((p[1] & 0x1F) << 8 | p[2]) == 0x1FFF) {
            if (!places.empty()) nullSinceLastPcr = true;
            continue;
        }
        const size_t n = places.size();
        if (n % PCR_EVERY == 0) {
            if (n == static_cast<size_t>(jumpAt)) nullAcrossJump = nullSinceLastPcr;
            nullSinceLastPcr = false;
        }
        places.push_back(at);
        real.insert(real.end(), p, p + 188);
    }
    ASSERT_EQ(real.size(), file.size());
    EXPECT_TRUE(real == file);
    EXPECT_FALSE(nullAcrossJump) << "the packets across the discontinuity go back to back";

    // Each PCR's place over the rate against the PCR, from the first PCR of its stretch.
    double worst = 0;
    for (int first : {0, jumpAt}) {
        const int last = first == 0 ? jumpAt : packets;
        const uint64_t pcr0 = PcrOf(&file[static_cast<size_t>(first) * 188]);
        for (int n = first; n < last; n += PCR_EVERY) {
            const double byPlace = static_cast<double>(places[static_cast<size_t>(n)] - places[static_cast<size_t>(first)]) * 8 / bps;
            const double byPcr = static_cast<double>(PcrOf(&file[static_cast<size_t>(n) * 188]) - pcr0) / 27e6;
            worst = std::max(worst, std::fabs(byPlace - byPcr));
        }
    }
    std::printf("worst PCR error by place %.3f ms\n", worst * 1e3);
    EXPECT_LT(worst, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Outputs, PlayerPacedTest, ::testing::Values(int{OUTPUT_PCI}, int{OUTPUT_USB}),
                         [](const auto& info) { return info.param == OUTPUT_PCI ? "Card" : "UsbBox"; });

// What cannot be paced says why.
TEST(PcrPacing, FilesWithoutTwoPcrsInOneStretchCannotBePaced) {
    PcrTimeline none;
    none.grid = {188, 0};
    none.pcrPid = -1;
    EXPECT_EQ(PlanPcrPacing(none, 188, 213.7e6).error, "no PCR in the file");
    PcrTimeline apart = none;
    apart.pcrPid = 0x100;
    apart.points = {{0, 0, false}, {100, 2 * 27'000'000, false}};  // 2 s apart
    EXPECT_FALSE(PlanPcrPacing(apart, 188, 213.7e6).ok);
    PcrTimeline fast = apart;
    fast.points = {{0, 0, false}, {100'000, 27'000'000, false}};  // 150.4 Mbit/s
    const PcrPacing tooFast = PlanPcrPacing(fast, 188, 100e6);
    EXPECT_FALSE(tooFast.ok);
    EXPECT_NE(tooFast.error.find("above the output's 100.000"), std::string::npos) << tooFast.error;
    const PcrPacing fits = PlanPcrPacing(fast, 188, 213.7e6);
    EXPECT_TRUE(fits.ok);
    EXPECT_EQ(fits.kbps, 150'400u);
}

}  // namespace
}  // namespace playertest
