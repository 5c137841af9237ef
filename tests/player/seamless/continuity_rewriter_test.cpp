// The continuity rewriter over crafted streams: a file played three times
// comes out with every PID's counter running on and one flagged PCR per
// restart, whatever the block boundaries, on 188- and 204-byte grids.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "app/player/continuity_rewriter.h"

namespace {

constexpr int PCR_PID = 0x100, VIDEO_PID = 0x101;

// Packets: PID 0x100 carries a PCR every 4th packet (counters from 5), PID
// 0x101 payload (counters from 9) with one packet of adaptation field only.
std::vector<uint8_t> MakeFile(int size, size_t garbage, int packets) {
    std::vector<uint8_t> f(garbage, 0x00);
    int cc[2] = {5, 9};
    for (int n = 0; n < packets; ++n) {
        std::vector<uint8_t> p(size, 0xAB);
        const bool pcr = n % 4 == 0;
        const int which = pcr ? 0 : 1;
        const int pid = pcr ? PCR_PID : VIDEO_PID;
        const bool adaptationOnly = n == 7;
        p[0] = 0x47, p[1] = static_cast<uint8_t>(pid >> 8), p[2] = static_cast<uint8_t>(pid & 0xFF);
        if (!adaptationOnly) cc[which] = (cc[which] + 1) & 15;
        const int afc = adaptationOnly ? 2 : pcr ? 3 : 1;
        p[3] = static_cast<uint8_t>(afc << 4 | cc[which]);
        if (pcr) p[4] = 7, p[5] = 0x10;
        if (adaptationOnly) p[4] = static_cast<uint8_t>(size - 5), p[5] = 0x00;
        f.insert(f.end(), p.begin(), p.end());
    }
    return f;
}

struct Header {
    int pid, afc, cc;
    bool pcr, discontinuity;
};
std::vector<Header> Headers(const std::vector<uint8_t>& s, size_t from, size_t to, int size) {
    std::vector<Header> h;
    for (size_t p = from; p + size <= to; p += size) {
        if (s[p] != 0x47) continue;
        const int afc = s[p + 3] >> 4 & 3;
        const bool af = (afc & 2) && s[p + 4] > 0;
        h.push_back({(s[p + 1] & 0x1F) << 8 | s[p + 2], afc, s[p + 3] & 15, af && (s[p + 5] & 0x10),
                     af && (s[p + 5] & 0x80)});
    }
    return h;
}

// Plays file `times` times through the rewriter: the first block of each
// pass holds a few packets (as the engine's first read of a file does), the
// rest goes in chunks of `chunk` bytes.
std::vector<uint8_t> Play(const std::vector<uint8_t>& file, int times, size_t chunk) {
    ContinuityRewriter rewriter;
    rewriter.BeginRun();
    std::vector<uint8_t> out;
    for (int t = 0; t < times; ++t) {
        if (t > 0) rewriter.Restart();
        std::vector<uint8_t> copy = file;
        const size_t first = std::min<size_t>(copy.size(), 1500);
        rewriter.Process(copy.data(), first);
        for (size_t at = first; at < copy.size(); at += chunk)
            rewriter.Process(copy.data() + at, std::min(chunk, copy.size() - at));
        out.insert(out.end(), copy.begin(), copy.end());
    }
    return out;
}

TEST(ContinuityRewriter, CountersRunOnAndEachRestartFlagsItsFirstPcr) {
    const struct {
        const char* name;
        int size;
        size_t garbage;
    } grids[] = {{"188", 188, 0}, {"204 after 17 bytes of garbage", 204, 17}};
    for (const auto& g : grids) {
        const std::vector<uint8_t> file = MakeFile(g.size, g.garbage, 40);
        for (size_t chunk : {size_t{1} << 20, size_t{1}, size_t{3}, size_t{5}, size_t{187}, size_t{205}}) {
            SCOPED_TRACE(std::string(g.name) + ", chunks of " + std::to_string(chunk));
            const std::vector<uint8_t> out = Play(file, 3, chunk);
            ASSERT_EQ(out.size(), file.size() * 3);
            // Everything but the counters and the flag is as in the file.
            for (size_t i = 0; i < out.size(); ++i) {
                const size_t inFile = i % file.size();
                const size_t inPacket = inFile < g.garbage ? 99 : (inFile - g.garbage) % g.size;
                const uint8_t mask = inPacket == 3 ? 0xF0 : inPacket == 5 ? 0x7F : 0xFF;
                ASSERT_EQ(out[i] & mask, file[inFile] & mask) << "byte " << i;
            }
            std::map<int, int> last;
            int flagged = 0, firstPass = 0;
            for (size_t pass = 0; pass < 3; ++pass) {
                for (const Header& h : Headers(out, pass * file.size() + g.garbage, (pass + 1) * file.size(), g.size)) {
                    if (last.count(h.pid)) {
                        const int expected = (h.afc & 1) ? (last[h.pid] + 1) & 15 : last[h.pid];
                        EXPECT_EQ(h.cc, expected) << "PID " << h.pid << " pass " << pass;
                    }
                    last[h.pid] = h.cc;
                    if (h.discontinuity) ++flagged;
                    if (pass == 0 && h.discontinuity) ++firstPass;
                }
            }
            EXPECT_EQ(firstPass, 0);  // the first pass goes out as it is
            EXPECT_EQ(flagged, 2);    // one PCR PID, two restarts
        }
    }
}

TEST(ContinuityRewriter, AFileOnNoGridPassesUntouched) {
    std::vector<uint8_t> file(5000);
    for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 31 + 7);
    EXPECT_EQ(Play(file, 3, 1 << 20), (std::vector<uint8_t>(file.begin(), file.end()), [&] {
                  std::vector<uint8_t> three;
                  for (int t = 0; t < 3; ++t) three.insert(three.end(), file.begin(), file.end());
                  return three;
              }()));
}

}  // namespace
