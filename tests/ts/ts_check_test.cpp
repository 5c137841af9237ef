#include "ts/ts_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "tests/ts/mux_fixture.h"
#include "ts/stream_analysis.h"

using namespace tstest;

namespace {

TsCheckReport Check(const std::vector<uint8_t>& bytes, size_t readSize = TS_CHECK_READ_SIZE) {
    TsPacketSize = 0;  // each file measured as if it were the first
    MemoryTsSource source(bytes.data(), bytes.size());
    return CheckTsSource(source, readSize);
}

std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const TsPidCheck* Pid(const TsCheckReport& r, int pid) {
    for (const auto& p : r.pids)
        if (p.pid == pid) return &p;
    return nullptr;
}

std::string Joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& s : items) out += (out.empty() ? "" : "; ") + s;
    return out;
}

// The clean file's clock runs 2700 ticks per 188-byte packet: 15.04 Mbit/s.
constexpr double CLEAN_RATE = 188 * 8 * 27e6 / 2700;

// 9000 packets of 1 ms each (1.504 Mbit/s), the tables every 100 ms, PCRs
// every 30 ms.
Mux SlowMux() {
    Mux m;
    m.packets = 9000;
    m.patEvery = 100;
    m.pmtEvery = 100;
    m.pcrEvery = 30;
    m.clock = [](int i) { return int64_t{i} * 27'000; };
    return m;
}

// Turns a packet into stuffing (the null PID, whose counter nobody checks).
void NullPacket(uint8_t* p) {
    p[1] = 0x1F;
    p[2] = 0xFF;
}

struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> make;
    std::function<void(const TsCheckReport&)> check;
    std::vector<const char*> problems;  // each found in its own problem, in order; no others
};

