#include "app/recorder/record_thread.h"

#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

#include "app/recorder/write_behind.h"
#include "card/card_client.h"
#include "ts/ts_stream_monitor.h"

std::atomic<uint32_t> KeepDeviceOpen{0};
std::atomic<uint32_t> RecordedKiB{0};
std::atomic<uint32_t> SpaceLimitKiB{1000};
std::atomic<uint32_t> SpaceLimitOn{0};
std::atomic<uint32_t> RecordWriteFailed{0};
std::atomic<uint32_t> WriteBehindBlocks{WRITE_BEHIND_DEFAULT_BLOCKS};
std::atomic<uint32_t> RecordStreamCheck{1};
RecordStats RecordStatus;

void RecordStats::Clear() {
    for (auto* word : {&capturedBytes, &fileBytes, &discardedBytes, &packets, &syncLosses, &continuityErrors, &transportErrors,
                       &droppedBlocks, &writerStalls})
        word->store(0);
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
// At the end the capture thread waits for the queue to reach the disk as
// long as the writer gets on; a writer that has not finished a block for
// this long is given up on, and what still waits is counted lost.
constexpr auto DRAIN_STALL_LIMIT = std::chrono::milliseconds(5000);

std::mutex g_hookMutex;
std::function<void()> g_endHook;
std::function<void()> g_writerHook;
std::function<void(const RecordEvent&)> g_eventSink;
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

void RecordThread::SetRefuseStart(bool refuse) { g_refuseStart.store(refuse); }

void RecordThread::SetWriterHook(std::function<void()> hook) {
    std::lock_guard lock(g_hookMutex);
    g_writerHook = std::move(hook);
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
    RecordStatus.Clear();
    writeBehind_ = std::make_unique<WriteBehind>(recordFile, WriteBehindBlocks.load(), HookCopy(g_eventSink),
                                                 HookCopy(g_writerHook));
    try {
        writer_ = std::thread(&WriteBehind::Run, writeBehind_.get());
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
                                                      RecordEvent::Continuity, RecordEvent::TransportError};
        sink({.kind = KINDS[e.kind], .pid = e.pid, .offset = e.offset, .packetSize = e.packetSize,
              .expected = e.expected, .got = e.got});
    });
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
            gap = true;
            if (sink)
                sink({.kind = RecordEvent::Overflow, .offset = check ? monitor.PacketEnd() : kept, .blocks = 1,
                      .bytes = static_cast<uint64_t>(n)});
            RecordStatus.capturedBytes.fetch_add(static_cast<uint64_t>(n));
            return;
        }
        WriteBehind::Block block;
        block.length = static_cast<uint32_t>(n);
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
            const TsMonitorCounts& counts = monitor.Counts();
            RecordStatus.packetSize.store(monitor.PacketSize());
            RecordStatus.packets.store(counts.packets);
            RecordStatus.syncLosses.store(counts.syncLosses);
            RecordStatus.continuityErrors.store(counts.continuityErrors);
            RecordStatus.transportErrors.store(counts.transportErrors);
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
    {
        std::lock_guard lock(mutex_);
        m_captureEnded = true;
    }
    changed_.notify_all();

    buffer.reset();
    // The queue goes to the disk before the recording is over, as long as
    // the writer gets on with it.
    writer.Finish();
    uint64_t progress = writer.Progress();
    auto progressed = std::chrono::steady_clock::now();
    while (!writer.WaitEnded(std::chrono::milliseconds(100))) {
        if (writer.Progress() != progress) {
            progress = writer.Progress();
            progressed = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - progressed >= DRAIN_STALL_LIMIT) {
            writer.Abandon();
            break;
        }
    }
    writer_.join();
    if (writer.Failed()) writeFailed = true;
    writeBehind_.reset();
    if (writeFailed) {
        recordFile->Abort();
    } else {
        try {
            recordFile->Close();
        } catch (const std::exception&) {
            // A write the system deferred failed at the close: the file is
            // as incomplete as after a failed write.
            writeFailed = true;
        }
    }
    if (writeFailed) {
        // The dialog's next status tick takes the word and tells the operator.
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
