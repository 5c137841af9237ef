#include "ts/stream_analysis.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/user/file.h"
#include "tests/ts/ts_fixture.h"

using namespace tstest;

namespace {

constexpr int UNTOUCHED = -99;

struct Case {
    const char* name;
    int startSize;  // TsPacketSize before the measurement
    std::function<std::vector<uint8_t>()> make;
    int rc;
    int packetSize;  // UNTOUCHED: left alone
    int spanMs;
    int64_t firstOffset = -1;  // -1: not checked
    int64_t lastOffset = -1;
};

std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        // 188-byte packets, PCRs one second and 1 880 000 bytes apart.
        {"worked_example", 0, [] { return MakeStream(188, 10002, {{0, 0x100, 0}, {10000, 0x100, 27000000}}); },
         15040, 188, 1000, 0, 1880000},
        // The first hop uses the previous file's size and misses; the search
        // switches and counts ten sync bytes from the packet after.
        {"204_after_188", 188, [] { return MakeStream(204, 100, {Pcr(0), Pcr(10), Pcr(50), Pcr(90)}); },
         16320, 204, 8, 10 * 204, 90 * 204},
        {"188_after_204", 204, [] { return MakeStream(188, 100, {Pcr(0), Pcr(10), Pcr(50), Pcr(90)}); },
         15040, 188, 8, 10 * 188, 90 * 188},
        // A stray 0x47 in leading garbage hops nowhere; the stream behind it is found.
        {"garbage_with_stray_sync", 188,
         [] {
             std::vector<uint8_t> g(31, 0x00);
             g[0] = 0x47;
             return Cat(g, MakeStream(188, 100, {Pcr(0), Pcr(10), Pcr(50), Pcr(90)}));
         },
         15040, 188, 8, 31 + 10 * 188, 31 + 90 * 188},
        // The last sync byte begins a cut packet: the scan starts one packet before it.
        {"truncated_last_packet", 0,
         [] {
             auto s = MakeStream(188, 100, {Pcr(0), Pcr(50), Pcr(98), Pcr(99)});
             s.erase(s.end() - 50, s.end());
             return s;
         },
         15040, 188, 9, 0, 98 * 188},
        // Ends on a packet boundary: the last packet's PCR is never examined.
        {"exact_boundary_end", 0, [] { return MakeStream(188, 100, {Pcr(0), Pcr(50), Pcr(98), Pcr(99)}); },
         15040, 188, 9, 0, 98 * 188},
        // The first PCR's PID decides; later PCRs on another PID are passed over.
        {"two_pcr_pids", 0,
         [] {
             return MakeStream(188, 100,
                               {Pcr(0), {5, 0x200, 5 * TICKS_PER_PACKET}, Pcr(50), {98, 0x200, 98 * TICKS_PER_PACKET}});
         },
         15040, 188, 5, 0, 50 * 188},
        // 100 bytes lost inside packet 100: the two PCR packets lie on different
        // grids and the distance is rounded down to whole packets.
        {"packets_off_grid", 0,
         [] {
             auto s = MakeStream(188, 200, {Pcr(0), Pcr(150), Pcr(198)});
             s.erase(s.begin() + 100 * 188 + 20, s.begin() + 100 * 188 + 120);
             return s;
         },
         14964, 188, 19, 0, 198 * 188 - 100},
        // One wrap of the 33-bit base between the samples is a normal measurement.
        {"pcr_wraps", 0, [] { return MakeStream(188, 102, {Pcr(0, PCR_WRAP_TICKS - 50 * TICKS_PER_PACKET), Pcr(100, PCR_WRAP_TICKS - 50 * TICKS_PER_PACKET)}); },
         15040, 188, 10, 0, 100 * 188},
        // The last PCR one second before the first (two recordings joined):
        // no wrap brings it a second later, so it is a jump back, not a span of 26 h.
        {"pcr_jumps_back", 0,
         [] { return MakeStream(188, 102, {{0, 0x100, 10 * SYSTEM_CLOCK_FREQ}, {100, 0x100, 9 * SYSTEM_CLOCK_FREQ}}); },
         TS_ERR_PCR_BACKWARD, 188, 0, 0, 100 * 188},
        // The longest distance still taken as a wrap, and the shortest that is not.
        {"pcr_wrap_longest_plausible", 0,
         [] {
             return MakeStream(188, 102, {{0, 0x100, PCR_WRAP_TICKS - 1000},
                                          {100, 0x100, PCR_MAX_WRAPPED_TICKS - 1 - 1000}});
         },
         0, 188, static_cast<int>((PCR_MAX_WRAPPED_TICKS - 1) / 27000), 0, 100 * 188},
        {"pcr_wrap_implausible", 0,
         [] {
             return MakeStream(188, 102, {{0, 0x100, PCR_WRAP_TICKS - 1000}, {100, 0x100, PCR_MAX_WRAPPED_TICKS - 1000}});
         },
         TS_ERR_PCR_BACKWARD, 188, 0, 0, 100 * 188},
        {"no_pcr", 0, [] { return MakeStream(188, 100, {}); }, TS_ERR_NO_PCR, 188, 0},
        {"empty", 0, [] { return std::vector<uint8_t>{}; }, TS_ERR_EMPTY, UNTOUCHED, UNTOUCHED},
        {"garbage_only", 0, [] { return std::vector<uint8_t>(5000, 0x00); }, TS_ERR_NO_SYNC, UNTOUCHED, UNTOUCHED},
        {"nine_packets", 0, [] { return MakeStream(188, 9, {Pcr(0), Pcr(5)}); }, TS_ERR_NO_SYNC, UNTOUCHED,
         UNTOUCHED},
        {"one_pcr", 0, [] { return MakeStream(188, 100, {Pcr(5)}); }, TS_ERR_NO_SPAN, 188, 0},
        {"equal_pcrs", 0, [] { return MakeStream(188, 100, {{0, 0x100, 1000}, {50, 0x100, 1000}}); },
         TS_ERR_NO_SPAN, 188, 0},
        // Ten packets: the search would step before the start of the file.
        {"ten_packets", 0, [] { return MakeStream(188, 10, {Pcr(0), Pcr(5)}); }, TS_ERR_TOO_SHORT, 188, 0},
        {"eleven_packets", 0, [] { return MakeStream(188, 11, {Pcr(0), Pcr(5)}); }, 15040, 188, 0, 0, 5 * 188},
        {"forward_scan_loses_sync", 0,
         [] {
             auto s = MakeStream(188, 100, {Pcr(50), Pcr(90)});
             s[20 * 188] = 0x00;
             return s;
         },
         TS_ERR_FIRST_NOT_SYNC, 188, 0},
        {"backward_scan_loses_sync", 0,
         [] {
             auto s = MakeStream(188, 100, {Pcr(0)});
             s[50 * 188] = 0x00;
             return s;
         },
         TS_ERR_LAST_NOT_SYNC, 188, 0},
        // One tick between PCRs 100 packets apart: 4 Gbit/s does not fit.
        {"rate_too_large", 0, [] { return MakeStream(188, 102, {{0, 0x100, 0}, {100, 0x100, 1}}); },
         TS_ERR_RATE_RANGE, 188, 0},
        {"bad_packet_size", 100, [] { return MakeStream(188, 20, {Pcr(0)}); }, TS_ERR_BAD_PACKET_SIZE,
         UNTOUCHED, UNTOUCHED},
    };
    return cases;
}

