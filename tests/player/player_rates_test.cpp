// Every file of a play at its own rate: a receiver on the paced output finds
// each file's packets over the time its PCRs give, at a change of file and
// at Loop Play's wrap, for the card and for the USB box.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>

#include "machine/asi_card.h"
#include "tests/player/player_fixture.h"
#include "ts/ts_packet.h"

namespace playertest {
namespace {

// Tells the files of MakeTs apart by the id their packets carry, and keeps,
// for each run of one file's packets, the first and last PCR and when each
// arrived (the time of the output's write that completed its packet).
class PcrReceiver {
public:
    struct Run {
        uint8_t fileId = 0;
        uint64_t firstPcr = 0, lastPcr = 0;       // 27 MHz
        int64_t firstArrival = -1, lastArrival = -1;  // ns
        // Every PCR (s from the first) against its arrival (s from the first's).
        std::vector<std::pair<double, double>> points;
        double PcrSpan() const { return static_cast<double>(lastPcr - firstPcr) / 27e6; }
        double ArrivalSpan() const { return static_cast<double>(lastArrival - firstArrival) / 1e9; }
        // Arrival time per PCR time over the whole run (least squares): one
        // late wake-up of a loaded machine moves a few points, not the slope.
        double Slope() const {
            double sx = 0, sy = 0, sxx = 0, sxy = 0;
            for (const auto& [x, y] : points) sx += x, sy += y, sxx += x * x, sxy += x * y;
            const double n = static_cast<double>(points.size());
            return (n * sxy - sx * sy) / (n * sxx - sx * sx);
        }
    };

    void Write(const uint8_t* data, size_t n) {
        const int64_t now = machine::SteadyNowNs();
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < n; ++i) {
            packet_[fill_++] = data[i];
            if (fill_ < 188) continue;
            fill_ = 0;
            Packet(now);
        }
    }
    std::vector<Run> Runs() {
        std::lock_guard lock(mutex_);
        return runs_;
    }

private:
    void Packet(int64_t now) {
        const uint8_t* p = packet_;
        if (((p[1] & 0x1F) << 8 | p[2]) == 0x1FFF) return;  // stuffing
        PcrSample sample;
        const bool pcr = ParsePcr(p, sample) != 0;
        const uint8_t id = pcr ? p[12] : p[4];
        if (runs_.empty() || runs_.back().fileId != id) runs_.push_back(Run{.fileId = id, .points = {}});
        if (!pcr) return;
        const auto value = static_cast<uint64_t>(sample.Ticks());
        Run& run = runs_.back();
        if (run.firstArrival < 0) {
            run.firstPcr = value;
            run.firstArrival = now;
        }
        run.lastPcr = value;
        run.lastArrival = now;
        run.points.emplace_back(static_cast<double>(value - run.firstPcr) / 27e6,
                                static_cast<double>(now - run.firstArrival) / 1e9);
    }

    std::mutex mutex_;
    uint8_t packet_[188] = {};
    size_t fill_ = 0;
    std::vector<Run> runs_;
};

// The receiver's times are the machine's own: a sanitized build runs the
// whole stack several times slower and its output's writes come late by
// tens of milliseconds (on a loaded machine, a run's slope came out 13 %
// off), so there only a rate gone wrong by a whole buffer's time or more is
// told apart from its lateness; a file at the other file's rate is 400 % off.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr double SLOPE_TOLERANCE = 0.25;
#else
constexpr double SLOPE_TOLERANCE = 0.01;
#endif

class PlayerRatesTest : public PlayerTest, public ::testing::WithParamInterface<int> {};

TEST_P(PlayerRatesTest, EachFilePlaysOverItsOwnPcrSpanAcrossAChangeAndAWrap) {
    const bool usb = GetParam() == OUTPUT_USB;
    StackSetup setup;
    setup.cards = {CardSetup{.pace = true}};
    setup.usbPace = true;
    Boot(setup);
    Open();
    // 1.5 s at 20 Mbit/s first (the stuffing before it goes quickly), then
    // 3 s at 4 Mbit/s; the wrap goes from 4 back to 20. (A late change to
    // 4 shortens the slow file by four times the delay.)
    Add(WriteFile("fast.ts", MakeTs(188, 19'947, 1, 20'000)));
    Add(WriteFile("slow.ts", MakeTs(188, 7'979, 2, 4'000)));
    ASSERT_EQ(Column(COL_RATE), (std::vector<std::string>{"20.000", "4.000"}));
    ChooseOutput(GetParam());
    // The output goes on writing until the machine goes: the tap holds the receiver.
    auto receiver = std::make_shared<PcrReceiver>();
    TapOutput(usb ? -1 : 0, [receiver](const uint8_t* data, size_t n) { receiver->Write(data, n); });

    Play(P::IDC_LOOP_PLAY);
    // Fast, slow, fast again (after the wrap), and the next slow begun.
    ASSERT_TRUE(WaitServing([&] { return receiver->Runs().size() >= 4; }));
    ASSERT_TRUE(Op().Click(P::IDC_STOP));
    ASSERT_TRUE(WaitEnded());

    const std::vector<PcrReceiver::Run> runs = receiver->Runs();
    for (size_t i = 0; i < 3; ++i) {
        const PcrReceiver::Run& run = runs[i];
        EXPECT_EQ(run.fileId, i % 2 == 0 ? 1 : 2);
        std::printf("run %zu (file %d): arrival span %.4f s, PCR span %.4f s (%+.0f ppm), slope %+.0f ppm\n", i,
                    run.fileId, run.ArrivalSpan(), run.PcrSpan(), (run.ArrivalSpan() / run.PcrSpan() - 1) * 1e6,
                    (run.Slope() - 1) * 1e6);
        EXPECT_NEAR(run.Slope(), 1.0, SLOPE_TOLERANCE) << "run " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, PlayerRatesTest, ::testing::Values(int{OUTPUT_PCI}, int{OUTPUT_USB}),
                         [](const auto& info) { return info.param == OUTPUT_PCI ? "Card" : "UsbBox"; });

}  // namespace
}  // namespace playertest
