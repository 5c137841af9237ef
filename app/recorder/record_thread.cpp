#include "app/recorder/record_thread.h"

#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

#include "card/card_client.h"

std::atomic<uint32_t> KeepDeviceOpen{0};
std::atomic<uint32_t> RecordedKiB{0};
std::atomic<uint32_t> SpaceLimitKiB{1000};
std::atomic<uint32_t> SpaceLimitOn{0};
std::atomic<uint32_t> RecordWriteFailed{0};

namespace {

constexpr uint32_t BLOCK_KIB = DMA_BLOCK_SIZE / 1024;
// After the card is stopped and the file closed, the thread lets the card
// settle before it reports the recording over.
constexpr uint32_t END_PAUSE_MS = 500;
// A card that refuses the arm request (removed, closed) is asked again after
// this long, not in a tight loop.
constexpr uint32_t ARM_RETRY_MS = 20;

std::mutex g_hookMutex;
std::function<void()> g_endHook;
std::atomic<bool> g_refuseStart{false};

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

RecordThread::~RecordThread() { Shutdown(); }

void RecordThread::SetEndHook(std::function<void()> hook) {
    std::lock_guard lock(g_hookMutex);
    g_endHook = std::move(hook);
}

void RecordThread::SetRefuseStart(bool refuse) { g_refuseStart.store(refuse); }

bool RecordThread::Start(File& recordFile) {
    Reap();
    if (thread_.joinable() || g_refuseStart.load()) return false;
    {
        std::lock_guard lock(mutex_);
        shuttingDown_ = false;
    }
    running_.store(true, std::memory_order_release);
    try {
        thread_ = std::thread(&RecordThread::Run, this, &recordFile);
    } catch (const std::system_error&) {
        running_.store(false, std::memory_order_release);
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
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[DMA_BLOCK_SIZE]);
    bool writeFailed = false;

    CardStart(true);
    // The first block after a start holds what the card gathered before it;
    // it never reaches the file. Only a block that really arrived counts as
    // that first one (a read that timed out leaves its block armed).
    while (StopFlag.load() == 0) {
        const int n = CardRead(buffer.get(), DMA_BLOCK_SIZE);
        if (n > 0) break;
        if (n < 0) Pause(ARM_RETRY_MS);
    }

    RecordedKiB.store(0);
    // Bytes of the blocks written whole: a write that fails partway (a full
    // disk) is cut back to here, so the file ends on the last block that
    // the status counted.
    uint64_t written = 0;
    while (StopFlag.load() == 0) {
        const int n = CardRead(buffer.get(), DMA_BLOCK_SIZE);
        if (n < 0) {
            Pause(ARM_RETRY_MS);
            continue;
        }
        // A short block is written as it came but counts as a whole one.
        if (n == 0 || static_cast<uint32_t>(n) > DMA_BLOCK_SIZE) continue;
        try {
            recordFile->Write(buffer.get(), static_cast<uint32_t>(n));
        } catch (const std::exception&) {
            writeFailed = true;
            try {
                recordFile->SetLength(written);
            } catch (const std::exception&) {
                // Nothing more can be done about the part block.
            }
            break;
        }
        written += static_cast<uint32_t>(n);
        const uint32_t kib = RecordedKiB.load();
        RecordedKiB.store(kib > UINT32_MAX - BLOCK_KIB ? UINT32_MAX : kib + BLOCK_KIB);
        if (SpaceLimitOn.load() == 1 && RecordedKiB.load() >= SpaceLimitKiB.load()) {
            StopFlag.store(1);
            break;
        }
    }

    CardStopTransfer();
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
    buffer.reset();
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
