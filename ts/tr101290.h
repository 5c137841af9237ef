// The first- and second-priority indicators of transport-stream monitoring
// (ETSI TR 101 290) that a stream alone can tell, counted as its packets
// pass: one engine for the file check and the recorder's live monitor, so
// that a recording and the check of its file count alike.
//
// The caller finds the packets (the packet grid, sync hysteresis) and hands
// over each one it takes, with its offset in the stream as kept (a file's
// byte position, a recording's offset in its file). Time is the stream's own:
// bytes at the rate its first PCR PID measures between consecutive PCRs, the
// same offline and live. One thread; the listener runs inside the calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ts/ts_continuity.h"

enum class TrIndicator : uint8_t {
    // Priority 1.
    TsSyncLoss,
    SyncByteError,
    PatError,
    ContinuityCountError,
    PmtError,
    PidError,
    // Priority 2.
    TransportError,
    CrcError,
    PcrRepetitionError,
    PcrDiscontinuityIndicatorError,
    PcrAccuracyError,
    PtsError,
};
constexpr int TR_INDICATORS = 12;
constexpr int TR_FIRST_PRIORITY_INDICATORS = 6;  // the first six, in that order

// The indicator's name as the report writes it, in snake case
// ("continuity_count_error").
const char* TrIndicatorName(TrIndicator indicator);
inline TrIndicator TrIndicatorAt(int index) { return static_cast<TrIndicator>(index); }
inline int TrIndex(TrIndicator indicator) { return static_cast<int>(indicator); }
inline int TrPriority(TrIndicator indicator) { return TrIndex(indicator) < TR_FIRST_PRIORITY_INDICATORS ? 1 : 2; }

// The limits, in the stream's time.
constexpr double TR_PSI_MAX_INTERVAL_MS = 500.0;  // a PAT, each PMT the PAT names
// A PID a PMT names must occur again within this long (the report leaves the
// period to the user; a sparse data PID rarely waits longer).
constexpr double TR_PID_MAX_INTERVAL_MS = 5000.0;
constexpr double TR_PCR_MAX_INTERVAL_MS = 40.0;
constexpr double TR_PCR_MAX_JUMP_MS = 100.0;      // consecutive PCRs, without the discontinuity indicator
constexpr double TR_PCR_MAX_INACCURACY_NS = 500.0;
constexpr double TR_PTS_MAX_INTERVAL_MS = 700.0;

struct TrEvent {
    TrIndicator indicator = TrIndicator::TsSyncLoss;
    int pid = -1;         // -1: none (a sync loss)
    uint64_t offset = 0;  // the packet's, or where a missing table or PID was found overdue
    int expected = -1;    // continuity: the counter due (-1: any), and the one that came
    int got = -1;
};

using TrCounts = std::array<uint64_t, TR_INDICATORS>;

// The counts that are not zero, first priority first, as "P1 pat_error 1,
// continuity_count_error 2; P2 crc_error 1"; empty when all are zero.
// priority 1 or 2 keeps to that priority.
std::string TrCountsText(const TrCounts& counts, int priority = 0);

class Tr101290 {
public:
    using Listener = std::function<void(const TrEvent&)>;
    explicit Tr101290(Listener listener = {});
    ~Tr101290();
    Tr101290(const Tr101290&) = delete;
    Tr101290& operator=(const Tr101290&) = delete;

    // A packet taken in sync, its sync byte right; its first 188 bytes are read.
    void Packet(const uint8_t* p, uint64_t offset);
    // A packet in sync whose sync byte is wrong. It is a sync byte error once
    // the next packet is in sync (Packet or End); a SyncLoss right after it
    // takes it in instead (the bytes of a loss are the loss's, not byte errors).
    void BadSyncByte(const uint8_t* p, uint64_t offset);
    // Sync lost at offset (the second sync byte missing in a row).
    void SyncLoss(uint64_t offset);
    // The stream ends at offset (the end of its last packet): a pending bad
    // sync byte counts, and a table or PID missing since its last arrival is
    // judged there, as absent at the end as in the middle.
    void End(uint64_t offset);

    const TrCounts& Counts() const { return m_counts; }
    uint64_t Count(TrIndicator indicator) const { return m_counts[static_cast<size_t>(TrIndex(indicator))]; }
    // The first-priority indicators overdue now (bit TrIndex): the PAT, a
    // PMT or a named PID missing for longer than allowed.
    uint32_t Overdue() const { return m_overdue; }
    // Bytes per millisecond the time line runs at; 0 until two PCRs measured it.
    double BytesPerMs() const { return m_bytesPerMs; }

private:
    struct PidState;
    struct PcrState;
    struct Sections;
    struct Watch;
    void Tell(TrIndicator indicator, int pid, uint64_t offset, int expected = -1, int got = -1);
    void Damaged(int pid, uint64_t offset);
    void Pcr(int pid, PidState& st, int64_t ticks, uint64_t offset, bool discontinuity);
    void Payload(int pid, PidState& st, const uint8_t* payload, int size, bool unitStart, uint64_t offset);
    void Section(int pid, const std::vector<uint8_t>& s, uint64_t offset);
    void Pat(const std::vector<uint8_t>& s, uint64_t offset);
    void Pmt(int pid, const std::vector<uint8_t>& s, uint64_t offset);
    Watch& WatchOf(int pid, TrIndicator indicator, uint64_t offset);
    void Arrive(Watch& w, uint64_t offset);
    void Judge(Watch& w, uint64_t offset);
    void Sweep(uint64_t offset);

    Listener m_listener;
    TrCounts m_counts{};
    uint32_t m_overdue = 0;
    std::vector<PidState> m_pids;
    std::vector<PcrState> m_pcrs;
    std::vector<std::unique_ptr<Sections>> m_sections;
    std::vector<Watch> m_watches;
    int m_referencePcr = -1;  // the first PCR PID: the time line's
    double m_bytesPerMs = 0;
    uint64_t m_nextSweep = 0;
    bool m_started = false;
    // A bad sync byte waiting for the next packet to confirm it.
    bool m_pendingBad = false;
    int m_pendingPid = -1;
    uint64_t m_pendingOffset = 0;
};
