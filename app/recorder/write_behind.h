// The recorder's write-behind queue: captured blocks wait here for the disk,
// so a stall of the disk shorter than the queue loses nothing.
//
// Producer: the capture thread (Buffer, HasRoom, Push, Recycle, Finish,
// Abandon, WaitEnded, Progress, Failed). Consumer: the writer thread (Run).
// One mutex guards the queue and the spare buffers; the counters the UI reads
// (RecordStatus) are atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "app/recorder/record_thread.h"
#include "platform/user/file.h"

class WriteBehind {
public:
    struct Block {
        std::unique_ptr<uint8_t[]> data;  // DMA_BLOCK_SIZE bytes
        uint32_t length = 0;
        uint32_t skip = 0;       // leading bytes that are not written
        bool cut = false;        // cut the file back to cutTo first (bytes were lost before this block)
        uint64_t cutTo = 0;
        uint64_t packetEnd = 0;  // where the file's last whole packet ends once this block is written
    };

    // file stays the caller's and outlives the queue; capacity is in blocks
    // (0 counts as 1). sink hears QueueHigh, WriterStall and Abandoned;
    // writerHook, when set, runs on the writer before each block (tests).
    WriteBehind(File& file, uint32_t capacity, std::function<void(const RecordEvent&)> sink,
                std::function<void()> writerHook = {});
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    // Capture thread: an empty block's buffer, a spare one when there is one.
    std::unique_ptr<uint8_t[]> Buffer();
    // Capture thread: only it adds, so room seen here is still there at Push.
    bool HasRoom();
    void Push(Block block);
    void Recycle(std::unique_ptr<uint8_t[]> buffer);
    // No more blocks: the writer ends once the queue is empty.
    void Finish();
    // What still waits is not written (counted lost); the block being written is finished.
    void Abandon();
    // Waits up to `wait` for the writer to end; true when it has.
    bool WaitEnded(std::chrono::milliseconds wait);
    // Blocks taken off the queue so far.
    uint64_t Progress() const { return m_progress.load(); }
    // A write failed: the file ends at the last whole packet written before it.
    bool Failed() const { return m_failed.load(); }

    // Writer thread: writes the queue until Finish (or Abandon) and the queue
    // is empty, then cuts the file back to its last whole packet.
    void Run();

private:
    void Write(const Block& block, uint64_t& written, uint64_t& safeEnd);
    void Tell(const RecordEvent& event);

    File& m_file;
    const size_t m_capacity;
    const std::function<void(const RecordEvent&)> m_sink;
    const std::function<void()> m_writerHook;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Block> m_queue;
    std::vector<std::unique_ptr<uint8_t[]>> m_spare;
    bool m_finished = false;
    bool m_abandoned = false;
    bool m_ended = false;
    std::atomic<bool> m_failed{false};
    std::atomic<uint64_t> m_progress{0};
};
