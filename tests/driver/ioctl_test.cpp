// The I/O control interface against the machine's card: what each request
// writes to the card (the card records port writes), its reply, and the
// buffers it refuses.
#include <optional>

#include "machine/asi_card.h"
#include "tests/driver/driver_test_util.h"

// The driver's register map and the card's are written separately, as a
// driver and its hardware are; they must agree.
static_assert(vexlor::REG_DELAY == machine::REG_DELAY);
// Each pair is checked at compile time, so an offset changed in only one of the two maps stops the
// build instead of surfacing as a wrong port in a test.
static_assert(vexlor::REG_INTCSR == machine::REG_INTCSR);
static_assert(vexlor::REG_DMA_ADDR == machine::REG_DMA_ADDR);
static_assert(vexlor::REG_DMA_LEN == machine::REG_DMA_LEN);
static_assert(vexlor::REG_DMA_START == machine::REG_DMA_START);
static_assert(vexlor::REG_WIN_ADDR == machine::REG_WIN_ADDR);
static_assert(vexlor::REG_WIN_WDATA == machine::REG_WIN_WDATA);
static_assert(vexlor::REG_WIN_RDATA == machine::REG_WIN_RDATA);
static_assert(vexlor::REG_WIN_CMD == machine::REG_WIN_CMD);
static_assert(vexlor::REG_AUX_MASK == machine::REG_AUX_MASK);
static_assert(vexlor::REG_XFER_SETUP == machine::REG_XFER_SETUP);
static_assert(vexlor::REG_OUT_RATE == machine::REG_OUT_RATE);
static_assert(vexlor::REG_RUN == machine::REG_RUN);
static_assert(vexlor::REG_DMA_COUNT == machine::REG_DMA_COUNT);
static_assert(vexlor::REG_HW_VERSION == machine::REG_HW_VERSION);
static_assert(vexlor::REG_IN_STATUS == machine::REG_IN_STATUS);
static_assert(vexlor::REG_RESET == machine::REG_RESET);
static_assert(vexlor::REG_DIRECTION == machine::REG_DIRECTION);
static_assert(vexlor::REG_SDRAM_CTRL == machine::REG_SDRAM_CTRL);
static_assert(vexlor::REG_SDRAM_READ_CFG == machine::REG_SDRAM_READ_CFG);
static_assert(vexlor::REG_SDRAM_WRITE_CFG == machine::REG_SDRAM_WRITE_CFG);
static_assert(vexlor::REG_OUT_COUNT == machine::REG_OUT_COUNT);
static_assert(vexlor::REG_OUT_FILL == machine::REG_OUT_FILL);
static_assert(vexlor::REG_OUT_UNDERRUN == machine::REG_OUT_UNDERRUN);
static_assert(vexlor::REG_OUT_RATE_NEXT == machine::REG_OUT_RATE_NEXT);
static_assert(vexlor::REG_OUT_RATE_AT == machine::REG_OUT_RATE_AT);

namespace machine {
// Defined inside namespace machine so that EXPECT_EQ on vectors of PortWriteRecord finds it by
// argument-dependent lookup; two records are equal when offset and value match.
bool operator==(const PortWriteRecord& a, const PortWriteRecord& b) { return a.offset == b.offset && a.value == b.value; }
}  // namespace machine

