#include "app/recorder/write_behind.h"

#include <pthread.h>

#include <exception>

#include "card/card_client.h"

namespace {

// Emptied buffers kept for the next blocks; the rest go back to the system,
// so the memory of a stall is returned once the disk has caught up.
constexpr size_t SPARE_BUFFERS = 4;
// High-water marks below this many blocks are not told.
constexpr uint32_t QUEUE_HIGH_FIRST = 8;

uint64_t MsSince(std::chrono::steady_clock::time_point start) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

WriteBehind::WriteBehind(File& file, uint32_t capacity, std::function<void(const RecordEvent&)> sink,
                         std::function<void()> writerHook)
    : m_file(file), m_capacity(capacity == 0 ? 1 : capacity), m_sink(std::move(sink)),
      m_writerHook(std::move(writerHook)) {}

std::unique_ptr<uint8_t[]> WriteBehind::Buffer() {
    {
        std::lock_guard lock(m_mutex);
        if (!m_spare.empty()) {
            auto buffer = std::move(m_spare.back());
            m_spare.pop_back();
            return buffer;
        }
    }
    return std::unique_ptr<uint8_t[]>(new uint8_t[DMA_BLOCK_SIZE]);
}

bool WriteBehind::HasRoom() {
    std::lock_guard lock(m_mutex);
    return m_queue.size() < m_capacity;
}

void WriteBehind::Push(Block block) {
    uint32_t queued;
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(block));
        queued = static_cast<uint32_t>(m_queue.size());
        RecordStatus.queuedBlocks.store(queued);  // under the lock: the writer's store is ordered with it
    }
    m_changed.notify_all();
    if (queued > RecordStatus.queueHighBlocks.load()) {
        RecordStatus.queueHighBlocks.store(queued);
        if (queued >= QUEUE_HIGH_FIRST && (queued & (queued - 1)) == 0)
            Tell({.kind = RecordEvent::QueueHigh, .blocks = queued});
    }
}

void WriteBehind::Recycle(std::unique_ptr<uint8_t[]> buffer) {
    std::lock_guard lock(m_mutex);
    if (m_spare.size() < SPARE_BUFFERS) m_spare.push_back(std::move(buffer));
}

void WriteBehind::Finish() {
    {
        std::lock_guard lock(m_mutex);
        m_finished = true;
    }
    m_changed.notify_all();
}

void WriteBehind::Abandon() {
    uint64_t left;
    uint64_t bytes = 0;
    {
        std::lock_guard lock(m_mutex);
        m_abandoned = true;
        left = m_queue.size();
        for (const Block& block : m_queue) bytes += block.length;
    }
    m_changed.notify_all();
    Tell({.kind = RecordEvent::Abandoned, .blocks = left, .bytes = bytes});
}

bool WriteBehind::WaitEnded(std::chrono::milliseconds wait) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, wait, [this] { return m_ended; });
}

void WriteBehind::Run() {
    pthread_setname_np(pthread_self(), "ts-rec-write");
    uint64_t written = 0;  // bytes in the file
    uint64_t safeEnd = 0;  // the end of its last whole packet
    for (;;) {
        Block block;
        bool discard;
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [this] { return !m_queue.empty() || m_finished || m_abandoned; });
            if (m_queue.empty()) break;
            block = std::move(m_queue.front());
            m_queue.pop_front();
            RecordStatus.queuedBlocks.store(static_cast<uint32_t>(m_queue.size()));
            discard = m_abandoned || m_failed.load();
        }
        if (discard) {
            if (!m_failed.load()) RecordStatus.droppedBlocks.fetch_add(1);
        } else {
            Write(block, written, safeEnd);
        }
        Recycle(std::move(block.data));
        m_progress.fetch_add(1);
    }
    // The tail after the last whole packet goes.
    if (!m_failed.load() && written > safeEnd) {
        RecordStatus.discardedBytes.fetch_add(written - safeEnd);
        Tell({.kind = RecordEvent::Discarded, .offset = safeEnd, .bytes = written - safeEnd});
        try {
            m_file.SetLength(safeEnd);
        } catch (const std::exception&) {
            m_failed.store(true);
        }
    }
    {
        std::lock_guard lock(m_mutex);
        m_ended = true;
    }
    m_changed.notify_all();
}

void WriteBehind::Write(const Block& block, uint64_t& written, uint64_t& safeEnd) {
    const auto start = std::chrono::steady_clock::now();
    if (m_writerHook) m_writerHook();
    try {
        if (block.cut && block.cutTo < written) {
            RecordStatus.discardedBytes.fetch_add(written - block.cutTo);
            Tell({.kind = RecordEvent::Discarded, .offset = block.cutTo, .bytes = written - block.cutTo});
            m_file.SetLength(block.cutTo);
            m_file.Seek64(0, File::end);
            written = block.cutTo;
        }
        if (block.length > block.skip) {
            m_file.Write(block.data.get() + block.skip, block.length - block.skip);
            written += block.length - block.skip;
        }
        safeEnd = block.packetEnd;
        RecordStatus.fileBytes.store(written);
    } catch (const std::exception&) {
        // A write that fails partway (a full disk) is cut back to the last
        // whole packet of the blocks written whole.
        m_failed.store(true);
        try {
            m_file.SetLength(safeEnd);
        } catch (const std::exception&) {
            // Nothing more can be done about the part block.
        }
    }
    if (const uint64_t ms = MsSince(start); ms >= WRITER_STALL_MS) {
        RecordStatus.writerStalls.fetch_add(1);
        Tell({.kind = RecordEvent::WriterStall, .ms = ms});
    }
}

void WriteBehind::Tell(const RecordEvent& event) {
    if (m_sink) m_sink(event);
}
