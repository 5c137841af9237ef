#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>

#include "machine/asi_card.h"
#include "machine/machine.h"
#include "machine/machine_log.h"
#include "machine/ts_generator.h"
#include "tests/machine/card_host.h"
#include "tests/support/memory_output.h"

namespace machine::test {
namespace {

class CardTest : public ::testing::Test {
protected:
    void SetUp() override {
        bus::Reset();
        MachineLogClear();
        host.emplace();
    }
    void TearDown() override {
        machine.reset();  // engines stop, cards leave the bus
        bus::Reset();
        MachineLogToStderr(true);
    }
    AsiCard& Add(CardOptions o) {
        if (!machine) machine = std::make_unique<Machine>();
        AsiCard& c = machine->AddCard(std::move(o));
        host->Use(c);
        return c;
    }
    std::optional<Host> host;
    std::unique_ptr<Machine> machine;
};

std::vector<uint8_t> Generated(uint64_t rate, size_t offset, size_t n) {
    TsGenerator g(rate);
    std::vector<uint8_t> skip(offset), out(n);
    g.Read(skip.data(), offset);
    g.Read(out.data(), n);
    return out;
}

TEST_F(CardTest, RegistersBehaveAsTheMapSays) {
    CardOptions o;
    o.hwVersion = 0x12345678;
    Add(std::move(o));
    struct Row {
        const char* name;
        uint32_t reg;
        uint32_t write;
        uint32_t read;
    } rows[] = {
        {"run takes what is written", REG_RUN, 5, 5},
        {"direction", REG_DIRECTION, 1, 1},
        {"output rate", REG_OUT_RATE, 4750000, 4750000},
        {"reset", REG_RESET, 1, 1},
        {"aux mask", REG_AUX_MASK, 0xFFFF, 0xFFFF},
        {"dma address", REG_DMA_ADDR, 0x10002000, 0x10002000},
        {"dma length", REG_DMA_LEN, 0x80000, 0x80000},
        {"hardware version is read-only", REG_HW_VERSION, 7, 0x12345678},
        {"input status is read-only", REG_IN_STATUS, 0xFFFFFFFF, 0},
        {"window read data is read-only", REG_WIN_RDATA, 9, 0},
        {"intcsr armed", REG_INTCSR, 2, 2},
        {"intcsr disarmed", REG_INTCSR, 0, 0},
        {"delay never reads back", REG_DELAY, 0x55, 0},
        {"dma count is read-only", REG_DMA_COUNT, 0xABCD, 0},
        {"output count is read-only", REG_OUT_COUNT, 0xABCD, 0},
        {"output fill is read-only", REG_OUT_FILL, 0xABCD, 0},
        {"output underrun is read-only", REG_OUT_UNDERRUN, 0xABCD, 0},
        {"next rate", REG_OUT_RATE_NEXT, 250'000, 250'000},
        {"rate change's count", REG_OUT_RATE_AT, 0x1234, 0x1234},
        {"unnamed offset 0x18", 0x18, 0xABCD, 0},
        {"unnamed offset 0x74", 0x74, 0xABCD, 0},
        {"unnamed offset 0xFC", 0xFC, 0xABCD, 0},
        {"unaligned offset", REG_RUN + 1, 0xABCD, 0},
    };
    for (const Row& r : rows) {
        host->Write(r.reg, r.write);
        EXPECT_EQ(host->Read(r.reg), r.read) << r.name;
    }
    // A port just past the range belongs to nobody.
    EXPECT_EQ(bus::PortRead32(host->card->PortBase() + CARD_PORT_LENGTH), 0xFFFFFFFFu);
}

TEST_F(CardTest, IndirectWindowReachesTheInternalRegisterFile) {
    Add({});
    auto windowWrite = [&](uint32_t a, uint32_t v) {
        host->Write(REG_WIN_ADDR, a);
        host->Write(REG_WIN_WDATA, v);
        host->Write(REG_WIN_CMD, WIN_CMD_WRITE);
    };
    auto windowRead = [&](uint32_t a) {
        host->Write(REG_WIN_ADDR, a);
        host->Write(REG_WIN_CMD, WIN_CMD_READ);
        return host->Read(REG_WIN_RDATA);
    };
    windowWrite(5, 0x1234);
    windowWrite(6, 0x5678);
    windowWrite(CARD_WINDOW_REGISTERS, 0x9999);  // beyond the file: dropped
    EXPECT_EQ(windowRead(5), 0x1234u);
    EXPECT_EQ(windowRead(6), 0x5678u);
    EXPECT_EQ(windowRead(CARD_WINDOW_REGISTERS), 0u);
    EXPECT_EQ(windowRead(7), 0u);
}

TEST_F(CardTest, HooksRecordWritesAndForceReads) {
    AsiCard& card = Add({});
    card.RecordPortWrites(true);
    host->Write(REG_RUN, 1);
    for (int i = 0; i < 1000; ++i) host->Write(REG_DELAY, 0);
    host->Write(REG_DIRECTION, 0);
    auto writes = card.TakePortWrites();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].offset, REG_RUN);
    EXPECT_EQ(writes[1].offset, REG_DIRECTION);
    EXPECT_EQ(card.DelayWrites(), 1000u);

