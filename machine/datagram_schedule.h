// The send schedule of a paced output: where its datagrams begin, which of
// them may wait to leave together, and which must leave on their own time
// because they carry a PCR. Pure arithmetic over the schedule's byte
// positions and the bytes the output's FIFO holds; the card's and the box's
// engines ask it on their own threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace machine {

// Paced play into a datagram sink: a datagram leaves whole when its first
// byte is due (the bytes' pace over time stays the schedule's; a datagram
// only goes out ahead of its tail). Given the bytes of the schedule due so
// far and played so far, and the sink's Datagram() and Held(): the bytes the
// schedule should have played by now, which is also where the next datagram
// begins, so that its due time is the next send. For a byte stream: `due`.
uint64_t PlayTo(uint64_t due, uint64_t sent, size_t datagram, size_t held);

// The bytes a paced output has yet to send, from schedule position `from` on:
// its FIFO's two parts, as a ring holds them.
struct PendingBytes {
    uint64_t from = 0;
    const uint8_t* a = nullptr;
    size_t na = 0;
    const uint8_t* b = nullptr;
    size_t nb = 0;
    uint64_t End() const { return from + na + nb; }
    uint8_t At(uint64_t position) const {
        const uint64_t o = position - from;
        return o < na ? a[o] : b[o - na];
    }
};

// Where the packets of a paced output begin (188 or 204 bytes apart), found
// from its sync bytes and followed from one send to the next.
class PacketGrid {
public:
    // The schedule position of the first packet beginning in [from, to)
    // whose header carries a PCR, looking only at headers wholly in `bytes`;
    // nullopt when there is none or the bytes are not packets. The bytes at
    // a position must stay the same from call to call (a FIFO's, until
    // sent): what was looked at is not looked at again.
    std::optional<uint64_t> FirstPcr(const PendingBytes& bytes, uint64_t from, uint64_t to);

private:
    bool Lock(const PendingBytes& bytes, uint64_t from);
    uint64_t m_phase = 0;  // a sync byte's position, modulo m_size
    size_t m_size = 0;     // 0: not locked
    uint64_t m_clearFrom = 0, m_clearTo = 0;  // packets beginning here hold no PCR
    std::optional<uint64_t> m_found;          // a PCR packet beyond them
};

// A paced datagram sink's next send. Datagrams may wait up to `lateBytes` of
// the schedule for later ones, to leave together in one call at the last
// one's time; a datagram holding a PCR is never kept waiting: it leaves when
// its first byte is due, alone, right after a call of at most
// QUIET_BEFORE_PCR datagrams, so that a receiver's clock sees it on time.
// Every call within `guardBytes` before such a datagram is timed closely,
// so that a late wake-up cannot carry it into a call with others.
// `next` is where the next unsent datagram begins (PlayTo's result).
// Returns where the last datagram of the next call begins (the call is due
// when that byte is), and how closely that time matters.
struct NextSend {
    enum class Timing {
        Each,   // no datagram may wait (lateBytes below one): each on its time
        Batch,  // datagrams that waited: a little late costs nothing
        Pcr,    // a datagram with a PCR, or a call shortly before one
    };
    uint64_t at = 0;
    Timing timing = Timing::Each;
    // Where the next datagram with a PCR begins, when it is among those
    // looked at.
    std::optional<uint64_t> pcr;
};
constexpr uint64_t QUIET_BEFORE_PCR = 2;
// The engines wait for a Pcr call to this much before its time (the same
// time's bytes are its guard) and cover the rest closely
// (SleepUntilClosely): on a virtual machine a wake-up after a longer wait
// comes tens, now and then hundreds of µs late, one after a sleep of tens
// of µs a few µs late.
constexpr int64_t PCR_EARLY_NS = 500'000;
NextSend NextDatagramSend(uint64_t next, size_t datagram, uint64_t lateBytes, uint64_t guardBytes,
                          const PendingBytes& bytes, PacketGrid& grid);

}  // namespace machine
