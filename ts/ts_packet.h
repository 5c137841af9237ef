// Transport-stream packet fields used by the stream analysis, and the PCR.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t TS_SYNC_BYTE = 0x47;
constexpr int TS_PACKET_SIZE_188 = 188;
constexpr int TS_PACKET_SIZE_204 = 204;  // 188 bytes followed by 16 Reed-Solomon bytes
constexpr int TS_MAX_PACKET_SIZE = 204;
constexpr int TS_PID_COUNT = 8192;
constexpr int TS_NULL_PID = 0x1FFF;     // stuffing
constexpr int TS_PAT_PID = 0;
constexpr uint8_t TS_PAT_TABLE_ID = 0x00;
constexpr uint8_t TS_PMT_TABLE_ID = 0x02;

// The PCR counts a 27 MHz clock: a 33-bit base of 90 kHz units times 300 plus
// a 9-bit extension. It wraps after 2^33 base units.
constexpr uint64_t SYSTEM_CLOCK_FREQ = 27'000'000;
constexpr uint64_t PCR_TICKS_PER_MS = SYSTEM_CLOCK_FREQ / 1000;
constexpr uint64_t PCR_WRAP_TICKS = (uint64_t{1} << 33) * 300;

// PID, 13 bits: (b[1] & 0x1F) << 8 | b[2].
inline int TsPid(const uint8_t* b) { return ((b[1] & 0x1F) << 8) | b[2]; }
// adaptation_field_control, 2 bits: (b[3] >> 4) & 3; 2 or 3 means an adaptation field.
inline int TsAdaptationFieldControl(const uint8_t* b) { return (b[3] >> 4) & 3; }
// adaptation_field_length, 8 bits: b[4].
inline int TsAdaptationFieldLength(const uint8_t* b) { return b[4]; }
// PCR_flag, 1 bit: b[5] & 0x10.
inline bool TsPcrFlag(const uint8_t* b) { return (b[5] & 0x10) != 0; }

// One PCR reading in the three parts the packet carries them in; each is an
// unsigned value held in a signed 64-bit integer.
struct PcrSample {
    int64_t baseHigh = 0;   // base >> 1, 32 bits (bytes 6..9, byte 6 most significant)
    int64_t baseLowBit = 0; // base & 1: bit 7 of byte 10
    int64_t extension = 0;  // 9 bits: (byte 10 & 1) << 8 | byte 11
    // The PCR in 27 MHz ticks.
    int64_t Ticks() const { return (2 * baseHigh + baseLowBit) * 300 + extension; }
};

// Writes ticks (27 MHz; the base wraps at 2^33 as the field does) into the
// PCR field of a packet whose adaptation field carries one (bytes 6..11),
// the reserved bits set.
inline void WriteTsPcr(uint8_t* packet, uint64_t ticks) {
    const uint64_t base = ticks / 300, ext = ticks % 300;
    packet[6] = static_cast<uint8_t>(base >> 25);
    packet[7] = static_cast<uint8_t>(base >> 17);
    packet[8] = static_cast<uint8_t>(base >> 9);
    packet[9] = static_cast<uint8_t>(base >> 1);
    packet[10] = static_cast<uint8_t>(((base & 1) << 7) | 0x7E | (ext >> 8));
    packet[11] = static_cast<uint8_t>(ext);
}

// Whether a packet carries a PCR, from its first six bytes (starting at its
// sync byte): an adaptation field with PCR_flag set. The adaptation field
// length is only tested for zero, as the measurement always has.
inline bool TsCarriesPcr(const uint8_t* packet) {
    const int afc = TsAdaptationFieldControl(packet);
    return (afc == 2 || afc == 3) && TsAdaptationFieldLength(packet) != 0 && TsPcrFlag(packet);
}

// Returns 1 and fills sample when the packet (at least 12 bytes, starting at
// its sync byte) carries a PCR; else 0 with sample untouched.
inline int ParsePcr(const uint8_t* packet, PcrSample& sample) {
    if (!TsCarriesPcr(packet)) return 0;
    sample.baseHigh = (int64_t{packet[6]} << 24) | (int64_t{packet[7]} << 16) | (int64_t{packet[8]} << 8) |
                      int64_t{packet[9]};
    sample.baseLowBit = (packet[10] >> 7) & 1;
    sample.extension = (int64_t{packet[10] & 0x01} << 8) | packet[11];
    return 1;
}

// CRC-32 of MPEG-2 sections (polynomial 0x04C11DB7, no reflection, all ones
// at the start): a section with its CRC included gives 0.
uint32_t TsSectionCrc(const uint8_t* data, size_t size);
