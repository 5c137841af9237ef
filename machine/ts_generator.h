// A synthetic, valid MPEG-2 transport stream at a fixed rate: what an ASI
// input bound to "generator" receives.
//
// Packet by packet (all deterministic, a function of the packet index):
//   PAT (PID 0) and PMT (PID GEN_PMT_PID) about every 100 ms;
//   the payload PID GEN_DATA_PID, which is also the PCR PID: a PCR at most
//   35 ms apart whose value is the byte position of the PCR's last byte at
//   the stream's rate; every payload packet starts its payload with a
//   big-endian 64-bit sequence number (0, 1, 2, ...) so that a capture can be
//   checked for gaps;
//   every tenth packet a null packet (PID 0x1FFF).
// Continuity counters advance per PID. Not thread-safe: one reader.
#pragma once

#include <cstddef>
#include <cstdint>

namespace machine {

constexpr uint16_t GEN_PMT_PID = 0x0100;
constexpr uint16_t GEN_DATA_PID = 0x0101;
constexpr uint16_t GEN_PROGRAM = 1;
constexpr uint64_t GEN_PCR_CLOCK = 27000000;  // 27 MHz ticks per second
constexpr double GEN_MIN_MBIT = 0.2;          // below this a PCR would be over 40 ms away
constexpr double GEN_MAX_MBIT = 1000.0;

class TsGenerator {
public:
    explicit TsGenerator(uint64_t rateBitsPerSecond);
    uint64_t RateBitsPerSecond() const { return m_rate; }
    // Copies the next n bytes of the stream into dst.
    void Read(uint8_t* dst, size_t n);
    // Passes over the next n bytes as Read would, without making them: the
    // counters, sequence numbers and PCR slots move on by arithmetic, a few
    // steps per PSI repetition and per PCR passed over.
    void Skip(uint64_t n);
    // Bytes of the current packet already handed out (0: the next byte starts a packet).
    size_t IntoPacket() const { return m_offset % 188; }
    // Builds packet `index` of the stream (188 bytes). Packets must be built
    // in order for the continuity counters to be right; Read does that.
    void BuildPacket(uint64_t index, uint8_t* pkt);

private:
    bool IsPsi(uint64_t index) const {
        const uint64_t inCycle = index % m_psiInterval;
        return inCycle == 1 || inCycle == 2;
    }
    // Moves the state on past packets [m_nextPacket, end) as if built.
    void SkipPackets(uint64_t end);

    uint64_t m_rate;
    uint64_t m_pcrInterval;  // packets between PCRs
    uint64_t m_psiInterval;  // packets between PAT/PMT repetitions
    uint64_t m_nextPacket = 0;
    uint64_t m_nextPcrPacket = 0;
    uint64_t m_sequence = 0;
    uint8_t m_ccPat = 0, m_ccPmt = 0, m_ccData = 0;
    uint8_t m_pat[188], m_pmt[188], m_null[188];
    uint8_t m_current[188];
    size_t m_offset = 188;  // bytes of m_current already handed out
};

// MPEG-2 CRC-32 (polynomial 0x04C11DB7, no reflection) of PSI sections.
uint32_t Crc32Mpeg(const uint8_t* data, size_t n);

}  // namespace machine