void Check(const Case& c, int rc, int packetSize, int spanMs, const TsMeasureDetails& d) {
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(packetSize, c.packetSize);
    EXPECT_EQ(spanMs, c.spanMs);
    if (c.firstOffset >= 0) {
        EXPECT_EQ(d.firstPcrOffset, static_cast<uint64_t>(c.firstOffset));
    }
    if (c.lastOffset >= 0) {
        EXPECT_EQ(d.lastPcrOffset, static_cast<uint64_t>(c.lastOffset));
    }
}

TEST(MeasureTs, CasesInMemoryWithEveryWindowSize) {
    // Small windows make every read and backward seek cross window edges;
    // the results must not depend on the buffering.
    for (size_t window : {size_t{512}, size_t{4096}, TsReader::DEFAULT_WINDOW}) {
        for (const auto& c : Cases()) {
            SCOPED_TRACE(std::string(c.name) + " window " + std::to_string(window));
            auto bytes = c.make();
            MemoryTsSource source(bytes.data(), bytes.size());
            TsReader reader(source, window);
            TsPacketSize = c.startSize;
            int packetSize = UNTOUCHED, spanMs = UNTOUCHED;
            TsMeasureDetails d;
            int rc = MeasureTsReader(reader, packetSize, spanMs, {}, &d);
            Check(c, rc, packetSize, spanMs, d);
        }
    }
}

