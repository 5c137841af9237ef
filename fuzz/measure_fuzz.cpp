// Measures arbitrary bytes held in memory. The first byte picks the packet
// size a previous measurement would have left behind and the reader's window,
// the rest is the file. The results must not depend on the window.
#include <cstdint>
#include <cstdlib>

#include "ts/stream_analysis.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const int START_SIZES[] = {0, 188, 204, 100};
    const int startSize = START_SIZES[data[0] & 3];
    const size_t window = (data[0] & 4) ? 512 : 4096;
    data += 1;
    size -= 1;

    int results[2][3];
    TsMeasureDetails details[2];
    for (int pass = 0; pass < 2; ++pass) {
        TsPacketSize = startSize;  // process-wide: reset for every input
        MemoryTsSource source(data, size);
        TsReader reader(source, pass == 0 ? window : 65536);
        int packetSize = -99, spanMs = -99;
        int rc = MeasureTsReader(reader, packetSize, spanMs, {}, &details[pass]);
        results[pass][0] = rc;
        results[pass][1] = packetSize;
        results[pass][2] = spanMs;
        if (rc >= 0) {
            // A rate comes only from two PCR packets inside the data, in order.
            if (details[pass].lastPcrOffset <= details[pass].firstPcrOffset) std::abort();
            if (details[pass].lastPcrOffset + packetSize > size) std::abort();
            if (packetSize != 188 && packetSize != 204) std::abort();
            if (spanMs < 0) std::abort();
        }
    }
    for (int i = 0; i < 3; ++i)
        if (results[0][i] != results[1][i]) std::abort();
    return 0;
}
