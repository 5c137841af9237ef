// A damaged stream for the indicator tests, made in the test: 12,000 packets
// of 1 ms (1.504 Mbit/s) with a PAT and a PMT every 100 ms, video on 0x100
// (the PCR every 20 ms, a PTS every 40 ms), audio on 0x101 (a PTS every
// 10 ms) and a sparse PID 0x102 every 100 ms, all three named by the PMT.
// Each fault is one bit; each lies at its own place, far from the others, so
// that every fault alone and all together count the same.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/ts/mux_fixture.h"
#include "ts/tr101290.h"
#include "ts/ts_packet.h"

namespace tstest {

enum CorpusFault : uint32_t {
    FAULT_SYNC_LOSS = 1 << 0,      // sync bytes of video packets 1010..1012 zeroed: a loss, the three packets lost
    FAULT_BAD_SYNC = 1 << 1,       // single sync bytes zeroed at 2010, 2030, 2050
    FAULT_CC_GAPS = 1 << 2,        // a counter value skipped at 3010 (video) and 3017 (audio)
    FAULT_PAT_MIDDLE = 1 << 3,     // no PAT from 4000 to 4899: a 1 s gap
    FAULT_PMT_MIDDLE = 1 << 4,     // no PMT from 5001 to 5900
    FAULT_PCR_JUMP = 1 << 5,       // the PCR jumps 1 s ahead at 6002, unflagged
    FAULT_PCR_GAP = 1 << 6,        // no PCR from 7002 to 7062: 100 ms
    FAULT_TEI = 1 << 7,            // transport errors at 8010 (video) and 8017 (audio)
    FAULT_CRC = 1 << 8,            // the PMT at 9001 with a wrong CRC
    FAULT_PTS_GAP = 1 << 9,        // audio PES packets without a PTS from 9500 to 10299
    FAULT_PCR_INACCURATE = 1 << 10, // the PCR at 10502 off by 2 us
    FAULT_PID_STOPS = 1 << 11,     // PID 0x102 stops at 6500: 5.5 s missing at the end
    FAULT_TABLES_END = 1 << 12,    // no PAT nor PMT from 11500 on: 600 ms to the end
    FAULT_ALL = (1 << 13) - 1,
};

constexpr int CORPUS_PACKETS = 12000;
constexpr int CORPUS_VIDEO = 0x100, CORPUS_AUDIO = 0x101, CORPUS_SPARSE = 0x102, CORPUS_PMT = 0x1000;
constexpr int64_t CORPUS_TICKS_PER_PACKET = 27'000;

// What the faults count, indicator by indicator.
inline TrCounts CorpusCounts(uint32_t faults) {
    TrCounts c{};
    auto add = [&](uint32_t fault, TrIndicator i, uint64_t n) {
        if (faults & fault) c[static_cast<size_t>(TrIndex(i))] += n;
    };
    add(FAULT_SYNC_LOSS, TrIndicator::TsSyncLoss, 1);
    add(FAULT_SYNC_LOSS, TrIndicator::ContinuityCountError, 1);  // the video packets lost with the sync
    add(FAULT_BAD_SYNC, TrIndicator::SyncByteError, 3);
    add(FAULT_CC_GAPS, TrIndicator::ContinuityCountError, 2);
    add(FAULT_PAT_MIDDLE, TrIndicator::PatError, 1);
    add(FAULT_PMT_MIDDLE, TrIndicator::PmtError, 1);
    add(FAULT_PCR_JUMP, TrIndicator::PcrDiscontinuityIndicatorError, 1);
    add(FAULT_PCR_GAP, TrIndicator::PcrRepetitionError, 1);
    add(FAULT_TEI, TrIndicator::TransportError, 2);
    add(FAULT_CRC, TrIndicator::CrcError, 1);
    add(FAULT_PTS_GAP, TrIndicator::PtsError, 1);
    add(FAULT_PCR_INACCURATE, TrIndicator::PcrAccuracyError, 2);  // the interval into it and the one out
    add(FAULT_PID_STOPS, TrIndicator::PidError, 1);
    add(FAULT_TABLES_END, TrIndicator::PatError, 1);
    add(FAULT_TABLES_END, TrIndicator::PmtError, 1);
    return c;
}

inline std::vector<uint8_t> BuildCorpus(uint32_t faults, int packets = CORPUS_PACKETS) {
    std::vector<uint8_t> out(static_cast<size_t>(packets) * TS_PACKET_SIZE_188, 0xFF);
    uint8_t cc[0x2000] = {};
    auto has = [&](uint32_t fault) { return (faults & fault) != 0; };
    auto header = [&](uint8_t* p, int pid, bool unitStart, bool adaptation) {
        p[0] = TS_SYNC_BYTE;
        p[1] = static_cast<uint8_t>((unitStart ? 0x40 : 0) | (pid >> 8));
        p[2] = static_cast<uint8_t>(pid);
        p[3] = static_cast<uint8_t>((adaptation ? 0x30 : 0x10) | (cc[pid]++ & 0x0F));
    };
    // A PES header at payload with a PTS (or without, PTS_DTS_flags 0).
    auto pes = [](uint8_t* payload, uint8_t streamId, bool pts, uint64_t value) {
        const uint8_t head[] = {0, 0, 1, streamId, 0, 0, 0x80, static_cast<uint8_t>(pts ? 0x80 : 0), static_cast<uint8_t>(pts ? 5 : 0)};
        for (size_t k = 0; k < sizeof head; ++k) payload[k] = head[k];
        if (!pts) return;
        payload[9] = static_cast<uint8_t>(0x21 | ((value >> 29) & 0x0E));
        payload[10] = static_cast<uint8_t>(value >> 22);
        payload[11] = static_cast<uint8_t>(0x01 | ((value >> 14) & 0xFE));
        payload[12] = static_cast<uint8_t>(value >> 7);
        payload[13] = static_cast<uint8_t>(0x01 | ((value << 1) & 0xFE));
    };
    for (int i = 0; i < packets; ++i) {
        uint8_t* p = &out[static_cast<size_t>(i) * TS_PACKET_SIZE_188];
        const bool tablesGone = has(FAULT_TABLES_END) && i >= 11500;
        const uint64_t pts90k = static_cast<uint64_t>(i) * 90;
        if (i % 100 == 0 && !(has(FAULT_PAT_MIDDLE) && i >= 4000 && i < 4900) && !tablesGone) {
            uint8_t unused = 0;
            Mux::Section(p, 0, {0x00, 0xB0, 13, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01,
                                static_cast<uint8_t>(0xE0 | (CORPUS_PMT >> 8)), static_cast<uint8_t>(CORPUS_PMT)}, unused);
            p[3] = static_cast<uint8_t>(0x10 | (cc[0]++ & 0x0F));
        } else if (i % 100 == 1 && !(has(FAULT_PMT_MIDDLE) && i >= 5001 && i < 5901) && !tablesGone) {
            uint8_t unused = 0;
            // Program 1, PCR on the video PID; H.264 video, an audio and a private PID.
            Mux::Section(p, CORPUS_PMT,
                         {0x02, 0xB0, 28, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00, 0xF0, 0x00,
                          0x1B, 0xE1, 0x00, 0xF0, 0x00, 0x0F, 0xE1, 0x01, 0xF0, 0x00, 0x06, 0xE1, 0x02, 0xF0, 0x00},
                         unused);
            p[3] = static_cast<uint8_t>(0x10 | (cc[CORPUS_PMT]++ & 0x0F));
            if (has(FAULT_CRC) && i == 9001) p[5 + 31 - 1] ^= 0x01;
        } else if (i % 100 == 0 || i % 100 == 1) {
            p[0] = TS_SYNC_BYTE, p[1] = 0x1F, p[2] = 0xFF, p[3] = 0x10;  // stuffing where the table is missing
        } else if (i % 10 == 7) {
            if (has(FAULT_CC_GAPS) && i == 3017) ++cc[CORPUS_AUDIO];
            header(p, CORPUS_AUDIO, true, false);
            pes(p + 4, 0xC0, !(has(FAULT_PTS_GAP) && i >= 9500 && i < 10300), pts90k);
        } else if (i % 100 == 9 && !(has(FAULT_PID_STOPS) && i >= 6500)) {
            header(p, CORPUS_SPARSE, false, false);
        } else if (i % 20 == 2 && !(has(FAULT_PCR_GAP) && i >= 7002 && i <= 7062)) {
            header(p, CORPUS_VIDEO, false, true);
            p[4] = 183;
            p[5] = 0x10;  // PCR_flag
            int64_t ticks = int64_t{i} * CORPUS_TICKS_PER_PACKET;
            if (has(FAULT_PCR_JUMP) && i >= 6002) ticks += 27'000'000;
            if (has(FAULT_PCR_INACCURATE) && i == 10502) ticks += 54;
            WriteTsPcr(p, static_cast<uint64_t>(ticks) % PCR_WRAP_TICKS);
        } else {
            if (has(FAULT_CC_GAPS) && i == 3010) ++cc[CORPUS_VIDEO];
            const bool start = i % 40 == 5;
            header(p, CORPUS_VIDEO, start, false);
            if (start) pes(p + 4, 0xE0, true, pts90k);
        }
        if (has(FAULT_SYNC_LOSS) && i >= 1010 && i <= 1012) p[0] = 0;
        if (has(FAULT_BAD_SYNC) && (i == 2010 || i == 2030 || i == 2050)) p[0] = 0;
        if (has(FAULT_TEI) && (i == 8010 || i == 8017)) p[1] |= 0x80;
    }
    return out;
}

}  // namespace tstest
