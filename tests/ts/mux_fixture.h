// Builds small multiplexes for the checker tests: a PAT, one PMT, one PID
// that carries the PCR and the payload, continuity counters counting right,
// every packet 2700 ticks (0.1 ms) of the PCR clock unless told otherwise.
// Each field is one thing a test can break.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ts/ts_packet.h"

namespace tstest {

constexpr int MUX_PMT_PID = 0x1000;
constexpr int MUX_PCR_PID = 0x100;
constexpr int64_t MUX_TICKS_PER_PACKET = 2700;

// MPEG-2 section CRC, bit by bit (the checker has its own, table-driven).
inline uint32_t MuxCrc(const uint8_t* data, size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            bool in = ((data[i] >> bit) & 1) != ((crc >> 31) & 1);
            crc <<= 1;
            if (in) crc ^= 0x04C11DB7u;
        }
    }
    return crc;
}

struct Mux {
    int packetSize = 188;
    int packets = 6000;  // 600 ms
    int patEvery = 1000;  // packet 0, patEvery, ...
    int pmtEvery = 1000;  // packet 1, 1 + pmtEvery, ...
    int pcrEvery = 100;   // packet 2, 2 + pcrEvery, ... on MUX_PCR_PID; 0: none
    // The PCR of packet i.
    std::function<int64_t(int)> clock = [](int i) { return int64_t{i} * MUX_TICKS_PER_PACKET; };
    // Sets the discontinuity indicator in the PCR packet i.
    std::function<bool(int)> discontinuity = [](int) { return false; };
    // Called with each finished packet and its index, to break it.
    std::function<void(uint8_t*, int)> edit;
    std::vector<int> duplicates;  // packets that repeat the packet before them (payload PID only)
    int ccSkipAt = -1;            // the payload PID's counter skips one value from this packet on

    static void Section(uint8_t* p, int pid, const std::vector<uint8_t>& body, uint8_t& cc) {
        p[0] = TS_SYNC_BYTE;
        p[1] = static_cast<uint8_t>(0x40 | (pid >> 8));  // payload_unit_start_indicator
        p[2] = static_cast<uint8_t>(pid);
        p[3] = static_cast<uint8_t>(0x10 | (cc++ & 0x0F));
        p[4] = 0;  // pointer_field
        std::vector<uint8_t> s = body;
        uint32_t crc = MuxCrc(s.data(), s.size());
        for (int k = 3; k >= 0; --k) s.push_back(static_cast<uint8_t>(crc >> (8 * k)));
        for (size_t k = 0; k < s.size(); ++k) p[5 + k] = s[k];
    }

    std::vector<uint8_t> Build() const {
        std::vector<uint8_t> out(static_cast<size_t>(packetSize) * packets, 0x00);
        uint8_t patCc = 0, pmtCc = 0, payloadCc = 0;
        for (int i = 0; i < packets; ++i) {
            uint8_t* p = &out[static_cast<size_t>(i) * packetSize];
            for (int k = 0; k < TS_PACKET_SIZE_188; ++k) p[k] = 0xFF;
            if (i % patEvery == 0) {
                // table_id 0, length 13, transport_stream_id 1, version 0 current,
                // program 1 on MUX_PMT_PID.
                Section(p, 0, {0x00, 0xB0, 13, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01,
                               static_cast<uint8_t>(0xE0 | (MUX_PMT_PID >> 8)), static_cast<uint8_t>(MUX_PMT_PID)},
                        patCc);
            } else if (i % pmtEvery == 1) {
                // table_id 2, program 1, PCR PID, one H.264 stream on MUX_PCR_PID.
                Section(p, MUX_PMT_PID,
                        {0x02, 0xB0, 18, 0x00, 0x01, 0xC1, 0x00, 0x00, static_cast<uint8_t>(0xE0 | (MUX_PCR_PID >> 8)),
                         static_cast<uint8_t>(MUX_PCR_PID), 0xF0, 0x00, 0x1B,
                         static_cast<uint8_t>(0xE0 | (MUX_PCR_PID >> 8)), static_cast<uint8_t>(MUX_PCR_PID), 0xF0,
                         0x00},
                        pmtCc);
            } else {
                bool duplicate = false;
                for (int d : duplicates) duplicate = duplicate || d == i;
                if (duplicate) {
                    for (int k = 0; k < TS_PACKET_SIZE_188; ++k) p[k] = p[k - packetSize];
                } else {
                    if (i == ccSkipAt) ++payloadCc;
                    p[0] = TS_SYNC_BYTE;
                    p[1] = static_cast<uint8_t>(MUX_PCR_PID >> 8);
                    p[2] = static_cast<uint8_t>(MUX_PCR_PID);
                    p[3] = static_cast<uint8_t>(0x10 | (payloadCc++ & 0x0F));
                    if (pcrEvery > 0 && i % pcrEvery == 2) {
                        uint64_t ticks = static_cast<uint64_t>(clock(i)) % PCR_WRAP_TICKS;
                        p[3] |= 0x20;  // adaptation field and payload
                        p[4] = 7;
                        p[5] = static_cast<uint8_t>(0x10 | (discontinuity(i) ? 0x80 : 0));
                        WriteTsPcr(p, ticks);
                    }
                }
            }
            if (edit) edit(p, i);
        }
        return out;
    }
};

}  // namespace tstest
