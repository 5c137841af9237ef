// Small transport-stream files for the player's Qt tests and screenshots:
// 188-byte packets on PID 0x100 with a PCR every 10 packets at a given rate,
// payloads numbered so that no two packets are alike and none is a null packet.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>
#include "ts/ts_packet.h"

namespace playerqt {

inline std::vector<uint8_t> MakeTs(int packets, uint8_t fileId, uint32_t kbps) {
    std::vector<uint8_t> out(188u * static_cast<size_t>(packets), 0);
    const double ticksPerPacket = 188 * 8.0 * 27'000'000.0 / (kbps * 1000.0);
    for (int i = 0; i < packets; ++i) {
        uint8_t* p = &out[188u * static_cast<size_t>(i)];
        p[0] = 0x47;
        p[1] = 0x01;
        p[2] = 0x00;
        size_t at = 4;
        if (i % 10 == 0) {
            p[3] = static_cast<uint8_t>(0x30 | (i & 0x0F));  // adaptation field and payload
            const uint64_t ticks = static_cast<uint64_t>(i * ticksPerPacket);
            p[4] = 7;
            p[5] = 0x10;  // PCR flag
            WriteTsPcr(p, ticks);
            at = 12;
        } else {
            p[3] = static_cast<uint8_t>(0x10 | (i & 0x0F));
        }
        for (size_t b = at; b < 188; ++b) p[b] = static_cast<uint8_t>(fileId + i + b);
        p[at] = fileId;
    }
    return out;
}

inline bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace playerqt
