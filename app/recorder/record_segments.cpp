/*
 * Splits a running recording into one file per period and writes each file's per-second index; it
 * also formats and parses the index's ISO times. The writer drives it run by run. Chunk stores the
 * run's offset, length and arrival span, which TimeOf and OffsetAt interpolate. CutIn finds where
 * the current file ends and stores the next file's start, path and base, which OpenNext opens and
 * makes current. Written emits index lines and the byte figure. The current path and the counters
 * are shared with other threads through a mutex and atomics; everything else is the writer's.
 */
#include "app/recorder/record_segments.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/user/file.h"
#include "ts/ts_packet.h"

namespace {

constexpr int64_t MS_PER_DAY = 86'400'000;

int64_t SystemMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Local midnight of the day that holds ms.
int64_t LocalMidnight(int64_t ms) {
    const time_t seconds = static_cast<time_t>(ms / 1000);
    std::tm tm{};
    localtime_r(&seconds, &tm);
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    // Lets mktime choose DST for midnight itself; keeping the flag of ms would put midnight an
    // hour off on a day the clocks change.
    tm.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&tm)) * 1000;
}

}  // namespace

std::string IndexTimeText(int64_t ms) {
    const time_t seconds = static_cast<time_t>(ms / 1000);
    std::tm tm{};
    localtime_r(&seconds, &tm);
    char text[48];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    // tm_gmtoff is seconds east of UTC; 3600 becomes 60 minutes, "+01:00", and -19800 becomes
    // -330, "-05:30".
    const long offset = tm.tm_gmtoff / 60;
    std::snprintf(text + n, sizeof text - n, "%c%02ld:%02ld", offset < 0 ? '-' : '+', std::labs(offset) / 60,
                  std::labs(offset) % 60);
    return text;
}

bool ParseIsoTime(const std::string& text, int64_t& ms) {
    std::tm tm{};
    int consumed = 0;
    char sep = 0;
    // %n counts the characters read, so consumed is 19 only for the full YYYY-MM-DDTHH:MM:SS form;
    // a one-digit month gives 18 and fails.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &sep, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &consumed) != 7 ||
        (sep != 'T' && sep != ' ') || consumed != 19)
        return false;
    // Seconds up to 60 allow a leap second.
    if (tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 60)
        return false;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    const std::string zone = text.substr(19);
    time_t seconds;
    // No zone: local time, with DST left to mktime.
    if (zone.empty()) {
        tm.tm_isdst = -1;
        seconds = std::mktime(&tm);
    } else {
        long offset = 0;
        if (zone != "Z") {
            int h = 0, m = 0;
            char sign = 0;
            int used = 0;
            // Either +HH:MM (6 characters) or +HHMM (5).
            if ((std::sscanf(zone.c_str(), "%c%2d:%2d%n", &sign, &h, &m, &used) != 3 || used != 6) &&
                (std::sscanf(zone.c_str(), "%c%2d%2d%n", &sign, &h, &m, &used) != 3 || used != 5))
                return false;
            if ((sign != '+' && sign != '-') || h > 23 || m > 59) return false;
            offset = (sign == '-' ? -1 : 1) * (h * 3600L + m * 60L);
        }
        // timegm reads the fields as UTC; subtracting the offset gives the instant: 20:15:00+01:00
        // is 19:15 UTC.
        seconds = timegm(&tm) - offset;
    }
    if (seconds == static_cast<time_t>(-1)) return false;
    ms = static_cast<int64_t>(seconds) * 1000;
    return true;
}

RecordSegments::RecordSegments(SegmentPlan plan) : m_plan(std::move(plan)) {}

RecordSegments::~RecordSegments() { End(); }

int64_t RecordSegments::Now() const { return m_plan.clockMs ? m_plan.clockMs() : SystemMs(); }

std::string RecordSegments::PathAt(int64_t ms) const {
    const time_t seconds = static_cast<time_t>(ms / 1000);
    std::tm tm{};
    localtime_r(&seconds, &tm);
    // Room for the pattern's expansion; when it does not fit, strftime returns 0 and the path is
    // empty.
    std::vector<char> text(m_plan.pattern.size() * 4 + 256);
    const size_t n = std::strftime(text.data(), text.size(), m_plan.pattern.c_str(), &tm);
    return std::string(text.data(), n);
}

