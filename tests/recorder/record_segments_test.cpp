// A segmented recording through the writer, on the test's own clock: blocks
// of packets pushed with the times they came, the files read back. Every
// byte is in one file, in order; a file ends at the first PAT after its
// boundary, or at the first packet once the PAT's wait is over.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app/recorder/record_segments.h"
#include "app/recorder/write_behind.h"
#include "card/card_client.h"
#include "ts/ts_packet.h"

namespace {

// 10:00:00 UTC of a day: names are HHMMSS.ts.
constexpr int64_t T0 = 20000LL * 86'400'000 + 36'000'000;
constexpr size_t P = 188;
constexpr size_t BLOCK_PACKETS = 100;
constexpr int64_t BLOCK_MS = 200;  // 500 packets a second

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Packets of PID 0x100 with a PCR every 50; PATs at the packets given.
std::string Stream(size_t packets, const std::vector<size_t>& pats) {
    std::string s(packets * P, '\x55');
    for (size_t i = 0; i < packets; ++i) {
        auto* p = reinterpret_cast<uint8_t*>(&s[i * P]);
        p[0] = 0x47, p[1] = 0x01, p[2] = 0x00, p[3] = static_cast<uint8_t>(0x10 | (i & 15));
        p[4] = static_cast<uint8_t>(i), p[5] = static_cast<uint8_t>(i >> 8);
        if (i % 50 == 0) {
            p[3] = static_cast<uint8_t>(0x30 | (i & 15)), p[4] = 7, p[5] = 0x10;
            WriteTsPcr(p, i * 1000);
        }
    }
    for (size_t i : pats) {
        auto* p = reinterpret_cast<uint8_t*>(&s[i * P]);
        p[1] = 0x40, p[2] = 0x00, p[3] = 0x10;
    }
    return s;
}

class RecordSegmentsTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        char pattern[] = "/tmp/record_segments_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Records the stream in blocks that come every BLOCK_MS from T0 on; the
    // writer's error.
    int Record(const std::string& stream, SegmentPlan plan) {
        plan.pattern = dir_ + "/%H%M%S.ts";
        plan.periodMs = 1000;
        plan.clockMs = [] { return T0; };
        auto segments = std::make_shared<RecordSegments>(plan);
        const std::string first = segments->Begin();
        const int fd = ::open(first.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        RecordStatus.Clear();
        RecordStatus.packetSize.store(static_cast<int>(P));
        WriteBehind::Options options;
        options.segments = segments;
        auto writer = std::make_shared<WriteBehind>(fd, first, options);
        std::thread thread(&WriteBehind::Run, writer);
        uint64_t at = 0;
        for (size_t block = 0; at < stream.size(); ++block) {
            WriteBehind::Block b;
            b.length = static_cast<uint32_t>(std::min(BLOCK_PACKETS * P, stream.size() - at));
            b.data = writer->Buffer();
            std::memcpy(b.data.get(), stream.data() + at, b.length);
            at += b.length;
            b.packetEnd = at;
            b.arrivalMs = T0 + static_cast<int64_t>(block + 1) * BLOCK_MS;
            writer->Push(std::move(b));
        }
        writer->Finish();
        EXPECT_TRUE(writer->WaitEnded(std::chrono::seconds(10)));
        thread.join();
        files_ = segments->Files();
        return writer->Error();
    }
    std::string File(const std::string& name) const { return Slurp(dir_ + "/" + name); }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string dir_;
    uint64_t files_ = 0;
};

TEST_F(RecordSegmentsTest, EachFileStartsAtThePatAfterItsBoundaryOrOnAPacketAfterTheWait) {
    const struct {
        const char* name;
        size_t packets;
        std::vector<size_t> pats;
        std::vector<size_t> cuts;  // the packet each file after the first starts at
    } cases[] = {
        // The boundaries (1 s, 2 s) come at packets 500 and 1000, the wait's end 250 packets later.
        {"a PAT within the wait", 1200, {30, 130, 230, 330, 430, 530, 630, 730, 830, 930, 1030, 1130}, {530, 1030}},
        {"a PAT at the boundary", 1200, {500, 1000}, {500, 1000}},
        {"no PAT", 1400, {}, {750, 1250}},
        {"a PAT after the wait", 1400, {800, 1300}, {750, 1250}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const std::string stream = Stream(c.packets, c.pats);
        ASSERT_EQ(Record(stream, {}), 0);
        const std::vector<std::string> names{"100000.ts", "100001.ts", "100002.ts"};
        EXPECT_EQ(Names(), (std::vector<std::string>{"100000.ts", "100000.ts.idx", "100001.ts", "100001.ts.idx",
                                                     "100002.ts", "100002.ts.idx"}));
        EXPECT_EQ(files_, 3u);
        std::vector<size_t> edges{0};
        edges.insert(edges.end(), c.cuts.begin(), c.cuts.end());
        edges.push_back(c.packets);
        for (size_t f = 0; f < names.size(); ++f)
            EXPECT_TRUE(File(names[f]) == stream.substr(edges[f] * P, (edges[f + 1] - edges[f]) * P)) << names[f];
    }
}

TEST_F(RecordSegmentsTest, TheIndexHasALinePerSecondWithTheLastPcrAndThePacketThatSecondBeganAt) {
    ASSERT_EQ(Record(Stream(1200, {500, 1000}), {}), 0);
    // 1 s is the end of the fifth block, packet 500: a PAT, where the second
    // file starts; its line says so, with the PCR of packet 450 before it.
    EXPECT_EQ(File("100000.ts.idx"), "# tsdeck recording index 1: time, PCR, byte\n"
                                     "2024-10-04T10:00:00+00:00 - 0\n");
    EXPECT_EQ(File("100001.ts.idx"), "# tsdeck recording index 1: time, PCR, byte\n"
                                     "2024-10-04T10:00:01+00:00 450000 0\n");
    EXPECT_EQ(File("100002.ts.idx"), "# tsdeck recording index 1: time, PCR, byte\n"
                                     "2024-10-04T10:00:02+00:00 950000 0\n");
    // Without a PAT at the boundary the second begins inside the file.
    TearDown();
    SetUp();
    ASSERT_EQ(Record(Stream(1400, {}), {}), 0);
    EXPECT_EQ(File("100000.ts.idx"), "# tsdeck recording index 1: time, PCR, byte\n"
                                     "2024-10-04T10:00:00+00:00 - 0\n"
                                     "2024-10-04T10:00:01+00:00 450000 94000\n");
}

TEST_F(RecordSegmentsTest, KeepRemovesTheOldestFilesOfTheRecordingAndAnExistingFileStopsIt) {
    const std::string stream = Stream(2400, {});
    SegmentPlan keep;
    keep.keep = 2;
    ASSERT_EQ(Record(stream, keep), 0);
    EXPECT_EQ(files_, 5u);
    EXPECT_EQ(Names(), (std::vector<std::string>{"100003.ts", "100003.ts.idx", "100004.ts", "100004.ts.idx"}));
    EXPECT_TRUE(File("100004.ts") == stream.substr(2250 * P));

    TearDown();
    SetUp();
    std::ofstream(dir_ + "/100001.ts") << "another's";
    EXPECT_EQ(Record(stream, {}), EEXIST);
    // What came before it is in the first file; the rest (of the block that met it, and after) is lost, and counted.
    EXPECT_EQ(RecordStatus.lostBytes.load(), (2400 - 750) * P);
    EXPECT_EQ(File("100001.ts"), "another's");
    EXPECT_EQ(File("100000.ts").size(), 750 * P);
    EXPECT_TRUE(File("100000.ts") == stream.substr(0, 750 * P));
}

}  // namespace