namespace {

using namespace drivertest;
using machine::PortWriteRecord;

// Every test starts from a booted stack with card 0 open and a port-write record that holds
// nothing yet, so Writes() returns only what the test's own requests wrote.
class IoctlTest : public testsupport::StackFixture {
protected:
    void SetUp() override {
        Boot();
        h = OpenCard(0);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        // Recording is switched on after the open, and the take right after it empties the record
        // of anything already in it.
        Card(0).RecordPortWrites(true);
        Card(0).TakePortWrites();
    }
    void TearDown() override {
        // If the ASSERT in SetUp failed, h is still INVALID_HANDLE_VALUE and nothing is closed.
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        StackFixture::TearDown();
    }
    // Each call takes the record and leaves it empty, so two calls in a row never return the same
    // write twice.
    std::vector<PortWriteRecord> Writes() { return Card(0).TakePortWrites(); }
    HANDLE h = INVALID_HANDLE_VALUE;
};

// INIT_SDRAM is checked for its exact ordered register sequence, its reply, its delay count and
// the card's ready flag.
TEST_F(IoctlTest, InitSdramWritesItsTenRegistersAndTwelveThousandDelays) {
    const uint64_t delaysBefore = Card(0).DelayWrites();
    RegCommand reply{};
    const Result r = Command(h, CARD_CMD_INIT_SDRAM, 0, &reply);
    ASSERT_TRUE(r.ok);
    // Eight bytes is the whole RegCommand, the value word and the sub-command word, copied back
    // into the caller's buffer.
    EXPECT_EQ(r.bytes, 8u);
    EXPECT_EQ(reply.value, 0u);
    const std::vector<PortWriteRecord> expected = {
        {REG_SDRAM_CTRL, 4}, {REG_SDRAM_CTRL, 0}, {REG_SDRAM_CTRL, 8},      {REG_SDRAM_CTRL, 0},
        {REG_WIN_WDATA, 2},  {REG_SDRAM_CTRL, 0x80}, {REG_SDRAM_CTRL, 0}, {REG_SDRAM_READ_CFG, 0},
        {REG_SDRAM_WRITE_CFG, 0}, {REG_WIN_WDATA, 1}};
    EXPECT_EQ(Writes(), expected);
    // Delay-register writes are not in the expected record; they are counted apart, as a
    // difference, because the count is cumulative across the card's life.
    EXPECT_EQ(Card(0).DelayWrites() - delaysBefore, 12000u);
    EXPECT_TRUE(Card(0).Counters().sdramReady);
}

// Each row sends one sub-command and checks its reply, its ordered port writes and how many delay
// writes it made.
TEST_F(IoctlTest, SubCommandsWriteTheirSequencesAndReturnZeroInTheFirstWord) {
    struct Row {
        uint32_t subCommand, value;
        std::vector<uint32_t> offsets;  // registers written, in order
        std::vector<uint32_t> values;   // their values (DMA_ADDR: any nonzero bus address)
        uint64_t delays;
        bool refused = false;  // the request fails and writes nothing
    };
    // The unknown sub-commands 7 and 0xFFFFFFFF still succeed, write nothing and reply zero.
    // ARM_WRITE with value 0 arms the whole 0x80000-byte block, and 188 * 40 = 7520 arms exactly
    // 7520. The value 0x80004 is larger than the block and 190 is not a multiple of 4, so both are
    // refused.
    const Row rows[] = {
        {CARD_CMD_SET_RUN, 5, {REG_RUN}, {5}, 0},
        {CARD_CMD_SET_RUN, 0, {REG_RUN}, {0}, 0},
        {7, 9, {}, {}, 0},
        {0xFFFFFFFF, 1, {}, {}, 0},
        {CARD_CMD_ARM_READ, 0, {REG_DMA_ADDR, REG_DMA_LEN, REG_INTCSR, REG_DMA_START}, {0, 0x80000, 2, 0x100}, 0},
        {CARD_CMD_ARM_WRITE, 0, {REG_DMA_ADDR, REG_DMA_LEN, REG_INTCSR, REG_DMA_START}, {0, 0x80000, 2, 1}, 0},
        // A block to the card may be short: its length in the value word.
        {CARD_CMD_ARM_WRITE, 188 * 40, {REG_DMA_ADDR, REG_DMA_LEN, REG_INTCSR, REG_DMA_START}, {0, 7520, 2, 1}, 0},
        {CARD_CMD_ARM_WRITE, 0x80000, {REG_DMA_ADDR, REG_DMA_LEN, REG_INTCSR, REG_DMA_START}, {0, 0x80000, 2, 1}, 0},
        {CARD_CMD_ARM_WRITE, 4, {REG_DMA_ADDR, REG_DMA_LEN, REG_INTCSR, REG_DMA_START}, {0, 4, 2, 1}, 0},
        // Longer than the block, or not in whole words: refused, not clamped.
        {CARD_CMD_ARM_WRITE, 0x80004, {}, {}, 0, true},
        {CARD_CMD_ARM_WRITE, 0xFFFFFFFF, {}, {}, 0, true},
        {CARD_CMD_ARM_WRITE, 190, {}, {}, 0, true},
        // A capture block is always whole: its value word means nothing.
        {CARD_CMD_ARM_READ, 188, {REG_DMA_ADDR, REG_DMA_LEN, REG_INTCSR, REG_DMA_START}, {0, 0x80000, 2, 0x100}, 0},
        {CARD_CMD_STROBE_OUT_RATE, 0, {REG_OUT_RATE, REG_OUT_RATE}, {1, 0}, 1000000},
        {CARD_CMD_CYCLE_AUX_MASK, 0, {REG_AUX_MASK, REG_AUX_MASK}, {0, 0xFFFF}, 1000000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("sub-command " + std::to_string(row.subCommand) + " value " + std::to_string(row.value));
        const uint64_t delaysBefore = Card(0).DelayWrites();
        RegCommand reply{};
        const Result r = Command(h, row.subCommand, row.value, &reply);
        // A refused row must fail with ERROR_INVALID_PARAMETER before any port is written;
        // continue skips the reply checks, which would mean nothing here.
        if (row.refused) {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
            EXPECT_TRUE(Writes().empty());
            continue;
        }
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.bytes, 8u);
        EXPECT_EQ(reply.value, 0u);
        // The sub-command word comes back unchanged, while the value word is overwritten with
        // zero.
        EXPECT_EQ(reply.subCommand, row.subCommand);
        const auto writes = Writes();
        // ASSERT rather than EXPECT, so that the indexed loop below never reads past row.offsets
        // when the counts differ.
        ASSERT_EQ(writes.size(), row.offsets.size());
        for (size_t i = 0; i < writes.size(); ++i) {
            EXPECT_EQ(writes[i].offset, row.offsets[i]);
            // For DMA_ADDR only a nonzero value is required, since the bus address is the
            // platform's choice; every other register must match row.values exactly.
            if (row.offsets[i] == REG_DMA_ADDR) {
                EXPECT_NE(writes[i].value, 0u);
            } else {
                EXPECT_EQ(writes[i].value, row.values[i]);
            }
        }
        // Only STROBE_OUT_RATE and CYCLE_AUX_MASK wait, at one million delay writes each; every
        // other row must add none.
        EXPECT_EQ(Card(0).DelayWrites() - delaysBefore, row.delays);
    }
}

// Each row names an input size and an output size, and states whether the request succeeds, how
// many bytes come back and how many ports were written.
TEST_F(IoctlTest, BuffersAreCheckedBeforeThePortsAndRepliesFitTheOutput) {
    struct Row {
        const char* name;
        uint32_t code;
        std::vector<uint32_t> input;
        DWORD inSize, outSize;
        bool ok;
        DWORD bytes;
        size_t portWrites;
    };
    // Two rows write a port and then fail: the register write with no output, and the command
    // whose output is too short. Every other refused row must write nothing. A read given only its
    // 4-byte offset still returns all 12 bytes, 0xFC is the last register offset accepted, and a
    // file pointer of 0x80001 is accepted.
    const Row rows[] = {
        {"register write, no output: written, then refused", VEXLOR_IOCTL_REG_WRITE, {REG_RUN, 1, 0}, 12, 0, false, 0, 1},
        {"register read, no output", VEXLOR_IOCTL_REG_READ, {REG_HW_VERSION, 0, 0}, 12, 0, false, 0, 0},
        {"register read, offset only", VEXLOR_IOCTL_REG_READ, {REG_HW_VERSION}, 4, 12, true, 12, 0},
        {"register read, no buffer", VEXLOR_IOCTL_REG_READ, {}, 0, 0, false, 0, 0},
        {"register write, value missing", VEXLOR_IOCTL_REG_WRITE, {REG_RUN}, 4, 12, false, 0, 0},
        {"register write past the range", VEXLOR_IOCTL_REG_WRITE, {0xFD, 1, 0}, 12, 12, false, 0, 0},
        {"register write far out", VEXLOR_IOCTL_REG_WRITE, {0xFFFFFFFE, 1, 0}, 12, 12, false, 0, 0},
        {"register write, last word", VEXLOR_IOCTL_REG_WRITE, {0xFC, 1, 0}, 12, 12, true, 12, 1},
        {"register read past the range", VEXLOR_IOCTL_REG_READ, {0x100, 0, 0}, 12, 12, false, 0, 0},
        {"command, sub-command missing", VEXLOR_IOCTL_INTCSR, {5}, 4, 8, false, 0, 0},
        {"command, short output: run, then refused", VEXLOR_IOCTL_INTCSR, {1, CARD_CMD_SET_RUN}, 8, 4, false, 0, 1},
        {"file pointer 0x80001", VEXLOR_IOCTL_SETFILEPOINTER, {0x80001}, 4, 4, true, 4, 0},
        {"file pointer 0x80000", VEXLOR_IOCTL_SETFILEPOINTER, {0x80000}, 4, 4, true, 4, 0},
        {"file pointer, no output", VEXLOR_IOCTL_SETFILEPOINTER, {0x10}, 4, 0, true, 0, 0},
        {"file pointer, no input", VEXLOR_IOCTL_SETFILEPOINTER, {}, 0, 4, false, 0, 0},
        {"head value", VEXLOR_IOCTL_DMAHEADADD, {0x1234}, 4, 8, true, 8, 0},
        {"head value, short output", VEXLOR_IOCTL_DMAHEADADD, {0x1234}, 4, 4, false, 0, 0},
        {"window read, address only", VEXLOR_IOCTL_INDIRECT_READ, {3}, 4, 12, true, 12, 2},
        {"window write, data missing", VEXLOR_IOCTL_INDIRECT_WRITE, {3}, 4, 12, false, 0, 0},
        {"unknown code 0x222010", 0x222010, {1, 2, 3}, 12, 12, false, 0, 0},
        {"event, no handle", VEXLOR_IOCTL_SET_EVENT, {}, 0, 0, false, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Eight zeroed words cover every row's input (at most three words) and output (at most 12
        // bytes). Input and output share the buffer, as they do in the helpers.
        std::vector<uint32_t> buffer(8, 0);
        std::copy(row.input.begin(), row.input.end(), buffer.begin());
        // A zero size passes a null pointer, so the driver sees no buffer at all rather than an
        // empty one.
        const Result r = Ioctl(h, row.code, row.inSize ? buffer.data() : nullptr, row.inSize,
                               row.outSize ? buffer.data() : nullptr, row.outSize);
        EXPECT_EQ(r.ok, row.ok);
        if (!row.ok) {
            // Every failure in this table, the unknown code 0x222010 included, must report
            // ERROR_INVALID_PARAMETER.
            EXPECT_EQ(r.error, ERROR_INVALID_PARAMETER);
        }
        // A failed request must report zero bytes, never a partial reply.
        EXPECT_EQ(r.bytes, row.bytes);
        EXPECT_EQ(Writes().size(), row.portWrites);
    }
}

TEST_F(IoctlTest, RegisterAndWindowRequestsReturnWhatTheCardHolds) {
    RegWrite(h, REG_OUT_RATE, 4750000);
    EXPECT_EQ(RegRead(h, REG_OUT_RATE), 4750000u);
    EXPECT_EQ(RegRead(h, REG_HW_VERSION), machine::CARD_DEFAULT_HW_VERSION);

    RegAccess a{7, 0x1234, 0xABCD};
    ASSERT_TRUE(Ioctl(h, VEXLOR_IOCTL_INDIRECT_WRITE, &a, sizeof a, &a, sizeof a).ok);
    EXPECT_EQ(a.result, 0xABCDu);  // returned as it came
    a = {7, 0, 0};
    ASSERT_TRUE(Ioctl(h, VEXLOR_IOCTL_INDIRECT_READ, &a, sizeof a, &a, sizeof a).ok);
    // The window read returns 0x1234, the value the write above stored at window address 7.
    EXPECT_EQ(a.result, 0x1234u);
    a = {9, 0x55AA, 0};
    const Result r = Ioctl(h, VEXLOR_IOCTL_INDIRECT_WRITE_READ, &a, sizeof a, &a, sizeof a);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, 12u);
    // Write-then-read returns the value it has just written.
    EXPECT_EQ(a.result, 0x55AAu);
    // A window write records ADDR, WDATA, CMD 6 and a window read records ADDR, CMD 5.
    // Write-then-read records both in that order. The read of WIN_RDATA is not a write, so it does
    // not appear here.
    const std::vector<PortWriteRecord> expected = {
        {REG_OUT_RATE, 4750000}, {REG_WIN_ADDR, 7}, {REG_WIN_WDATA, 0x1234}, {REG_WIN_CMD, 6}, {REG_WIN_ADDR, 7},
        {REG_WIN_CMD, 5},        {REG_WIN_ADDR, 9}, {REG_WIN_WDATA, 0x55AA}, {REG_WIN_CMD, 6}, {REG_WIN_ADDR, 9},
        {REG_WIN_CMD, 5}};
    EXPECT_EQ(Writes(), expected);
}

TEST_F(IoctlTest, DeviceControlTracesItsEntryAndTheHandlers) {
    // Clearing the log first leaves only the trace from the two requests below.
    DbgLogClear();
    RegRead(h, REG_HW_VERSION);
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(RegisterEvent(h, event));
    const std::string log = Log();
    EXPECT_NE(log.find("Vexlor: Entering VexlorDevice::Device Control, IRP: Major=0xe Minor=0x0 Flags=0x"),
              std::string::npos)
        << log;
    // 0xc is 12 bytes in and out, as RegRead passes a RegAccess both ways.
    EXPECT_NE(log.find("Vexlor:  Code=0x222028 InputSize=0xc OutputSize=0xc\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Vexlor: Entering VexlorDevice::VEXLOR_IOCTL_REG_READ_Handler, IRP: Major=0xe"),
              std::string::npos)
        << log;
    // Input 0x4 and output 0x0 are the sizes RegisterEvent passes, so this line is the
    // registration's pass through the Device Control entry.
    EXPECT_NE(log.find(" Code=0x22200c InputSize=0x4 OutputSize=0x0\n"), std::string::npos) << log;
    // The registration is traced at Device Control's entry but must not produce a handler line of
    // its own.
    EXPECT_EQ(log.find("SET_EVENT_Handler"), std::string::npos);
    CloseHandle(event);
}

TEST_F(IoctlTest, EventRegistrationChecksTheHandleAndKeepsTheLastGoodOne) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(RegisterEvent(h, event));

