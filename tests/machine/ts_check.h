// Walks a captured or generated stream and checks what a receiver relies on.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "machine/ts_generator.h"

namespace machine::test {

// Counts gathered by one walk over a stream; error holds the first failure found, with its byte
// offset.
struct StreamReport {
    std::string error;            // empty: valid
    uint64_t packets = 0;
    uint64_t pcrs = 0;
    double maxPcrGapSeconds = 0;  // by byte position at the nominal rate
    uint64_t patCount = 0, pmtCount = 0, dataPackets = 0, nullPackets = 0;
};

// rate is in bits per second. The walk goes in 188-byte steps, ignores a trailing partial packet
// and stops at the first failure.
inline StreamReport CheckGeneratedStream(const std::vector<uint8_t>& ts, uint64_t rate) {
    StreamReport r;
    // Only packets that carry a payload advance the counter, and a PID's first such packet only
    // seeds it.
    std::map<uint16_t, int> lastCc;
    uint64_t nextSeq = 0;
    uint64_t lastPcrPos = 0;
    bool seenPcr = false;
    auto fail = [&](const std::string& e, uint64_t pos) {
        if (r.error.empty()) r.error = e + " at byte " + std::to_string(pos);
    };
    for (uint64_t pos = 0; pos + 188 <= ts.size() && r.error.empty(); pos += 188) {
        const uint8_t* p = &ts[pos];
        ++r.packets;
        if (p[0] != 0x47) fail("sync", pos);
        uint16_t pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
        uint8_t afc = (p[3] >> 4) & 3, cc = p[3] & 0x0F;
        if (pid == 0x1FFF) {
            ++r.nullPackets;
            continue;
        }
        if (afc & 1) {
            auto it = lastCc.find(pid);
            if (it != lastCc.end() && cc != ((it->second + 1) & 0x0F)) fail("continuity on PID " + std::to_string(pid), pos);
            lastCc[pid] = cc;
        }
        if (pid == 0 || pid == GEN_PMT_PID) {
            (pid == 0 ? r.patCount : r.pmtCount)++;
            // The section starts at p+5, after a pointer field taken as 0; its 12-bit length plus
            // the 3 header bytes gives the span the CRC covers, e.g. length 13 gives 16 bytes.
            size_t len = ((p[6] & 0x0F) << 8 | p[7]) + 3;
            if (Crc32Mpeg(p + 5, len) != 0) fail("section CRC", pos);  // CRC over section incl. CRC is 0
            continue;
        }
        if (pid != GEN_DATA_PID) {
            fail("unexpected PID", pos);
            continue;
        }
        ++r.dataPackets;
        size_t payload = 4;
        if (afc & 2) {
            // The payload follows the 4-byte header, the adaptation length byte and that many
            // bytes.
            payload = 5 + p[4];
            if (p[5] & 0x10) {
                uint64_t base = (uint64_t(p[6]) << 25) | (uint64_t(p[7]) << 17) | (uint64_t(p[8]) << 9) |
                                (uint64_t(p[9]) << 1) | (p[10] >> 7);
                uint64_t pcr = base * 300 + ((uint64_t(p[10] & 1) << 8) | p[11]);
                // The PCR must equal the time at which byte pos+11, its last byte, goes out at the
                // nominal rate. The 128-bit product avoids overflow, and the modulus is the PCR
                // wrap of 2^33 base ticks.
                unsigned __int128 expect = static_cast<unsigned __int128>(pos + 11) * 8 * GEN_PCR_CLOCK / rate;
                if (pcr != static_cast<uint64_t>(expect % ((static_cast<unsigned __int128>(1) << 33) * 300)))
                    fail("PCR value", pos);
                if (seenPcr) {
                    // For example, 18,800 bytes at 15,040,000 bit/s give 0.01 s.
                    double gap = double(pos - lastPcrPos) * 8 / double(rate);
                    if (gap > r.maxPcrGapSeconds) r.maxPcrGapSeconds = gap;
                }
                seenPcr = true;
                lastPcrPos = pos;
                ++r.pcrs;
            }
        }
        uint64_t seq = 0;
        // Each data payload begins with an 8-byte big-endian sequence number, which must count up
        // from 0 with no gaps.
        for (int i = 0; i < 8; ++i) seq = seq << 8 | p[payload + i];
        if (seq != nextSeq) fail("sequence " + std::to_string(seq) + " instead of " + std::to_string(nextSeq), pos);
        nextSeq = seq + 1;
    }
    return r;
}

}  // namespace machine::test