const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {"clean_cbr", [] { return Mux{}.Build(); },
         [](const TsCheckReport& r) {
             EXPECT_EQ(r.packetSize, 188);
             EXPECT_EQ(r.packets, 6000u);
             EXPECT_EQ(r.leadingGarbage + r.syncLosses + r.syncByteErrors + r.trailingBytes, 0u);
             ASSERT_EQ(r.pids.size(), 3u);
             EXPECT_EQ(Pid(r, 0)->packets, 6u);
             EXPECT_EQ(Pid(r, MUX_PMT_PID)->packets, 6u);
             EXPECT_EQ(Pid(r, MUX_PCR_PID)->packets, 5988u);
             EXPECT_EQ(r.pat.sections, 6u);
             EXPECT_NEAR(r.pat.maxGapMs, 100.0, 1e-6);
             ASSERT_EQ(r.pmts.size(), 1u);
             EXPECT_EQ(r.pmts[0].pid, MUX_PMT_PID);
             EXPECT_NEAR(r.pmts[0].maxGapMs, 100.0, 1e-6);
             ASSERT_EQ(r.pcrs.size(), 1u);
             EXPECT_EQ(r.pcrs[0].pcrs, 60u);
             EXPECT_NEAR(r.pcrs[0].maxIntervalMs, 10.0, 1e-9);
             EXPECT_NEAR(r.pcrs[0].minRate, CLEAN_RATE, 1e-3);
             EXPECT_NEAR(r.pcrs[0].meanRate, CLEAN_RATE, 1e-3);
             EXPECT_NEAR(r.pcrs[0].maxRate, CLEAN_RATE, 1e-3);
             EXPECT_TRUE(r.pcrs[0].Cbr());
             EXPECT_NEAR(r.pcrs[0].driftMs, 0.0, 1e-6);
             EXPECT_EQ(r.playerRate, 15040);
         },
         {}},
        // A stray sync byte in the garbage leads nowhere.
        {"leading_garbage",
         [] {
             std::vector<uint8_t> g(31, 0x00);
             g[5] = TS_SYNC_BYTE;
             return Cat(g, Mux{}.Build());
         },
         [](const TsCheckReport& r) {
             EXPECT_EQ(r.leadingGarbage, 31u);
             EXPECT_EQ(r.packets, 6000u);
             EXPECT_EQ(r.syncLosses, 0u);
         },
         {"31 bytes before the first packet"}},
        // 100 bytes lost inside packet 3050: the next sync bytes are not where
        // they should be, twice, and the stream is found again 100 bytes early.
        // The bytes are missing from one PCR interval: its rate is lower.
        {"sync_loss",
         [] {
             auto s = Mux{}.Build();
             s.erase(s.begin() + 3050 * 188 + 20, s.begin() + 3050 * 188 + 120);
             return s;
         },
         [](const TsCheckReport& r) {
             EXPECT_EQ(r.syncLosses, 1u);
             EXPECT_EQ(r.syncByteErrors, 0u);  // the missing sync bytes are the loss's own
             EXPECT_EQ(r.packets, 6000u);
             EXPECT_EQ(r.continuityErrors, 0u);
             EXPECT_NEAR(r.pcrs[0].minRate, CLEAN_RATE * (100 * 188 - 100) / (100 * 188), 1e-3);
         },
         {"1 sync loss", "VBR"}},
        // One corrupted sync byte is an error but does not lose the sync, nor
        // does it make its successor a continuity error.
        {"sync_byte_error",
         [] {
             Mux m;
             m.edit = [](uint8_t* p, int i) {
                 if (i == 2500) p[0] = 0x46;
             };
             return m.Build();
         },
         [](const TsCheckReport& r) {
             EXPECT_EQ(r.syncLosses, 0u);
             EXPECT_EQ(r.syncByteErrors, 1u);
             EXPECT_EQ(r.packets, 5999u);
             EXPECT_EQ(r.continuityErrors, 0u);
         },
         {"1 sync byte error"}},
        // Sync bytes zeroed in three packets whose headers are intact: a PCR
        // packet (PCRs 20.1 ms apart), a payload packet and a PAT. Each is
        // one error; neither the counters nor the PCR interval charge again.
        {"sync_bytes_zeroed_each_one_error",
         [] {
             Mux m;
             m.pcrEvery = 201;
             m.edit = [](uint8_t* p, int i) {
                 if (i == 2 + 201 * 10 || i == 3050 || i == 4000) p[0] = 0x00;
             };
             return m.Build();
         },
         [](const TsCheckReport& r) {
             EXPECT_EQ(r.syncByteErrors, 3u);
             EXPECT_EQ(r.continuityErrors, 0u);
             EXPECT_EQ(r.pcrs[0].repetitionErrors, 0u);
             EXPECT_NEAR(r.pcrs[0].maxIntervalMs, 20.1, 1e-9);
         },
         {"3 sync byte errors"}},
        // The successor is still judged against the last good packet: one
        // more packet lost just after the damaged one is a continuity error.
        {"sync_byte_error_then_loss",
         [] {
             Mux m;
             m.ccSkipAt = 3051;
             m.edit = [](uint8_t* p, int i) {
                 if (i == 3050) p[0] = 0x00;
             };
             return m.Build();
         },
         [](const TsCheckReport& r) { EXPECT_EQ(Pid(r, MUX_PCR_PID)->continuityErrors, 1u); },
         {"1 sync byte error", "1 continuity error"}},
        // Two bad sync bytes in a row lose the sync; a third, alone, does not:
        // the verdict names both.
        {"sync_loss_and_byte_error",
         [] {
             Mux m;
             m.edit = [](uint8_t* p, int i) {
                 if (i == 1000 || i == 1001 || i == 4000) p[0] = 0x46;
             };
             return m.Build();
         },
         [](const TsCheckReport& r) {
             EXPECT_EQ(r.syncLosses, 1u);
             EXPECT_EQ(r.syncByteErrors, 1u);
         },
         // The two packets lost with the sync are continuity errors; the
         // single bad sync byte is not.
         {"1 sync loss", "1 sync byte error", "2 continuity errors"}},
        {"transport_error",
         [] {
             Mux m;
             m.edit = [](uint8_t* p, int i) {
                 if (i == 1234 || i == 4000) p[1] |= 0x80;
             };
             return m.Build();
         },
         [](const TsCheckReport& r) {
             EXPECT_EQ(r.transportErrors, 2u);
             EXPECT_EQ(Pid(r, MUX_PCR_PID)->transportErrors, 1u);
             EXPECT_EQ(Pid(r, 0)->transportErrors, 1u);
             EXPECT_EQ(r.continuityErrors, 0u);
             // The damaged PAT packet may have carried its section: the
             // gap stays the mux's 100 ms.
             EXPECT_NEAR(r.pat.maxGapMs, 100.0, 1e-6);
             EXPECT_EQ(r.pat.sections, 5u);
         },
         // The counters after a damaged packet are not held against the stream.
         {"2 transport errors"}},
        // Transport errors on the PCR packet and its neighbours (PCRs 20.1 ms
        // apart) are three errors, not a PCR gap besides.
        {"transport_errors_around_a_pcr",
         [] {
             Mux m;
             m.pcrEvery = 201;
             m.edit = [](uint8_t* p, int i) {
                 if (i >= 2 + 201 * 10 - 1 && i <= 2 + 201 * 10 + 1) p[1] |= 0x80;
             };
             return m.Build();
         },
         [](const TsCheckReport& r) {
             EXPECT_EQ(r.transportErrors, 3u);
             EXPECT_EQ(r.continuityErrors, 0u);
             EXPECT_EQ(r.pcrs[0].repetitionErrors, 0u);
             EXPECT_NEAR(r.pcrs[0].maxIntervalMs, 20.1, 1e-9);
         },
         {"3 transport errors"}},
        // A gap the damage cannot explain is still one: PCRs 90 ms apart with
        // a transport error at a third of the way count as 60 ms.
        {"transport_error_inside_a_long_pcr_gap",
         [] {
             Mux m;
             m.pcrEvery = 900;
             m.edit = [](uint8_t* p, int i) {
                 if (i == 2 + 900 + 300) p[1] |= 0x80;
             };
             return m.Build();
         },
         [](const TsCheckReport& r) { EXPECT_NEAR(r.pcrs[0].maxIntervalMs, 90.0, 1e-9); },
         {"1 transport error", "PCR 0x0100 gap 90.0 ms"}},
        {"continuity_error",
         [] {
             Mux m;
             m.ccSkipAt = 3333;
             return m.Build();
         },
         [](const TsCheckReport& r) {
             EXPECT_EQ(Pid(r, MUX_PCR_PID)->continuityErrors, 1u);
             EXPECT_EQ(r.continuityErrors, 1u);
         },
         {"1 continuity error"}},
        // Once repeated is a duplicate, allowed; twice is an error.
        {"duplicate_packet",
         [] {
             Mux m;
             m.duplicates = {3333};
             return m.Build();
         },
         [](const TsCheckReport& r) { EXPECT_EQ(r.continuityErrors, 0u); }, {}},
        {"packet_three_times",
         [] {
             Mux m;
             m.duplicates = {3333, 3334};
             return m.Build();
         },
         [](const TsCheckReport& r) { EXPECT_EQ(r.continuityErrors, 1u); }, {"1 continuity error"}},
        // A packet without payload at 2010 does not advance the counter; the
        // counter skips at PCR packet 2102, which carries the discontinuity
        // indicator: no error.
        {"adaptation_only_and_discontinuity",
         [] {
             Mux m;
             m.edit = [](uint8_t* p, int i) {
                 if (TsPid(p) != MUX_PCR_PID || i < 2010) return;
                 if (i == 2010) {
                     p[3] = static_cast<uint8_t>(0x20 | (p[3] & 0x0F));  // adaptation field only
                     p[4] = 183;
                     p[5] = 0x00;
                 } else {
                     p[3] = static_cast<uint8_t>((p[3] & 0xF0) | ((p[3] - 1) & 0x0F));
                 }
             };
             m.ccSkipAt = 2102;
             m.discontinuity = [](int i) { return i == 2102; };
             return m.Build();
         },
         [](const TsCheckReport& r) {
             EXPECT_EQ(r.continuityErrors, 0u);
             EXPECT_EQ(r.pcrs[0].flaggedDiscontinuities, 1u);
         },
         {}},
        // The clock jumps 10 s forward at PCR packet 3002, flagged: no error of
        // its own, but the player measures first to last PCR across it.
        {"flagged_pcr_jump",
         [] {
             Mux m;
             m.clock = [](int i) { return int64_t{i} * MUX_TICKS_PER_PACKET + (i >= 3002 ? 270'000'000 : 0); };
             m.discontinuity = [](int i) { return i == 3002; };
             return m.Build();
         },
         [](const TsCheckReport& r) {
             EXPECT_EQ(r.pcrs[0].flaggedDiscontinuities, 1u);
             EXPECT_EQ(r.pcrs[0].unflaggedJumps, 0u);
             EXPECT_EQ(r.pcrs[0].repetitionErrors, 0u);
             EXPECT_TRUE(r.pcrs[0].Cbr());
             EXPECT_NEAR(r.pcrs[0].meanRate, CLEAN_RATE, 1e-3);
             EXPECT_NEAR(r.pat.maxGapMs, 100.0, 1e-6);
             // 5900 packets over 590 ms + 10 s.
             EXPECT_EQ(r.playerRate, std::lround(5900.0 * 188 * 8 / 10.59 / 1000));  // to the nearest kbit/s
         },
         {"player rate 0.838 Mbit/s, mean 15.040"}},
        {"unflagged_pcr_jump",
         [] {
             Mux m;
             m.clock = [](int i) { return int64_t{i} * MUX_TICKS_PER_PACKET + (i >= 3002 ? 270'000'000 : 0); };
             return m.Build();
         },
         [](const TsCheckReport& r) {
             EXPECT_EQ(r.pcrs[0].unflaggedJumps, 1u);
             EXPECT_EQ(r.pcrs[0].flaggedDiscontinuities, 0u);
         },
         {"PCR 0x0100 1 unflagged jump", "player rate"}},
        // A jump back is a jump too, however small.
        {"pcr_jump_back",
         [] {
             Mux m;
             m.clock = [](int i) { return int64_t{i} * MUX_TICKS_PER_PACKET - (i >= 3002 ? 27'000 * 20 : 0); };
             return m.Build();
         },
         [](const TsCheckReport& r) { EXPECT_EQ(r.pcrs[0].unflaggedJumps, 1u); },
         {"PCR 0x0100 1 unflagged jump", "player rate"}},
        // PATs 700 ms apart, PMTs 600 ms apart: the times come from the PCRs.
        {"pat_gap",
         [] {
             Mux m;
             m.packets = 14001;
             m.patEvery = 7000;
             return m.Build();
         },
         [](const TsCheckReport& r) {
             EXPECT_NEAR(r.pat.maxGapMs, 7000 * 0.1, 1e-6);
             EXPECT_EQ(r.pat.lateSections, 2u);
         },
         {"PAT gap 700 ms"}},
        {"pmt_gap",
         [] {
             Mux m;
             m.packets = 12002;
             m.pmtEvery = 6000;
             return m.Build();
         },
         [](const TsCheckReport& r) {
             EXPECT_NEAR(r.pmts[0].maxGapMs, 6000 * 0.1, 1e-6);
             EXPECT_EQ(r.pmts[0].lateSections, 2u);
         },
         {"PMT 0x1000 gap 600 ms"}},
        // The PAT stops after 2 s of a 9 s file (1 ms a packet): the 7.1 s from
        // its last section to the end are a gap as one in the middle would be.
        // The PMT likewise.
        {"pat_stops_before_the_end",
         [] {
             Mux m = SlowMux();
             m.edit = [](uint8_t* p, int i) {
                 if (i >= 2000 && TsPid(p) == 0) NullPacket(p);
             };
             return m.Build();
         },
         [](const TsCheckReport& r) {
             EXPECT_EQ(r.pat.sections, 20u);
             EXPECT_NEAR(r.pat.maxGapMs, 7100.0, 1e-6);
             EXPECT_EQ(r.pat.lateSections, 1u);
             EXPECT_NEAR(r.pmts[0].maxGapMs, 100.0, 1e-6);
         },
         {"PAT gap 7100 ms"}},
        {"pmt_stops_before_the_end",
         [] {
             Mux m = SlowMux();
             m.edit = [](uint8_t* p, int i) {
                 if (i >= 2000 && TsPid(p) == MUX_PMT_PID) NullPacket(p);
             };
             return m.Build();
         },
         [](const TsCheckReport& r) {
             EXPECT_EQ(r.pmts[0].sections, 20u);
             EXPECT_NEAR(r.pmts[0].maxGapMs, 7099.0, 1e-6);
             EXPECT_NEAR(r.pat.maxGapMs, 100.0, 1e-6);
         },
         {"PMT 0x1000 gap 7099 ms"}},
        {"pcr_gap",
         [] {
             Mux m;
             m.pcrEvery = 500;
             return m.Build();
         },
         [](const TsCheckReport& r) {
             EXPECT_NEAR(r.pcrs[0].maxIntervalMs, 50.0, 1e-9);
             EXPECT_EQ(r.pcrs[0].repetitionErrors, 11u);
         },
         {"PCR 0x0100 gap 50.0 ms"}},
        // The first half at 15.04 Mbit/s, the second 10 % slower.
        {"vbr",
         [] {
             Mux m;
             m.clock = [](int i) {
                 return i < 3002 ? int64_t{i} * 2700 : int64_t{3002} * 2700 + int64_t{i - 3002} * 2970;
             };
             return m.Build();
         },
         [](const TsCheckReport& r) {
             const auto& c = r.pcrs[0];
             EXPECT_FALSE(c.Cbr());
             EXPECT_NEAR(c.maxRate, CLEAN_RATE, 1e-3);
             EXPECT_NEAR(c.minRate, CLEAN_RATE / 1.1, 1e-3);
             // Played at the first-to-last rate in whole kbit/s, as the player
             // sets it, the PCRs lead or lag the bytes most at the knee: walk
             // the PCR packets.
             const double bytes = (5902 - 2) * 188.0;
             const double ticks = 3000 * 2700.0 + 2900 * 2970.0;
             const double playerBytesPerTick = std::lround(bytes * 8 * 27000 / ticks) * 1000 / 8 / 27e6;
             double drift = 0;
             for (int i = 2; i <= 5902; i += 100) {
                 double pcr = i < 3002 ? (i - 2) * 2700.0 : 3000 * 2700.0 + (i - 3002) * 2970.0;
                 drift = std::max(drift, std::fabs((i - 2) * 188.0 / playerBytesPerTick - pcr) / 27000.0);
             }
             EXPECT_NEAR(c.driftMs, drift, 1e-6);
             EXPECT_GT(drift, 10.0);
         },
         {"VBR on PCR 0x0100 (13.673 to 15.040 Mbit/s): drifts"}},
        {"packets_of_204",
         [] {
             Mux m;
             m.packetSize = 204;
             return m.Build();
         },
         [](const TsCheckReport& r) {
             EXPECT_EQ(r.packetSize, 204);
             EXPECT_EQ(r.packets, 6000u);
             EXPECT_EQ(r.playerRate, 16320);
         },
         {}},
        // 162 ticks per packet: 188 x 8 bits every 6 us, 250.7 Mbit/s.
        {"above_asi_maximum",
         [] {
             Mux m;
             m.packets = 20000;
             m.pcrEvery = 200;
             m.clock = [](int i) { return int64_t{i} * 162; };
             return m.Build();
         },
         [](const TsCheckReport& r) {
             EXPECT_EQ(r.playerRate, std::lround(188 * 8 * 27'000'000.0 / 162 / 1000));
             EXPECT_TRUE(r.pcrs[0].Cbr());
         },
         {"250.667 Mbit/s above the ASI maximum 213.7"}},
        // 196 ticks per packet of 204 bytes: 224.9 Mbit/s of file, of which
        // the card sends 188 bytes a packet, 207.2 Mbit/s: it fits.
        {"packets_of_204_fit_the_card_above_its_maximum",
         [] {
             Mux m;
             m.packetSize = 204;
             m.packets = 20000;
             m.pcrEvery = 200;
             m.clock = [](int i) { return int64_t{i} * 196; };
             return m.Build();
         },
         [](const TsCheckReport& r) {
             EXPECT_GT(r.playerRate * 1000.0, ASI_MAX_RATE_BPS);
             EXPECT_LT(r.CardRateBps(), ASI_MAX_RATE_BPS);
         },
         {}},
        {"cut_last_packet",
         [] {
             auto s = Mux{}.Build();
             s.erase(s.end() - 50, s.end());
             return s;
         },
         [](const TsCheckReport& r) {
             EXPECT_EQ(r.trailingBytes, 138u);
             EXPECT_EQ(r.packets, 5999u);
         },
         {"last packet cut (138 bytes)"}},
        // Without PCRs nothing can be timed, and the player has no rate.
        {"no_pcr",
         [] {
             Mux m;
             m.pcrEvery = 0;
             return m.Build();
         },
         [](const TsCheckReport& r) {
             EXPECT_TRUE(r.pcrs.empty());
             EXPECT_EQ(r.pat.maxGapMs, -1);
             EXPECT_EQ(r.playerRate, TS_ERR_NO_PCR);
         },
         {"no PCR", "player cannot measure it"}},
        {"not_a_stream",
         [] {
             std::vector<uint8_t> s(5000, 0x00);
             s[100] = s[288] = s[476] = TS_SYNC_BYTE;  // four in a row are not enough
             return s;
         },
         [](const TsCheckReport& r) {
             EXPECT_EQ(r.packetSize, 0);
             EXPECT_EQ(r.leadingGarbage, 5000u);
         },
         {"no transport stream packets in the first 5000 bytes"}},
        {"empty", [] { return std::vector<uint8_t>{}; },
         [](const TsCheckReport& r) { EXPECT_EQ(r.packetSize, 0); }, {"empty file"}},
    };
    return cases;
}

class TsCheckCase : public ::testing::TestWithParam<Case> {};

// Every file fits one read; read in odd small pieces instead, packets, sync
// searches and sections straddle the reads, and the report stays the same.
TEST_P(TsCheckCase, FindsWhatIsWrong) {
    const Case& c = GetParam();
    for (size_t readSize : {TS_CHECK_READ_SIZE, size_t{997}, size_t{1}}) {
        SCOPED_TRACE(readSize);
        TsCheckReport r = Check(c.make(), readSize);
        c.check(r);
        std::vector<std::string> problems = r.Problems();
        ASSERT_EQ(problems.size(), c.problems.size()) << Joined(problems);
        for (size_t i = 0; i < problems.size(); ++i)
            EXPECT_NE(problems[i].find(c.problems[i]), std::string::npos) << Joined(problems);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, TsCheckCase, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
