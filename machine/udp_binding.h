// The UDP side of the port bindings: a udp:// or rtp:// input's socket,
// which takes TS datagrams and RTP alike and counts the RTP sequence (and
// joins a multicast group, for one source when named, on an interface when
// named), and an output's socket, which sends whole datagrams of seven
// packets or as many as the binding says, null packets left out when asked
// (in RTP for rtp://). The card model paces both; a binding only moves
// bytes, on the one thread that uses it (its engine).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "machine/binding_text.h"

namespace machine {

class InputBinding;
class OutputBinding;

constexpr size_t UDP_PACKETS_PER_DATAGRAM = 7;
constexpr size_t UDP_DATAGRAM_BYTES = UDP_PACKETS_PER_DATAGRAM * 188;  // 1316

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

// The sockets of a parsed udp:// or rtp:// binding (address and port as
// ParseInputBinding and ParseOutputBinding leave them); throw BindingError
// naming the binding when the socket cannot be made, bound, joined or
// connected.
std::unique_ptr<InputBinding> OpenUdpInput(const ParsedInputBinding& binding);
std::unique_ptr<OutputBinding> OpenUdpOutput(const ParsedOutputBinding& binding);

// The RTP timestamp (90 kHz) of a stream's bytes from its PCRs: the PCR base
// of the byte, interpolated at the rate between the last two PCRs of the
// stream's first PCR PID (RFC 2250's time of the datagram's first byte).
// Fed the stream's packets in order with their positions.
class PcrClock {
public:
    // A 188-byte packet at stream position `position`.
    void Packet(const uint8_t* packet, uint64_t position);
    // The 90 kHz time of the byte at `position`; nullopt before the first PCR.
    std::optional<uint32_t> At(uint64_t position) const;

private:
    int m_pid = -1;
    bool m_have = false;
    uint64_t m_ticks = 0, m_position = 0;  // the last PCR (27 MHz) and its packet's position
    double m_ticksPerByte = 0;             // between the last two; 0 until there are two
};

}  // namespace machine
