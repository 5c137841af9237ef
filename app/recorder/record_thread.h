// The recording: the recorder's process-wide words, the size limit as the
// operator types it, and RecordThread, the capture thread that reads the
// card block after block and hands each block to a writer thread that puts
// it into the record file.
//
// The capture thread never waits for the disk: blocks go through a bounded
// queue in memory (the write-behind), so a slow or stalled file system costs
// memory rather than the card's input. On its way the capture thread checks
// each block's packets (TsStreamMonitor): the file starts on the first whole
// packet and ends after the last, and what the stream lost is counted.
//
// Threads: the UI thread starts and joins a RecordThread; the capture thread
// writes RecordedKiB and RecordWriteFailed and may raise StopFlag; the UI
// thread reads them on its status tick and raises StopFlag on Stop or at the
// time limit. The capture and writer threads write RecordStatus; anyone reads
// it. Every word is atomic; the queue between the two threads is locked.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/user/file.h"
#include "ts/tr101290.h"

// 1 after Status: Stop then leaves the card open. Never cleared.
extern std::atomic<uint32_t> KeepDeviceOpen;
// KiB recorded in the current recording: the bytes of the blocks captured
// into the write-behind queue, whole or short (held at its top rather than
// wrapping). The file holds them less the bytes outside whole packets.
extern std::atomic<uint32_t> RecordedKiB;
// The size limit in KiB and whether it is in force.
extern std::atomic<uint32_t> SpaceLimitKiB;
extern std::atomic<uint32_t> SpaceLimitOn;
// 1 when a write to the record file failed and the capture thread ended the
// recording; the dialog's status tick takes it (exchange with 0) and tells
// the operator once.
extern std::atomic<uint32_t> RecordWriteFailed;
// The errno of that failure (the system's reason), set before RecordWriteFailed.
extern std::atomic<int> RecordWriteError;

// Blocks of 512 KiB the write-behind queue holds at most; read at Start. The
// default, 256 MiB, rides out 10 s of a stalled disk at the card's fastest
// input (213 Mbit/s, whose 32 MiB input FIFO lasts 1.26 s).
constexpr uint32_t WRITE_BEHIND_DEFAULT_BLOCKS = 512;
extern std::atomic<uint32_t> WriteBehindBlocks;
// 1 (the default): the capture thread checks the stream and keeps whole
// packets; 0: the bytes go to the file as the card delivers them, nothing
// counted (to measure what the check costs). Read at Start.
extern std::atomic<uint32_t> RecordStreamCheck;
// The writer syncs the file every this many bytes or RECORD_SYNC_EVERY_MS,
// whichever comes first, so a power cut loses at most that much of what was
// written (and what the queue held); 0: only at the end. Read at Start. The
// file is synced at the end in any case, before the recording is over.
constexpr uint64_t RECORD_SYNC_DEFAULT_BYTES = 32ull << 20;
constexpr uint32_t RECORD_SYNC_EVERY_MS = 2000;
extern std::atomic<uint64_t> RecordSyncBytes;
// Once the capture has ended (Stop, a limit, a signal), the queue has this
// long to reach the disk and be synced; what has not by then is counted lost
// and the recording ends anyway, with the writer left in the kernel if a
// write does not return. Stop is over within this plus the card's last read.
constexpr uint32_t RECORD_DRAIN_LIMIT_MS = 4000;

// What the current recording has seen, from Start on (Start clears it).
// Written by the capture and writer threads; anyone may read it.
struct RecordStats {
    std::atomic<uint64_t> capturedBytes{0};     // taken from the card, every block from the first
    std::atomic<uint64_t> fileBytes{0};         // written to the file (before its ends are cut)
    // Captured but left out of the file: bytes outside whole packets (before
    // the stream's first, the partial packet at its end, around a break).
    std::atomic<uint64_t> discardedBytes{0};
    std::atomic<int> packetSize{0};             // 188 or 204 once packets were found
    std::atomic<uint64_t> packets{0};
    std::atomic<uint64_t> syncLosses{0};
    std::atomic<uint64_t> continuityErrors{0};  // counter breaks over all PIDs: the stream's losses
    std::atomic<uint64_t> transportErrors{0};
    std::atomic<uint64_t> droppedBlocks{0};     // captured but lost: the queue was full, abandoned at the end, a failed write
    std::atomic<uint64_t> lostBytes{0};         // their bytes: captured = in the file + discarded + lost
    std::atomic<uint64_t> syncs{0};             // syncs of the file to its device
    std::atomic<bool> synced{false};            // the file was synced after its last byte
    std::atomic<uint32_t> queuedBlocks{0};      // waiting for the writer now
    std::atomic<uint32_t> queueHighBlocks{0};   // the most that waited
    std::atomic<uint64_t> writerStalls{0};      // writes that held the writer WRITER_STALL_MS or longer
    // The stream's TR 101 290 indicators (by TrIndex), and the first-priority
    // ones overdue now (bit TrIndex: a table or PID missing): the capture
    // thread's, block by block and once more at the end.
    std::atomic<uint64_t> indicators[TR_INDICATORS] = {};
    std::atomic<uint32_t> overdue{0};
    TrCounts Indicators() const;
    void Clear();
};
extern RecordStats RecordStatus;
constexpr uint32_t WRITER_STALL_MS = 1000;