TEST(MeasureTs, CasesThroughTheFileObject) {
    for (const auto& c : Cases()) {
        SCOPED_TRACE(c.name);
        TempFile tf(c.make());
        File file;
        ASSERT_TRUE(file.Open(tf.path(), File::modeRead | File::shareDenyNone));
        TsPacketSize = c.startSize;
        int packetSize = UNTOUCHED, spanMs = UNTOUCHED;
        TsMeasureDetails d;
        int rc = MeasureTsFile(file, packetSize, spanMs, {}, &d);
        Check(c, rc, packetSize, spanMs, d);
    }
}

TEST(MeasureTs, CasesThroughMappedViewsOfEverySize) {
    // The backward scan walks views of the file in place: small windows and
    // views, some not a multiple of the page, put packets across their edges.
    for (size_t view : {size_t{512}, size_t{4096}, size_t{5000}, TsReader::DEFAULT_VIEW}) {
        for (const auto& c : Cases()) {
            SCOPED_TRACE(std::string(c.name) + " view " + std::to_string(view));
            TempFile tf(c.make());
            File file;
            ASSERT_TRUE(file.Open(tf.path(), File::modeRead | File::shareDenyNone));
            FileTsSource source(file);
            TsReader reader(source, 512, view);
            TsPacketSize = c.startSize;
            int packetSize = UNTOUCHED, spanMs = UNTOUCHED;
            TsMeasureDetails d;
            int rc = MeasureTsReader(reader, packetSize, spanMs, {}, &d);
            Check(c, rc, packetSize, spanMs, d);
        }
    }
}

// Cuts the file to cutTo bytes right after mapping the view numbered cutAt
// (from 1), as another program truncating it during the walk would.
class CutAfterViewSource : public FileTsSource {
public:
    CutAfterViewSource(File& file, std::string path, int cutAt, uint64_t cutTo)
        : FileTsSource(file), m_path(std::move(path)), m_cutAt(cutAt), m_cutTo(cutTo) {}
    const uint8_t* View(uint64_t position, size_t count, size_t& length) override {
        const uint8_t* view = FileTsSource::View(position, count, length);
        if (view && ++m_views == m_cutAt) {
            EXPECT_EQ(::truncate(m_path.c_str(), static_cast<off_t>(m_cutTo)), 0);
        }
        return view;
    }
    int Views() const { return m_views; }

private:
    std::string m_path;
    int m_cutAt;
    uint64_t m_cutTo;
    int m_views = 0;
};

