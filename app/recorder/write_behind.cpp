#include "app/recorder/write_behind.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "card/card_client.h"
#include "ts/ts_packet.h"

namespace {

// Emptied buffers kept for the next blocks; the rest go back to the system,
// so the memory of a stall is returned once the disk has caught up.
constexpr size_t SPARE_BUFFERS = 4;
// High-water marks below this many blocks are not told.
constexpr uint32_t QUEUE_HIGH_FIRST = 8;

std::atomic<int> g_liveWriters{0};

uint64_t MsSince(std::chrono::steady_clock::time_point start) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

int RecordThread::LiveWriters() { return g_liveWriters.load(); }

WriteBehind::WriteBehind(int fd, std::string path, Options options)
    : m_fd(fd), m_path(std::move(path)), m_capacity(options.capacity == 0 ? 1 : options.capacity),
      m_options(std::move(options)) {}

WriteBehind::~WriteBehind() {
    if (m_options.segments) m_options.segments->End();
    if (m_segmentFile) m_segmentFile->Abort();
    else if (m_fd >= 0) ::close(m_fd);
}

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
    uint64_t blocks;
    uint64_t bytes = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_abandoned || m_ended) return;
        m_abandoned = true;
        m_abandonedFlag.store(true);
        blocks = m_queue.size();
        for (const Block& block : m_queue) bytes += block.length - block.skip;
        m_queue.clear();
        RecordStatus.queuedBlocks.store(0);
    }
    m_changed.notify_all();
    // The block the writer holds may never reach the disk: it counts as lost
    // with the rest, now, while the figures are still read.
    if (const uint64_t inFlight = m_inFlight.load(); inFlight > 0) {
        ++blocks;
        bytes += inFlight;
    }
    RecordStatus.droppedBlocks.fetch_add(blocks);
    RecordStatus.lostBytes.fetch_add(bytes);
    RecordStatus.synced.store(false);
    Tell({.kind = RecordEvent::Abandoned, .blocks = blocks, .bytes = bytes});
    std::lock_guard lock(m_sinkMutex);
    m_sinkOff = true;
}

bool WriteBehind::WaitEnded(std::chrono::milliseconds wait) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, wait, [this] { return m_ended; });
}

void WriteBehind::Run(std::shared_ptr<WriteBehind> self) {
    pthread_setname_np(pthread_self(), "ts-rec-write");
    g_liveWriters.fetch_add(1);
    self->Loop();
    self.reset();  // the last holder closes the descriptor
    g_liveWriters.fetch_sub(1);
}

void WriteBehind::Loop() {
    m_lastSync = std::chrono::steady_clock::now();
    for (;;) {
        Block block;
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [this] { return !m_queue.empty() || m_finished || m_abandoned; });
            if (m_queue.empty()) break;
            block = std::move(m_queue.front());
            m_queue.pop_front();
            RecordStatus.queuedBlocks.store(static_cast<uint32_t>(m_queue.size()));
        }
        if (Failed()) {
            // Captured after the disk refused: lost, and counted as such.
            CountLost(1, block.length - block.skip);
        } else {
            Write(block);
            if (!Failed() && !Abandoned()) SyncAsItGoes();
        }
        Recycle(std::move(block.data));
    }
    if (!Failed() && !Abandoned()) {
        // The part packet held back, and anything after the last whole
        // packet (a stream that lost its sync), are not the recording's.
        const uint64_t tail = m_written - m_safeEnd + m_carryLength;
        if (tail > 0) {
            RecordStatus.discardedBytes.fetch_add(tail);
            Tell({.kind = RecordEvent::Discarded, .offset = m_safeEnd, .bytes = tail});
            if (m_written > m_safeEnd) {
                if (::ftruncate(m_fd, FileOffset(m_safeEnd)) != 0) Fail(errno);
                m_written = std::max(m_safeEnd, m_base);
                if (m_options.segments) m_options.segments->CutBack(m_written);
                RecordStatus.fileBytes.store(m_written);
            }
            m_carryLength = 0;
        }
        // On the device before the recording says it has finished.
        if (!Failed() && Sync() && !Abandoned()) RecordStatus.synced.store(true);
    }
    {
        std::lock_guard lock(m_mutex);
        m_ended = true;
    }
    m_changed.notify_all();
}

