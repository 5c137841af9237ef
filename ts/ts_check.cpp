#include "ts/ts_check.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/user/file.h"
#include "ts/packet_grid.h"
#include "ts/pcr_interval.h"
#include "ts/stream_analysis.h"
#include "ts/ts_continuity.h"
#include "ts/ts_packet.h"

namespace {

// Sync is gained on the packet grid (TS_GRID_SYNC_RUN sync bytes in a row)
// and lost after two missing in a row, the usual hysteresis of a receiver.
constexpr int SYNC_MISSES = 2;
constexpr double TICKS_PER_MS = static_cast<double>(PCR_TICKS_PER_MS);
constexpr int64_t PCR_MAX_JUMP_TICKS = static_cast<int64_t>(PCR_MAX_JUMP_MS) * PCR_TICKS_PER_MS;
// PSI arrivals wait for the next PCR to be timed; a file whose PCRs are this
// far apart (or missing) gets its tables timed at the last known rate.
constexpr size_t MAX_PENDING = 1 << 16;
constexpr size_t MAX_SECTION_LENGTH = 1021;  // section_length limit of PSI tables
// Room kept ahead of the reads for a sync search across two of them.
constexpr size_t SEARCH_SLACK = TS_GRID_SYNC_RUN * TS_MAX_PACKET_SIZE;

struct PidState {
    uint64_t packets = 0;
    uint64_t continuityErrors = 0;
    uint64_t transportErrors = 0;
    TsContinuity cc;
    int16_t pcrIndex = -1;
    int16_t tableIndex = -1;  // PMT: index into the table list
};

struct PcrState {
    bool have = false;
    int64_t lastTicks = 0;
    uint64_t lastOffset = 0;
    uint64_t validBytes = 0;
    int64_t validTicks = 0;
    double lastBytesPerTick = 0;  // rate of the last interval that was neither jump nor flagged
    PcrDamageSpan damage;  // damaged packets of the PID since the last PCR
};

struct PendingArrival {
    uint64_t offset;
    int table;
};

class Checker {
public:
    Checker(TsSource& source, TsCheckReport& report, size_t readSize, double playerBytesPerTick)
        : m_source(source), m_report(report), m_readSize(std::max<size_t>(readSize, 1)),
          m_playerBytesPerTick(playerBytesPerTick) {}
    const TrCounts& Indicators() const { return m_indicators.Counts(); }
    void Run();

private:
    bool Refill(uint64_t keepFrom);
    bool FindSync(uint64_t from, uint64_t& found, int& size);
    void Packet(const uint8_t* p, uint64_t offset);
    void Damaged(int pid, uint64_t offset);
    void Continuity(PidState& st, const uint8_t* p, bool discontinuity);
    void Pcr(int pid, PidState& st, int64_t ticks, uint64_t offset, bool discontinuity);
    void ReferencePcr(uint64_t offset, double elapsedMs);
    void PatPayload(const uint8_t* payload, int size, bool unitStart, uint64_t offset);
    size_t AppendSection(const uint8_t* bytes, size_t size);
    void PatSection();
    int AddTable(int pid);
    void Arrival(int table, uint64_t offset, bool section = true);
    void ResolvePending(double bytesPerMs);
    void TimedArrival(int table, double ms);
    void Finish();

    TsSource& m_source;
    TsCheckReport& m_report;
    size_t m_readSize;

    std::vector<uint8_t> m_buffer;
    uint64_t m_bufferStart = 0;
    size_t m_bufferLength = 0;
    uint64_t m_sourceLength = 0;
    bool m_end = false;

    double m_playerBytesPerTick;  // the rate the player sets; 0 when it has none
    std::vector<PidState> m_pids = std::vector<PidState>(TS_PID_COUNT);
    std::vector<PcrState> m_pcrStates;

    // The time line for PSI repetition, from the first PCR PID: PCR time where
    // the PCRs are good, the last good rate across jumps.
    int m_referencePcr = -1;
    bool m_referenceStarted = false;
    uint64_t m_referenceOffset = 0;
    double m_referenceMs = 0;
    double m_referenceBytesPerMs = 0;
    std::vector<PendingArrival> m_pending;
    bool m_untimed = false;