int64_t RecordSegments::NextBoundary(int64_t ms) const {
    // From midnight in whole periods; a period that does not divide the day
    // starts again at the next midnight.
    const int64_t midnight = LocalMidnight(ms);
    // Ten-minute period at 00:23: 23 min / 10 min = 2, plus one, gives 00:30.
    const int64_t next = midnight + ((ms - midnight) / m_plan.periodMs + 1) * m_plan.periodMs;
    // Midnight plus 27 hours lands in the next day even when the day has 23 or 25 hours (04:00 or
    // 02:00), so its midnight is the next day's.
    const int64_t nextDay = LocalMidnight(midnight + MS_PER_DAY + 3'600'000 * 3);
    // A seven-hour period gives 07:00, 14:00, 21:00, then the next midnight rather than 04:00.
    return std::min(next, nextDay);
}

std::string RecordSegments::Begin() {
    m_startMs = Now();
    m_boundaryMs = NextBoundary(m_startMs);
    m_lastArrivalMs = m_startMs;
    // -1 lets the first second get its index line.
    m_lastSecond = -1;
    m_base = 0;
    m_pcrPid = -1;
    m_lastPcr = -1;
    const std::string path = PathAt(m_startMs);
    {
        std::lock_guard lock(m_pathMutex);
        m_currentPath = path;
    }
    m_files.store(1);
    m_currentBytes.store(0);
    // The index is made with the file's first bytes: a recording the
    // recorder refuses (the file exists) leaves any index there alone.
    m_indexPath = path + ".idx";
    return path;
}

void RecordSegments::OpenIndex() {
    if (m_index) std::fclose(m_index);
    // The "e" mode opens close-on-exec (a glibc extension); if fopen fails, the file has no index
    // and IndexLine writes nothing.
    m_index = std::fopen(m_indexPath.c_str(), "we");
    // Cleared, so Written opens the index only once per file.
    m_indexPath.clear();
    if (m_index) std::fputs("# tsdeck recording index 1: time, PCR, byte\n", m_index);
    m_lastSecond = -1;
}

void RecordSegments::IndexLine(int64_t ms, int64_t pcr, uint64_t offset) {
    const int64_t second = ms / 1000;
    // One line per second: a second at or before the last one written is dropped.
    if (!m_index || second <= m_lastSecond) return;
    m_lastSecond = second;
    const std::string pcrText = pcr < 0 ? "-" : std::to_string(pcr);
    std::fprintf(m_index, "%s %s %llu\n", IndexTimeText(second * 1000).c_str(), pcrText.c_str(),
                 static_cast<unsigned long long>(offset));
}

void RecordSegments::Chunk(uint64_t at, size_t n, int64_t arrivalMs) {
    m_chunkAt = at;
    m_chunkBytes = n;
    // The min keeps the span non-negative if the arrival clock steps back.
    m_chunkFromMs = std::min(m_lastArrivalMs, arrivalMs);
    m_chunkToMs = arrivalMs;
}

int64_t RecordSegments::TimeOf(uint64_t at) const {
    if (m_chunkBytes == 0) return m_chunkToMs;
    const auto span = static_cast<uint64_t>(m_chunkToMs - m_chunkFromMs);
    // Linear interpolation in 128 bits so offset times span cannot overflow: a 2000-byte run at
    // 1000 over 10000 to 10400 ms puts byte 1500 at 10100.
    return m_chunkFromMs + static_cast<int64_t>(static_cast<unsigned __int128>(at - m_chunkAt) * span / m_chunkBytes);
}

uint64_t RecordSegments::OffsetAt(int64_t ms) const {
    const int64_t span = m_chunkToMs - m_chunkFromMs;
    if (ms <= m_chunkFromMs) return m_chunkAt;
    // A span of zero or less means the run came at one instant, so no byte of it came before ms.
    if (ms >= m_chunkToMs || span <= 0) return m_chunkAt + m_chunkBytes;
    // Rounds up so the byte found came at or after ms: in the run above, 10101 ms gives (101*2000
    // + 399) / 400 = 505, byte 1505.
    return m_chunkAt + static_cast<uint64_t>((static_cast<unsigned __int128>(ms - m_chunkFromMs) * m_chunkBytes + span - 1) /
                                             static_cast<uint64_t>(span));
}

