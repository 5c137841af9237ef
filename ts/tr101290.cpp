#include "ts/tr101290.h"

#include <algorithm>
#include <cmath>

#include "ts/pcr_interval.h"
#include "ts/ts_packet.h"

namespace {

// TOT carries a CRC although its section_syntax_indicator is 0.
constexpr uint8_t TOT_TABLE_ID = 0x73;
// The PIDs of the tables with a CRC besides the PAT and the PMTs: CAT, NIT,
// SDT/BAT, EIT, TDT/TOT.
constexpr int CRC_PIDS[] = {0x01, 0x10, 0x11, 0x12, 0x14};
// A private section's longest section_length.
constexpr size_t MAX_SECTION_LENGTH = 4093;
constexpr double TICKS_PER_MS = static_cast<double>(PCR_TICKS_PER_MS);
constexpr int64_t PCR_MAX_JUMP_TICKS = static_cast<int64_t>(TR_PCR_MAX_JUMP_MS) * PCR_TICKS_PER_MS;
constexpr double PCR_MAX_INACCURACY_TICKS = TR_PCR_MAX_INACCURACY_NS * 1e-9 * static_cast<double>(SYSTEM_CLOCK_FREQ);
// Missing tables and PIDs are looked for this often (stream time), so that
// the live monitor tells of one while it is missing, not only when it is back.
constexpr double SWEEP_MS = 10.0;
constexpr uint64_t SWEEP_UNTIMED_BYTES = 64 * TS_PACKET_SIZE_188;

const char* const NAMES[TR_INDICATORS] = {
    "ts_sync_loss",   "sync_byte_error", "pat_error",            "continuity_count_error",
    "pmt_error",      "pid_error",       "transport_error",      "crc_error",
    "pcr_repetition_error", "pcr_discontinuity_indicator_error", "pcr_accuracy_error", "pts_error",
};

// Stream ids whose PES packets have no optional header (and so no PTS):
// program_stream_map, padding, private_stream_2, ECM, EMM, the directory,
// DSM-CC and H.222.1 type E.
bool PesHasHeader(uint8_t streamId) {
    switch (streamId) {
    case 0xBC: case 0xBE: case 0xBF: case 0xF0: case 0xF1: case 0xF2: case 0xF8: case 0xFF: return false;
    default: return streamId >= 0xBC;
    }
}

double LimitMs(TrIndicator indicator) {
    switch (indicator) {
    case TrIndicator::PatError:
    case TrIndicator::PmtError: return TR_PSI_MAX_INTERVAL_MS;
    case TrIndicator::PidError: return TR_PID_MAX_INTERVAL_MS;
    default: return TR_PTS_MAX_INTERVAL_MS;
    }
}

}  // namespace

const char* TrIndicatorName(TrIndicator indicator) {
    const int i = TrIndex(indicator);
    return i >= 0 && i < TR_INDICATORS ? NAMES[i] : "unknown";
}

// How long since a table, a PID or a PTS last came: one such gap over its
// limit is one error, however long it lasts.
struct Tr101290::Watch {
    int pid = -1;
    TrIndicator indicator = TrIndicator::PatError;
    uint64_t last = 0;
    bool active = false;
    bool flagged = false;  // this gap was counted
};

struct Tr101290::PidState {
    TsContinuity cc;
    int16_t pcr = -1;       // index in m_pcrs
    int16_t sections = -1;  // index in m_sections: a PID that carries tables
    int32_t tableWatch = -1;  // the PAT's on PID 0, a PMT's on a PMT PID
    int32_t pidWatch = -1;    // a PID a PMT names
    int32_t ptsWatch = -1;    // a PID that carried a PTS
};

struct Tr101290::PcrState {
    bool have = false;
    int64_t lastTicks = 0;
    uint64_t lastOffset = 0;
    double lastBytesPerTick = 0;  // of the last interval that was neither a jump nor flagged
    double validBytes = 0;        // over those intervals: the PID's mean rate
    double validTicks = 0;
    PcrDamageSpan damage;  // damaged packets of the PID since the last PCR
};

