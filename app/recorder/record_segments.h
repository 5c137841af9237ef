// A recording cut into a file per period of wall-clock time, each with an
// index beside it. The writer thread asks, for each run of bytes it is about
// to write, where the next file begins: the first whole packet of a PAT
// once the period's boundary has passed (a player starts cleanly there),
// or, when no PAT comes within SEGMENT_PAT_WAIT_MS of the boundary, the
// first whole packet after that. Every byte goes to exactly one file, in
// order: joined, the files are the recording.
//
// Times are the blocks' arrival on the host (stamped by the capture thread
// with Now()); within a block the bytes are taken to have come evenly since
// the block before. Boundaries are the period's multiples from local
// midnight of the day a segment starts (00:00, 00:10, ... for ten minutes);
// the first file starts when the recording does and is named by that time,
// each next one by its boundary.
//
// The index (PATH.idx), text, one line per second of the recording:
//   # tsdeck recording index 1: time, PCR, byte
//   2026-12-14T20:15:00+01:00 1234567890 1880000
// the local time with its UTC offset, the last PCR of the PCR PID (the PID
// of the first PCR) before that byte (27 MHz, as the stream carries it; -
// before the first), and the offset in the file of the first whole packet
// that arrived in that second. A segment's first line is for its byte 0.
//
// Threads: the UI thread makes it and reads the figures (any thread may);
// the writer thread alone calls the rest. The capture thread calls Now().
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class File;

// How long after a boundary a PAT is waited for before the file is cut on
// any packet: TR 101 290's limit for the PAT's repetition.
constexpr int64_t SEGMENT_PAT_WAIT_MS = 500;

struct SegmentPlan {
    std::string pattern;         // strftime pattern of the files' paths
    int64_t periodMs = 0;
    size_t keep = 0;             // keep the last this many files of this recording; 0: all
    int64_t keepForMs = 0;       // remove files of this recording that ended longer ago; 0: never
    bool replace = false;        // an existing file of the pattern's is replaced (else the recording fails)
    std::function<int64_t()> clockMs;  // ms since the epoch; the system's when empty
};

class RecordSegments {
public:
    explicit RecordSegments(SegmentPlan plan);
    ~RecordSegments();

    // The path of a file that starts at ms.
    std::string PathAt(int64_t ms) const;
    // UI thread, before the recording starts: the first file starts now;
    // its path (the recorder opens it as it opens any recording).
    std::string Begin();
    int64_t Now() const;

    // Writer thread: a run of n bytes is about to be written from recording
    // offset `at` on, which arrived by arrivalMs (the bytes came evenly since
    // the last run).
    void Chunk(uint64_t at, size_t n, int64_t arrivalMs);
    // Writer thread: of what is left of the run, from `at` on, in two pieces
    // (a held part packet, then a block's), in packets of packetSize (0:
    // unknown): how many bytes still belong to the current file (all of
    // them when it goes on).
    size_t CutIn(const uint8_t* a, size_t na, const uint8_t* b, size_t nb, uint64_t at, int packetSize);
    // Writer thread: the next file, after CutIn asked for it; nullptr with
    // error set (errno) when it cannot be opened (taken by another, exists).
    std::unique_ptr<File> OpenNext(int& error);
    // Writer thread: bytes of the run CutIn saw last written to the current
    // file, from recording offset `at`: its index lines, and its figures.
    void Written(const uint8_t* a, size_t na, const uint8_t* b, size_t nb, uint64_t at, int packetSize);
    // Writer thread: the current file lost its tail back to recording offset `at`.
    void CutBack(uint64_t at);
    // Writer thread: the recording ends: the index is closed.
    void End();

    // Any thread: files made so far (the first included), and the current one.
    uint64_t Files() const { return m_files.load(); }
    std::string CurrentPath() const;
    uint64_t CurrentBytes() const { return m_currentBytes.load(); }
    // Any thread: files removed by keep / keep-for.
    uint64_t Removed() const { return m_removed.load(); }

private:
    int64_t NextBoundary(int64_t ms) const;
    // Within the run: the time a byte came, the first byte that came at or after a time.
    int64_t TimeOf(uint64_t at) const;
    uint64_t OffsetAt(int64_t ms) const;
    void OpenIndex();
    void IndexLine(int64_t ms, int64_t pcr, uint64_t offset);
    void Prune(int64_t nowMs);

    const SegmentPlan m_plan;
    // Writer thread's (and Begin's, before it starts).
    int64_t m_startMs = 0;         // the current file's start
    int64_t m_boundaryMs = 0;      // its end: the next boundary
    int64_t m_lastArrivalMs = 0;   // of the last bytes written
    int64_t m_lastSecond = 0;      // the last second with an index line
    uint64_t m_base = 0;           // recording offset of the current file's byte 0
    int m_pcrPid = -1;
    int64_t m_lastPcr = -1;
    std::FILE* m_index = nullptr;
    std::string m_indexPath;       // the index to open with the next bytes written
    int64_t m_pendingMs = -1;      // a second that begins with the next bytes written
    struct Made {
        std::string path;
        int64_t endMs;
    };
    std::deque<Made> m_made;       // this recording's files before the current one
    std::string m_nextPath;
    int64_t m_nextStartMs = 0;
    uint64_t m_nextBase = 0;
    // The run of bytes CutIn saw last: its recording offset, its length,
    // and the time it came over.
    uint64_t m_chunkAt = 0;
    size_t m_chunkBytes = 0;
    int64_t m_chunkFromMs = 0, m_chunkToMs = 0;

    mutable std::mutex m_pathMutex;
    std::string m_currentPath;
    std::atomic<uint64_t> m_files{0};
    std::atomic<uint64_t> m_currentBytes{0};
    std::atomic<uint64_t> m_removed{0};
};

// The index line's time: "2026-12-14T20:15:00+01:00" for ms (local time).
std::string IndexTimeText(int64_t ms);
// The time of an index line's first field or of an ISO date and time
// ("2026-12-14T20:15:00", local; an offset +HH:MM or Z when given), in ms
// since the epoch; false when the text is none.
bool ParseIsoTime(const std::string& text, int64_t& ms);