TEST(MeasureTs, FileCutUnderAMappedViewReadsShort) {
    // PCRs only in the first packet: the backward scan walks the whole file,
    // 1 MiB of it from the copy the backward search read, then 64 KiB views.
    // The cut takes the page the walk reads first: the fault ends the walk,
    // the reader goes back to reads, and they find the end before the packet.
    auto bytes = MakeStream(188, 20000, {Pcr(0)});
    struct Row {
        int cutAt;
        uint64_t cutTo;
    };
    for (Row r : {Row{1, bytes.size() / 2}, Row{4, 0}}) {
        SCOPED_TRACE(r.cutAt);
        TempFile tf(bytes);
        File file;
        ASSERT_TRUE(file.Open(tf.path(), File::modeRead | File::shareDenyNone));
        CutAfterViewSource source(file, tf.path(), r.cutAt, r.cutTo);
        TsReader reader(source, TsReader::DEFAULT_WINDOW, 64 << 10);
        std::vector<std::string> lines;
        TsPacketSize = 0;
        int packetSize = UNTOUCHED, spanMs = UNTOUCHED;
        EXPECT_EQ(MeasureTsReader(reader, packetSize, spanMs, [&](std::string_view l) { lines.emplace_back(l); }),
                  TS_ERR_LAST_SHORT);
        EXPECT_EQ(source.Views(), r.cutAt);  // no view after the cut
        EXPECT_EQ(packetSize, 188);
        EXPECT_EQ(lines, (std::vector<std::string>{"PCR_PID:[0x100]\n", "2 can not read ts packet 188!=0\n"}));
        // The same file measured again, now through reads of its shorter self.
        TsPacketSize = 0;
        EXPECT_EQ(MeasureTsFile(file, packetSize, spanMs, {}), r.cutTo ? TS_ERR_NO_SPAN : TS_ERR_EMPTY);
    }
}

// In a child of the death test: a walk over mapped views, then a read of a
// view of the file after cutting it, outside any walk.
[[noreturn]] void TouchACutViewAfterAWalk(const std::string& path, size_t size) {
    File file;
    if (!file.Open(path, File::modeRead | File::shareDenyNone)) std::_Exit(1);
    FileTsSource source(file);
    TsReader reader(source, 512, 4096);
    int packetSize = 0, spanMs = 0;
    if (MeasureTsReader(reader, packetSize, spanMs, {}) != 15040) std::_Exit(2);
    size_t length = 0;
    const volatile uint8_t* view = source.View(0, size, length);
    if (!view || ::truncate(path.c_str(), 0) != 0) std::_Exit(3);
    (void)view[0];
    std::_Exit(4);
}

TEST(MeasureTsDeathTest, ABusErrorOutsideAWalkStillEndsTheProcess) {
    // Once a walk has put its handler in place, a fault elsewhere in a mapped
    // file is not taken for a walk's: the process ends as it would without it,
    // by SIGBUS, or by the abort or exit status of a sanitizer that reports it;
    // not with one of the child's own codes (4: it went on past the fault).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto bytes = MakeStream(188, 100, {Pcr(0), Pcr(90)});
    TempFile tf(bytes);
    auto diedOfTheFault = [](int status) { return WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) > 4); };
    EXPECT_EXIT(TouchACutViewAfterAWalk(tf.path(), bytes.size()), diedOfTheFault, "");
}

TEST(MeasureTs, DiagnosticLines) {
    struct Row {
        int pid;
        const char* line;
    };
    // printf's "%#x" prints 0 without the prefix.
    for (Row r : {Row{0x100, "PCR_PID:[0x100]\n"}, Row{0, "PCR_PID:[0]\n"}, Row{0x1FFE, "PCR_PID:[0x1ffe]\n"}}) {
        auto bytes = MakeStream(188, 100, {{0, r.pid, 0}, {50, r.pid, 50 * TICKS_PER_PACKET}});
        MemoryTsSource source(bytes.data(), bytes.size());
        std::vector<std::string> lines;
        TsPacketSize = 0;
        int packetSize = 0, spanMs = 0;
        TsMeasureDetails d;
        EXPECT_EQ(MeasureTsSource(source, packetSize, spanMs, [&](std::string_view l) { lines.emplace_back(l); }, &d),
                  15040);
        EXPECT_EQ(d.pcrPid, r.pid);
        EXPECT_EQ(lines, std::vector<std::string>{r.line});
    }
}