void WriteBehind::Write(const Block& block) {
    const auto start = std::chrono::steady_clock::now();
    const uint8_t* data = block.data.get() + block.skip;
    const size_t length = block.length > block.skip ? block.length - block.skip : 0;
    m_inFlight.store(m_carryLength + length);
    if (m_options.writerHook) m_options.writerHook();
    if (block.cut && (block.cutTo < m_written || m_carryLength > 0)) {
        // Bytes were lost before this block: the file goes on after its
        // last whole packet.
        const uint64_t dropped = m_written - std::min(block.cutTo, m_written) + m_carryLength;
        RecordStatus.discardedBytes.fetch_add(dropped);
        Tell({.kind = RecordEvent::Discarded, .offset = block.cutTo, .bytes = dropped});
        if (block.cutTo < m_written) {
            if (::ftruncate(m_fd, FileOffset(block.cutTo)) != 0) {
                Fail(errno);
                CountLost(1, length);
                m_inFlight.store(0);
                return;
            }
            m_written = std::max(block.cutTo, m_base);
            if (m_options.segments) m_options.segments->CutBack(m_written);
        }
        m_carryLength = 0;
    }
    // Whole packets go now; a part packet waits for the rest of it. A stream
    // out of sync has no packet end to wait for: all but a packet's worth goes.
    const uint64_t total = m_written + m_carryLength + length;
    uint64_t end = std::max<uint64_t>(block.packetEnd, total > TS_MAX_PACKET_SIZE ? total - TS_MAX_PACKET_SIZE : 0);
    end = std::clamp<uint64_t>(end, m_written, total);
    const size_t fromCarry = static_cast<size_t>(std::min<uint64_t>(end - m_written, m_carryLength));
    const size_t fromBlock = static_cast<size_t>(end - m_written - fromCarry);
    if (!WriteCut(m_carry, fromCarry, data, fromBlock, block.arrivalMs)) {
        const int err = m_error.load();
        // Cut back to the last whole packet of the blocks written whole.
        const uint64_t cutBytes = m_written > m_safeEnd ? m_written - m_safeEnd : 0;
        if (::ftruncate(m_fd, FileOffset(m_safeEnd)) == 0) m_written = std::max(m_safeEnd, m_base);
        // Bytes that went into a segment that ended before the failure are in it.
        CountLost(1, cutBytes + m_carryLength + length - std::min<uint64_t>(m_cutKept, m_carryLength + length));
        m_carryLength = 0;
        RecordStatus.fileBytes.store(m_written);
        m_inFlight.store(0);
        Tell({.kind = RecordEvent::WriteFailed, .offset = m_written, .error = err});
        return;
    }
    // What is left over becomes the next part packet (at most a packet's worth).
    uint8_t rest[sizeof m_carry];
    size_t restLength = 0;
    if (fromCarry < m_carryLength) {
        std::memcpy(rest, m_carry + fromCarry, m_carryLength - fromCarry);
        restLength = m_carryLength - fromCarry;
    }
    std::memcpy(rest + restLength, data + fromBlock, length - fromBlock);
    restLength += length - fromBlock;
    std::memcpy(m_carry, rest, restLength);
    m_carryLength = restLength;
    m_written = end;
    m_safeEnd = std::min<uint64_t>(block.packetEnd, end);
    m_inFlight.store(0);
    if (Abandoned()) return;
    RecordStatus.fileBytes.store(m_written);
    if (const uint64_t ms = MsSince(start); ms >= WRITER_STALL_MS) {
        RecordStatus.writerStalls.fetch_add(1);
        Tell({.kind = RecordEvent::WriterStall, .ms = ms});
    }
}

bool WriteBehind::WriteAt(const uint8_t* a, size_t na, const uint8_t* b, size_t nb) {
    if (m_options.writeFault) {
        if (const int err = m_options.writeFault(); err != 0) {
            Fail(err);
            return false;
        }
    }
    // One system call for the block: a recorder killed around it leaves the
    // file at one packet end or the next.
    iovec iov[2] = {{const_cast<uint8_t*>(a), na}, {const_cast<uint8_t*>(b), nb}};
    uint64_t at = m_written - m_base;
    while (iov[0].iov_len + iov[1].iov_len > 0) {
        iovec* first = iov[0].iov_len > 0 ? &iov[0] : &iov[1];
        const int count = first == &iov[0] ? 2 : 1;
        const ssize_t n = ::pwritev(m_fd, first, count, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            Fail(n < 0 ? errno : ENOSPC);
            return false;
        }
        at += static_cast<uint64_t>(n);
        for (size_t left = static_cast<size_t>(n); left > 0;) {
            iovec& v = iov[0].iov_len > 0 ? iov[0] : iov[1];
            const size_t step = std::min(left, v.iov_len);
            v.iov_base = static_cast<uint8_t*>(v.iov_base) + step;
            v.iov_len -= step;
            left -= step;
        }
    }
    return true;
}