struct Tr101290::Sections {
    std::vector<uint8_t> data;
    bool collecting = false;
    uint64_t offset = 0;  // of the packet the section began in
};

Tr101290::Tr101290(Listener listener) : m_listener(std::move(listener)), m_pids(TS_PID_COUNT) {
    for (int pid : CRC_PIDS) {
        m_pids[static_cast<size_t>(pid)].sections = static_cast<int16_t>(m_sections.size());
        m_sections.push_back(std::make_unique<Sections>());
    }
    m_pids[TS_PAT_PID].sections = static_cast<int16_t>(m_sections.size());
    m_sections.push_back(std::make_unique<Sections>());
}

Tr101290::~Tr101290() = default;

void Tr101290::Tell(TrIndicator indicator, int pid, uint64_t offset, int expected, int got) {
    ++m_counts[static_cast<size_t>(TrIndex(indicator))];
    if (m_listener) m_listener(TrEvent{indicator, pid, offset, expected, got});
}

std::string TrCountsText(const TrCounts& counts, int priority) {
    std::string text;
    for (int pr = 1; pr <= 2; ++pr) {
        if (priority != 0 && pr != priority) continue;
        std::string part;
        for (int i = 0; i < TR_INDICATORS; ++i) {
            if (TrPriority(TrIndicatorAt(i)) != pr || counts[static_cast<size_t>(i)] == 0) continue;
            part += (part.empty() ? "P" + std::to_string(pr) + " " : std::string(", ")) + NAMES[i] + " " +
                    std::to_string(counts[static_cast<size_t>(i)]);
        }
        if (!part.empty()) text += (text.empty() ? "" : "; ") + part;
    }
    return text;
}

Tr101290::Watch& Tr101290::WatchOf(int pid, TrIndicator indicator, uint64_t offset) {
    PidState& st = m_pids[static_cast<size_t>(pid)];
    int32_t& index = indicator == TrIndicator::PidError ? st.pidWatch
                     : indicator == TrIndicator::PtsError ? st.ptsWatch
                                                          : st.tableWatch;
    if (index < 0) {
        index = static_cast<int32_t>(m_watches.size());
        m_watches.push_back(Watch{pid, indicator, offset, false, false});
    }
    Watch& w = m_watches[static_cast<size_t>(index)];
    if (!w.active) {
        // Watched from here: a table or PID just named has its whole period.
        w.active = true;
        w.last = offset;
    }
    return w;
}

void Tr101290::Arrive(Watch& w, uint64_t offset) {
    Judge(w, offset);
    w.last = offset;
    if (w.flagged) {
        w.flagged = false;
        bool still = false;
        for (const Watch& o : m_watches) still = still || (o.flagged && o.indicator == w.indicator);
        if (!still) m_overdue &= ~(1u << TrIndex(w.indicator));
    }
}

void Tr101290::Judge(Watch& w, uint64_t offset) {
    if (!w.active || w.flagged || m_bytesPerMs <= 0) return;
    if (static_cast<double>(offset - w.last) <= LimitMs(w.indicator) * m_bytesPerMs) return;
    w.flagged = true;
    if (TrPriority(w.indicator) == 1) m_overdue |= 1u << TrIndex(w.indicator);
    Tell(w.indicator, w.pid, offset);
}

void Tr101290::Sweep(uint64_t offset) {
    if (offset < m_nextSweep) return;
    for (Watch& w : m_watches) Judge(w, offset);
    m_nextSweep = offset + (m_bytesPerMs > 0 ? static_cast<uint64_t>(SWEEP_MS * m_bytesPerMs) : SWEEP_UNTIMED_BYTES);
}

void Tr101290::BadSyncByte(const uint8_t* p, uint64_t offset) {
    m_pendingBad = true;
    // Its header is read for the PID it belongs to, no further: a wrong PID
    // there only spares that PID one counter step.
    m_pendingPid = TsPid(p);
    m_pendingOffset = offset;
}

