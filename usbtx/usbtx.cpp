// The USB output library: process-wide state, the seven exports and the
// sender thread.
//
// The ring has one producer (the caller's thread: GetState, WriteData,
// DrainData) and one consumer (SenderThread), and no lock. writePos is
// stored only by the producer, readPos only by the sender (OpenDevice resets
// both before it starts a sender, while no sender runs and the producer is
// refused). Each side copies its bytes before it publishes its position with
// release and reads the other's with acquire. The sender publishes readPos
// only after the bulk transfer succeeded, so an empty ring means every byte
// has reached the box; what the box has played of them it says with its fill,
// which the sender asks for before every pass and DrainData waits on.
#include "usbtx/usbtx.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/usb/ezusb_ioctl.h"
#include "platform/user/win32.h"

namespace {

static_assert(USBTX_THRESHOLD < USBTX_RING_SIZE);
static_assert(USBTX_CHUNK_SIZE * USBTX_CHUNKS_PER_PASS < USBTX_THRESHOLD,
              "a pass starts only with more than USBTX_THRESHOLD waiting, so it never empties the ring");

constexpr DWORD NOT_READY_SLEEP_MS = 1;
constexpr DWORD IDLE_SLEEP_MS = 10;
constexpr DWORD DRAIN_POLL_MS = 1;
constexpr double RATE_SCALE = 1024.0;       // the box counts 1/1024 Mbit/s
constexpr double EXACT_RATE_SCALE = 1e9;    // or, exactly, 1/1000 bit/s
constexpr double RATE_LIMIT = 4294967296.0; // the count is 32 bits
constexpr size_t READY_REPLY_BYTES = 9;   // ready, fill, starved; a box may say only the first two
constexpr uint8_t FLUSH_REQUEST = 0xA5;   // the box stops and drops what it holds
constexpr size_t FLUSH_REPLY_BYTES = 4;   // the count it dropped

// Static: nothing is allocated while data flows.
alignas(64) uint8_t ring[USBTX_RING_SIZE];
alignas(64) uint8_t senderChunk[USBTX_CHUNK_SIZE];  // a chunk that wraps, copied whole

std::atomic<uint32_t> readPos{0};
std::atomic<uint32_t> writePos{0};
std::atomic<uint8_t> stopped{1};
std::atomic<uint8_t> directMode{0};
std::atomic<HANDLE> directHandle{nullptr};
std::atomic<HANDLE> senderThread{nullptr};
std::atomic<uint64_t> sentBytes{0};  // stream bytes the box has taken since the last OpenDevice
std::atomic<int> drainWaiters{0};  // DrainData calls under way: the sender sends any amount

// Rate changes that take effect at a byte of the stream (SetRateAt), in the
// order of their positions; the sender sends each when its byte leaves the
// box. Positions count the bytes WriteData took since OpenDevice.
struct RateChange {
    uint64_t position;
    double mbps;
};
std::mutex rateMutex;                  // the list, lastRatePos, and the order of the rate sends
std::vector<RateChange> rateChanges;   // under rateMutex
uint64_t lastRatePos = 0;              // under rateMutex
std::atomic<uint64_t> takenBytes{0};   // bytes WriteData took since the last OpenDevice
// Of those, played by the box: at the last look, what it was sent less the
// fill it reported (what it was sent, from a box that does not say its
// fill); after CloseDevice, what it was sent less what the close dropped.
std::atomic<uint64_t> playedBytes{0};
std::atomic<double> rateInForce{0};    // the last rate sent, Mbit/s
// A change due within this is waited for by the sender; a later one is
// looked at again after its next question to the box (it asks at least
// every IDLE_SLEEP_MS).
constexpr auto RATE_HORIZON = std::chrono::milliseconds(12);

uint32_t Fill(uint32_t r, uint32_t w) { return (w - r + USBTX_RING_SIZE) % USBTX_RING_SIZE; }

// A reference build for the benchmark copies one byte at a time, to show
// what the block copies gain.
void CopyBytes(uint8_t* dst, const uint8_t* src, size_t n) {
#ifdef USBTX_BYTEWISE_COPY
    for (size_t i = 0; i < n; ++i) reinterpret_cast<volatile uint8_t*>(dst)[i] = src[i];
#else
    std::memcpy(dst, src, n);
#endif
}

HANDLE OpenBox() {
    return CreateFileA(EZUSB_DEVICE_PATH, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

bool BulkWrite(HANDLE h, uint32_t pipe, const uint8_t* data, uint32_t length) {
    BULK_TRANSFER_CONTROL control{pipe};
    DWORD returned = 0;
    return DeviceIoControl(h, IOCTL_EZUSB_BULK_WRITE, &control, sizeof control, const_cast<uint8_t*>(data), length,
                           &returned, nullptr) != FALSE;
}

// The request's own success is not tested: a failed request leaves 0xFF,
// counts as ready, and the bulk transfer that follows finds the failure.
// The box's FIFO fill rides in reply bytes 1..4, most significant first;
// all 0xFF when the box did not say.
// The box's count of starved bytes (its line's time without bytes while the
// stream went on) rides in bytes 5..8, the low 32 bits of a count kept over
// the box's life: the first report after OpenDevice is the base.
std::mutex starvedMutex;
bool starvedKnown = false;  // under starvedMutex
uint32_t starvedLast = 0;   // under starvedMutex
std::atomic<uint64_t> underrunBytes{0};

void StarvedReport(uint32_t starved) {
    std::lock_guard lock(starvedMutex);
    if (starvedKnown) underrunBytes.fetch_add(uint32_t(starved - starvedLast), std::memory_order_relaxed);
    starvedKnown = true;
    starvedLast = starved;
}

bool BoxReady(HANDLE h, uint64_t* boxFill) {
    VENDOR_OR_CLASS_REQUEST_CONTROL control{};
    control.direction = EZUSB_DIRECTION_IN;
    control.requestType = EZUSB_TYPE_VENDOR;
    control.recipient = 0;
    control.requestTypeReservedBits = 1;
    control.request = USBTX_READY_REQUEST;
    control.value = 0;
    control.index = 0;
    uint8_t reply[READY_REPLY_BYTES];
    std::memset(reply, 0xFF, sizeof reply);
    DWORD returned = 0;
    DeviceIoControl(h, IOCTL_EZUSB_VENDOR_OR_CLASS_REQUEST, &control, sizeof control, reply, sizeof reply, &returned,
                    nullptr);
    const uint32_t fill = uint32_t(reply[1]) << 24 | uint32_t(reply[2]) << 16 | uint32_t(reply[3]) << 8 | reply[4];
    *boxFill = fill == 0xFFFFFFFFu ? UINT64_MAX : fill;
    if (returned >= READY_REPLY_BYTES)
        StarvedReport(uint32_t(reply[5]) << 24 | uint32_t(reply[6]) << 16 | uint32_t(reply[7]) << 8 | reply[8]);
    return reply[0] != 0;
}

// What the box has played: what it was sent, less what it holds.
uint64_t PlayedOf(uint64_t sent, uint64_t boxFill) {
    if (boxFill == UINT64_MAX) return sent;  // the box did not say
    return sent > boxFill ? sent - boxFill : 0;
}

// Asks the box to stop and drop what it holds; the count it dropped, or
// UINT64_MAX from a box that does not take the request.
uint64_t FlushBox(HANDLE h) {
    VENDOR_OR_CLASS_REQUEST_CONTROL control{};
    control.direction = EZUSB_DIRECTION_IN;
    control.requestType = EZUSB_TYPE_VENDOR;
    control.requestTypeReservedBits = 1;
    control.request = FLUSH_REQUEST;
    uint8_t reply[FLUSH_REPLY_BYTES] = {};
    DWORD returned = 0;
    if (!DeviceIoControl(h, IOCTL_EZUSB_VENDOR_OR_CLASS_REQUEST, &control, sizeof control, reply, sizeof reply,
                         &returned, nullptr) ||
        returned != sizeof reply)
        return UINT64_MAX;
    return uint64_t{reply[0]} << 24 | uint64_t{reply[1]} << 16 | uint64_t{reply[2]} << 8 | reply[3];
}

// The rate goes as 8 bytes of 1/1000 bit/s, the exact rate; a box that
// stalls that form gets the 4 bytes of 1/1024 Mbit/s, truncated toward zero,
// which every box takes.
bool SendRate(double mbps) {
    const auto exact = static_cast<uint64_t>(std::llround(mbps * EXACT_RATE_SCALE));
    uint8_t wide[8];
    for (int i = 0; i < 8; ++i) wide[i] = static_cast<uint8_t>(exact >> (56 - 8 * i));
    const auto v = static_cast<uint32_t>(mbps * RATE_SCALE);
    const uint8_t bytes[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                              static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    HANDLE h = OpenBox();
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool ok = BulkWrite(h, PIPE_RATE, wide, sizeof wide) || BulkWrite(h, PIPE_RATE, bytes, sizeof bytes);
    CloseHandle(h);
    if (ok) rateInForce.store(mbps, std::memory_order_relaxed);
    return ok;
}

// The sender, having learnt that the box has played `played` bytes: sends
// the changes whose bytes have left or leave within RATE_HORIZON (waiting
// for those), the output moving at the rate in force meanwhile.
void SendDueRates(uint64_t played) {
    using Clock = std::chrono::steady_clock;
    std::lock_guard lock(rateMutex);
    auto at = Clock::now();
    while (!rateChanges.empty()) {
        const RateChange next = rateChanges.front();
        if (next.position > played) {
            const double mbps = rateInForce.load(std::memory_order_relaxed);
            if (mbps <= 0) return;
            // Mbit/s are bits per microsecond.
            const auto wait = std::chrono::nanoseconds(
                static_cast<int64_t>(static_cast<double>(next.position - played) * 8 * 1000 / mbps));
            if (at + wait > Clock::now() + RATE_HORIZON) return;
            at += wait;
            std::this_thread::sleep_until(at);
            played = next.position;
        }
        rateChanges.erase(rateChanges.begin());
        lastRatePos = next.position;
        SendRate(next.mbps);
    }
}

// Sends one pass: up to USBTX_CHUNKS_PER_PASS transfers, `amount` bytes in
// all. False when a transfer failed; stops early (true) when stopped.
bool SendPass(HANDLE h, uint32_t amount) {
    uint32_t r = readPos.load(std::memory_order_relaxed);  // only this thread stores it
    for (uint32_t i = 0, sent = 0; i < USBTX_CHUNKS_PER_PASS && sent < amount; ++i) {
        if (i > 0 && stopped.load(std::memory_order_acquire)) return true;
        const uint32_t n = std::min(USBTX_CHUNK_SIZE, amount - sent);
        const uint8_t* src = ring + r;
#ifdef USBTX_BYTEWISE_COPY
        const bool contiguous = false;
#else
        const bool contiguous = r + n <= USBTX_RING_SIZE;
#endif
        if (!contiguous) {
            const uint32_t first = std::min(n, USBTX_RING_SIZE - r);
            CopyBytes(senderChunk, ring + r, first);
            CopyBytes(senderChunk + first, ring, n - first);
            src = senderChunk;
        }
        if (!BulkWrite(h, PIPE_STREAM, src, n)) return false;
        sentBytes.fetch_add(n, std::memory_order_relaxed);
        r = (r + n) % USBTX_RING_SIZE;
        sent += n;
        // Pairs with the producer's acquire in WriteData/GetState/DrainData:
        // the room is reused only after the box has the bytes.
        readPos.store(r, std::memory_order_release);
    }
    return true;
}

DWORD SenderThread(LPVOID parameter) {
    // The handle itself, copied by OpenDevice when it started this thread.
    HANDLE h = parameter;
    for (;;) {
        if (stopped.load(std::memory_order_acquire)) return 1;
        uint64_t boxFill = 0;
        const bool ready = BoxReady(h, &boxFill);
        const uint64_t played = PlayedOf(sentBytes.load(std::memory_order_relaxed), boxFill);  // only this thread adds to sentBytes
        // Pairs with the acquire in DrainData.
        playedBytes.store(played, std::memory_order_release);
        if (boxFill != UINT64_MAX) SendDueRates(played);
        const bool draining = drainWaiters.load(std::memory_order_acquire) > 0;
        if (!ready) {
            Sleep(NOT_READY_SLEEP_MS);
        } else {
            const uint32_t fill =
                Fill(readPos.load(std::memory_order_relaxed), writePos.load(std::memory_order_acquire));
            if (fill > USBTX_THRESHOLD || (draining && fill > 0)) {
                if (!SendPass(h, std::min(fill, USBTX_CHUNK_SIZE * USBTX_CHUNKS_PER_PASS))) {
                    stopped.store(1, std::memory_order_release);
                    return 0;
                }
            } else {
                // A drain waits for the box to play out: it is asked again soon.
                Sleep(draining ? NOT_READY_SLEEP_MS : IDLE_SLEEP_MS);
            }
        }
    }
}

}  // namespace

extern "C" {

uint8_t OpenDevice(void** handle, uint8_t mode) {
    if (!handle) return 0;
    HANDLE h = OpenBox();
    *handle = h;
    if (h == INVALID_HANDLE_VALUE) return 0;
    {
        std::lock_guard lock(starvedMutex);
        starvedKnown = false;
        underrunBytes.store(0, std::memory_order_relaxed);
    }
    sentBytes.store(0, std::memory_order_relaxed);
    takenBytes.store(0, std::memory_order_relaxed);
    playedBytes.store(0, std::memory_order_relaxed);
    {
        std::lock_guard lock(rateMutex);
        rateChanges.clear();
        lastRatePos = 0;
    }
    directMode.store(mode, std::memory_order_release);
    directHandle.store(h, std::memory_order_release);
    if (mode != 0 || senderThread.load(std::memory_order_acquire)) return 1;
    readPos.store(0, std::memory_order_relaxed);
    writePos.store(0, std::memory_order_relaxed);
    // Pairs with the acquire of stopped in WriteData and the sender: both
    // see the empty ring once they see the library running.
    stopped.store(0, std::memory_order_release);
    HANDLE thread = CreateThread(nullptr, 0, SenderThread, h, 0, nullptr);
    if (!thread) {
        stopped.store(1, std::memory_order_release);
        directHandle.store(nullptr, std::memory_order_release);
        CloseHandle(h);
        *handle = INVALID_HANDLE_VALUE;
        return 0;
    }
    senderThread.store(thread, std::memory_order_release);
    return 1;
}

uint8_t CloseDevice(void* handle) {
    stopped.store(1, std::memory_order_release);
    if (HANDLE thread = senderThread.exchange(nullptr, std::memory_order_acq_rel)) {
        // Ends within one bulk transfer's bound: the sender checks stopped
        // between transfers and every transfer has a time-out.
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    // The box stops with the library: what it still holds is not played, and
    // what it did play is known exactly from what it dropped. Nothing sends
    // any more (the sender has ended, WriteData is refused).
    if (const uint64_t dropped = FlushBox(handle); dropped != UINT64_MAX) {
        const uint64_t sent = sentBytes.load(std::memory_order_relaxed);
        playedBytes.store(sent > dropped ? sent - dropped : 0, std::memory_order_release);
    }
    directHandle.store(nullptr, std::memory_order_release);
    return CloseHandle(handle) ? 1 : 0;
}

uint8_t WriteData(const void* data, int32_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (directMode.load(std::memory_order_acquire)) {
        if (length < 0 || static_cast<uint32_t>(length) >= USBTX_DIRECT_LIMIT || (length > 0 && !bytes)) return 0;
        if (!BulkWrite(directHandle.load(std::memory_order_acquire), PIPE_STREAM, bytes,
                       static_cast<uint32_t>(length))) {
            stopped.store(1, std::memory_order_release);
            return 0;
        }
        sentBytes.fetch_add(static_cast<uint32_t>(length), std::memory_order_relaxed);
        takenBytes.fetch_add(static_cast<uint32_t>(length), std::memory_order_relaxed);
        return 1;
    }
    if (stopped.load(std::memory_order_acquire)) return 0;
    if (length > static_cast<int32_t>(USBTX_THRESHOLD)) return 0;
    if (length <= 0) return 1;
    if (!bytes) return 0;
    const uint32_t n = static_cast<uint32_t>(length);
    const uint32_t w = writePos.load(std::memory_order_relaxed);  // only this side stores it
    const uint32_t r = readPos.load(std::memory_order_acquire);   // pairs with the sender's release
    const uint32_t room = USBTX_RING_SIZE - Fill(r, w);
    // A block that would fill the ring completely would make it read as
    // empty, and the unsent bytes would be overwritten: refused.
    if (n >= room) return 0;
    const uint32_t first = std::min(n, USBTX_RING_SIZE - w);
    CopyBytes(ring + w, bytes, first);
    CopyBytes(ring, bytes + first, n - first);
    // Pairs with the sender's acquire: it reads these bytes only after this.
    writePos.store((w + n) % USBTX_RING_SIZE, std::memory_order_release);
    takenBytes.fetch_add(n, std::memory_order_relaxed);
    return 1;
}

uint8_t SetRate(double mbps) {
    if (!std::isfinite(mbps) || mbps < 0 || mbps * RATE_SCALE >= RATE_LIMIT) return 0;
    std::lock_guard lock(rateMutex);
    return SendRate(mbps) ? 1 : 0;
}

uint8_t SetRateAt(double mbps, uint64_t position) {
    if (!std::isfinite(mbps) || mbps < 0 || mbps * RATE_SCALE >= RATE_LIMIT) return 0;
    std::lock_guard lock(rateMutex);
    while (!rateChanges.empty() && rateChanges.back().position >= position) rateChanges.pop_back();
    // Only the buffered sender can wait for the byte; without one, and once
    // the byte has left, the rate goes at once.
    const bool sender = !stopped.load(std::memory_order_acquire) && !directMode.load(std::memory_order_acquire);
    if (sender && position > lastRatePos && position > playedBytes.load(std::memory_order_relaxed)) {
        rateChanges.push_back({position, mbps});
        return 1;
    }
    lastRatePos = std::max(lastRatePos, position);
    return SendRate(mbps) ? 1 : 0;
}

uint8_t GetState(void) {
    if (stopped.load(std::memory_order_acquire)) return 1;
    const uint32_t w = writePos.load(std::memory_order_acquire);
    const uint32_t r = readPos.load(std::memory_order_acquire);
    if (w == r) return 1;
    return (r - w + USBTX_RING_SIZE) % USBTX_RING_SIZE >= USBTX_THRESHOLD ? 1 : 0;
}

uint8_t DrainData(uint32_t timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    drainWaiters.fetch_add(1, std::memory_order_acq_rel);
    uint8_t result = 0;
    for (;;) {
        const uint64_t taken = takenBytes.load(std::memory_order_relaxed);  // only this side adds to it
        if (directMode.load(std::memory_order_acquire)) {
            // No sender asks the box: this does.
            HANDLE h = directHandle.load(std::memory_order_acquire);
            if (!h) break;
            uint64_t boxFill = 0;
            BoxReady(h, &boxFill);
            playedBytes.store(PlayedOf(sentBytes.load(std::memory_order_relaxed), boxFill), std::memory_order_release);
            if (playedBytes.load(std::memory_order_acquire) >= taken) {
                result = 1;
                break;
            }
        } else {
            if (stopped.load(std::memory_order_acquire)) break;
            // Pairs with the sender's release of playedBytes after its look:
            // the box has played every byte WriteData took.
            if (readPos.load(std::memory_order_acquire) == writePos.load(std::memory_order_acquire) &&
                playedBytes.load(std::memory_order_acquire) >= taken) {
                result = 1;
                break;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        Sleep(DRAIN_POLL_MS);
    }
    drainWaiters.fetch_sub(1, std::memory_order_acq_rel);
    return result;
}

uint8_t GetSentBytes(uint64_t* bytes) {
    if (!bytes) return 0;
    *bytes = sentBytes.load(std::memory_order_relaxed);
    return 1;
}

uint8_t GetPlayedBytes(uint64_t* bytes) {
    if (!bytes) return 0;
    *bytes = playedBytes.load(std::memory_order_acquire);
    return 1;
}

uint8_t GetUnderrunBytes(uint64_t* bytes) {
    if (!bytes) return 0;
    *bytes = underrunBytes.load(std::memory_order_relaxed);
    return 1;
}

}  // extern "C"
