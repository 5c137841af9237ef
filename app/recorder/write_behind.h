// The recorder's write-behind queue: captured blocks wait here for the disk,
// so a stall of the disk shorter than the queue loses nothing.
//
// Producer: the capture thread (Buffer, HasRoom, Push, Recycle, Finish,
// Abandon, WaitEnded, Failed). Consumer: the writer thread (Run).
// One mutex guards the queue and the spare buffers; the counters the UI reads
// (RecordStatus) are atomics.
//
// The writer owns its own descriptor of the record file, so a writer stuck
// in the kernel (a frozen or dead disk) can be given up on and left behind:
// once abandoned it tells nothing and counts nothing more, and whoever holds
// the last reference to the queue (the writer itself, when it comes back)
// closes the descriptor.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/recorder/record_segments.h"
#include "app/recorder/record_thread.h"

class WriteBehind {
public:
    struct Block {
        std::unique_ptr<uint8_t[]> data;  // DMA_BLOCK_SIZE bytes
        uint32_t length = 0;
        uint32_t skip = 0;       // leading bytes that are not written
        bool cut = false;        // cut the file back to cutTo first (bytes were lost before this block)
        uint64_t cutTo = 0;
        uint64_t packetEnd = 0;  // where the file's last whole packet ends once this block is written
        int64_t arrivalMs = 0;   // when it came (segmented recordings only)
    };
    struct Options {
        uint32_t capacity = WRITE_BEHIND_DEFAULT_BLOCKS;  // blocks (0 counts as 1)
        uint64_t syncEveryBytes = RECORD_SYNC_DEFAULT_BYTES;  // 0: only at the end
        std::function<void(const RecordEvent&)> sink;     // hears QueueHigh, WriterStall, Abandoned, WriteFailed, Discarded
        std::function<void()> writerHook;                 // tests: runs on the writer before each block
        std::function<int()> writeFault;                  // tests: an errno fails the block's write
        // Cuts the recording into files by the clock (offsets stay the
        // recording's; each file holds its part of them).
        std::shared_ptr<RecordSegments> segments;
    };

    // fd: a descriptor of the record file that the queue owns and closes;
    // path: the file's name, for the reason a write failed.
    WriteBehind(int fd, std::string path, Options options);
    ~WriteBehind();
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    // Capture thread: an empty block's buffer, a spare one when there is one.
    std::unique_ptr<uint8_t[]> Buffer();
    // Capture thread: only it adds, so room seen here is still there at Push.
    bool HasRoom();
    void Push(Block block);
    void Recycle(std::unique_ptr<uint8_t[]> buffer);
    // No more blocks: the writer ends once the queue is written and synced.
    void Finish();
    // Gives the writer up: what still waits and the block being written are
    // counted lost now, told once, and the writer tells and counts nothing
    // more (its sink may be gone by the time a stuck write returns).
    void Abandon();
    // Waits up to `wait` for the writer to end; true when it has.
    bool WaitEnded(std::chrono::milliseconds wait);
    // A write or a sync failed: errno, else 0. The file ends at the last
    // whole packet written before it.
    int Error() const { return m_error.load(); }
    bool Failed() const { return Error() != 0; }

    // Writer thread: writes the queue until Finish (or Abandon) and the
    // queue is empty, cuts the file back to its last whole packet and syncs it.
    // Holds a reference to the queue for as long as it runs.
    static void Run(std::shared_ptr<WriteBehind> self);

private:
    void Loop();
    // Writes the block's whole packets after what the file holds, keeping a
    // part packet back for the next block (a killed recorder leaves a file
    // that ends on a packet).
    void Write(const Block& block);
    bool WriteAt(const uint8_t* a, size_t na, const uint8_t* b, size_t nb);
    // WriteAt, going on in the next file where the segments cut.
    bool WriteCut(const uint8_t* a, size_t na, const uint8_t* b, size_t nb, int64_t arrivalMs);
    // The segment being written is synced and closed; the next one opened.
    bool NextSegment();
    // The current file's offset of a recording offset.
    off_t FileOffset(uint64_t at) const { return static_cast<off_t>(at > m_base ? at - m_base : 0); }
    // After the block just written: a sync once syncEveryBytes or
    // SYNC_EVERY_MS have gone by, and a hint to start writing back at once.
    void SyncAsItGoes();
    bool Sync();
    void Fail(int err);
    // Lost: captured but not in the file.
    void CountLost(uint64_t blocks, uint64_t bytes);
    void Tell(const RecordEvent& event);
    bool Abandoned() const { return m_abandonedFlag.load(); }

    int m_fd;
    std::unique_ptr<File> m_segmentFile;  // the file m_fd is, from the second segment on
    uint64_t m_base = 0;                   // recording offset of the current file's byte 0
    uint64_t m_cutKept = 0;                // of the run being written: bytes in files it ended
    const std::string m_path;
    const size_t m_capacity;
    const Options m_options;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Block> m_queue;
    std::vector<std::unique_ptr<uint8_t[]>> m_spare;
    bool m_finished = false;
    bool m_abandoned = false;
    bool m_ended = false;
    std::atomic<bool> m_abandonedFlag{false};
    std::atomic<int> m_error{0};
    // Bytes of the block in the writer's hands (its part packet included),
    // counted lost if the writer is given up on in the middle of it.
    std::atomic<uint64_t> m_inFlight{0};
    // The sink is called under this lock, so Abandon can cut it off for good.
    std::mutex m_sinkMutex;
    bool m_sinkOff = false;

    // The writer's own (writer thread only).
    uint64_t m_written = 0;   // bytes in the file
    uint64_t m_safeEnd = 0;   // the end of its last whole packet
    uint8_t m_carry[256] = {};  // a part packet waiting for the rest of it
    size_t m_carryLength = 0;
    uint64_t m_syncedTo = 0;
    uint64_t m_hintedTo = 0;
    std::chrono::steady_clock::time_point m_lastSync;
};