// One thing the recording met, told as it happens (see SetEventSink).
struct RecordEvent {
    enum Kind {
        SyncFound,       // packetSize; offset of the first packet in the file
        SyncLost,        // offset
        Continuity,      // pid, offset, expected, got
        TransportError,  // pid, offset
        Indicator,       // indicator (TrIndex), pid (-1: none), offset: the other stream indicators
        QueueHigh,       // blocks: a new high-water mark of the queue (8, 16, 32 ... blocks)
        Overflow,        // the queue was full: a captured block is lost; offset where the file goes on
        WriterStall,     // ms: one write held the writer this long
        Abandoned,       // blocks: the writer made no progress at the end; what still waited is lost
        Discarded,       // bytes outside whole packets left out of the file; offset where they would have been
        WriteFailed,     // error (errno): a write or sync failed; offset where the file ends
    };
    Kind kind = SyncFound;
    int pid = -1;
    uint64_t offset = 0;  // in the record file
    int packetSize = 0;
    int expected = -1;
    int got = -1;
    uint64_t blocks = 0;
    uint64_t ms = 0;
    uint64_t bytes = 0;  // Overflow and Abandoned: the bytes lost; Discarded: the bytes left out
    int error = 0;
    // The TR 101 290 indicator (TrIndex) of SyncLost, Continuity,
    // TransportError and Indicator; -1 for the others.
    int indicator = -1;
};

// The size limit typed in megabytes with up to three decimals, in KiB:
// "100" 102,400; "1.5" 1,536; "0.977" 1,000; ".5", "" and "0.0005" 0. A
// negative size counts as 0; one too large for 32 bits of KiB is held at
// 0xFFFFFFFF.
uint32_t SpaceLimitFromText(const std::string& text);

class WriteBehind;
class RecordSegments;

// One capture thread at a time. UI thread only, except where said.
class RecordThread {
public:
    RecordThread();
    // Ends a thread still running (as Shutdown) and joins it.
    ~RecordThread();
    RecordThread(const RecordThread&) = delete;
    RecordThread& operator=(const RecordThread&) = delete;

    // Starts the capture into recordFile (open for writing; the thread closes
    // it when it ends) with its writer thread, after clearing RecordStatus.
    // The caller has set StopFlag to 0. False when a thread could not be
    // started or the previous recording has not ended. After StopFlag rises
    // the thread still waits, at most RECORD_DRAIN_LIMIT_MS, until the queued
    // blocks are on disk and synced; the writer has a descriptor of its own.
    bool Start(File& recordFile);
    // True from Start until the thread has closed the file and raised
    // StopFlag for the last time.
    bool Running() const { return running_.load(std::memory_order_acquire); }
    // Joins a thread that has ended; a no-op while it still runs or when none.
    void Reap();
    // Waits (real time, at most timeoutMs) until the thread has ended; true when it has.
    bool WaitEnded(uint32_t timeoutMs);
    // Waits (real time, at most timeoutMs) until the thread has taken the
    // card's last block after StopFlag rose (the card may be closed then);
    // true when it has or the thread has ended.
    bool WaitCaptureEnded(uint32_t timeoutMs);
    // Raises StopFlag, cuts the thread's closing pause short and joins it.
    // The caller has closed the card first, so no read holds the thread.
    void Shutdown();

    // Tests: called on the capture thread once the file is closed, just
    // before StopFlag is raised for the last time, to hold a thread in its
    // ending. Set it before Start.
    static void SetEndHook(std::function<void()> hook);
    // Tests: while set, Start fails as when the system has no thread to give.
    static void SetRefuseStart(bool refuse);
    // Tests: called on the writer thread before each block is written; a
    // hook that waits holds the writer as a stalled disk would.
    static void SetWriterHook(std::function<void()> hook);
    // Tests: called on the writer thread before each block's write; an
    // errno fails it as the system would (ENOSPC: a full disk).
    static void SetWriteFault(std::function<int()> fault);
    // Writer threads still running, those given up on included (tests wait
    // for a released writer to be gone).
    static int LiveWriters();
    // Called on the capture and writer threads for each RecordEvent of the
    // recordings started after it is set; it must not block for long.
    static void SetEventSink(std::function<void(const RecordEvent&)> sink);
    // The recordings started after it is set are cut into files by the
    // clock (tools; the dialogs record into one file). nullptr: one file.
    static void SetSegments(std::shared_ptr<RecordSegments> segments);

private:
    void Run(File* recordFile);
    // Waits up to ms (real time) unless Shutdown cuts it short.
    void Pause(uint32_t ms);

    std::thread thread_;
    // The writer and its queue: made by Start, joined and freed by the
    // capture thread before it ends.
    std::shared_ptr<WriteBehind> writeBehind_;
    std::shared_ptr<RecordSegments> segments_;  // of the recording running
    std::thread writer_;
    std::atomic<bool> running_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool shuttingDown_ = false;
    bool m_captureEnded = false;  // under mutex_: the card's last block is taken
};
