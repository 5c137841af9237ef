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

}  // namespace
}  // namespace machine::test
