// What an ASI port is bound to: the input's source of bytes and the output's
// sink. Texts in the machine file:
//   input:  null | generator[:MBIT] | file:PATH[@MBIT] | udp://ADDR:PORT | rtp://ADDR:PORT
//   output: null | file:PATH | udp://ADDR:PORT[?batch=US] | rtp://ADDR:PORT[?batch=US]
// ADDR is a dotted IPv4 address or an IPv6 one in brackets ([::1]), unicast
// or multicast. A udp:// input takes TS datagrams and RTP alike (version 2,
// payload type 33, as IP encoders send TS); rtp:// takes RTP of any payload
// type. An rtp:// output sends each datagram in RTP.
// The card model paces both; a binding only moves bytes. The USB box reuses
// the output bindings. Each binding is used by one thread (its engine).
#pragma once

#include <condition_variable>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace machine {

constexpr double DEFAULT_GENERATOR_MBIT = 38.0;
constexpr size_t UDP_PACKETS_PER_DATAGRAM = 7;
constexpr size_t UDP_DATAGRAM_BYTES = UDP_PACKETS_PER_DATAGRAM * 188;  // 1316
constexpr int64_t DEFAULT_UDP_BATCH_US = 1000, MAX_UDP_BATCH_US = 10000;

// A binding that cannot be parsed or opened.
class BindingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ParsedInputBinding {
    enum class Kind { Null, Generator, File, Udp } kind = Kind::Null;
    double mbit = 0;       // generator, or file with "@MBIT"; 0 = the file's PCR rate
    std::string path;      // file
    std::string address;   // udp: dotted IPv4, or IPv6 without its brackets
    uint16_t port = 0;     // udp
    bool rtp = false;      // udp, written rtp://
    std::string text;      // as written
};

struct ParsedOutputBinding {
    enum class Kind { Null, File, Udp } kind = Kind::Null;
    std::string path;
    std::string address;
    uint16_t port = 0;
    bool rtp = false;      // rtp://: each datagram in RTP
    // udp, "?batch=US": how long a datagram without a PCR may wait to leave
    // together with the next ones (0: each when its first packet is due).
    int64_t batchNs = DEFAULT_UDP_BATCH_US * 1000;
    std::string text;
};

// Parse a binding text; throw BindingError saying what is wrong.
ParsedInputBinding ParseInputBinding(std::string_view text);
ParsedOutputBinding ParseOutputBinding(std::string_view text);

// What an input found in its RTP headers' sequence numbers: datagrams that
// never came (a gap not filled later) and those that came late, after a
// later one; a datagram seen twice is dropped and counted.
struct RtpCounts {
    uint64_t datagrams = 0;
    uint64_t lost = 0;
    uint64_t reordered = 0;
    uint64_t duplicates = 0;
};

// Sequence numbers as they arrive.
class RtpSequence {
public:
    // False: a duplicate, to be dropped.
    bool Saw(uint16_t seq);
    const RtpCounts& Counts() const { return m_counts; }

private:
    static constexpr int MAX_MISORDER = 100;  // later than this: the sender started again
    static constexpr size_t WINDOW = 1024;   // recent numbers, to tell the late from the duplicate
    RtpCounts m_counts;
    bool m_started = false;
    uint16_t m_next = 0;
    uint16_t m_seen[WINDOW] = {};
    bool m_valid[WINDOW] = {};
};

// Where an RTP datagram's payload lies (after the header, its CSRCs and
// extension, before its padding); nullopt for a datagram that is not RTP
// version 2 (or, unless `anyPayloadType`, not payload type 33, MPEG-2 TS)
// or whose header does not fit.
struct RtpPayload {
    size_t offset = 0, length = 0;
    uint16_t seq = 0;
};
std::optional<RtpPayload> ParseRtp(const uint8_t* d, size_t n, bool anyPayloadType);

class InputBinding {
public:
    virtual ~InputBinding() = default;
    // Bit rate at which the source plays (the card paces its reads by it);
    // 0 for a source whose bytes arrive on their own (udp, null).
    virtual uint64_t RateBitsPerSecond() const = 0;
    // A paced source fills exactly max bytes; an arriving source hands over
    // what has arrived, up to max, without blocking.
    virtual size_t Read(uint8_t* dst, size_t max) = 0;
    // An input that took RTP: its sequence numbers so far (datagrams 0: no RTP).
    virtual RtpCounts Rtp() const { return {}; }
    // A paced source whose stream is whole 188-byte packets from its first
    // byte may pass over n bytes that nobody takes without making them; it
    // returns how far into its packet the next byte lies. nullopt: the
    // bytes must be read (the card measures lock from them).
    virtual std::optional<size_t> Skip(uint64_t) { return std::nullopt; }
    // False for a source that never has anything (the card does not poll it).
    virtual bool Arrives() const { return RateBitsPerSecond() == 0; }
};

class OutputBinding {
public:
    virtual ~OutputBinding() = default;
    virtual void Write(const uint8_t* data, size_t n) = 0;
    // A sink that sends whole datagrams: their size, and the bytes of the
    // next one it holds unsent; 0 and 0 for a byte stream. Asked on the
    // engine's thread, between writes.
    virtual size_t Datagram() const { return 0; }
    virtual size_t Held() const { return 0; }
    // How long a datagram may wait to leave together with later ones.
    virtual int64_t MayWaitNs() const { return 0; }
};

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
// Sleeps until `deadlineNs` on the monotonic clock in steps of at most
// 50 µs (a few wake-ups' cost instead of a long spin's); `spin`: and spins
// the last 20 µs, which such a wake-up may be late.
void SleepUntilClosely(int64_t deadlineNs, bool spin);
NextSend NextDatagramSend(uint64_t next, size_t datagram, uint64_t lateBytes, uint64_t guardBytes,
                          const PendingBytes& bytes, PacketGrid& grid);

// Open what a binding text names; throw BindingError (naming the binding) on failure.
std::unique_ptr<InputBinding> OpenInput(const ParsedInputBinding& binding);
std::unique_ptr<OutputBinding> OpenOutput(const ParsedOutputBinding& binding);

// True for a binding that reaches outside the process (a file, a UDP
// socket): a machine opens those only while a device is open (see
// DeviceBindings). null and the generator are the card's own.
bool IsOutside(const ParsedInputBinding& binding);
bool IsOutside(const ParsedOutputBinding& binding);

// What can be told about a binding without opening it: an input file can be
// read (and has a rate), an output file's directory takes files and the file,
// if there, can be written. Throws BindingError as OpenInput or OpenOutput
// would.
void CheckInput(const ParsedInputBinding& binding);
void CheckOutput(const ParsedOutputBinding& binding);

// A sink that keeps every byte, for tests and in-process checks. Write runs on
// the engine thread; the other calls on any thread.
class MemoryOutput : public OutputBinding {
public:
    void Write(const uint8_t* data, size_t n) override;
    size_t Size();
    std::vector<uint8_t> Bytes();
    // Waits (real time, bounded) until at least n bytes were written.
    bool WaitBytes(size_t n, std::chrono::milliseconds timeout);

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<uint8_t> m_bytes;
};

// A sink that counts and drops, with the same wait.
class CountingOutput : public OutputBinding {
public:
    void Write(const uint8_t* data, size_t n) override;
    uint64_t Count();
    bool WaitBytes(uint64_t n, std::chrono::milliseconds timeout);

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    uint64_t m_count = 0;
};

// The rate of a TS file from its first and last PCR on one PID, in bit/s;
// 0 when the file has no two PCRs to measure by.
uint64_t MeasureFilePcrRate(const std::string& path);

}  // namespace machine
