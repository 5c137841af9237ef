/*
 * Computes the MPEG-2 section CRC-32 (polynomial 0x04C11DB7, most significant bit first, starting
 * from all ones, with no final inversion); run over a section that includes its own CRC, it
 * returns 0 when the section is intact.
 */
#include "ts/ts_packet.h"

#include <array>

uint32_t TsSectionCrc(const uint8_t* data, size_t size) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i << 24;
            for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) crc = (crc << 8) ^ table[((crc >> 24) ^ data[i]) & 0xFF];
    return crc;
}