void Tr101290::SyncLoss(uint64_t offset) {
    m_pendingBad = false;
    Tell(TrIndicator::TsSyncLoss, -1, offset);
}

void Tr101290::End(uint64_t offset) {
    if (m_pendingBad) {
        m_pendingBad = false;
        Tell(TrIndicator::SyncByteError, m_pendingPid, m_pendingOffset);
    }
    for (Watch& w : m_watches) Judge(w, offset);
}

// A packet that cannot be read (transport error, bad sync byte) is one
// error, told by the caller. The PID's next packet is judged against its last
// good one, with the benefit of the doubt for what the damaged one may have
// carried: a counter step, a PCR, a table section, a PTS.
void Tr101290::Damaged(int pid, uint64_t offset) {
    PidState& st = m_pids[static_cast<size_t>(pid)];
    if (st.pidWatch >= 0) Arrive(m_watches[static_cast<size_t>(st.pidWatch)], offset);
    if (pid == TS_NULL_PID) return;
    st.cc.Damaged();
    if (st.tableWatch >= 0) Arrive(m_watches[static_cast<size_t>(st.tableWatch)], offset);
    if (st.ptsWatch >= 0) Arrive(m_watches[static_cast<size_t>(st.ptsWatch)], offset);
    if (st.sections >= 0) m_sections[static_cast<size_t>(st.sections)]->collecting = false;
    if (st.pcr < 0) return;
    PcrState& s = m_pcrs[static_cast<size_t>(st.pcr)];
    if (!s.have) return;
    s.damage.Damaged(s.lastOffset, offset);
}

void Tr101290::Packet(const uint8_t* p, uint64_t offset) {
    if (!m_started) {
        // The PAT is due from the stream's first packet on.
        m_started = true;
        WatchOf(TS_PAT_PID, TrIndicator::PatError, offset);
    }
    if (m_pendingBad) {
        m_pendingBad = false;
        Tell(TrIndicator::SyncByteError, m_pendingPid, m_pendingOffset);
        Damaged(m_pendingPid, m_pendingOffset);
    }
    const int pid = TsPid(p);
    PidState& st = m_pids[static_cast<size_t>(pid)];
    if (p[1] & 0x80) {
        // transport_error_indicator: nothing in it can be trusted.
        Tell(TrIndicator::TransportError, pid, offset);
        Damaged(pid, offset);
        Sweep(offset);
        return;
    }
    if (st.pidWatch >= 0) Arrive(m_watches[static_cast<size_t>(st.pidWatch)], offset);
    const int afc = TsAdaptationFieldControl(p);
    int payloadStart = 4;
    bool discontinuity = false;
    bool pcr = false;
    if (afc & 2) {
        const int length = TsAdaptationFieldLength(p);
        if (length > 183) {  // malformed: nothing in it can be read
            Sweep(offset);
            return;
        }
        if (length > 0) {
            discontinuity = (p[5] & 0x80) != 0;
            pcr = TsPcrFlag(p) && length >= 7;
        }
        payloadStart = 5 + length;
    }
    if (pid != TS_NULL_PID && (afc & 1)) {
        const int expected = st.cc.Expected();
        const int got = TsContinuityCounter(p);
        if (st.cc.Next(got, discontinuity)) Tell(TrIndicator::ContinuityCountError, pid, offset, expected, got);
    }
    if (pcr) {
        PcrSample sample;
        ParsePcr(p, sample);
        Pcr(pid, st, sample.Ticks(), offset, discontinuity);
    }
    if ((p[3] & 0xC0) != 0) {
        // transport_scrambling_control: a table nobody can read.
        if (pid == TS_PAT_PID) Tell(TrIndicator::PatError, pid, offset);
        else if (st.tableWatch >= 0) Tell(TrIndicator::PmtError, pid, offset);
    } else if ((afc & 1) && payloadStart < TS_PACKET_SIZE_188) {
        Payload(pid, st, p + payloadStart, TS_PACKET_SIZE_188 - payloadStart, (p[1] & 0x40) != 0, offset);
    }
    Sweep(offset);
}