    card.ForceRegister(REG_IN_STATUS, 0x80000FA0);
    card.ForceRegister(REG_INTCSR, 1);
    EXPECT_EQ(host->Read(REG_IN_STATUS), 0x80000FA0u);
    EXPECT_EQ(host->Read(REG_INTCSR), 1u);
    card.ForceRegister(REG_INTCSR, std::nullopt);
    EXPECT_EQ(host->Read(REG_INTCSR), 0u);

    card.ForceLine(true);
    EXPECT_TRUE(bus::LineAsserted(card.Line()));
    EXPECT_EQ(host->Rises(), 1);
    card.ForceLine(false);
    EXPECT_FALSE(bus::LineAsserted(card.Line()));
}

TEST_F(CardTest, CaptureBlocksReachHostMemoryInOrderWithTheInterrupt) {
    CardOptions o;
    o.input = OpenInput(ParseInputBinding("generator:38"));
    o.pace = false;
    AsiCard& card = Add(std::move(o));
    host->InitSdram();
    host->Start(true);
    for (int block = 0; block < 3; ++block) {
        std::memset(host->buffer.data(), 0, host->buffer.size());
        int seen = host->Rises();
        host->Arm(true, host->busAddress);
        ASSERT_EQ(host->AwaitInterrupt(seen), INTCSR_REQUEST) << block;
        EXPECT_FALSE(bus::LineAsserted(card.Line()));
        EXPECT_EQ(host->Read(REG_INTCSR), 0u);
        // Exactly the input's bytes, continuous across blocks, none lost.
        auto expect = Generated(38'000'000, block * CARD_BLOCK_SIZE, CARD_BLOCK_SIZE);
        ASSERT_EQ(0, std::memcmp(host->buffer.data(), expect.data(), CARD_BLOCK_SIZE)) << block;
    }
    auto log = card.DeliveredBlocks();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_TRUE(log[0].toHost);
    EXPECT_EQ(log[0].busAddress, host->busAddress & 0xFFFFFFFF);
    EXPECT_EQ(log[0].length, CARD_BLOCK_SIZE);
}

TEST_F(CardTest, PlayoutBlocksLeaveTheOutputExactly) {
    CardOptions o;
    auto out = std::make_unique<MemoryOutput>();
    MemoryOutput& sink = *out;
    o.output = std::move(out);
    o.pace = false;
    AsiCard& card = Add(std::move(o));
    host->InitSdram();
    host->Start(false);
    host->Write(REG_OUT_RATE, 4'750'000);
    std::vector<uint8_t> sent;
    for (int block = 0; block < 3; ++block) {
        for (size_t i = 0; i < CARD_BLOCK_SIZE; ++i) host->buffer[i] = static_cast<uint8_t>(i * 7 + block);
        sent.insert(sent.end(), host->buffer.begin(), host->buffer.begin() + CARD_BLOCK_SIZE);
        int seen = host->Rises();
        host->Arm(false, host->busAddress);
        ASSERT_EQ(host->AwaitInterrupt(seen), INTCSR_REQUEST) << block;
    }
    ASSERT_TRUE(sink.WaitBytes(sent.size(), WAIT));
    EXPECT_EQ(sink.Bytes(), sent);
    EXPECT_EQ(card.Counters().blocksFromHost, 3u);
}