    std::vector<TsTableCheck> m_tables;  // [0] is the PAT
    std::vector<double> m_lastArrivalMs;
    std::vector<uint8_t> m_section;
    bool m_collecting = false;
    uint64_t m_sectionOffset = 0;
    uint64_t m_streamEnd = 0;  // end of the last packet taken
    Tr101290 m_indicators;
};

// Keeps the bytes from keepFrom on, then reads behind them. False at the end.
bool Checker::Refill(uint64_t keepFrom) {
    size_t keep = 0;
    if (keepFrom >= m_bufferStart && keepFrom < m_bufferStart + m_bufferLength) {
        size_t from = static_cast<size_t>(keepFrom - m_bufferStart);
        keep = m_bufferLength - from;
        std::memmove(m_buffer.data(), m_buffer.data() + from, keep);
    }
    m_bufferStart = keepFrom;
    m_bufferLength = keep;
    if (m_end) return false;
    size_t room = m_buffer.size() - keep;
    size_t n = m_source.ReadAt(m_bufferStart + keep, m_buffer.data() + keep, room);
    m_bufferLength += n;
    if (n < room) m_end = true;
    return n > 0;
}

// Finds the first position at or after from where packets begin (the
// shared grid: fewer sync bytes in a row where the data ends first, but
// always one whole packet). 188 is tried before 204.
bool Checker::FindSync(uint64_t from, uint64_t& found, int& size) {
    uint64_t pos = from;
    for (;;) {
        // Read on while a full run behind pos is not in the window yet (at
        // the end of the data there is nothing more to wait for).
        if (pos < m_bufferStart || (!m_end && pos + SEARCH_SLACK >= m_bufferStart + m_bufferLength)) {
            if (!Refill(pos) && m_bufferLength == 0) return false;
        }
        const TsGridFind hit = FindPacketGrid(m_buffer.data(), m_bufferLength, static_cast<size_t>(pos - m_bufferStart),
                                              {.dataEnds = m_end});
        if (hit.grid.packetSize != 0) {
            found = m_bufferStart + hit.grid.phase;
            size = hit.grid.packetSize;
            return true;
        }
        if (m_end) return false;
        // The positions whose run the window cut are tried after the next read.
        pos = m_bufferStart + hit.undecided;
    }
}

void Checker::Run() {
    m_sourceLength = m_source.Length();
    m_report.size = m_sourceLength;
    m_buffer.resize(m_readSize + SEARCH_SLACK);
    m_tables.push_back(TsTableCheck{});
    m_lastArrivalMs.push_back(NAN);

    uint64_t pos = 0;
    uint64_t lastGood = 0;
    uint64_t processedEnd = 0;  // end of the last packet taken
    int size = 0;
    bool firstSync = true;
    int damagedPid = -1;  // PID of a packet whose sync byte is wrong, until its successor is in sync
    for (;;) {
        uint64_t found = 0;
        int foundSize = 0;
        if (!FindSync(pos, found, foundSize)) {
            uint64_t end = m_bufferStart + m_bufferLength;
            if (firstSync) m_report.leadingGarbage = end;
            else if (end > processedEnd) m_report.skippedBytes += end - processedEnd;
            break;
        }
        if (firstSync) {
            m_report.leadingGarbage = found;
            m_report.packetSize = foundSize;
            firstSync = false;
        } else if (found > processedEnd) {
            m_report.skippedBytes += found - processedEnd;
        }
        size = foundSize;
        pos = found;
        lastGood = found;
        int misses = 0;
        bool lost = false;
        bool atEnd = false;
        while (!lost && !atEnd) {
            const uint8_t* base = m_buffer.data() - m_bufferStart;  // indexed by file offset
            const uint64_t bufferEnd = m_bufferStart + m_bufferLength;
            while (pos + size <= bufferEnd) {
                const uint8_t* p = base + pos;
                if (p[0] == TS_SYNC_BYTE) {
                    if (misses == 1) Damaged(damagedPid, pos - size);
                    misses = 0;
                    lastGood = pos;
                    m_indicators.Packet(p, pos);
                    Packet(p, pos);
                    pos += size;
                    processedEnd = pos;
                } else {
                    // A missing sync byte counts as a byte error once the next
                    // packet is seen in sync again; misses in a row are a loss,
                    // and their bytes belong to it, not to the byte errors.
                    if (++misses >= SYNC_MISSES) {
                        m_indicators.SyncLoss(pos);
                        m_report.syncByteErrors -= static_cast<uint64_t>(misses - 1);
                        ++m_report.syncLosses;
                        lost = true;
                        break;
                    }
                    ++m_report.syncByteErrors;
                    m_indicators.BadSyncByte(p, pos);
                    // Its header is read for the PID it belongs to, no further:
                    // a wrong PID there only spares that PID one counter step.
                    damagedPid = TsPid(p);
                    pos += size;
                }
            }
            if (lost) break;
            if (!Refill(std::min(pos, lastGood)) && pos + size > m_bufferStart + m_bufferLength) {
                atEnd = true;
                uint64_t end = m_bufferStart + m_bufferLength;
                if (end > pos) m_report.trailingBytes = end - pos;
            }
        }
        if (atEnd) break;
        // Search again from just after the last packet that had its sync
        // byte: a cut packet puts the next one inside it.
        pos = lastGood + 1;
    }
    m_streamEnd = processedEnd;
    m_indicators.End(processedEnd);
    Finish();
}

void Checker::Packet(const uint8_t* p, uint64_t offset) {
    ++m_report.packets;
    const int pid = TsPid(p);
    PidState& st = m_pids[pid];
    ++st.packets;
    if (p[1] & 0x80) {
        // transport_error_indicator: the rest of the packet cannot be trusted,
        // its counter neither.
        ++st.transportErrors;
        Damaged(pid, offset);
        return;
    }
    const int afc = TsAdaptationFieldControl(p);
    int payloadStart = 4;
    bool discontinuity = false;
    bool pcr = false;
    if (afc & 2) {
        const int length = TsAdaptationFieldLength(p);
        if (length > 183) return;  // malformed: nothing in it can be read
        if (length > 0) {
            discontinuity = (p[5] & 0x80) != 0;
            pcr = TsPcrFlag(p) && length >= 7;
        }
        payloadStart = 5 + length;
    }
    if (pid != TS_NULL_PID && (afc & 1)) Continuity(st, p, discontinuity);
    if (pcr) {
        PcrSample sample;
        ParsePcr(p, sample);
        Pcr(pid, st, sample.Ticks(), offset, discontinuity);
    }
    if (!(afc & 1) || payloadStart >= TS_PACKET_SIZE_188) return;
    const bool unitStart = (p[1] & 0x40) != 0;
    if (pid == TS_PAT_PID) {
        if (p[3] & 0xC0) {
            ++m_report.patErrors;  // a scrambled PAT cannot be read by anyone
            return;
        }
        PatPayload(p + payloadStart, TS_PACKET_SIZE_188 - payloadStart, unitStart, offset);
    } else if (st.tableIndex >= 0 && unitStart) {
        const int at = payloadStart + 1 + p[payloadStart];
        if (at < TS_PACKET_SIZE_188 && p[at] == TS_PMT_TABLE_ID) Arrival(st.tableIndex, offset);
    }
}

// A packet of pid that cannot be read (transport error, bad sync byte) is
// one error, counted by the caller. Its successor is judged against the last
// good packet of the PID, with the benefit of the doubt for what the damaged
// one may have carried: a counter step, and a PCR.
void Checker::Damaged(int pid, uint64_t offset) {
    if (pid == TS_NULL_PID) return;
    PidState& st = m_pids[pid];
    st.cc.Damaged();
    // A damaged PAT or PMT packet may have carried its section: it does not
    // lengthen the table's gap.
    if (pid == TS_PAT_PID) Arrival(0, offset, false);
    else if (st.tableIndex >= 0) Arrival(st.tableIndex, offset, false);
    if (st.pcrIndex < 0) return;
    PcrState& s = m_pcrStates[st.pcrIndex];
    if (!s.have) return;
    s.damage.Damaged(s.lastOffset, offset);
}

void Checker::Continuity(PidState& st, const uint8_t* p, bool discontinuity) {
    if (st.cc.Next(TsContinuityCounter(p), discontinuity)) ++st.continuityErrors;
}

void Checker::Pcr(int pid, PidState& st, int64_t ticks, uint64_t offset, bool discontinuity) {
    if (st.pcrIndex < 0) {
        st.pcrIndex = static_cast<int16_t>(m_pcrStates.size());
        m_pcrStates.emplace_back();
        TsPcrCheck check;
        check.pid = pid;
        if (m_playerBytesPerTick > 0) check.driftMs = 0;
        m_report.pcrs.push_back(check);
        if (m_referencePcr < 0) m_referencePcr = st.pcrIndex;
    }
    PcrState& s = m_pcrStates[st.pcrIndex];
    TsPcrCheck& c = m_report.pcrs[st.pcrIndex];
    ++c.pcrs;
    const bool reference = st.pcrIndex == m_referencePcr;
    if (!s.have) {
        s.have = true;
        s.lastTicks = ticks;
        s.lastOffset = offset;
        if (reference) ReferencePcr(offset, 0);
        return;
    }
    const uint64_t bytes = offset - s.lastOffset;
    int64_t delta = ticks - s.lastTicks;
    if (delta < 0) delta += static_cast<int64_t>(PCR_WRAP_TICKS);  // a wrap, or a jump back (then huge)
    bool good = false;
    if (discontinuity) ++c.flaggedDiscontinuities;
    else if (delta > PCR_MAX_JUMP_TICKS) ++c.unflaggedJumps;
    else good = delta > 0;  // an equal PCR (a duplicate packet) says nothing about time

    double intervalMs = -1;
    if (good) {
        intervalMs = static_cast<double>(delta) / TICKS_PER_MS;
        const double bytesPerTick = static_cast<double>(bytes) / static_cast<double>(delta);
        const double rate = bytesPerTick * 8.0 * static_cast<double>(SYSTEM_CLOCK_FREQ);
        if (s.validTicks == 0 || rate < c.minRate) c.minRate = rate;
        if (s.validTicks == 0 || rate > c.maxRate) c.maxRate = rate;
        s.validBytes += bytes;
        s.validTicks += delta;
        s.lastBytesPerTick = bytesPerTick;
        if (m_playerBytesPerTick > 0) {
            const double drift = static_cast<double>(s.validBytes) / m_playerBytesPerTick -
                                 static_cast<double>(s.validTicks);
            c.driftMs = std::max(c.driftMs, std::fabs(drift) / TICKS_PER_MS);
        }
    } else {
        // The PCRs do not say how long it was: the bytes at the last good rate do.
        const double bytesPerTick = s.lastBytesPerTick > 0 ? s.lastBytesPerTick : m_playerBytesPerTick;
        if (bytesPerTick > 0) intervalMs = static_cast<double>(bytes) / bytesPerTick / TICKS_PER_MS;
    }
    const double judgedMs = s.damage.Judged(intervalMs, bytes, offset);
    if (judgedMs > c.maxIntervalMs) c.maxIntervalMs = judgedMs;
    if (judgedMs > PCR_MAX_INTERVAL_MS) ++c.repetitionErrors;
    if (reference) ReferencePcr(offset, good ? intervalMs : -1);
    s.lastTicks = ticks;
    s.lastOffset = offset;
}

// Moves the PSI time line to the next PCR of the reference PID, elapsedMs
// after the one before (-1: not known from the PCRs), and times the table
// arrivals that came in between.
void Checker::ReferencePcr(uint64_t offset, double elapsedMs) {
    if (!m_referenceStarted) {
        m_referenceStarted = true;
        m_referenceOffset = offset;
        return;
    }
    double bytesPerMs = 0;
    if (elapsedMs > 0) {
        bytesPerMs = static_cast<double>(offset - m_referenceOffset) / elapsedMs;
        m_referenceBytesPerMs = bytesPerMs;
    } else if (m_referenceBytesPerMs > 0) {
        bytesPerMs = m_referenceBytesPerMs;
    } else {
        bytesPerMs = m_playerBytesPerTick * TICKS_PER_MS;
    }
    if (bytesPerMs <= 0) {
        // No rate yet: the arrivals wait for one, measured from here.
        m_referenceOffset = offset;
        return;
    }
    ResolvePending(bytesPerMs);
    m_referenceMs += static_cast<double>(offset - m_referenceOffset) / bytesPerMs;
    m_referenceOffset = offset;
}

void Checker::ResolvePending(double bytesPerMs) {
    for (const auto& a : m_pending) {
        const double ms =
            m_referenceMs + (static_cast<double>(a.offset) - static_cast<double>(m_referenceOffset)) / bytesPerMs;
        TimedArrival(a.table, ms);
    }
    m_pending.clear();
}

void Checker::Arrival(int table, uint64_t offset, bool section) {
    if (section) ++m_tables[table].sections;
    if (m_untimed) return;
    m_pending.push_back({offset, table});
    if (m_pending.size() < MAX_PENDING) return;
    const double bytesPerMs =
        m_referenceBytesPerMs > 0 ? m_referenceBytesPerMs : m_playerBytesPerTick * TICKS_PER_MS;
    if (m_referenceStarted && bytesPerMs > 0) {
        ResolvePending(bytesPerMs);
    } else {
        m_untimed = true;
        m_pending.clear();
    }
}

void Checker::TimedArrival(int table, double ms) {
    double& last = m_lastArrivalMs[table];
    if (!std::isnan(last)) {
        const double gap = ms - last;
        TsTableCheck& t = m_tables[table];
        if (gap > t.maxGapMs) t.maxGapMs = gap;
        if (gap > PSI_MAX_INTERVAL_MS) ++t.lateSections;
    }
    last = ms;
}

void Checker::PatPayload(const uint8_t* payload, int size, bool unitStart, uint64_t offset) {
    if (!unitStart) {
        if (m_collecting) AppendSection(payload, static_cast<size_t>(size));
        return;
    }
    const int pointer = payload[0];
    int i = 1;
    if (m_collecting) AppendSection(payload + 1, static_cast<size_t>(std::min(pointer, size - 1)));
    m_collecting = false;
    i += pointer;
    // Sections follow one another until stuffing (0xFF) fills the packet.
    while (i < size && payload[i] != 0xFF) {
        m_section.clear();
        m_collecting = true;
        m_sectionOffset = offset;
        i += static_cast<int>(AppendSection(payload + i, static_cast<size_t>(size - i)));
        if (m_collecting) break;  // continues in the next packet
    }
}

// Adds bytes to the section being collected; returns how many it took. Ends
// the collection when the section is complete or cannot be one.
size_t Checker::AppendSection(const uint8_t* bytes, size_t size) {
    size_t used = 0;
    while (m_collecting && used < size) {
        const size_t have = m_section.size();
        const size_t want = have < 3 ? 3 : 3 + (((m_section[1] & 0x0F) << 8) | m_section[2]);
        const size_t take = std::min(size - used, want - have);
        m_section.insert(m_section.end(), bytes + used, bytes + used + take);
        used += take;
        if (m_section.size() < 3) continue;
        const size_t length = ((m_section[1] & 0x0F) << 8) | m_section[2];
        if (length > MAX_SECTION_LENGTH) {
            ++m_report.patErrors;
            m_collecting = false;
        } else if (m_section.size() == 3 + length) {
            m_collecting = false;
            PatSection();
        }
    }
    return used;
}

void Checker::PatSection() {
    const std::vector<uint8_t>& s = m_section;
    // table_id, section_length, then 5 bytes of header, the programs, the CRC.
    if (s[0] != TS_PAT_TABLE_ID || s.size() < 12 || TsSectionCrc(s.data(), s.size()) != 0) {
        ++m_report.patErrors;
        return;
    }
    for (size_t j = 8; j + 4 <= s.size() - 4; j += 4) {
        const int program = (s[j] << 8) | s[j + 1];
        const int pid = ((s[j + 2] & 0x1F) << 8) | s[j + 3];
        if (program != 0) AddTable(pid);  // program 0 names the network PID
    }
    Arrival(0, m_sectionOffset);
}

int Checker::AddTable(int pid) {
    if (pid == TS_PAT_PID || pid == TS_NULL_PID) return -1;
    PidState& st = m_pids[pid];
    if (st.tableIndex < 0) {
        st.tableIndex = static_cast<int16_t>(m_tables.size());
        TsTableCheck t;
        t.pid = pid;
        m_tables.push_back(t);
        m_lastArrivalMs.push_back(NAN);
    }
    return st.tableIndex;
}

void Checker::Finish() {
    const double bytesPerMs = m_referenceBytesPerMs > 0 ? m_referenceBytesPerMs : m_playerBytesPerTick * TICKS_PER_MS;
    if (!m_pending.empty()) {
        if (m_referenceStarted && bytesPerMs > 0) ResolvePending(bytesPerMs);
        else m_untimed = true;
    }
    if (!m_untimed && m_referenceStarted && bytesPerMs > 0) {
        // A table that stops before the end is as absent from there on as
        // one that pauses in the middle: the time from its last section to
        // the end of the stream is a gap too.
        const double endMs =
            m_referenceMs + (static_cast<double>(m_streamEnd) - static_cast<double>(m_referenceOffset)) / bytesPerMs;
        for (size_t i = 0; i < m_tables.size(); ++i)
            if (!std::isnan(m_lastArrivalMs[i])) TimedArrival(static_cast<int>(i), endMs);
    }
    if (m_untimed || !m_referenceStarted) {
        for (auto& t : m_tables) t.maxGapMs = -1;
    }
    for (int pid = 0; pid < TS_PID_COUNT; ++pid) {
        const PidState& st = m_pids[pid];
        if (st.packets == 0) continue;
        m_report.pids.push_back({pid, st.packets, st.continuityErrors, st.transportErrors});
        m_report.continuityErrors += st.continuityErrors;
        m_report.transportErrors += st.transportErrors;
    }
    for (size_t i = 0; i < m_pcrStates.size(); ++i) {
        const PcrState& s = m_pcrStates[i];
        if (s.validTicks > 0)
            m_report.pcrs[i].meanRate = static_cast<double>(s.validBytes) * 8.0 *
                                        static_cast<double>(SYSTEM_CLOCK_FREQ) / static_cast<double>(s.validTicks);
    }
    m_report.pat = m_tables[0];
    m_report.pmts.assign(m_tables.begin() + 1, m_tables.end());
    std::sort(m_report.pmts.begin(), m_report.pmts.end(),
              [](const TsTableCheck& a, const TsTableCheck& b) { return a.pid < b.pid; });
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    char text[200];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

std::string Count(uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

TsCheckReport CheckTsSource(TsSource& source, size_t readSize) {
    TsCheckReport report;
    TsMeasureDetails details;
    int packetSize = 0;
    try {
        report.playerRate = MeasureTsSource(source, packetSize, report.playerSpanMs, TsDiagnostics{}, &details);
    } catch (const FileError&) {
        report.playerRate = TS_ERR_FILE;
    }
    // The rate the player will set, in whole kbit/s: the drift then shows what
    // the file really does at the receiver, its rate profile and the rounding
    // together.
    double playerBytesPerTick = 0;
    if (report.playerRate > 0) playerBytesPerTick = report.playerRate * 1000.0 / 8.0 / static_cast<double>(SYSTEM_CLOCK_FREQ);
    Checker checker(source, report, readSize, playerBytesPerTick);
    try {
        checker.Run();
    } catch (const FileError& e) {
        report.systemError = e.systemError() ? e.systemError() : EIO;
    }
    report.indicators = checker.Indicators();
    return report;
}

std::vector<std::string> TsCheckReport::Problems() const {
    std::vector<std::string> out;
    if (systemError) out.push_back(std::string("read error: ") + std::strerror(systemError));
    if (packetSize == 0) {
        // Searched to the end: every byte read lies before a first packet.
        out.push_back(size == 0 ? "empty file"
                                : "no transport stream packets in the first " + std::to_string(leadingGarbage) + " bytes");
        return out;
    }
    if (leadingGarbage) out.push_back(Count(leadingGarbage, "byte", "bytes") + " before the first packet");
    if (syncLosses) out.push_back(Count(syncLosses, "sync loss", "sync losses"));
    if (syncByteErrors) out.push_back(Count(syncByteErrors, "sync byte error", "sync byte errors"));
    if (trailingBytes) out.push_back("last packet cut (" + Count(trailingBytes, "byte", "bytes") + ")");
    if (transportErrors) out.push_back(Count(transportErrors, "transport error", "transport errors"));
    if (continuityErrors) out.push_back(Count(continuityErrors, "continuity error", "continuity errors"));
    if (pat.sections == 0) out.push_back("no PAT");
    else if (pat.lateSections) out.push_back(Format("PAT gap %.0f ms", pat.maxGapMs));
    if (patErrors) out.push_back(Count(patErrors, "bad PAT section", "bad PAT sections"));
    for (const auto& t : pmts) {
        if (t.sections == 0) out.push_back(Format("PMT 0x%04X missing", t.pid));
        else if (t.lateSections) out.push_back(Format("PMT 0x%04X gap %.0f ms", t.pid, t.maxGapMs));
    }
    // What the figures above do not say already.
    const auto indicator = [this](TrIndicator i) { return indicators[static_cast<size_t>(TrIndex(i))]; };
    if (const uint64_t n = indicator(TrIndicator::CrcError)) out.push_back(Count(n, "CRC error", "CRC errors"));
    if (const uint64_t n = indicator(TrIndicator::PidError))
        out.push_back(Count(n, "PID missing", "PIDs missing") + Format(" over %.0f s", TR_PID_MAX_INTERVAL_MS / 1000));
    if (const uint64_t n = indicator(TrIndicator::PtsError))
        out.push_back(Count(n, "PTS gap", "PTS gaps") + Format(" over %.0f ms", TR_PTS_MAX_INTERVAL_MS));
    if (pcrs.empty()) out.push_back("no PCR");
    for (const auto& c : pcrs) {
        const std::string pid = Format("PCR 0x%04X", c.pid);
        if (c.repetitionErrors) out.push_back(pid + Format(" gap %.1f ms", c.maxIntervalMs));
        if (c.unflaggedJumps) out.push_back(pid + " " + Count(c.unflaggedJumps, "unflagged jump", "unflagged jumps"));
        if (c.meanRate > 0 && !c.Cbr()) {
            std::string text = "VBR on " + pid + Format(" (%.3f to %.3f Mbit/s)", c.minRate / 1e6, c.maxRate / 1e6);
            if (c.driftMs >= 0) text += Format(": drifts %.2f ms at one rate", c.driftMs);
            out.push_back(text);
        }
    }
    if (playerRate < 0) out.push_back(std::string("player cannot measure it: ") + TsMeasureCodeText(playerRate));
    else if (!pcrs.empty() && pcrs.front().meanRate > 0 &&
             std::fabs(playerRate * 1000.0 - pcrs.front().meanRate) > 0.01 * pcrs.front().meanRate)
        out.push_back(Format("player rate %.3f Mbit/s, mean %.3f", playerRate / 1000.0, pcrs.front().meanRate / 1e6));
    const double playRate = playerRate > 0 ? playerRate * 1000.0 : (pcrs.empty() ? 0 : pcrs.front().meanRate);
    // The card sends a 204-byte file's packets without their last 16 bytes.
    const double asiRate = playerRate > 0 ? CardRateBps() : playRate;
    if (asiRate > ASI_MAX_RATE_BPS)
        out.push_back(Format("%.3f Mbit/s above the ASI maximum %.1f", asiRate / 1e6, ASI_MAX_RATE_BPS / 1e6));
    return out;
}