void Tr101290::Pcr(int pid, PidState& st, int64_t ticks, uint64_t offset, bool discontinuity) {
    if (st.pcr < 0) {
        st.pcr = static_cast<int16_t>(m_pcrs.size());
        m_pcrs.emplace_back();
        if (m_referencePcr < 0) m_referencePcr = st.pcr;
    }
    PcrState& s = m_pcrs[static_cast<size_t>(st.pcr)];
    if (!s.have) {
        s.have = true;
        s.lastTicks = ticks;
        s.lastOffset = offset;
        return;
    }
    const uint64_t bytes = offset - s.lastOffset;
    int64_t delta = ticks - s.lastTicks;
    if (delta < 0) delta += static_cast<int64_t>(PCR_WRAP_TICKS);  // a wrap, or a jump back (then huge)
    bool good = false;
    if (!discontinuity) {
        if (delta > PCR_MAX_JUMP_TICKS) Tell(TrIndicator::PcrDiscontinuityIndicatorError, pid, offset);
        else good = delta > 0;  // an equal PCR (a duplicate packet) says nothing about time
    }
    double intervalMs = -1;
    if (good) {
        intervalMs = static_cast<double>(delta) / TICKS_PER_MS;
        // Accuracy: the PCR against the time its bytes take at the rate the
        // PID's PCRs measured so far (a constant-rate stream's own clock).
        if (s.validTicks > 0) {
            const double expected = static_cast<double>(bytes) * s.validTicks / s.validBytes;
            if (std::fabs(static_cast<double>(delta) - expected) > PCR_MAX_INACCURACY_TICKS)
                Tell(TrIndicator::PcrAccuracyError, pid, offset);
        }
        s.validBytes += static_cast<double>(bytes);
        s.validTicks += static_cast<double>(delta);
        s.lastBytesPerTick = static_cast<double>(bytes) / static_cast<double>(delta);
        if (st.pcr == m_referencePcr) m_bytesPerMs = s.lastBytesPerTick * TICKS_PER_MS;
    } else if (s.lastBytesPerTick > 0) {
        // The PCRs do not say how long it was: the bytes at the last good rate do.
        intervalMs = static_cast<double>(bytes) / s.lastBytesPerTick / TICKS_PER_MS;
    }
    const double judgedMs = s.damage.Judged(intervalMs, bytes, offset);
    if (judgedMs > TR_PCR_MAX_INTERVAL_MS) Tell(TrIndicator::PcrRepetitionError, pid, offset);
    s.lastTicks = ticks;
    s.lastOffset = offset;
}

void Tr101290::Payload(int pid, PidState& st, const uint8_t* payload, int size, bool unitStart, uint64_t offset) {
    if (st.sections < 0) {
        // A PES packet's header: its PTS, when it has one.
        if (!unitStart || pid == TS_NULL_PID || size < 14) return;
        if (payload[0] != 0 || payload[1] != 0 || payload[2] != 1 || !PesHasHeader(payload[3])) return;
        if ((payload[7] & 0x80) == 0) return;  // PTS_DTS_flags: no PTS
        Arrive(WatchOf(pid, TrIndicator::PtsError, offset), offset);
        return;
    }
    Sections& sec = *m_sections[static_cast<size_t>(st.sections)];
    // Adds bytes to the section being collected; returns how many it took.
    auto append = [&](const uint8_t* bytes, size_t n) {
        size_t used = 0;
        while (sec.collecting && used < n) {
            const size_t have = sec.data.size();
            const size_t want = have < 3 ? 3 : 3 + (((sec.data[1] & 0x0F) << 8) | sec.data[2]);
            const size_t take = std::min(n - used, want - have);
            sec.data.insert(sec.data.end(), bytes + used, bytes + used + take);
            used += take;
            if (sec.data.size() < 3) continue;
            const size_t length = ((sec.data[1] & 0x0F) << 8) | sec.data[2];
            if (length > MAX_SECTION_LENGTH) {
                sec.collecting = false;
            } else if (sec.data.size() == 3 + length) {
                sec.collecting = false;
                Section(pid, sec.data, sec.offset);
            }
        }
        return used;
    };
    if (!unitStart) {
        if (sec.collecting) append(payload, static_cast<size_t>(size));
        return;
    }
    const int pointer = payload[0];
    if (sec.collecting) append(payload + 1, static_cast<size_t>(std::min(pointer, size - 1)));
    sec.collecting = false;
    // Sections follow one another until stuffing (0xFF) fills the packet.
    for (int i = 1 + pointer; i < size && payload[i] != 0xFF;) {
        sec.data.clear();
        sec.collecting = true;
        sec.offset = offset;
        i += static_cast<int>(append(payload + i, static_cast<size_t>(size - i)));
        if (sec.collecting) break;  // continues in the next packet
    }
}

