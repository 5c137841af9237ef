// The live check of a stream that passes in chunks: whatever the chunks, it
// finds the same packets, losses and offsets, and tells the recorder which
// bytes to keep.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tests/ts/mux_fixture.h"
#include "ts/ts_stream_monitor.h"

namespace {

using tstest::Mux;

struct Seen {
    std::vector<TsMonitorEvent> events;
    TsMonitorCounts counts;
    std::vector<uint8_t> kept;  // the bytes a recording would write
    uint64_t packetEnd = 0;
};

// Feeds bytes in chunks of `chunk` and keeps what Feed says to keep.
Seen FeedInChunks(const std::vector<uint8_t>& bytes, size_t chunk) {
    Seen seen;
    TsStreamMonitor monitor([&](const TsMonitorEvent& e) { seen.events.push_back(e); });
    for (size_t at = 0; at < bytes.size(); at += chunk) {
        const size_t n = std::min(chunk, bytes.size() - at);
        const size_t skip = monitor.Feed(&bytes[at], n);
        seen.kept.insert(seen.kept.end(), bytes.begin() + static_cast<long>(at + skip),
                         bytes.begin() + static_cast<long>(at + n));
    }
    EXPECT_EQ(monitor.KeptBytes(), seen.kept.size());
    seen.counts = monitor.Counts();
    seen.packetEnd = monitor.PacketEnd();
    return seen;
}

TEST(TsStreamMonitor, SameFindingsWhateverTheChunks) {
    struct Case {
        const char* name;
        int packetSize;
        std::function<void(Mux&)> setup;
        uint64_t continuityErrors, syncLosses, transportErrors;
        // A new sync is only confirmed within one chunk: after a loss, the
        // packets found again may start a little later in small chunks.
        bool sameEventsInChunks = true;
    } cases[] = {
        {"clean 188", 188, [](Mux&) {}, 0, 0, 0},
        {"clean 204", 204, [](Mux&) {}, 0, 0, 0},
        {"a counter skips", 188, [](Mux& m) { m.ccSkipAt = 3010; }, 1, 0, 0},
        {"one duplicate is allowed", 204, [](Mux& m) { m.duplicates = {2001}; }, 0, 0, 0},
        {"two sync bytes lost", 188,
         [](Mux& m) { m.edit = [](uint8_t* p, int i) { if (i == 4010 || i == 4011) p[0] = 0x00; }; }, 1, 1, 0,
         false},
        {"transport error", 188,
         [](Mux& m) { m.edit = [](uint8_t* p, int i) { if (i == 5010) p[1] |= 0x80; }; }, 0, 0, 1},
        // The packet after a damaged one is judged against the last good one.
        {"transport error, then a packet lost", 188,
         [](Mux& m) {
             m.ccSkipAt = 5011;
             m.edit = [](uint8_t* p, int i) { if (i == 5010) p[1] |= 0x80; };
         },
         1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mux mux;
        mux.packetSize = c.packetSize;
        c.setup(mux);
        const std::vector<uint8_t> ts = mux.Build();
        // 100 bytes before the first packet and half a packet after the last.
        std::vector<uint8_t> bytes(100, 0x47);
        bytes.insert(bytes.end(), ts.begin(), ts.end());
        bytes.insert(bytes.end(), ts.begin(), ts.begin() + c.packetSize / 2);

        const Seen whole = FeedInChunks(bytes, bytes.size());
        EXPECT_EQ(whole.counts.skippedBytes, 100u);
        EXPECT_EQ(whole.kept.size(), ts.size() + c.packetSize / 2);
        EXPECT_EQ(whole.packetEnd, ts.size()) << "the cut half packet is not a whole one";
        EXPECT_EQ(whole.counts.continuityErrors, c.continuityErrors);
        EXPECT_EQ(whole.counts.syncLosses, c.syncLosses);
        EXPECT_EQ(whole.counts.transportErrors, c.transportErrors);
        ASSERT_FALSE(whole.events.empty());
        EXPECT_EQ(whole.events[0].kind, TsMonitorEvent::SyncFound);
        EXPECT_EQ(whole.events[0].offset, 0u);
        EXPECT_EQ(whole.events[0].packetSize, c.packetSize);
        // Every event points at the packet in the kept bytes.
        for (const TsMonitorEvent& e : whole.events) {
            if (e.kind != TsMonitorEvent::Continuity) continue;
            EXPECT_EQ(e.offset % c.packetSize, 0u);
            EXPECT_EQ(TsPid(&whole.kept[e.offset]), e.pid);
            EXPECT_EQ(whole.kept[e.offset + 3] & 0x0F, e.got);
        }
        for (size_t chunk : {1000u, 4093u, 65536u}) {
            SCOPED_TRACE(chunk);
            const Seen parts = FeedInChunks(bytes, chunk);
            EXPECT_EQ(parts.kept, whole.kept);
            EXPECT_EQ(parts.packetEnd, whole.packetEnd);
            EXPECT_EQ(parts.counts.syncLosses, whole.counts.syncLosses);
            if (!c.sameEventsInChunks) continue;
            EXPECT_EQ(parts.counts.packets, whole.counts.packets);
            EXPECT_EQ(parts.counts.continuityErrors, whole.counts.continuityErrors);
            ASSERT_EQ(parts.events.size(), whole.events.size());
            for (size_t i = 0; i < parts.events.size(); ++i) {
                EXPECT_EQ(parts.events[i].kind, whole.events[i].kind) << i;
                EXPECT_EQ(parts.events[i].offset, whole.events[i].offset) << i;
            }
        }
    }
}

// Bytes lost between two chunks: the kept stream is cut back to its last
// whole packet, goes on at the next whole one, and each PID with payload
// counts the break once.
TEST(TsStreamMonitor, AGapCutsBackToTheLastWholePacket) {
    Mux mux;
    mux.patEvery = 10;
    mux.pmtEvery = 10;
    const std::vector<uint8_t> ts = mux.Build();
    TsStreamMonitor monitor;
    const size_t first = 1000 * 188 + 77;  // ends inside a packet
    ASSERT_EQ(monitor.Feed(ts.data(), first), 0u);
    EXPECT_EQ(monitor.PacketEnd(), 1000u * 188);
    EXPECT_EQ(monitor.Gap(), 1000u * 188);
    EXPECT_EQ(monitor.KeptBytes(), 1000u * 188);
    // 3000 bytes never arrive.
    const size_t next = first + 3000;
    const size_t skip = monitor.Feed(&ts[next], ts.size() - next);
    EXPECT_EQ(skip, 188 - next % 188) << "on at the next whole packet";
    EXPECT_EQ(monitor.KeptBytes(), ts.size() - next - skip + 1000u * 188);
    EXPECT_EQ(monitor.PacketEnd(), monitor.KeptBytes());
    EXPECT_EQ(monitor.Counts().syncLosses, 0u);
    EXPECT_EQ(monitor.Counts().continuityErrors, 3u) << "PAT, PMT and the payload PID";
}

}  // namespace
