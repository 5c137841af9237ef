// TsRing: the byte rings that carry stream bytes towards the card's output.
//
// Each ring has exactly one producer thread (TsRingPut) and one consumer
// thread (TsRingGet); TsRingClear comes before a run's consumer starts.
// Neither side ever blocks inside the ring: a put or get moves the whole
// length or nothing, and the caller decides whether to wait and retry.
//
//   PlayRing: producer = play engine (CardPutPlayData), consumer = FeederThread
//   DmaRing:  producer = FeederThread,                  consumer = DmaWriterThread
#pragma once

#include <atomic>
#include <cstdint>

constexpr uint32_t TSRING_CAPACITY = 0x300000;  // 3 MiB of data

struct TsRing {
    uint8_t data[TSRING_CAPACITY];
    // Moved only by the producer.
    std::atomic<uint32_t> writeOffset;
    // Moved only by the consumer.
    std::atomic<uint32_t> readOffset;
    // Bytes stored. Raised by the producer after its copy, lowered by the
    // consumer after its copy; always below TSRING_CAPACITY.
    std::atomic<uint32_t> fill;
};
static_assert(sizeof(TsRing) == 3145740, "TsRing has a fixed layout: 3 MiB of data and three 32-bit words");

extern TsRing PlayRing;
extern TsRing DmaRing;

// 1: every put into either ring is refused (-2). Written by the DMA writer
// (0 once its ring is cleared) and by CardClose (1); read by puts on any thread.
extern std::atomic<uint32_t> DmaWriterStop;
// 1: the feeder ends at the end of its pass. The rings never read it.
extern std::atomic<uint32_t> FeederStop;

// Producer side. Returns length when every byte was stored, 0 when there is
// not strictly more free space than length (nothing stored), -1 when length
// exceeds TSRING_CAPACITY, -2 while DmaWriterStop is 1.
int32_t TsRingPut(TsRing& ring, const void* source, uint32_t length);

// As TsRingPut; a put that stores its bytes also adds their number to
// `accepted` while it still counts as in progress for TsRingWaitPutsDone, so
// that a count of one run never lands in the next.
int32_t TsRingPutCounted(TsRing& ring, const void* source, uint32_t length, std::atomic<uint64_t>& accepted);

// The consumer of `from` and producer of `to` moves `length` bytes from one
// to the other with one copy: as TsRingPut into `to` (0 also when `from`
// holds fewer); `from` gives them up only when `to` took them.
int32_t TsRingMove(TsRing& from, TsRing& to, uint32_t length);

// Consumer side. Returns length when that many bytes were taken, 0 when fewer
// are stored (nothing taken). Never refused by DmaWriterStop, so a consumer
// can drain a ring after a stop.
int32_t TsRingGet(TsRing& ring, void* destination, uint32_t length);

// Consumer side, without a copy: the first `length` bytes stored, as they
// lie in the ring (`b` holds the part after the end wraps, else nb is 0).
// False when fewer are stored. The bytes stay the consumer's to read until
// it skips them.
bool TsRingPeek(const TsRing& ring, uint32_t length, const uint8_t*& a, uint32_t& na, const uint8_t*& b, uint32_t& nb);
// Takes `length` bytes as TsRingGet does, without copying them out.
int32_t TsRingSkip(TsRing& ring, uint32_t length);

// Before a run's consumer starts, with puts shut out (DmaWriterStop raised
// and TsRingWaitPutsDone returned), before they are let in again:
// data and the three words all zero.
void TsRingClear(TsRing& ring);

// With DmaWriterStop raised: returns once no put is still inside either ring,
// so that the rings can be cleared for the next run without a late put of
// the last run writing into them.
void TsRingWaitPutsDone();

// Bytes stored, as either side may read it to decide.
uint32_t TsRingFill(const TsRing& ring);
// Whether a put of `length` would store it now (the ring keeps one byte free).
inline bool TsRingRoomFor(const TsRing& ring, uint32_t length)
{
    return length < TSRING_CAPACITY - TsRingFill(ring);
}
