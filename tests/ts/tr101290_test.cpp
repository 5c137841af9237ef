#include "ts/tr101290.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/ts/tr101290_corpus.h"
#include "ts/stream_analysis.h"
#include "ts/ts_check.h"
#include "ts/ts_reader.h"
#include "ts/ts_stream_monitor.h"

using namespace tstest;

namespace {

std::string Text(const TrCounts& c) {
    std::string out;
    for (int i = 0; i < TR_INDICATORS; ++i) out += std::string(TrIndicatorName(TrIndicatorAt(i))) + "=" + std::to_string(c[i]) + " ";
    return out;
}

TrCounts Checked(const std::vector<uint8_t>& bytes, uint64_t* packets = nullptr) {
    TsPacketSize = 0;
    MemoryTsSource source(bytes.data(), bytes.size());
    const TsCheckReport report = CheckTsSource(source, 64 * 1024);
    if (packets) *packets = report.packets;
    return report.indicators;
}

// The live monitor on the bytes in chunks of `chunk`, then ended.
TrCounts Monitored(const std::vector<uint8_t>& bytes, size_t chunk, std::vector<TsMonitorEvent>* events = nullptr,
                   std::vector<uint32_t>* overdue = nullptr, uint64_t* packets = nullptr) {
    TsStreamMonitor monitor([&](const TsMonitorEvent& e) {
        if (events) events->push_back(e);
    });
    for (size_t at = 0; at < bytes.size(); at += chunk) {
        monitor.Feed(bytes.data() + at, std::min(chunk, bytes.size() - at));
        if (overdue) overdue->push_back(monitor.Overdue());
    }
    monitor.End();
    if (packets) *packets = monitor.Counts().packets;
    return monitor.Counts().indicators;
}

struct Row {
    const char* name;
    uint32_t faults;
};

class TrIndicatorRow : public ::testing::TestWithParam<Row> {};

// Each fault alone, and all of them in one stream, count what they are, as
// many times as they are, the same in the file check and in the live monitor
// whatever the blocks it is fed in.
TEST_P(TrIndicatorRow, CheckAndMonitorCountTheFault) {
    const Row& row = GetParam();
    const std::vector<uint8_t> bytes = BuildCorpus(row.faults);
    const TrCounts expected = CorpusCounts(row.faults);
    uint64_t checkedPackets = 0;
    EXPECT_EQ(Text(Checked(bytes, &checkedPackets)), Text(expected));
    // Chunks of 1001 bytes end inside the run of sync bytes found after the
    // sync loss, those of 190,500 inside its first packet: the packets taken
    // are the check's all the same.
    for (size_t chunk : {size_t{512 * 1024}, size_t{4096}, size_t{1001}, size_t{190'500}}) {
        uint64_t monitoredPackets = 0;
        EXPECT_EQ(Text(Monitored(bytes, chunk, nullptr, nullptr, &monitoredPackets)), Text(expected))
            << "in chunks of " << chunk;
        EXPECT_EQ(monitoredPackets, checkedPackets) << "in chunks of " << chunk;
    }
}

INSTANTIATE_TEST_SUITE_P(Corpus, TrIndicatorRow,
                         ::testing::Values(Row{"clean", 0}, Row{"sync_loss", FAULT_SYNC_LOSS},
                                           Row{"bad_sync_bytes", FAULT_BAD_SYNC}, Row{"cc_gaps", FAULT_CC_GAPS},
                                           Row{"pat_missing_in_the_middle", FAULT_PAT_MIDDLE},
                                           Row{"pmt_missing_in_the_middle", FAULT_PMT_MIDDLE},
                                           Row{"pcr_jump", FAULT_PCR_JUMP}, Row{"pcr_gap", FAULT_PCR_GAP},
                                           Row{"transport_errors", FAULT_TEI}, Row{"crc_error", FAULT_CRC},
                                           Row{"pts_gap", FAULT_PTS_GAP}, Row{"pcr_inaccurate", FAULT_PCR_INACCURATE},
                                           Row{"pid_stops", FAULT_PID_STOPS},
                                           Row{"tables_missing_at_the_end", FAULT_TABLES_END}, Row{"all", FAULT_ALL}),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// Live, a missing table is told while it is missing, with its PID, and is
// overdue until it comes back; the events name the packet that broke.
TEST(Tr101290, TellsAMissingTableWhileItIsMissing) {
    std::vector<TsMonitorEvent> events;
    std::vector<uint32_t> overdue;
    const std::vector<uint8_t> bytes = BuildCorpus(FAULT_PAT_MIDDLE | FAULT_CC_GAPS | FAULT_BAD_SYNC);
    Monitored(bytes, 188 * 50, &events, &overdue);
    const auto at = [](int packet) { return uint64_t{188} * static_cast<uint64_t>(packet); };
    std::vector<std::string> told;
    for (const TsMonitorEvent& e : events) {
        if (e.kind == TsMonitorEvent::SyncFound) continue;
        told.push_back(std::string(TrIndicatorName(e.indicator)) + " pid " + std::to_string(e.pid) + " at " +
                       std::to_string(e.offset / 188) + (e.offset % 188 ? "+" : "") +
                       (e.kind == TsMonitorEvent::Continuity
                            ? " expected " + std::to_string(e.expected) + " got " + std::to_string(e.got)
                            : ""));
    }
    const int video = CORPUS_VIDEO, audio = CORPUS_AUDIO;
    ASSERT_EQ(told.size(), 6u) << ::testing::PrintToString(told);
    EXPECT_EQ(told[0], "sync_byte_error pid " + std::to_string(video) + " at 2010");
    EXPECT_EQ(told[3].rfind("continuity_count_error pid " + std::to_string(video) + " at 3010 expected", 0), 0u) << told[3];
    EXPECT_EQ(told[4].rfind("continuity_count_error pid " + std::to_string(audio) + " at 3017 expected", 0), 0u) << told[4];
    // The PAT was last at 3900: overdue from 4400 on, found at the sweep after it.
    const TsMonitorEvent& pat = events.back();
    EXPECT_EQ(pat.indicator, TrIndicator::PatError);
    EXPECT_EQ(pat.pid, 0);
    EXPECT_GT(pat.offset, at(4400));
    EXPECT_LT(pat.offset, at(4420));
    // Overdue from then until the PAT at 4900 (overdue[k] follows packets to 50 k + 49).
    const uint32_t bit = 1u << TrIndex(TrIndicator::PatError);
    EXPECT_EQ(overdue[4350 / 50] & bit, 0u);
    EXPECT_NE(overdue[4450 / 50] & bit, 0u);
    EXPECT_NE(overdue[4850 / 50] & bit, 0u);
    EXPECT_EQ(overdue[4950 / 50] & bit, 0u);
}

TEST(Tr101290, CountsTextShowsOnlyWhatHappenedFirstPriorityFirst) {
    TrCounts c{};
    EXPECT_EQ(TrCountsText(c), "");
    c[TrIndex(TrIndicator::CrcError)] = 2;
    c[TrIndex(TrIndicator::ContinuityCountError)] = 3;
    c[TrIndex(TrIndicator::TsSyncLoss)] = 1;
    EXPECT_EQ(TrCountsText(c), "P1 ts_sync_loss 1, continuity_count_error 3; P2 crc_error 2");
    EXPECT_EQ(TrCountsText(c, 2), "P2 crc_error 2");
}

}  // namespace