TEST_F(CardTest, OutputFifoHoldsItsBlocksUntilPlayed) {
    AsiCard& card = Add({});
    host->InitSdram();
    host->Write(REG_RUN, 0);  // not playing: nothing leaves the FIFO
    for (size_t block = 0; block < CARD_OUT_FIFO_BLOCKS; ++block) {
        int seen = host->Rises();
        host->Arm(false, host->busAddress);
        ASSERT_EQ(host->AwaitInterrupt(seen), INTCSR_REQUEST) << block;
    }
    int seen = host->Rises();
    host->Arm(false, host->busAddress);  // no room for a fifth
    EXPECT_EQ(card.Counters().outputFill, CARD_OUT_FIFO_BYTES);
    EXPECT_EQ(host->Rises(), seen);
    host->Write(REG_OUT_RATE, 100'000'000);
    host->Write(REG_DIRECTION, 0);
    host->Write(REG_RUN, 1);
    EXPECT_EQ(host->AwaitInterrupt(seen), INTCSR_REQUEST);
}

TEST_F(CardTest, OutputIsPacedBySchedule) {
    ManualClock clock;
    CardOptions o;
    o.clock = clock.Fn();
    AsiCard& card = Add(std::move(o));
    host->InitSdram();
    host->Write(REG_RUN, 0);
    int seen = host->Rises();
    host->Arm(false, host->busAddress);
    ASSERT_EQ(host->AwaitInterrupt(seen), INTCSR_REQUEST);
    host->Write(REG_OUT_RATE, 1'000'000);  // bytes per second
    host->Write(REG_DIRECTION, 0);
    host->Write(REG_RUN, 1);
    // The schedule starts when the engine first sees the FIFO playing; wait
    // for that, then move time by whole steps: exactly the due bytes leave.
    ASSERT_TRUE(card.WaitUntil([](const CardCounters& c) { return c.outputStarts == 1; }, WAIT));
    struct Step {
        int64_t advanceNs;
        uint64_t outputBytes;
        uint64_t underflowBytes;
    } steps[] = {
        {100'000'000, 100'000, 0},
        {250'000'000, 350'000, 0},
        {174'288'000, CARD_BLOCK_SIZE, 0},  // the block is gone exactly on time
        {10'000'000, CARD_BLOCK_SIZE, 10'000},  // then nothing: an underflow of 10 ms of bytes
    };
    for (const Step& s : steps) {
        clock.Advance(s.advanceNs);
        EXPECT_TRUE(card.WaitUntil([&](const CardCounters& c) {
            return c.outputBytes == s.outputBytes && c.underflowBytes == s.underflowBytes;
        }, WAIT)) << card.Counters().outputBytes << " " << card.Counters().underflowBytes;
        // The host reads the same figures from the card's registers.
        EXPECT_EQ(host->Read(REG_OUT_COUNT), s.outputBytes);
        EXPECT_EQ(host->Read(REG_OUT_FILL), CARD_BLOCK_SIZE - s.outputBytes);
        EXPECT_EQ(host->Read(REG_OUT_UNDERRUN), s.underflowBytes);
    }
    // A reset starts the figures of the next run from 0.
    host->Start(false);
    EXPECT_EQ(host->Read(REG_OUT_COUNT), 0u);
    EXPECT_EQ(host->Read(REG_OUT_UNDERRUN), 0u);
}

// A rate change armed for a byte of the output takes effect on that byte:
// the bytes before it leave at the old rate, the new schedule begins when
// that byte was due under the old one (no pause, no burst), wherever the
// engine's steps fall. One armed after its byte has played, at once; a
// rate written directly drops one armed.
TEST_F(CardTest, ARateChangeArmedForAByteTakesEffectOnIt) {
    ManualClock clock;
    CardOptions o;
    o.clock = clock.Fn();
    auto out = std::make_unique<MemoryOutput>();
    o.output = std::move(out);
    AsiCard& card = Add(std::move(o));
    host->InitSdram();
    host->Write(REG_RUN, 0);
    int seen = host->Rises();
    host->Arm(false, host->busAddress);
    ASSERT_EQ(host->AwaitInterrupt(seen), INTCSR_REQUEST);
    host->Write(REG_OUT_RATE, 1'000'000);  // bytes per second
    host->Write(REG_OUT_RATE_NEXT, 250'000);
    host->Write(REG_OUT_RATE_AT, 300'000);
    host->Write(REG_DIRECTION, 0);
    host->Write(REG_RUN, 1);
    ASSERT_TRUE(card.WaitUntil([](const CardCounters& c) { return c.outputStarts == 1; }, WAIT));
    struct Step {
        int64_t advanceNs;
        uint64_t outputBytes;
        uint32_t rate;
    } steps[] = {
        {100'000'000, 100'000, 1'000'000},
        // Across the change in one step: 200 ms at the old rate, 50 at the new.
        {250'000'000, 312'500, 250'000},
        {100'000'000, 337'500, 250'000},
    };
    for (const Step& s : steps) {
        clock.Advance(s.advanceNs);
        EXPECT_TRUE(card.WaitUntil([&](const CardCounters& c) { return c.outputBytes == s.outputBytes; }, WAIT))
            << card.Counters().outputBytes;
        EXPECT_EQ(host->Read(REG_OUT_RATE), s.rate);
    }
    EXPECT_EQ(card.Counters().rateChangesAt, 1u);
    EXPECT_EQ(card.Counters().underflowBytes, 0u);

    // Armed for a byte already played: at once. (Its schedule begins at the
    // engine's next pass, which must come before the one below is counted.)
    const uint64_t startsBefore = card.Counters().outputStarts;
    host->Write(REG_OUT_RATE_NEXT, 500'000);
    host->Write(REG_OUT_RATE_AT, 300'000);
    EXPECT_EQ(host->Read(REG_OUT_RATE), 500'000u);
    ASSERT_TRUE(card.WaitUntil([&](const CardCounters& c) { return c.outputStarts > startsBefore; }, WAIT));
    // Dropped by a rate written directly.
    host->Write(REG_OUT_RATE_NEXT, 100'000);
    host->Write(REG_OUT_RATE_AT, 400'000);
    const uint64_t starts = card.Counters().outputStarts;
    host->Write(REG_OUT_RATE, 1'000'000);
    ASSERT_TRUE(card.WaitUntil([&](const CardCounters& c) { return c.outputStarts > starts; }, WAIT));
    ASSERT_LT(card.Counters().outputBytes, 400'000u);
    clock.Advance(150'000'000);
    EXPECT_TRUE(card.WaitUntil([&](const CardCounters& c) { return c.outputBytes >= 400'000 + 10'000; }, WAIT));
    EXPECT_EQ(host->Read(REG_OUT_RATE), 1'000'000u);
    EXPECT_EQ(card.Counters().rateChangesAt, 1u);
}

// The line stops on a whole packet: however the output is stopped, it
// plays the rest of the packet it is in from its FIFO first.
TEST_F(CardTest, AStoppedOutputEndsThePacketItIsIn) {
    ManualClock clock;
    CardOptions o;
    o.clock = clock.Fn();
    auto out = std::make_unique<MemoryOutput>();
    MemoryOutput& sink = *out;
    o.output = std::move(out);
    AsiCard& card = Add(std::move(o));
    host->InitSdram();
    const struct {
        const char* name;
        uint32_t reg, value;
    } stops[] = {{"run 0", REG_RUN, 0}, {"reset", REG_RESET, 0}, {"direction", REG_DIRECTION, 1}};
    for (const auto& stop : stops) {
        SCOPED_TRACE(stop.name);
        host->Start(false);
        host->Write(REG_OUT_RATE, 0);
        const size_t before = sink.Size();
        int seen = host->Rises();
        host->Arm(false, host->busAddress);
        ASSERT_EQ(host->AwaitInterrupt(seen), INTCSR_REQUEST);
        const uint64_t starts = card.Counters().outputStarts;
        host->Write(REG_OUT_RATE, 1'000'000);
        ASSERT_TRUE(card.WaitUntil([&](const CardCounters& c) { return c.outputStarts > starts; }, WAIT));
        // 1,000 bytes at 1 MB/s: five packets and 60 bytes of the sixth.
        clock.Advance(1'000'000);
        ASSERT_TRUE(sink.WaitBytes(before + 1000, WAIT));
        host->Write(stop.reg, stop.value);
        ASSERT_TRUE(sink.WaitBytes(before + 6 * 188, WAIT));
        // And no more, however long it stands.
        clock.Advance(100'000'000);
        const uint64_t passes = card.Counters().enginePasses;
        ASSERT_TRUE(card.WaitUntil([&](const CardCounters& c) { return c.enginePasses >= passes + 2; }, WAIT));
        EXPECT_EQ(sink.Size(), before + 6 * 188);
        host->Write(REG_RUN, 0);
    }
}

TEST_F(CardTest, BlockOutsideDmaMemoryIsRefused) {
    MachineLogToStderr(false);
    CardOptions o;
    o.input = OpenInput(ParseInputBinding("generator:38"));
    o.pace = false;
    AsiCard& card = Add(std::move(o));
    host->InitSdram();
    host->Start(true);
    struct Row {
        const char* name;
        uint64_t address;
        uint32_t length;
        bool toHost;
    } rows[] = {
        {"straddles the end of the region", host->busAddress + host->buffer.size() - 4096, CARD_BLOCK_SIZE, true},
        {"no region at all", 0x0001'0000, CARD_BLOCK_SIZE, true},
        {"reads from outside", 0x0001'0000, CARD_BLOCK_SIZE, false},
        {"longer than a FIFO", host->busAddress, static_cast<uint32_t>(CARD_OUT_FIFO_BYTES + 1), false},
        {"empty", host->busAddress, 0, true},
    };
    uint64_t refused = 0;
    int seen = host->Rises();
    for (const Row& r : rows) {
        host->Arm(r.toHost, r.address, r.length);
        ++refused;
        EXPECT_TRUE(card.WaitUntil([&](const CardCounters& c) { return c.refusedBlocks == refused; }, WAIT)) << r.name;
    }
    EXPECT_EQ(host->Rises(), seen);
    EXPECT_EQ(host->Read(REG_INTCSR), INTCSR_ARMED);  // armed, never requesting
    EXPECT_EQ(MachineLogLines().size(), std::size(rows));
    EXPECT_NE(MachineLogLines()[0].find("outside host DMA memory"), std::string::npos);
    EXPECT_TRUE(card.DeliveredBlocks().empty());
    // The card still works for a block that is inside.
    host->Arm(true, host->busAddress);
    EXPECT_EQ(host->AwaitInterrupt(seen), INTCSR_REQUEST);
}

TEST_F(CardTest, MemoryServesOnlyAfterItsInitialisation) {
    MachineLogToStderr(false);
    CardOptions o;
    o.input = OpenInput(ParseInputBinding("generator:38"));
    o.pace = false;
    AsiCard& card = Add(std::move(o));
    host->Start(true);
    EXPECT_FALSE(card.Counters().sdramReady);
    host->InitSdram();
    EXPECT_TRUE(card.Counters().sdramReady);
    // The transfer prelude strobes the same control bits; the memory stays in service.
    for (auto [r, v] : {std::pair{REG_XFER_SETUP, 1u}, {REG_SDRAM_CTRL, 4u}, {REG_SDRAM_CTRL, 0u},
                        {REG_SDRAM_CTRL, 8u}, {REG_SDRAM_CTRL, 0u}, {REG_XFER_SETUP, 5u},
                        {REG_SDRAM_READ_CFG, 0x10000u}, {REG_XFER_SETUP, 1u}, {REG_SDRAM_CTRL, 0x10u}})
        host->Write(r, v);
    EXPECT_TRUE(card.Counters().sdramReady);
    int seen = host->Rises();
    host->Arm(true, host->busAddress);
    EXPECT_EQ(host->AwaitInterrupt(seen), INTCSR_REQUEST);
}

TEST_F(CardTest, ResetPulseDropsWhatAnEarlierRunLeft) {
    CardOptions o;
    o.input = OpenInput(ParseInputBinding("generator:38"));
    o.pace = false;
    AsiCard& card = Add(std::move(o));
    host->InitSdram();
    host->Start(true);
    // A completed block left requesting, data waiting in the capture FIFO.
    int seen = host->Rises();
    host->Arm(true, host->busAddress);
    std::unique_lock lock(host->mutex);
    ASSERT_TRUE(host->cv.wait_for(lock, WAIT, [&] { return host->rises > seen; }));
    lock.unlock();
    ASSERT_TRUE(card.WaitUntil([](const CardCounters& c) { return c.captureFill > 0; }, WAIT));
    host->Write(REG_RUN, 0);
    uint64_t passes = card.Counters().enginePasses;
    ASSERT_TRUE(card.WaitUntil([&](const CardCounters& c) { return c.enginePasses >= passes + 2; }, WAIT));
    host->Write(REG_RESET, 0);
    EXPECT_EQ(host->Read(REG_INTCSR), 0u);
    EXPECT_FALSE(bus::LineAsserted(card.Line()));
    EXPECT_EQ(card.Counters().captureFill, 0u);
    // The next run starts at a fresh point of the input, not with stale bytes.
    uint64_t before = card.Counters().inputBytes;
    host->Write(REG_RESET, 1);
    host->Write(REG_RUN, 1);
    seen = host->Rises();
    host->Arm(true, host->busAddress);
    ASSERT_EQ(host->AwaitInterrupt(seen), INTCSR_REQUEST);
    // ... and on a packet edge of the locked input.
    auto expect = Generated(38'000'000, (before + 187) / 188 * 188, CARD_BLOCK_SIZE);
    EXPECT_EQ(0, std::memcmp(host->buffer.data(), expect.data(), CARD_BLOCK_SIZE));
}

TEST_F(CardTest, LockAndRateCountPerHalfSecond) {
    // Not a transport stream: no 0x47 at all.
    std::string noTs = ::testing::TempDir() + "/not_ts.bin";
    {
        std::FILE* f = std::fopen(noTs.c_str(), "wb");
        std::vector<uint8_t> junk(100000);
        for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i % 71);
        std::fwrite(junk.data(), 1, junk.size(), f);
        std::fclose(f);
    }
    // The generator's packets stretched to 204 bytes (16 bytes of parity space).
    std::string ts204 = ::testing::TempDir() + "/gen204.ts";
    {
        std::vector<uint8_t> pkt(188), out;
        TsGenerator g(10'000'000);
        for (int i = 0; i < 2000; ++i) {
            g.Read(pkt.data(), 188);
            out.insert(out.end(), pkt.begin(), pkt.end());
            out.insert(out.end(), 16, 0xFF);
        }
        std::FILE* f = std::fopen(ts204.c_str(), "wb");
        std::fwrite(out.data(), 1, out.size(), f);
        std::fclose(f);
    }
    struct Row {
        std::string input;
        bool locked;
        uint32_t count;
    } rows[] = {
        {"file:" + ts204 + "@10", true, 3324},
        {"generator:38", true, 12632},    // 2,375,000 bytes / 188
        {"generator:100", true, 33244},   // 6,250,000 bytes / 188
        {"generator:300", true, 65535},   // the count saturates
        {"null", false, 0},
        {"file:" + noTs + "@10", false, 3324},  // counted, not locked
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.input);
        ManualClock clock;
        CardOptions o;
        o.input = OpenInput(ParseInputBinding(r.input));
        o.clock = clock.Fn();
        AsiCard card(std::move(o));
        card.Attach();
        host->Use(card);
        for (uint64_t w = 1; w <= 2; ++w) {
            clock.Advance(CARD_MEASURE_WINDOW_NS);
            ASSERT_TRUE(card.WaitWindowsClosed(w, WAIT));
            uint32_t status = host->Read(REG_IN_STATUS);
            EXPECT_EQ((status & IN_STATUS_LOCK) != 0, r.locked);
            EXPECT_EQ(status & 0xFFFF, r.count);
        }
        card.Detach();
    }
}

// An input that tells how many of its bytes were made and how many passed over.
class WatchedInput : public InputBinding {
public:
    explicit WatchedInput(std::unique_ptr<InputBinding> inner) : m_inner(std::move(inner)) {}
    uint64_t RateBitsPerSecond() const override { return m_inner->RateBitsPerSecond(); }
    size_t Read(uint8_t* dst, size_t max) override {
        const size_t n = m_inner->Read(dst, max);
        read += n;
        return n;
    }
    std::optional<size_t> Skip(uint64_t n) override {
        auto into = m_inner->Skip(n);
        if (into) skipped += n;
        return into;
    }
    std::atomic<uint64_t> read{0}, skipped{0};

private:
    std::unique_ptr<InputBinding> m_inner;
};

TEST_F(CardTest, AnInputNobodyCapturesIsMeasuredWithoutMakingItsBytes) {
    ManualClock clock;
    CardOptions o;
    auto watched = std::make_unique<WatchedInput>(OpenInput(ParseInputBinding("generator:38")));
    WatchedInput& input = *watched;
    o.input = std::move(watched);
    o.clock = clock.Fn();
    AsiCard& card = Add(std::move(o));
    auto expectWindow = [&](uint64_t w) {
        clock.Advance(CARD_MEASURE_WINDOW_NS);
        ASSERT_TRUE(card.WaitWindowsClosed(w, WAIT));
        EXPECT_EQ(host->Read(REG_IN_STATUS), IN_STATUS_LOCK | 12632u) << w;  // 2,375,000 bytes / 188
    };
    expectWindow(1);
    expectWindow(2);
    EXPECT_EQ(input.read.load(), 0u);
    EXPECT_EQ(input.skipped.load(), 4'750'000u);
    // A capture that begins 300 ms into the next window takes none of those
    // 300 ms, and the first packet after them continues the stream unbroken.
    clock.Advance(300'000'000);
    host->InitSdram();
    host->Start(true);
    uint64_t passes = card.Counters().enginePasses;
    ASSERT_TRUE(card.WaitUntil([&](const CardCounters& c) { return c.enginePasses >= passes + 2; }, WAIT));
    EXPECT_EQ(input.read.load(), 0u);
    const uint64_t before = 6'175'000;  // 1.3 s at 38 Mbit/s
    EXPECT_EQ(card.Counters().inputBytes, before);
    clock.Advance(100'000'000);
    const uint32_t len = 188 * 2000;
    int seen = host->Rises();
    host->Arm(true, host->busAddress, len);
    ASSERT_EQ(host->AwaitInterrupt(seen), INTCSR_REQUEST);
    auto expect = Generated(38'000'000, (before + 187) / 188 * 188, len);
    EXPECT_EQ(0, std::memcmp(host->buffer.data(), expect.data(), len));
    EXPECT_GT(input.read.load(), 0u);
    // The window the capture began in counts all of its bytes.
    clock.Advance(100'000'000);
    ASSERT_TRUE(card.WaitWindowsClosed(3, WAIT));
    EXPECT_EQ(host->Read(REG_IN_STATUS), IN_STATUS_LOCK | 12632u);
}

// A stopped capture ends the block it was filling with what the FIFO
// holds, and REG_DMA_COUNT says how much; a block armed after that ends at
// once, empty. A card that has not captured since its reset keeps a block
// waiting for input, as before.
TEST_F(CardTest, StoppedCaptureEndsItsBlockWithWhatItHolds) {
    ManualClock clock;
    CardOptions o;
    o.input = OpenInput(ParseInputBinding("generator:38"));
    o.clock = clock.Fn();
    AsiCard& card = Add(std::move(o));
    host->InitSdram();
    host->Start(true);
    int seen = host->Rises();
    host->Arm(true, host->busAddress);
    // The engine has seen the capture begin before any input is due.
    uint64_t passes = card.Counters().enginePasses;
    ASSERT_TRUE(card.WaitUntil([&](const CardCounters& c) { return c.enginePasses >= passes + 2; }, WAIT));
    clock.Advance(20'000'000);  // 95,000 bytes: less than a block
    ASSERT_TRUE(card.WaitUntil([](const CardCounters& c) { return c.captureFill == 95'000; }, WAIT))
        << card.Counters().captureFill;
    passes = card.Counters().enginePasses;
    ASSERT_TRUE(card.WaitUntil([&](const CardCounters& c) { return c.enginePasses >= passes + 2; }, WAIT));
    EXPECT_EQ(host->Rises(), seen) << "a running capture's block waits while its input comes";

    host->Write(REG_RUN, 0);
    ASSERT_EQ(host->AwaitInterrupt(seen), INTCSR_REQUEST);
    EXPECT_EQ(host->Read(REG_DMA_COUNT), 95'000u);
    auto expect = Generated(38'000'000, 0, 95'000);
    EXPECT_EQ(0, std::memcmp(host->buffer.data(), expect.data(), expect.size()));
    EXPECT_EQ(card.Counters().captureFill, 0u);

    seen = host->Rises();
    host->Arm(true, host->busAddress);
    ASSERT_EQ(host->AwaitInterrupt(seen), INTCSR_REQUEST);
    EXPECT_EQ(host->Read(REG_DMA_COUNT), 0u);

    // A new start: the block waits again.
    host->Start(true);
    seen = host->Rises();
    host->Arm(true, host->busAddress);
    passes = card.Counters().enginePasses;
    ASSERT_TRUE(card.WaitUntil([&](const CardCounters& c) { return c.enginePasses >= passes + 2; }, WAIT));
    EXPECT_EQ(host->Rises(), seen);
}

TEST_F(CardTest, CaptureOverflowDropsAndCounts) {
    ManualClock clock;
    CardOptions o;
    o.input = OpenInput(ParseInputBinding("generator:38"));
    o.clock = clock.Fn();
    o.captureFifoBytes = CARD_BLOCK_SIZE;
    AsiCard& card = Add(std::move(o));
    host->InitSdram();
    host->Start(true);
    uint64_t passes = card.Counters().enginePasses;
    ASSERT_TRUE(card.WaitUntil([&](const CardCounters& c) { return c.enginePasses >= passes + 2; }, WAIT));
    clock.Advance(800'000'000);  // 3,800,000 bytes arrive into a 512 KiB FIFO
    ASSERT_TRUE(card.WaitUntil([](const CardCounters& c) { return c.inputBytes == 3'800'000; }, WAIT));
    CardCounters c = card.Counters();
    EXPECT_EQ(c.captureFill, CARD_BLOCK_SIZE);
    EXPECT_EQ(c.overflowBytes, 3'800'000 - CARD_BLOCK_SIZE);
    // What is kept is the start, unbroken.
    int seen = host->Rises();
    host->Arm(true, host->busAddress);
    ASSERT_EQ(host->AwaitInterrupt(seen), INTCSR_REQUEST);
    auto expect = Generated(38'000'000, 0, CARD_BLOCK_SIZE);
    EXPECT_EQ(0, std::memcmp(host->buffer.data(), expect.data(), CARD_BLOCK_SIZE));
}

// The capture FIFO uses no more of its memory than it has held: it grows
// when it holds more than ever before, and it may grow while its bytes go
// round its end. What it delivers is the input, in order, all the same.
TEST_F(CardTest, CaptureFifoKeepsItsBytesInOrderAsItGrows) {
    ManualClock clock;
    CardOptions o;
    o.input = OpenInput(ParseInputBinding("generator:38"));  // 4,750,000 bytes a second
    o.clock = clock.Fn();
    o.captureFifoBytes = 8 * CARD_BLOCK_SIZE;
    AsiCard& card = Add(std::move(o));
    host->InitSdram();
    host->Start(true);
    uint64_t passes = card.Counters().enginePasses;
    ASSERT_TRUE(card.WaitUntil([&](const CardCounters& c) { return c.enginePasses >= passes + 2; }, WAIT));
    uint64_t taken = 0;
    auto takeBlock = [&] {
        int seen = host->Rises();
        host->Arm(true, host->busAddress);
        ASSERT_EQ(host->AwaitInterrupt(seen), INTCSR_REQUEST);
        auto expect = Generated(38'000'000, taken, CARD_BLOCK_SIZE);
        ASSERT_EQ(0, std::memcmp(host->buffer.data(), expect.data(), CARD_BLOCK_SIZE)) << taken;
        taken += CARD_BLOCK_SIZE;
    };
    auto arrive = [&](int64_t ns, uint64_t total) {
        clock.Advance(ns);
        ASSERT_TRUE(card.WaitUntil([&](const CardCounters& c) { return c.inputBytes == total; }, WAIT)) << total;
    };
    arrive(160'000'000, 760'000);
    takeBlock();
    // 995,712 bytes held from 524,288 on: they go round the end of the
    // first two blocks' worth.
    arrive(160'000'000, 1'520'000);
    // Then more than that holds: 2,895,712 bytes.
    arrive(400'000'000, 3'420'000);
    EXPECT_EQ(card.Counters().captureFill, 3'420'000 - CARD_BLOCK_SIZE);
    for (int i = 0; i < 5; ++i) takeBlock();
    EXPECT_EQ(card.Counters().overflowBytes, 0u);
    EXPECT_EQ(card.Counters().captureFill, 3'420'000 - 6 * CARD_BLOCK_SIZE);
}

TEST_F(CardTest, UnplugIsASurpriseRemoval) {
    std::vector<std::pair<bus::PciSlot, bus::PnpEvent>> events;
    std::mutex m;
    bus::SetPnpListener([&](bus::PciSlot s, bus::PnpEvent e) {
        std::lock_guard lock(m);
        events.push_back({s, e});
    });
    AsiCard& card = Add({});
    auto found = bus::PciEnumerate();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].hardwareId, CARD_HARDWARE_ID);
    EXPECT_EQ(found[0].resources.portLength, CARD_PORT_LENGTH);
    EXPECT_GE(found[0].resources.interruptLine, 0);
    host->Write(REG_RUN, 1);
    card.Unplug();
    EXPECT_EQ(host->Read(REG_RUN), 0xFFFFFFFFu);
    EXPECT_FALSE(bus::PciEnumerate()[0].present);
    std::lock_guard lock(m);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].second, bus::PnpEvent::Arrived);
    EXPECT_EQ(events[1].second, bus::PnpEvent::Unplugged);
}

}  // namespace
}  // namespace machine::test