// A source that lies about its length: the backward scan then reads short.
class ShrunkSource : public MemoryTsSource {
public:
    using MemoryTsSource::MemoryTsSource;
    uint64_t Length() override { return MemoryTsSource::Length() + 100; }
};

TEST(MeasureTs, FileShrunkUnderTheMeasurementEndsWithACode) {
    // The backward search starts past the real end and reads nothing there.
    auto bytes = MakeStream(188, 100, {Pcr(0), Pcr(50)});
    ShrunkSource source(bytes.data(), bytes.size());
    TsPacketSize = 0;
    int packetSize = 0, spanMs = 0;
    EXPECT_EQ(MeasureTsSource(source, packetSize, spanMs, {}), TS_ERR_BACK_EMPTY);
}

// A file cut short by another program once the measurement has walked back
// from its end: the backward scan's reads come up short.
class CutWhileMeasuredSource : public MemoryTsSource {
public:
    CutWhileMeasuredSource(const uint8_t* data, size_t size, uint64_t cutBelow)
        : MemoryTsSource(data, size), m_size(size), m_cutBelow(cutBelow) {}
    uint64_t Length() override {
        m_backward = true;  // only the backward search asks for the length
        return m_size;
    }
    size_t ReadAt(uint64_t position, uint8_t* buffer, size_t count) override {
        // The first read that ends below cutBelow once the walk back began
        // finds the file cut 88 bytes before the end of what it asked for.
        if (m_backward && m_size == MemoryTsSource::Length() && position + count <= m_cutBelow)
            m_size = position + count - 88;
        if (position >= m_size) return 0;
        return MemoryTsSource::ReadAt(position, buffer, std::min<uint64_t>(count, m_size - position));
    }

private:
    uint64_t m_size;
    uint64_t m_cutBelow;
    bool m_backward = false;
};

TEST(MeasureTs, FileCutDuringTheBackwardScanReadsShort) {
    // PCRs only in the first packet: the backward scan walks the whole file.
    auto bytes = MakeStream(188, 20000, {Pcr(0)});
    for (size_t window : {size_t{512}, TsReader::DEFAULT_WINDOW}) {
        SCOPED_TRACE(window);
        CutWhileMeasuredSource source(bytes.data(), bytes.size(), bytes.size() - 30 * 188);
        TsReader reader(source, window);
        std::vector<std::string> lines;
        TsPacketSize = 0;
        int packetSize = UNTOUCHED, spanMs = UNTOUCHED;
        EXPECT_EQ(MeasureTsReader(reader, packetSize, spanMs, [&](std::string_view l) { lines.emplace_back(l); }),
                  TS_ERR_LAST_SHORT);
        EXPECT_EQ(packetSize, 188);
        EXPECT_EQ(spanMs, 0);
        // The wanted packet ends 88 bytes past the cut: 100 of its 188 bytes came.
        EXPECT_EQ(lines, (std::vector<std::string>{"PCR_PID:[0x100]\n", "2 can not read ts packet 188!=100\n"}));
    }
}

TEST(MeasureTs, EveryCodeHasItsOwnText) {
    EXPECT_STREQ(TsMeasureCodeText(15040), "measured");
    for (int code = TS_ERR_BAD_PACKET_SIZE; code >= TS_ERR_PCR_BACKWARD; --code)
        EXPECT_STRNE(TsMeasureCodeText(code), "unknown error") << code;
    EXPECT_STREQ(TsMeasureCodeText(TS_ERR_PCR_BACKWARD - 1), "unknown error");
}

