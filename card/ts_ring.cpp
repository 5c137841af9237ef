#include "card/ts_ring.h"

#include <algorithm>
#include <cstring>
#include <thread>

TsRing PlayRing;
TsRing DmaRing;
std::atomic<uint32_t> DmaWriterStop{1};
std::atomic<uint32_t> FeederStop{1};

namespace {
// Puts that have passed their look at DmaWriterStop and may still be
// copying. Counted before the look, so that a clear that sees none after
// raising DmaWriterStop knows no put can touch the ring any more.
std::atomic<uint32_t> g_putsInProgress{0};

struct PutInProgress {
    PutInProgress() { g_putsInProgress.fetch_add(1, std::memory_order_seq_cst); }
    ~PutInProgress() { g_putsInProgress.fetch_sub(1, std::memory_order_release); }
};

// What a put copies: one run of bytes, or two (what another ring holds
// across its end).
struct Source {
    const uint8_t* a;
    uint32_t na;
    const uint8_t* b;
    uint32_t nb;
};
// Copies `length` bytes into the ring at `writeOffset`, across its end.
void CopyIn(TsRing& ring, uint32_t writeOffset, const uint8_t* src, uint32_t length)
{
    const uint32_t first = std::min(length, TSRING_CAPACITY - writeOffset);
    std::memcpy(ring.data + writeOffset, src, first);
    if (length > first)
        std::memcpy(ring.data, src + first, length - first);
}

int32_t Put(TsRing& ring, Source source, std::atomic<uint64_t>* accepted)
{
    const uint32_t length = source.na + source.nb;
    if (length > TSRING_CAPACITY)
        return -1;
    // Nothing to store changes nothing (and copies nothing from a source
    // that may be null).
    if (length == 0)
        return 0;
    PutInProgress inProgress;
    // Seq-cst, as the count above: either TsRingWaitPutsDone sees this put
    // in progress, or this put sees the stop it raised before waiting.
    // Otherwise pairs with the release of 0, which the pump's start stores
    // only after the rings of this run were cleared.
    if (DmaWriterStop.load(std::memory_order_seq_cst) == 1)
        return -2;

    uint32_t writeOffset = ring.writeOffset.load(std::memory_order_relaxed);
    if (writeOffset >= TSRING_CAPACITY) {
        // A header no put or get can produce: start over rather than write
        // outside the data.
        TsRingClear(ring);
        writeOffset = 0;
    }
    // The fill's acquire pairs with the consumer's release after it copied
    // bytes out, so the space counted as free is really free.
    if (!TsRingRoomFor(ring, length))
        return 0;

    CopyIn(ring, writeOffset, source.a, source.na);
    if (source.nb)
        CopyIn(ring, (writeOffset + source.na) % TSRING_CAPACITY, source.b, source.nb);
    writeOffset = (writeOffset + length) % TSRING_CAPACITY;
    ring.writeOffset.store(writeOffset, std::memory_order_relaxed);
    // Release: the bytes are copied before the consumer can count them.
    ring.fill.fetch_add(length, std::memory_order_acq_rel);
    if (accepted)
        accepted->fetch_add(length, std::memory_order_relaxed);
    return static_cast<int32_t>(length);
}

}  // namespace

int32_t TsRingPut(TsRing& ring, const void* source, uint32_t length)
{
    return Put(ring, {static_cast<const uint8_t*>(source), length, nullptr, 0}, nullptr);
}

int32_t TsRingPutCounted(TsRing& ring, const void* source, uint32_t length, std::atomic<uint64_t>& accepted)
{
    return Put(ring, {static_cast<const uint8_t*>(source), length, nullptr, 0}, &accepted);
}

int32_t TsRingMove(TsRing& from, TsRing& to, uint32_t length)
{
    if (length > TSRING_CAPACITY)
        return -1;
    Source source{};
    if (!TsRingPeek(from, length, source.a, source.na, source.b, source.nb))
        return 0;
    const int32_t r = Put(to, source, nullptr);
    if (r > 0)
        TsRingSkip(from, length);
    return r;
}

bool TsRingPeek(const TsRing& ring, uint32_t length, const uint8_t*& a, uint32_t& na, const uint8_t*& b, uint32_t& nb)
{
    // Acquire: pairs with the producer's release after its copy in.
    if (length == 0 || ring.fill.load(std::memory_order_acquire) < length)
        return false;
    const uint32_t readOffset = ring.readOffset.load(std::memory_order_relaxed);
    if (readOffset >= TSRING_CAPACITY)
        return false;  // a header no put or get can produce
    a = ring.data + readOffset;
    na = std::min(length, TSRING_CAPACITY - readOffset);
    b = ring.data;
    nb = length - na;
    return true;
}

int32_t TsRingSkip(TsRing& ring, uint32_t length)
{
    if (length == 0 || ring.fill.load(std::memory_order_acquire) < length)
        return 0;
    uint32_t readOffset = ring.readOffset.load(std::memory_order_relaxed) + length;
    if (readOffset >= TSRING_CAPACITY)
        readOffset -= TSRING_CAPACITY;
    ring.readOffset.store(readOffset, std::memory_order_relaxed);
    // Release: the bytes were read before the producer may reuse them.
    ring.fill.fetch_sub(length, std::memory_order_acq_rel);
    return static_cast<int32_t>(length);
}

int32_t TsRingGet(TsRing& ring, void* destination, uint32_t length)
{
    const uint8_t *a, *b;
    uint32_t na, nb;
    if (!TsRingPeek(ring, length, a, na, b, nb))
        return 0;
    auto* dst = static_cast<uint8_t*>(destination);
    std::memcpy(dst, a, na);
    if (nb)
        std::memcpy(dst + na, b, nb);
    return TsRingSkip(ring, length);
}

void TsRingClear(TsRing& ring)
{
    std::memset(ring.data, 0, sizeof ring.data);
    ring.writeOffset.store(0, std::memory_order_relaxed);
    ring.readOffset.store(0, std::memory_order_relaxed);
    ring.fill.store(0, std::memory_order_release);
}

void TsRingWaitPutsDone()
{
    // A put is a check and at most two copies; it never waits, so this spin
    // is short.
    while (g_putsInProgress.load(std::memory_order_seq_cst) != 0)
        std::this_thread::yield();
}

uint32_t TsRingFill(const TsRing& ring)
{
    return ring.fill.load(std::memory_order_acquire);
}
