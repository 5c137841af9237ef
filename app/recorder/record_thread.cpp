#include "app/recorder/record_thread.h"

#include <pthread.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

#include "app/recorder/record_segments.h"
#include "app/recorder/write_behind.h"
#include "card/card_client.h"
#include "ts/ts_stream_monitor.h"

std::atomic<uint32_t> KeepDeviceOpen{0};
std::atomic<uint32_t> RecordedKiB{0};
std::atomic<uint32_t> SpaceLimitKiB{1000};
std::atomic<uint32_t> SpaceLimitOn{0};
std::atomic<uint32_t> RecordWriteFailed{0};
std::atomic<int> RecordWriteError{0};
std::atomic<uint64_t> RecordSyncBytes{RECORD_SYNC_DEFAULT_BYTES};
std::atomic<uint32_t> WriteBehindBlocks{WRITE_BEHIND_DEFAULT_BLOCKS};
std::atomic<uint32_t> RecordStreamCheck{1};
RecordStats RecordStatus;

TrCounts RecordStats::Indicators() const {
    TrCounts counts{};
    for (size_t i = 0; i < counts.size(); ++i) counts[i] = indicators[i].load();
    return counts;
}

void RecordStats::Clear() {
    for (auto* word : {&capturedBytes, &fileBytes, &discardedBytes, &packets, &syncLosses, &continuityErrors, &transportErrors,
                       &droppedBlocks, &lostBytes, &syncs, &writerStalls})
        word->store(0);
    for (auto& word : indicators) word.store(0);
    overdue.store(0);
    synced.store(false);
    packetSize.store(0);
    queuedBlocks.store(0);
    queueHighBlocks.store(0);
}

namespace {

constexpr uint32_t BLOCK_KIB = DMA_BLOCK_SIZE / 1024;
// After the card is stopped and the file closed, the thread lets the card
// settle before it reports the recording over.
constexpr uint32_t END_PAUSE_MS = 500;
// A card that refuses the arm request (removed, closed) is asked again after
// this long, not in a tight loop.
constexpr uint32_t ARM_RETRY_MS = 20;
// A writer given up on whose queue is emptied ends at once unless a write
// holds it in the kernel; after this long it is left there.
constexpr auto ABANDON_GRACE = std::chrono::milliseconds(200);

std::mutex g_hookMutex;
std::function<void()> g_endHook;
std::function<void()> g_writerHook;
std::function<int()> g_writeFault;
std::function<void(const RecordEvent&)> g_eventSink;
std::shared_ptr<RecordSegments> g_segments;
std::atomic<bool> g_refuseStart{false};

template <typename T>
T HookCopy(const T& hook) {
    std::lock_guard lock(g_hookMutex);
    return hook;
}

// A decimal integer as the operator's text holds it: blanks skipped, an
// optional sign, digits up to the first other character, 0 without any.
// Saturates far beyond anything that fits the limit.
int64_t LeadingInteger(const std::string& text, bool* negative = nullptr) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                               text[i] == '\f' || text[i] == '\v'))
        ++i;
    bool minus = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) minus = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        if (value < (int64_t{1} << 40)) value = value * 10 + (text[i] - '0');
    if (negative) *negative = minus;
    return minus ? -value : value;
}

}  // namespace