TEST(MeasureTs, FileErrorBecomesACode) {
    TempFile tf(MakeStream(188, 100, {Pcr(0), Pcr(50)}));
    File file;
    // Opened for writing only: every read fails in the system.
    ASSERT_TRUE(file.Open(tf.path(), File::modeWrite | File::modeCreate | File::modeNoTruncate));
    TsPacketSize = 0;
    int packetSize = UNTOUCHED, spanMs = UNTOUCHED;
    EXPECT_EQ(MeasureTsFile(file, packetSize, spanMs, {}), TS_ERR_FILE);
    EXPECT_EQ(packetSize, UNTOUCHED);
}

TEST(ParsePcr, AllBitsOfBaseAndExtension) {
    struct Row {
        const char* name;
        uint64_t ticks;
        int64_t baseHigh, baseLowBit, extension;
    };
    // WritePacket sets the six reserved bits of byte 10, so each row also
    // shows that they are left out.
    for (Row r : {Row{"zero", 0, 0, 0, 0}, Row{"extension 255", 255, 0, 0, 255},
                  Row{"extension bit 8", 256, 0, 0, 256}, Row{"extension 299", 299, 0, 0, 299},
                  Row{"base low bit", 300, 0, 1, 0}, Row{"base bit 1", 600, 1, 0, 0},
                  Row{"all ones", PCR_WRAP_TICKS - 1, 0xFFFFFFFF, 1, 299}}) {
        SCOPED_TRACE(r.name);
        uint8_t packet[188];
        WritePacket(packet, 188, 0x100, &r.ticks);
        PcrSample s;
        ASSERT_EQ(ParsePcr(packet, s), 1);
        EXPECT_EQ(s.baseHigh, r.baseHigh);
        EXPECT_EQ(s.baseLowBit, r.baseLowBit);
        EXPECT_EQ(s.extension, r.extension);
        EXPECT_EQ(static_cast<uint64_t>(s.Ticks()), r.ticks);
    }
    // No PCR: the sample is left as it was.
    uint64_t ticks = 12345;
    struct Change {
        const char* name;
        int byte;
        uint8_t value;
    };
    for (Change c : {Change{"payload only", 3, 0x10}, Change{"empty adaptation field", 4, 0},
                     Change{"no PCR flag", 5, 0x00}}) {
        SCOPED_TRACE(c.name);
        uint8_t packet[188];
        WritePacket(packet, 188, 0x100, &ticks);
        packet[c.byte] = c.value;
        PcrSample s{7, 1, 5};
        EXPECT_EQ(ParsePcr(packet, s), 0);
        EXPECT_EQ(s.baseHigh, 7);
        EXPECT_EQ(s.baseLowBit, 1);
        EXPECT_EQ(s.extension, 5);
    }
}

TEST(MeasureTs, BufferedReadsStayFew) {
    // The byte-by-byte searches and packet-by-packet scans of a 1.9 MB file
    // are served from a handful of windows, not one system call each.
    auto bytes = MakeStream(188, 10002, {{0, 0x100, 0}, {10000, 0x100, 27000000}});
    MemoryTsSource source(bytes.data(), bytes.size());
    TsReader reader(source);
    TsPacketSize = 0;
    int packetSize = 0, spanMs = 0;
    EXPECT_EQ(MeasureTsReader(reader, packetSize, spanMs, {}), 15040);
    EXPECT_LE(reader.Fetches(), 4u);
}

// A sparse file of length bytes: dense 188-byte regions (PCR every 100
// packets on one clock for the whole file) at the start, around the point
// 1 GiB before the end, and at the end; holes elsewhere.
bool MakeSparseStream(const std::string& path, uint64_t length) {
    constexpr uint64_t REGION_PACKETS = 8000;
    int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) return false;
    bool ok = ::ftruncate(fd, static_cast<off_t>(length)) == 0;
    const uint64_t lastPacket = length / 188 - REGION_PACKETS;
    const uint64_t starts[] = {0, (length - (uint64_t{1} << 30)) / 188 - REGION_PACKETS / 2, lastPacket};
    for (uint64_t first : starts) {
        std::vector<PcrAt> pcrs;
        for (uint64_t i = (100 - first % 100) % 100; i < REGION_PACKETS; i += 100)
            pcrs.push_back({static_cast<int>(i), 0x100, ((first + i) * TICKS_PER_PACKET) % PCR_WRAP_TICKS});
        auto region = MakeStream(188, static_cast<int>(REGION_PACKETS), pcrs);
        ok = ok && ::pwrite(fd, region.data(), region.size(), static_cast<off_t>(first * 188)) ==
                       static_cast<ssize_t>(region.size());
    }
    ::close(fd);
    return ok;
}