bool WriteBehind::WriteCut(const uint8_t* a, size_t na, const uint8_t* b, size_t nb, int64_t arrivalMs) {
    RecordSegments* segments = m_options.segments.get();
    if (!segments) return WriteAt(a, na, b, nb);
    const int packetSize = RecordStatus.packetSize.load();
    segments->Chunk(m_written, na + nb, arrivalMs);
    m_cutKept = 0;
    // A run of bytes may cross several boundaries (a slow input's block).
    for (size_t cut; (cut = segments->CutIn(a, na, b, nb, m_written, packetSize)) < na + nb;) {
        const size_t ca = std::min(cut, na), cb = cut - ca;
        if (!WriteAt(a, ca, b, cb)) return false;
        segments->Written(a, ca, b, cb, m_written, packetSize);
        m_written += cut;
        m_safeEnd = m_written;  // a cut is on a packet: what came before it is whole
        m_cutKept += cut;
        if (!NextSegment()) return false;
        a += ca, na -= ca, b += cb, nb -= cb;
    }
    if (!WriteAt(a, na, b, nb)) return false;
    segments->Written(a, na, b, nb, m_written, packetSize);
    return true;
}

bool WriteBehind::NextSegment() {
    // The file that ends is whole on its device before the next begins.
    if (!Sync()) return false;
    int error = 0;
    std::unique_ptr<File> next = m_options.segments->OpenNext(error);
    if (!next) {
        Fail(error);
        Tell({.kind = RecordEvent::WriteFailed, .offset = m_written, .error = error});
        return false;
    }
    if (m_segmentFile) m_segmentFile->Abort();
    else ::close(m_fd);
    m_segmentFile = std::move(next);
    m_fd = m_segmentFile->Descriptor();
    m_base = m_written;
    m_safeEnd = std::max(m_safeEnd, m_base);
    m_hintedTo = m_syncedTo = m_written;
    return true;
}

void WriteBehind::SyncAsItGoes() {
    // Writing back starts at once, so the next sync finds little to wait for.
    if (m_written > m_hintedTo) {
        ::sync_file_range(m_fd, FileOffset(m_hintedTo), static_cast<off_t>(m_written - m_hintedTo),
                          SYNC_FILE_RANGE_WRITE);
        m_hintedTo = m_written;
    }
    const uint64_t every = m_options.syncEveryBytes;
    if (every == 0 || m_written <= m_syncedTo) return;
    if (m_written - m_syncedTo >= every || MsSince(m_lastSync) >= RECORD_SYNC_EVERY_MS) Sync();
}

bool WriteBehind::Sync() {
    int rc;
    do {
        rc = ::fdatasync(m_fd);
    } while (rc != 0 && errno == EINTR);
    m_lastSync = std::chrono::steady_clock::now();
    if (rc != 0 && errno != EINVAL && errno != EROFS) {
        // Written but not kept: the disk filled as it allocated (a delayed
        // write), or the device failed.
        const int err = errno;
        Fail(err);
        Tell({.kind = RecordEvent::WriteFailed, .offset = m_syncedTo, .error = err});
        return false;
    }
    if (Abandoned()) return true;
    m_syncedTo = m_written;
    RecordStatus.syncs.fetch_add(1);
    return true;
}

void WriteBehind::Fail(int err) {
    int none = 0;
    m_error.compare_exchange_strong(none, err == 0 ? EIO : err);
}

void WriteBehind::CountLost(uint64_t blocks, uint64_t bytes) {
    if (Abandoned()) return;  // counted when it was given up on
    RecordStatus.droppedBlocks.fetch_add(blocks);
    RecordStatus.lostBytes.fetch_add(bytes);
}

void WriteBehind::Tell(const RecordEvent& event) {
    if (!m_options.sink) return;
    std::lock_guard lock(m_sinkMutex);
    if (!m_sinkOff) m_options.sink(event);
}