uint32_t SpaceLimitFromText(const std::string& text) {
    const size_t dot = text.find('.');
    bool negative = false;
    int64_t kib;
    if (dot == std::string::npos || dot == 0) {
        kib = LeadingInteger(text, &negative) * 1024;
    } else {
        std::string fraction = text.substr(dot + 1, 3);
        while (fraction.size() < 3) fraction += '0';
        kib = LeadingInteger(text.substr(0, dot), &negative) * 1024 + LeadingInteger(fraction) * 1024 / 1000;
    }
    // "-0.5" is a negative size too, though its whole part reads 0.
    if (negative || kib < 0) return 0;
    if (kib > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(kib);
}

RecordThread::RecordThread() = default;

RecordThread::~RecordThread() { Shutdown(); }

void RecordThread::SetEndHook(std::function<void()> hook) {
    std::lock_guard lock(g_hookMutex);
    g_endHook = std::move(hook);
}

void RecordThread::SetSegments(std::shared_ptr<RecordSegments> segments) {
    std::lock_guard lock(g_hookMutex);
    g_segments = std::move(segments);
}

void RecordThread::SetRefuseStart(bool refuse) { g_refuseStart.store(refuse); }

void RecordThread::SetWriterHook(std::function<void()> hook) {
    std::lock_guard lock(g_hookMutex);
    g_writerHook = std::move(hook);
}

void RecordThread::SetWriteFault(std::function<int()> fault) {
    std::lock_guard lock(g_hookMutex);
    g_writeFault = std::move(fault);
}

void RecordThread::SetEventSink(std::function<void(const RecordEvent&)> sink) {
    std::lock_guard lock(g_hookMutex);
    g_eventSink = std::move(sink);
}

bool RecordThread::Start(File& recordFile) {
    Reap();
    if (thread_.joinable() || g_refuseStart.load()) return false;
    {
        std::lock_guard lock(mutex_);
        shuttingDown_ = false;
        m_captureEnded = false;
    }
    // The writer's own descriptor: a writer stuck in the kernel may outlive
    // the recording, and must not write through one the dialog reuses.
    const int fd = ::fcntl(recordFile.Descriptor(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return false;
    RecordStatus.Clear();
    segments_ = HookCopy(g_segments);
    writeBehind_ = std::make_shared<WriteBehind>(
        fd, recordFile.GetFilePath(),
        WriteBehind::Options{.capacity = WriteBehindBlocks.load(),
                             .syncEveryBytes = RecordSyncBytes.load(),
                             .sink = HookCopy(g_eventSink),
                             .writerHook = HookCopy(g_writerHook),
                             .writeFault = HookCopy(g_writeFault),
                             .segments = segments_});
    try {
        writer_ = std::thread(&WriteBehind::Run, writeBehind_);
    } catch (const std::system_error&) {
        writeBehind_.reset();
        return false;
    }
    running_.store(true, std::memory_order_release);
    try {
        thread_ = std::thread(&RecordThread::Run, this, &recordFile);
    } catch (const std::system_error&) {
        running_.store(false, std::memory_order_release);
        writeBehind_->Finish();
        writer_.join();
        writeBehind_.reset();
        return false;
    }
    return true;
}

void RecordThread::Reap() {
    // Pairs with the release store at the thread's very end: once it reads
    // false, the thread touches nothing of ours any more and joins at once.
    if (thread_.joinable() && !running_.load(std::memory_order_acquire)) thread_.join();
}

bool RecordThread::WaitEnded(uint32_t timeoutMs) {
    std::unique_lock lock(mutex_);
    const bool ended = changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                         [this] { return !running_.load(std::memory_order_acquire); });
    lock.unlock();
    if (ended) Reap();
    return ended;
}

bool RecordThread::WaitCaptureEnded(uint32_t timeoutMs) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] {
        return m_captureEnded || !running_.load(std::memory_order_acquire);
    });
}

void RecordThread::Shutdown() {
    StopFlag.store(1);
    {
        std::lock_guard lock(mutex_);
        shuttingDown_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void RecordThread::Pause(uint32_t ms) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return shuttingDown_; });
}