void Tr101290::Section(int pid, const std::vector<uint8_t>& s, uint64_t offset) {
    const uint8_t tableId = s[0];
    const bool syntax = (s[1] & 0x80) != 0;
    if ((syntax || tableId == TOT_TABLE_ID) && (s.size() < 7 || TsSectionCrc(s.data(), s.size()) != 0)) {
        // A receiver drops it: it did not arrive.
        Tell(TrIndicator::CrcError, pid, offset);
        return;
    }
    if (pid == TS_PAT_PID) {
        if (tableId != TS_PAT_TABLE_ID) Tell(TrIndicator::PatError, pid, offset);
        else if (s.size() >= 12) Pat(s, offset);
        return;
    }
    if (tableId == TS_PMT_TABLE_ID && m_pids[static_cast<size_t>(pid)].tableWatch >= 0 && s.size() >= 16) Pmt(pid, s, offset);
}

void Tr101290::Pat(const std::vector<uint8_t>& s, uint64_t offset) {
    std::vector<int> named;
    for (size_t j = 8; j + 4 <= s.size() - 4; j += 4) {
        const int program = (s[j] << 8) | s[j + 1];
        const int pid = ((s[j + 2] & 0x1F) << 8) | s[j + 3];
        if (program == 0 || pid == TS_PAT_PID || pid == TS_NULL_PID) continue;  // program 0 names the network PID
        named.push_back(pid);
        PidState& st = m_pids[static_cast<size_t>(pid)];
        if (st.sections < 0) {
            st.sections = static_cast<int16_t>(m_sections.size());
            m_sections.push_back(std::make_unique<Sections>());
        }
        WatchOf(pid, TrIndicator::PmtError, offset);
    }
    // A PMT the PAT no longer names is no longer due.
    for (Watch& w : m_watches) {
        if (w.indicator != TrIndicator::PmtError || !w.active) continue;
        if (std::find(named.begin(), named.end(), w.pid) != named.end()) continue;
        w.active = false;
        if (w.flagged) Arrive(w, offset);
    }
    Arrive(m_watches[static_cast<size_t>(m_pids[TS_PAT_PID].tableWatch)], offset);
}

void Tr101290::Pmt(int pid, const std::vector<uint8_t>& s, uint64_t offset) {
    // PCR_PID, program_info_length, then the streams: stream_type,
    // elementary_PID, ES_info_length and its descriptors; the CRC last.
    const size_t end = s.size() - 4;
    size_t i = 12 + (((s[10] & 0x0F) << 8) | s[11]);
    while (i + 5 <= end) {
        const int es = ((s[i + 1] & 0x1F) << 8) | s[i + 2];
        if (es != TS_NULL_PID) WatchOf(es, TrIndicator::PidError, offset);
        i += 5 + (((s[i + 3] & 0x0F) << 8) | s[i + 4]);
    }
    Arrive(m_watches[static_cast<size_t>(m_pids[static_cast<size_t>(pid)].tableWatch)], offset);
}
