// Builds small transport streams in memory for the analysis tests and the
// benchmark: packets of one size, chosen packets carrying a PCR.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <string>
#include <vector>

#include "ts/ts_packet.h"

namespace tstest {

// 2700 ticks per packet: 188-byte packets then run at 15.040 Mbit/s, 204-byte
// ones at 16.320 Mbit/s, and one packet is 0.1 ms.
constexpr uint64_t TICKS_PER_PACKET = 2700;

struct PcrAt {
    int packet;
    int pid;
    uint64_t ticks;
};

inline void WritePacket(uint8_t* p, int size, int pid, const uint64_t* pcrTicks) {
    for (int i = 0; i < size; ++i) p[i] = 0xFF;  // payload without any 0x47
    p[0] = TS_SYNC_BYTE;
    p[1] = static_cast<uint8_t>((pid >> 8) & 0x1F);
    p[2] = static_cast<uint8_t>(pid & 0xFF);
    if (!pcrTicks) {
        p[3] = 0x10;  // payload only
        return;
    }
    p[3] = 0x30;  // adaptation field and payload
    p[4] = 7;
    p[5] = 0x10;  // PCR_flag
    WriteTsPcr(p, *pcrTicks);
}

// count packets of size bytes on PID 0x100; the listed packets carry PCRs.
inline std::vector<uint8_t> MakeStream(int size, int count, const std::vector<PcrAt>& pcrs) {
    std::vector<uint8_t> out(static_cast<size_t>(size) * count);
    for (int i = 0; i < count; ++i) {
        const PcrAt* pcr = nullptr;
        for (const auto& p : pcrs)
            if (p.packet == i) pcr = &p;
        WritePacket(&out[static_cast<size_t>(i) * size], size, pcr ? pcr->pid : 0x100, pcr ? &pcr->ticks : nullptr);
    }
    return out;
}

// A PCR on PID 0x100 at packet i, on the 2700-ticks-per-packet clock.
inline PcrAt Pcr(int packet, uint64_t start = 0) {
    return {packet, 0x100, (start + packet * TICKS_PER_PACKET) % PCR_WRAP_TICKS};
}

// A temporary file removed when the object goes.
class TempFile {
public:
    explicit TempFile(const std::vector<uint8_t>& bytes, const std::string& tag = "ts") {
        char name[] = "/tmp/tsdeck_test_XXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0) close(fd);
        m_path = name;
        m_path += "." + tag;
        std::rename(name, m_path.c_str());
        FILE* f = std::fopen(m_path.c_str(), "wb");
        if (f) {
            if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
    }
    ~TempFile() { std::remove(m_path.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

}  // namespace tstest