size_t RecordSegments::CutIn(const uint8_t* a, size_t na, const uint8_t* b, size_t nb, uint64_t at, int packetSize) {
    const size_t n = na + nb;
    // Nothing is cut before the run reaches the boundary, or without a known packet size.
    if (m_chunkToMs < m_boundaryMs || packetSize == 0 || n == 0) return n;
    auto byteAt = [&](size_t i) { return i < na ? a[i] : b[i - na]; };
    const auto p = static_cast<uint64_t>(packetSize);
    // A PAT from the boundary on, up to the end of the wait; after it, any packet.
    const uint64_t boundary = std::max(OffsetAt(m_boundaryMs), at);
    const bool waitOver = m_chunkToMs >= m_boundaryMs + SEGMENT_PAT_WAIT_MS;
    // Before the wait is over, no fallback offset lies in this run, so only a PAT can cut it.
    const uint64_t waitEnd = waitOver ? OffsetAt(m_boundaryMs + SEGMENT_PAT_WAIT_MS) : at + n;
    size_t cut = n;
    // k runs over recording offsets that are multiples of the packet size, from the first at or
    // after the boundary, while three header bytes fit in the run.
    for (uint64_t k = (boundary + p - 1) / p * p - at; k + 3 <= n; k += p) {
        if (byteAt(k) != TS_SYNC_BYTE) continue;
        // PID 0 with payload_unit_start_indicator: a PAT section begins.
        const bool pat = (byteAt(k + 1) & 0x40) != 0 && (byteAt(k + 1) & 0x1F) == 0 && byteAt(k + 2) == 0;
        if (pat || at + k >= waitEnd) {
            cut = static_cast<size_t>(k);
            break;
        }
    }
    // No cut: the whole run stays in the current file.
    if (cut == n) return n;
    if (at + cut == m_base) {
        // A file ends only once it holds something: one that nothing came
        // to in its period goes on into the next.
        while (m_boundaryMs <= TimeOf(at + cut)) m_boundaryMs = NextBoundary(m_boundaryMs);
        // Searches again against the moved boundary.
        return CutIn(a, na, b, nb, at, packetSize);
    }
    // A gap in the input may have passed whole periods: the next file is
    // the period its first byte came in.
    const int64_t cutMs = std::max(TimeOf(at + cut), m_boundaryMs);
    int64_t start = m_boundaryMs;
    while (NextBoundary(start) <= cutMs) start = NextBoundary(start);
    m_nextStartMs = start;
    m_nextPath = PathAt(start);
    // OpenNext takes these; the file it opens begins at this recording offset.
    m_nextBase = at + cut;
    return cut;
}

std::unique_ptr<File> RecordSegments::OpenNext(int& error) {
    error = 0;
    const std::string current = CurrentPath();
    struct stat st {};
    // A pattern that gives the same path again, or an existing file without replace, refuses the
    // cut with EEXIST.
    if (m_nextPath == current || (!m_plan.replace && ::stat(m_nextPath.c_str(), &st) == 0)) {
        error = EEXIST;
        return nullptr;
    }
    auto file = std::make_unique<File>();
    FileError openError(0, m_nextPath, "open");
    if (!file->Open(m_nextPath,
                    File::modeCreate | File::modeWrite | File::shareDenyWrite | File::typeBinary | File::typeRegularOnly,
                    &openError)) {
        // EIO when the open failed without a system error.
        error = openError.systemError() != 0 ? openError.systemError() : EIO;
        return nullptr;
    }
    // The file just ended is remembered, with the next one's start as its end, for Prune.
    m_made.push_back({current, m_nextStartMs});
    {
        std::lock_guard lock(m_pathMutex);
        m_currentPath = m_nextPath;
    }
    m_startMs = m_nextStartMs;
    m_base = m_nextBase;
    m_boundaryMs = NextBoundary(m_startMs);
    m_files.fetch_add(1);
    m_currentBytes.store(0);
    // The old index closes now; the new one opens with the new file's first written bytes.
    if (m_index) std::fclose(m_index);
    m_index = nullptr;
    m_indexPath = m_nextPath + ".idx";
    // The new file's start serves as now in the keep-for check.
    Prune(m_startMs);
    return file;
}