void RecordThread::Run(File* recordFile) {
    pthread_setname_np(pthread_self(), "ts-record");
    WriteBehind& writer = *writeBehind_;
    const auto sink = HookCopy(g_eventSink);
    const bool check = RecordStreamCheck.load() != 0;
    TsStreamMonitor monitor([&sink](const TsMonitorEvent& e) {
        if (!sink) return;
        static constexpr RecordEvent::Kind KINDS[] = {RecordEvent::SyncFound, RecordEvent::SyncLost,
                                                      RecordEvent::Continuity, RecordEvent::TransportError,
                                                      RecordEvent::Indicator};
        sink({.kind = KINDS[e.kind], .pid = e.pid, .offset = e.offset, .packetSize = e.packetSize,
              .expected = e.expected, .got = e.got,
              .indicator = e.kind == TsMonitorEvent::SyncFound ? -1 : TrIndex(e.indicator)});
    });
    // The monitor's counts as the status shows them.
    auto publish = [&monitor] {
        const TsMonitorCounts& counts = monitor.Counts();
        RecordStatus.packetSize.store(monitor.PacketSize());
        RecordStatus.packets.store(counts.packets);
        RecordStatus.syncLosses.store(counts.syncLosses);
        RecordStatus.continuityErrors.store(counts.continuityErrors);
        RecordStatus.transportErrors.store(counts.transportErrors);
        for (size_t i = 0; i < counts.indicators.size(); ++i) RecordStatus.indicators[i].store(counts.indicators[i]);
        RecordStatus.overdue.store(monitor.Overdue());
    };
    std::unique_ptr<uint8_t[]> buffer = writer.Buffer();
    bool writeFailed = false;

    // The start resets the card, which empties its capture FIFO: every byte
    // the card delivers from here on arrived after the start, the first
    // block included.
    CardStart(true);
    RecordedKiB.store(0);
    // Bytes taken into the queue; without the check every byte is kept, and
    // this is where the file stands once the queue is written.
    uint64_t kept = 0;
    uint64_t queued = 0;
    bool gap = false;  // a captured block was lost since the last one queued
    // One block from the card, short or whole, into the queue.
    auto take = [&](int n) {
        if (!writer.HasRoom()) {
            // The disk is further behind than the queue reaches: this block
            // is lost, and the file goes on after the last whole packet. The
            // block counts as captured once its loss is counted and told.
            RecordStatus.droppedBlocks.fetch_add(1);
            RecordStatus.lostBytes.fetch_add(static_cast<uint64_t>(n));
            gap = true;
            if (sink)
                sink({.kind = RecordEvent::Overflow, .offset = check ? monitor.PacketEnd() : kept, .blocks = 1,
                      .bytes = static_cast<uint64_t>(n)});
            RecordStatus.capturedBytes.fetch_add(static_cast<uint64_t>(n));
            return;
        }
        WriteBehind::Block block;
        block.length = static_cast<uint32_t>(n);
        if (segments_) block.arrivalMs = segments_->Now();
        if (check) {
            if (gap) {
                block.cut = true;
                block.cutTo = monitor.Gap();
            }
            block.skip = static_cast<uint32_t>(monitor.Feed(buffer.get(), block.length));
            block.packetEnd = monitor.PacketEnd();
            if (block.skip > 0) {
                // Bytes outside whole packets (before the stream's first, or
                // after a break) are left out of the file, and said so.
                RecordStatus.discardedBytes.fetch_add(block.skip);
                if (sink) sink({.kind = RecordEvent::Discarded, .offset = monitor.KeptBytes() - (block.length - block.skip),
                                .bytes = block.skip});
            }
            publish();
        } else {
            kept += block.length;
            block.packetEnd = kept;
        }
        gap = false;
        block.data = std::move(buffer);
        writer.Push(std::move(block));
        buffer = writer.Buffer();
        // What the queue took, in whole KiB (held at the top rather than wrapping).
        queued += static_cast<uint64_t>(n);
        RecordedKiB.store(static_cast<uint32_t>(std::min<uint64_t>(queued / 1024, UINT32_MAX)));
        // Last: whoever sees the block counted as captured sees the rest of its figures.
        RecordStatus.capturedBytes.fetch_add(static_cast<uint64_t>(n));
    };

    bool limitReached = false;
    while (StopFlag.load() == 0) {
        if (writer.Failed()) {
            writeFailed = true;
            break;
        }
        const int n = CardRead(buffer.get(), DMA_BLOCK_SIZE);
        if (n < 0) {
            Pause(ARM_RETRY_MS);
            continue;
        }
        if (n == 0 || static_cast<uint32_t>(n) > DMA_BLOCK_SIZE) continue;
        take(n);
        if (SpaceLimitOn.load() == 1 && RecordedKiB.load() >= SpaceLimitKiB.load()) {
            StopFlag.store(1);
            limitReached = true;
            break;
        }
    }

    // Stopping the capture makes the card end the block it was filling with
    // what it holds, and any block armed after that at once: the bytes that
    // came before the stop are taken, down to an empty block. A size limit
    // ends on its block: what came after it is not the recording's.
    CardStopTransfer();
    if (!limitReached && !writeFailed) {
        // Bounded by what the card's FIFO can hold, and each read by its wait.
        for (uint64_t blocks = 0; blocks <= CARD_CAPTURE_FIFO_BLOCKS && !writer.Failed(); ++blocks) {
            const int n = CardRead(buffer.get(), DMA_BLOCK_SIZE);
            if (n <= 0 || static_cast<uint32_t>(n) > DMA_BLOCK_SIZE) break;
            take(n);
        }
    }
    if (check) {
        // The stream ends with the recording: a table or PID missing since
        // its last arrival counts as a check of the file counts it.
        monitor.End();
        publish();
    }
    {
        std::lock_guard lock(mutex_);
        m_captureEnded = true;
    }
    changed_.notify_all();

    buffer.reset();
    // The queue goes to the disk and is synced before the recording is
    // over, a bounded time: a disk that does not take it by then loses it,
    // counted, and a write stuck in the kernel is left there.
    writer.Finish();
    bool ended = writer.WaitEnded(std::chrono::milliseconds(RECORD_DRAIN_LIMIT_MS));
    if (!ended) {
        writer.Abandon();
        ended = writer.WaitEnded(ABANDON_GRACE);
    }
    if (ended) writer_.join();
    else writer_.detach();
    const int error = writer.Error();
    writeBehind_.reset();
    // The writer wrote through its own descriptor and closed it (or will).
    recordFile->Abort();
    if (writeFailed || error != 0) {
        // The dialog's next status tick takes the word and tells the operator.
        RecordWriteError.store(error != 0 ? error : EIO);
        StopFlag.store(1);
        RecordWriteFailed.store(1);
    }
    Pause(END_PAUSE_MS);
    {
        std::function<void()> hook;
        {
            std::lock_guard lock(g_hookMutex);
            hook = g_endHook;
        }
        if (hook) hook();
    }
    StopFlag.store(1);
    {
        std::lock_guard lock(mutex_);
        // Pairs with the acquire loads in Running, Reap and WaitEnded.
        running_.store(false, std::memory_order_release);
    }
    changed_.notify_all();
}