    HANDLE waitOnly = nullptr;
    // The duplicate carries only SYNCHRONIZE access, which is why the driver refuses it with
    // ERROR_ACCESS_DENIED.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &waitOnly, SYNCHRONIZE, FALSE, 0));
    struct Row {
        const char* name;
        HANDLE handle;
        DWORD error;
    };
    const Row rows[] = {
        {"not a handle", reinterpret_cast<HANDLE>(uintptr_t{0x7FFFFFF0}), ERROR_INVALID_HANDLE},
        {"the device, not an event", h, ERROR_INVALID_HANDLE},
        {"an event handle that may only wait", waitOnly, ERROR_ACCESS_DENIED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EventRegistration e{static_cast<uint32_t>(reinterpret_cast<uintptr_t>(row.handle))};
        const Result r = Ioctl(h, VEXLOR_IOCTL_SET_EVENT, &e, sizeof e, nullptr, 0);
        EXPECT_FALSE(r.ok);
        // Passing the device's own handle only has to fail; the test pins no particular error code
        // for it.
        if (row.handle == h) {
            EXPECT_NE(r.error, 0u);  // a type mismatch, whatever its code
        } else {
            EXPECT_EQ(r.error, row.error);
        }
    }
    // The first event is still the one signalled; closing the handle does
    // not take it from the driver.
    ASSERT_TRUE(Command(h, CARD_CMD_INIT_SDRAM).ok);
    ASSERT_TRUE(Command(h, CARD_CMD_ARM_WRITE).ok);
    // The event must be signalled within WAIT_LIMIT_MS (20 s), which shows that the three refused
    // registrations left the first event in place.
    EXPECT_EQ(WaitForSingleObject(event, WAIT_LIMIT_MS), WAIT_OBJECT_0);
    CloseHandle(waitOnly);
    CloseHandle(event);
}

}  // namespace