void RecordSegments::Written(const uint8_t* a, size_t na, const uint8_t* b, size_t nb, uint64_t at, int packetSize) {
    const size_t n = na + nb;
    if (n == 0) return;
    if (!m_indexPath.empty()) OpenIndex();
    const uint64_t fileAt = at - m_base;
    // The chunk's bytes came evenly over the time since the last ones.
    const int64_t from = TimeOf(at);
    const int64_t to = TimeOf(at + n);
    const int64_t span = to - from;
    auto byteAt = [&](size_t i) { return i < na ? a[i] : b[i - na]; };
    const auto p = static_cast<uint64_t>(packetSize > 0 ? packetSize : 1);
    // The seconds that begin within these bytes, with the byte each begins at.
    // A second whose packet had not come by the end of the last bytes
    // begins at the first of these.
    std::vector<std::pair<int64_t, uint64_t>> lines;
    // A file's first line is for byte 0, at its bytes' time or at a second pending from the file
    // before, whichever is later.
    if (fileAt == 0) lines.push_back({std::max(from, m_pendingMs), 0});
    else if (m_pendingMs >= 0) lines.push_back({m_pendingMs, fileAt});
    m_pendingMs = -1;
    // Each whole second in (from, to].
    for (int64_t second = from / 1000 + 1; second * 1000 <= to; ++second) {
        const int64_t ms = second * 1000;
        // The second's byte, rounded up, then moved up to the next packet start in the file:
        // fileAt 3760, n 1600, from 10800, to 11200 gives 800 for 11000 ms, then 4560, up to 4700
        // (25 * 188).
        uint64_t j = span > 0 ? static_cast<uint64_t>((static_cast<unsigned __int128>(ms - from) * n + span - 1) / span) : 0;
        j = (fileAt + j + p - 1) / p * p;
        if (j < fileAt + n) lines.push_back({ms, j});
        else m_pendingMs = ms;
    }
    size_t next = 0;
    // From the first packet start in these bytes, while a 12-byte header with its PCR fits;
    // without a packet size nothing is scanned and every line gets the last PCR.
    for (size_t k = packetSize > 0 ? static_cast<size_t>((p - fileAt % p) % p) : n; k + 12 <= n; k += p) {
        // Lines at or before this packet are written before it is parsed, so each carries the PCR
        // of an earlier packet.
        while (next < lines.size() && lines[next].second <= fileAt + k) {
            IndexLine(lines[next].first, m_lastPcr, lines[next].second);
            ++next;
        }
        if (byteAt(k) != TS_SYNC_BYTE) continue;
        uint8_t head[12];
        for (size_t i = 0; i < sizeof head; ++i) head[i] = byteAt(k + i);
        PcrSample pcr;
        if (m_pcrPid >= 0 && TsPid(head) != m_pcrPid) continue;
        if (!ParsePcr(head, pcr)) continue;
        m_pcrPid = TsPid(head);
        // Carries across files, so a new file's first lines show the last PCR of the one before.
        m_lastPcr = static_cast<int64_t>(pcr.Ticks());
    }
    for (; next < lines.size(); ++next) IndexLine(lines[next].first, m_lastPcr, lines[next].second);
    // Flushed per call so a reader sees lines up to the last written bytes.
    if (m_index) std::fflush(m_index);
    m_lastArrivalMs = to;
    m_currentBytes.store(fileAt + n);
}

// Clamped to 0 when the tail went back before this file's start.
void RecordSegments::CutBack(uint64_t at) { m_currentBytes.store(at > m_base ? at - m_base : 0); }

void RecordSegments::End() {
    // The destructor calls it too; a second call finds no index and does nothing.
    if (m_index) std::fclose(m_index);
    m_index = nullptr;
}

std::string RecordSegments::CurrentPath() const {
    std::lock_guard lock(m_pathMutex);
    return m_currentPath;
}

void RecordSegments::Prune(int64_t nowMs) {
    auto remove = [this] {
        const std::string path = m_made.front().path;
        m_made.pop_front();
        // Only the recording file's removal is counted; the index's result is ignored.
        if (std::remove(path.c_str()) == 0) m_removed.fetch_add(1);
        std::remove((path + ".idx").c_str());
    };
    while (m_plan.keep > 0 && m_made.size() + 1 > m_plan.keep) remove();
    while (m_plan.keepForMs > 0 && !m_made.empty() && m_made.front().endMs < nowMs - m_plan.keepForMs) remove();
}
