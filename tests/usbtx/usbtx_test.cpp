// usbtx through the whole stack: the library, the generic USB driver, the
// box. The library's state is process-wide, so every test leaves it closed;
// the first test sees it as loaded.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <thread>

#include "tests/usb/usb_fixture.h"
#include "usbtx/usbtx.h"

namespace {

using usbtest::FillPattern;

constexpr uint32_t PASS = USBTX_CHUNK_SIZE * USBTX_CHUNKS_PER_PASS;
constexpr uint32_t MIB = 1 << 20;

class Usbtx : public usbtest::UsbStack {
protected:
    // Hands `total` bytes of the pattern, from stream position `pos`, to
    // the library in blocks as the player does: GetState polled with 1 ms
    // sleeps until it says yes, then WriteData. Returns the bytes taken; ends
    // at the first refused block.
    static uint64_t Produce(uint64_t pos, uint64_t total, uint32_t block) {
        std::vector<uint8_t> buf(block);
        uint64_t done = 0;
        while (done < total) {
            const auto n = static_cast<uint32_t>(std::min<uint64_t>(block, total - done));
            FillPattern(buf.data(), pos + done, n);
            while (!GetState()) Sleep(1);
            if (!WriteData(buf.data(), static_cast<int32_t>(n))) break;
            done += n;
        }
        return done;
    }
    static bool Write(uint64_t pos, uint32_t n) {
        std::vector<uint8_t> buf(n);
        FillPattern(buf.data(), pos, n);
        return WriteData(buf.data(), static_cast<int32_t>(n)) != 0;
    }
    uint64_t Received() { return box->Counters().receivedBytes; }
    void ExpectDelivered(uint64_t total) {
        ASSERT_TRUE(output->WaitBytes(total));
        EXPECT_EQ(output->Count(), total);
        EXPECT_EQ(output->FirstMismatch(), UINT64_MAX);
    }
    // A box that never asks for more after its first pass: paced, no rate,
    // a FIFO of one pass. Opens the library on it and fills the ring until
    // GetState says no; returns the bytes written.
    uint64_t OpenOnStuckBoxAndFill(void** handle) {
        Plug(true, PASS);
        EXPECT_EQ(OpenDevice(handle, 0), 1);
        uint64_t written = Produce(0, 5 * MIB, MIB);
        EXPECT_TRUE(WaitCounters([](const auto& c) { return c.receivedBytes == PASS; }));
        while (GetState()) {
            EXPECT_TRUE(Write(written, MIB));
            written += MIB;
        }
        return written;
    }
};

TEST_F(Usbtx, BeforeAnyOpenTheLibraryIsStoppedAndSetRateWorksAlone) {
    Plug(false);
    uint8_t bytes[4] = {};
    EXPECT_EQ(GetState(), 1);
    EXPECT_EQ(WriteData(bytes, 4), 0);
    EXPECT_EQ(WriteData(bytes, 0), 0);  // stopped comes first
    EXPECT_EQ(DrainData(0), 0);
    EXPECT_EQ(SetRate(38.5), 1);
    EXPECT_EQ(box->Counters().rate, 39424u);
    EXPECT_EQ(box->Counters().rateWrites, 1u);
}

TEST_F(Usbtx, SetRateSendsTheExactRateMostSignificantByteFirstOrRefuses) {
    Plug(false);
    struct Case {
        double mbps;
        uint8_t result;
        uint32_t units;  // 1/1024 Mbit/s, rounded down, as the box shows them
        uint64_t milli;  // 1/1000 bit/s: the rate the box plays
    };
    const Case cases[] = {
        {38.5, 1, 0x00009A00, 38'500'000'000},
        {15.04, 1, 0x00003C28, 15'040'000'000},
        {3.9999, 1, 4095, 3'999'900'000},           // 3,999.9 kbit/s: not 3,999 nor 3,999.0234
        {19.99996, 1, 20479, 19'999'960'000},
        {0.0, 1, 0, 0},
        {4194303.999, 1, 0xFFFFFFFE, static_cast<uint64_t>(std::llround(4194303.999 * 1e9))},
        {4194304.0, 0, 0, 0},
        {-0.001, 0, 0, 0},
        {std::numeric_limits<double>::quiet_NaN(), 0, 0, 0},
        {std::numeric_limits<double>::infinity(), 0, 0, 0},
        {-std::numeric_limits<double>::infinity(), 0, 0, 0},
    };
    uint64_t writes = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mbps);
        const auto before = box->Counters();
        EXPECT_EQ(SetRate(c.mbps), c.result);
        if (c.result) ++writes;
        const auto after = box->Counters();
        EXPECT_EQ(after.rateWrites, writes);
        EXPECT_EQ(after.rate, c.result ? c.units : before.rate);
        EXPECT_EQ(after.rateMilliBps, c.result ? c.milli : before.rateMilliBps);
    }
    box->Unplug();
    EXPECT_EQ(SetRate(38.5), 0) << "no box";
}

TEST_F(Usbtx, OpenDeviceWithoutABoxFails) {
    void* handle = nullptr;
    EXPECT_EQ(OpenDevice(&handle, 0), 0);
    EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(OpenDevice(nullptr, 0), 0);
    Plug(false);
    EXPECT_EQ(OpenDevice(nullptr, 0), 0);
    EXPECT_EQ(GetState(), 1);
    EXPECT_EQ(WriteData("x", 1), 0) << "still stopped";
}

TEST_F(Usbtx, BufferedBlocksUpToTheThresholdAreTakenAndDrained) {
    Plug(false);
    void* h = nullptr;
    ASSERT_EQ(OpenDevice(&h, 0), 1);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    uint8_t none[1] = {};
    EXPECT_EQ(WriteData(none, 0), 1);
    EXPECT_EQ(WriteData(none, -5), 1);
    EXPECT_EQ(WriteData(nullptr, 0), 1);
    EXPECT_FALSE(Write(0, USBTX_THRESHOLD + 1));
    EXPECT_TRUE(Write(0, USBTX_THRESHOLD));
    EXPECT_TRUE(Write(USBTX_THRESHOLD, 1));
    EXPECT_EQ(DrainData(60'000), 1);
    EXPECT_EQ(Received(), USBTX_THRESHOLD + 1u);
    ExpectDelivered(USBTX_THRESHOLD + 1u);
    EXPECT_EQ(CloseDevice(h), 1);
    EXPECT_EQ(GetState(), 1);
    EXPECT_EQ(WriteData(none, 1), 0);
    EXPECT_EQ(CloseDevice(h), 0) << "already closed";
}

TEST_F(Usbtx, AStreamEndedWithDrainDataArrivesWhole) {
    Plug(false);
    void* h = nullptr;
    ASSERT_EQ(OpenDevice(&h, 0), 1);
    const uint64_t total = 256ull * MIB + 12'345;  // the last block shorter
    ASSERT_EQ(Produce(0, total, MIB), total);
    EXPECT_EQ(DrainData(60'000), 1);
    EXPECT_EQ(Received(), total);
    ExpectDelivered(total);
    EXPECT_EQ(CloseDevice(h), 1);
}

TEST_F(Usbtx, WithoutDrainDataTheSenderStopsAtTheThreshold) {
    // It sends whole passes while more than the threshold waits; CloseDevice
    // drops the rest.
    Plug(false);
    void* h = nullptr;
    ASSERT_EQ(OpenDevice(&h, 0), 1);
    const uint64_t total = 20ull * MIB + 12'345;
    ASSERT_EQ(Produce(0, total, MIB), total);
    const uint64_t passes = (total - USBTX_THRESHOLD + PASS - 1) / PASS;
    const uint64_t expected = passes * PASS;
    ASSERT_TRUE(WaitCounters([&](const auto& c) { return c.receivedBytes >= expected; }));
    EXPECT_EQ(CloseDevice(h), 1);
    EXPECT_EQ(Received(), expected);
    uint64_t sent = 0;
    EXPECT_EQ(GetSentBytes(&sent), 1);
    EXPECT_EQ(sent, expected) << "what the box took, not what was handed over; kept after the close";
    EXPECT_EQ(box->Counters().streamWrites, passes * USBTX_CHUNKS_PER_PASS) << "whole transfers of 60,160 bytes";
    EXPECT_GE(total - expected, USBTX_THRESHOLD - PASS);
    EXPECT_LE(total - expected, USBTX_THRESHOLD);
    ExpectDelivered(expected);
    // The next open starts with an empty ring.
    ASSERT_EQ(OpenDevice(&h, 0), 1);
    EXPECT_TRUE(Write(expected, 1000));
    EXPECT_EQ(DrainData(60'000), 1);
    ExpectDelivered(expected + 1000);
    EXPECT_EQ(GetSentBytes(&sent), 1);
    EXPECT_EQ(sent, 1000u) << "counted from the open";
    EXPECT_EQ(CloseDevice(h), 1);
}

// A box that plays at its rate holds seconds of the stream. A drain ends
// once the box has played every byte; a close stops the box at once, and
// what the library then says it played is exactly what left the box.
TEST_F(Usbtx, TheDrainWaitsForTheBoxToPlayAndTheCloseStopsItAndCountsWhatLeft) {
    for (const bool drain : {true, false}) {
        SCOPED_TRACE(drain ? "drained" : "closed mid-stream");
        Plug(true);
        ASSERT_EQ(SetRate(80.0), 1);  // 10 MB/s: the box's 4 MiB take 0.4 s
        void* h = nullptr;
        ASSERT_EQ(OpenDevice(&h, 0), 1);
        const uint64_t total = 6ull * MIB + 1234;
        ASSERT_EQ(Produce(0, total, MIB), total);
        uint64_t played = 0;
        if (drain) {
            ASSERT_EQ(DrainData(60'000), 1);
            EXPECT_EQ(output->Count(), total) << "all of it had left the box when the drain ended";
            EXPECT_EQ(GetPlayedBytes(&played), 1);
            EXPECT_EQ(played, total);
        } else {
            // Some played, more held in the box.
            ASSERT_TRUE(WaitCounters([](const auto& c) { return c.outputBytes > 0 && c.fifoFill >= PASS; }));
        }
        const uint64_t underflow = box->Counters().underflowBytes;
        EXPECT_EQ(CloseDevice(h), 1);
        EXPECT_EQ(GetPlayedBytes(&played), 1);
        const auto c = box->Counters();
        EXPECT_EQ(c.fifoFill, 0u) << "the box stopped with the library";
        EXPECT_EQ(played, c.outputBytes) << "what the library says left the box";
        EXPECT_EQ(output->Count(), c.outputBytes);
        EXPECT_EQ(c.droppedBytes, c.receivedBytes - c.outputBytes);
        EXPECT_EQ(c.underflowBytes, underflow) << "a stop is no underflow";
        if (!drain) {
            EXPECT_GT(c.droppedBytes, 0u);
        }
        EXPECT_EQ(output->FirstMismatch(), UINT64_MAX);
        box.reset();
    }
}

// Underruns are what the box's line lacked while the stream went on: none
// for a stream that plays through and ends, the gap's bytes for one that
// pauses and goes on, as the box counts them.
TEST_F(Usbtx, UnderrunsCountTheGapsInAStreamThatGoesOnAndNotItsEnd) {
    Plug(true);
    ASSERT_EQ(SetRate(80.0), 1);
    void* h = nullptr;
    ASSERT_EQ(OpenDevice(&h, 0), 1);
    ASSERT_EQ(Produce(0, MIB, MIB), MIB);
    ASSERT_EQ(DrainData(60'000), 1);
    uint64_t underrun = 1;
    EXPECT_EQ(GetUnderrunBytes(&underrun), 1);
    EXPECT_EQ(underrun, 0u) << "a stream that played out and ended lacked nothing";
    // The box ran dry; the stream goes on after a while.
    ASSERT_TRUE(WaitCounters([](const auto& c) { return c.underflowBytes > 0; }));
    ASSERT_EQ(Produce(MIB, MIB, MIB), MIB);
    ASSERT_EQ(DrainData(60'000), 1);
    EXPECT_EQ(GetUnderrunBytes(&underrun), 1);
    const uint64_t starved = box->Counters().starvedBytes;
    EXPECT_GT(starved, 0u);
    EXPECT_EQ(underrun, starved) << "the library says what the box counted";
    EXPECT_EQ(CloseDevice(h), 1);
    EXPECT_EQ(GetUnderrunBytes(&underrun), 1);
    EXPECT_EQ(underrun, starved) << "kept after the close";
    ExpectDelivered(2 * MIB);
    // The next open counts from zero.
    ASSERT_EQ(OpenDevice(&h, 0), 1);
    EXPECT_EQ(GetUnderrunBytes(&underrun), 1);
    EXPECT_EQ(underrun, 0u);
    EXPECT_EQ(CloseDevice(h), 1);
}

TEST_F(Usbtx, AFullRingRefusesTheBlockThatWouldFillItAndLosesNothing) {
    void* h = nullptr;
    uint64_t written = OpenOnStuckBoxAndFill(&h);
    const uint64_t fill = written - PASS;
    const uint32_t room = static_cast<uint32_t>(USBTX_RING_SIZE - fill);
    ASSERT_LT(room, USBTX_THRESHOLD);
    EXPECT_EQ(GetState(), 0);
    EXPECT_FALSE(Write(written, room)) << "would fill the ring completely";
    EXPECT_TRUE(Write(written, room - 1));
    written += room - 1;
    EXPECT_EQ(GetState(), 0);
    EXPECT_FALSE(Write(written, 1));
    EXPECT_EQ(WriteData("", 0), 1) << "length 0 while running";
    EXPECT_EQ(DrainData(20), 0) << "the box takes nothing: times out";
    // Let the box play: every byte written arrives, none overwritten.
    EXPECT_EQ(SetRate(1000.0), 1);
    EXPECT_EQ(DrainData(60'000), 1);
    EXPECT_EQ(Received(), written);
    ExpectDelivered(written);
    EXPECT_EQ(CloseDevice(h), 1);
}

TEST_F(Usbtx, TheSenderSendsNoPassWhileTheBoxSaysItHasNoRoom) {
    // Paced with no rate, a FIFO of two passes: after two passes the box
    // answers "not ready" until it plays.
    Plug(true, 2 * PASS);
    void* h = nullptr;
    ASSERT_EQ(OpenDevice(&h, 0), 1);
    // Enough that more than the threshold still waits after two passes.
    const uint64_t total = USBTX_THRESHOLD + 3 * PASS;
    ASSERT_EQ(Produce(0, total, MIB), total);
    ASSERT_TRUE(WaitCounters([](const auto& c) { return c.receivedBytes == 2 * PASS; }));
    // The sender keeps asking and sends nothing: a pass sent regardless
    // would wait in the box for room and fail at the driver's time-out.
    const uint64_t asked = box->Counters().readyRequests;
    ASSERT_TRUE(WaitCounters([&](const auto& c) { return c.readyRequests >= asked + 20; }));
    const auto c = box->Counters();
    EXPECT_EQ(c.streamWrites, 2 * USBTX_CHUNKS_PER_PASS);
    EXPECT_EQ(c.refusedWrites, 0u);
    // Once the box plays, the rest follows.
    EXPECT_EQ(SetRate(1000.0), 1);
    EXPECT_EQ(DrainData(60'000), 1);
    ExpectDelivered(total);
    EXPECT_EQ(box->Counters().refusedWrites, 0u);
    EXPECT_EQ(CloseDevice(h), 1);
}

TEST_F(Usbtx, CloseDeviceFromAnotherThreadReleasesAProducerAndADrain) {
    void* h = nullptr;
    OpenOnStuckBoxAndFill(&h);
    std::atomic<int> written{-1}, drained{-1};
    std::thread producer([&] {
        while (!GetState()) Sleep(1);
        written = Write(0, MIB) ? 1 : 0;
    });
    std::thread drainer([&] { drained = DrainData(600'000); });
    EXPECT_EQ(CloseDevice(h), 1);
    producer.join();
    drainer.join();
    EXPECT_EQ(written.load(), 0);
    EXPECT_EQ(drained.load(), 0);
}

TEST_F(Usbtx, UnpluggingMidStreamStopsTheLibraryUntilCloseDevice) {
    Plug(false);
    void* h = nullptr;
    ASSERT_EQ(OpenDevice(&h, 0), 1);
    std::atomic<uint64_t> taken{0};
    std::thread producer([&] { taken = Produce(0, 1ull << 40, MIB); });  // ends at the first refusal
    ASSERT_TRUE(WaitCounters([](const auto& c) { return c.receivedBytes >= 8 * MIB; }));
    box->Unplug();
    producer.join();
    EXPECT_LT(taken.load(), 1ull << 40);
    EXPECT_EQ(DrainData(60'000), 0);
    EXPECT_EQ(GetState(), 1);
    EXPECT_FALSE(Write(0, 1));

    // A failed sender is still held: a new open does not restart it.
    Plug(false);
    void* h2 = nullptr;
    ASSERT_EQ(OpenDevice(&h2, 0), 1);
    EXPECT_EQ(GetState(), 1);
    EXPECT_FALSE(Write(0, 1));
    EXPECT_EQ(CloseDevice(h2), 1);
    EXPECT_EQ(CloseDevice(h), 1);

    ASSERT_EQ(OpenDevice(&h, 0), 1);
    EXPECT_TRUE(Write(0, 1000));
    EXPECT_EQ(DrainData(60'000), 1);
    ExpectDelivered(1000);
    EXPECT_EQ(CloseDevice(h), 1);
}

TEST_F(Usbtx, DirectModeSendsEachShortBlockAtOnce) {
    Plug(false);
    void* h = nullptr;
    ASSERT_EQ(OpenDevice(&h, 1), 1);
    struct Case {
        int32_t length;
        uint8_t result;
    };
    const Case cases[] = {{65'535, 1}, {65'536, 0}, {-1, 0}, {0, 1}, {1, 1}};
    uint64_t pos = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        std::vector<uint8_t> buf(c.length > 0 ? c.length : 1);
        FillPattern(buf.data(), pos, buf.size());
        EXPECT_EQ(WriteData(buf.data(), c.length), c.result);
        if (c.result && c.length > 0) pos += c.length;
        EXPECT_EQ(Received(), pos) << "sent before WriteData returned";
    }
    EXPECT_EQ(DrainData(60'000), 1);
    uint64_t played = 0;
    EXPECT_EQ(GetPlayedBytes(&played), 1);
    EXPECT_EQ(played, pos) << "the drain waited for the box to play them";
    ExpectDelivered(pos);
    EXPECT_EQ(CloseDevice(h), 1);
    EXPECT_EQ(WriteData("x", 1), 0) << "closed";
}

// The library's dynamic symbol table, read from its file.
std::set<std::string> DefinedDynamicSymbols(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> names;
    if (image.size() < sizeof(Elf64_Ehdr)) return names;
    Elf64_Ehdr eh;
    std::memcpy(&eh, image.data(), sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return names;
    auto section = [&](size_t i) {
        Elf64_Shdr sh;
        std::memcpy(&sh, image.data() + eh.e_shoff + i * eh.e_shentsize, sizeof sh);
        return sh;
    };
    for (size_t i = 0; i < eh.e_shnum; ++i) {
        const Elf64_Shdr sym = section(i);
        if (sym.sh_type != SHT_DYNSYM) continue;
        const Elf64_Shdr str = section(sym.sh_link);
        for (size_t off = 0; off + sizeof(Elf64_Sym) <= sym.sh_size; off += sizeof(Elf64_Sym)) {
            Elf64_Sym s;
            std::memcpy(&s, image.data() + sym.sh_offset + off, sizeof s);
            const int bind = ELF64_ST_BIND(s.st_info);
            if (s.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK) || s.st_name == 0) continue;
            names.insert(image.data() + str.sh_offset + s.st_name);
        }
    }
    return names;
}

TEST(UsbtxLibrary, ExportsExactlyItsFunctions) {
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&OpenDevice), &info), 0);
    const std::set<std::string> expected = {"OpenDevice", "CloseDevice", "WriteData",    "SetRate",       "SetRateAt",
                                            "GetState",   "DrainData",   "GetSentBytes", "GetPlayedBytes", "GetUnderrunBytes"};
    EXPECT_EQ(DefinedDynamicSymbols(info.dli_fname), expected) << info.dli_fname;
}

}  // namespace