TEST(MeasureTs, LongFilesAndTheOneGiBBackwardStep) {
    struct Row {
        uint64_t length;
        bool fromOneGiBBeforeEnd;
    };
    // Just under 3 GiB the backward search starts at the end; from 3 GiB on,
    // 1 GiB before it. 6 GiB puts every offset beyond 32 bits.
    for (Row r : {Row{0xBFFFFFFFull, false}, Row{0xC0000000ull, true}, Row{6ull << 30, true}}) {
        SCOPED_TRACE(r.length);
        TempFile tf({});
        if (!MakeSparseStream(tf.path(), r.length)) GTEST_SKIP() << "no sparse files here";
        File file;
        ASSERT_TRUE(file.Open(tf.path(), File::modeRead | File::shareDenyNone));
        EXPECT_EQ(file.GetLength64(), r.length);
        EXPECT_EQ(file.GetLength(), static_cast<uint32_t>(r.length));  // the 32-bit view keeps the low half
        TsPacketSize = 188;
        int packetSize = 0, spanMs = 0;
        TsMeasureDetails d;
        EXPECT_EQ(MeasureTsFile(file, packetSize, spanMs, {}, &d), 15040);
        EXPECT_EQ(packetSize, 188);
        EXPECT_EQ(d.firstPcrOffset, 0u);
        const uint64_t searchFrom = r.fromOneGiBBeforeEnd ? r.length - (1ull << 30) : r.length - 2;
        EXPECT_LE(d.lastPcrOffset + 188, searchFrom + 1);
        EXPECT_GT(d.lastPcrOffset + 2 * 100 * 188 + 2 * 188, searchFrom);  // the nearest PCR before it
        EXPECT_EQ(d.lastPcrOffset % (100 * 188), 0u);
        EXPECT_EQ(static_cast<uint64_t>(spanMs), d.lastPcrOffset / 188 * TICKS_PER_PACKET / 27000);
    }
}

}  // namespace

// Measurements on two threads at once, one of 188-byte and one of 204-byte
// files (each search switching from the size the other left): every result
// is the file's own, and the shared size is only ever one of the two.
TEST(MeasureTs, TwoThreadsMeasureAtOnceWithoutDisturbingEachOther) {
    const std::vector<uint8_t> files[2] = {MakeStream(188, 100, {Pcr(0), Pcr(10), Pcr(50), Pcr(90)}),
                                           MakeStream(204, 100, {Pcr(0), Pcr(10), Pcr(50), Pcr(90)})};
    const int rates[2] = {15040, 16320};
    const int sizes[2] = {188, 204};
    TsPacketSize = 0;
    std::atomic<int> wrong[2] = {0, 0};
    auto measure = [&](int which) {
        for (int i = 0; i < 2000; ++i) {
            MemoryTsSource source(files[which].data(), files[which].size());
            int packetSize = 0, spanMs = 0;
            const int rc = MeasureTsSource(source, packetSize, spanMs, TsDiagnostics{});
            if (rc != rates[which] || packetSize != sizes[which]) wrong[which].fetch_add(1);
        }
    };
    std::thread a(measure, 0), b(measure, 1);
    a.join();
    b.join();
    EXPECT_EQ(wrong[0].load(), 0);
    EXPECT_EQ(wrong[1].load(), 0);
    EXPECT_TRUE(TsPacketSize.load() == 188 || TsPacketSize.load() == 204);
}
