#include <gtest/gtest.h>

#include "machine/port_binding.h"
#include "machine/ts_generator.h"
#include "tests/machine/ts_check.h"

namespace machine::test {
namespace {

TEST(Generator, StreamIsValidAtEveryRate) {
    for (double mbit : {0.2, 2.5, 38.0, 200.0}) {
        SCOPED_TRACE(mbit);
        auto in = OpenInput(ParseInputBinding("generator:" + std::to_string(mbit)));
        uint64_t rate = in->RateBitsPerSecond();
        ASSERT_EQ(rate, static_cast<uint64_t>(mbit * 1e6 + 0.5));
        // Three seconds of stream, read in odd-sized pieces across packet edges.
        std::vector<uint8_t> ts(static_cast<size_t>(rate / 8 * 3) / 188 * 188);
        for (size_t off = 0; off < ts.size();) {
            size_t n = std::min<size_t>(1000 + off % 777, ts.size() - off);
            in->Read(ts.data() + off, n);
            off += n;
        }
        StreamReport r = CheckGeneratedStream(ts, rate);
        EXPECT_EQ(r.error, "");
        EXPECT_LE(r.maxPcrGapSeconds, 0.040);
        EXPECT_GE(r.pcrs, 75u);     // a PCR every 40 ms or closer over 3 s
        EXPECT_GE(r.patCount, 3u);  // PSI repeats at least every second
        EXPECT_GE(r.pmtCount, 3u);
        EXPECT_GT(r.nullPackets, 0u);
        EXPECT_GT(r.dataPackets, r.packets / 2);
    }
}

TEST(Generator, IsDeterministic) {
    TsGenerator a(38'000'000), b(38'000'000);
    std::vector<uint8_t> x(188 * 5000), y(188 * 5000);
    a.Read(x.data(), x.size());
    b.Read(y.data(), 100);
    b.Read(y.data() + 100, y.size() - 100);
    EXPECT_EQ(x, y);
}

TEST(Generator, SkipPassesOverExactlyWhatReadWouldHaveMade) {
    // Skips from a byte to seconds long, starting inside packets and on
    // their edges, across PSI repetitions and PCR slots; each read after a
    // skip must be the reference stream's bytes at that offset.
    for (uint64_t rate : {200'000ull, 38'000'000ull, 213'000'000ull}) {
        SCOPED_TRACE(rate);
        const uint64_t second = rate / 8;
        const uint64_t skips[] = {0, 1, 186, 188, 189, 188 * 9 + 5, second / 3, second + 7, 2 * second + 188 * 3};
        uint64_t total = 0;
        for (uint64_t s : skips) total += s + 1000;
        std::vector<uint8_t> reference(total);
        TsGenerator(rate).Read(reference.data(), reference.size());
        TsGenerator g(rate);
        uint64_t at = 0;
        std::vector<uint8_t> got(1000);
        for (uint64_t s : skips) {
            g.Skip(s);
            at += s;
            EXPECT_EQ(g.IntoPacket(), at % 188) << s;
            g.Read(got.data(), got.size());
            ASSERT_TRUE(std::equal(got.begin(), got.end(), reference.begin() + at)) << "after a skip of " << s;
            at += got.size();
        }
    }
}

}  // namespace
}  // namespace machine::test
