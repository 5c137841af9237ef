// Reads, writes, the queued block transfers, the interrupt path and cancel,
// and the capture and playout protocols end to end against the card.
#include <atomic>
#include <cstring>
#include <optional>
#include <thread>

#include "machine/ts_generator.h"
#include "platform/kernel/hal_test.h"
#include "tests/driver/driver_test_util.h"
#include "tests/support/file_helpers.h"

namespace {

using namespace drivertest;
using testsupport::BootOptions;
using testsupport::CardSetup;

constexpr DWORD MiB = 1u << 20;

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return v;
}

// A request run on its own thread, for requests that wait in the queue.
struct Pending {
    std::thread thread;
    std::atomic<bool> done{false};
    BOOL ok = FALSE;
    DWORD error = 0, bytes = 0;
    std::vector<uint8_t> buffer;

    void Read(HANDLE h, DWORD length) {
        handle = h;
        buffer.assign(length, 0);
        thread = std::thread([this, h, length] {
            ok = ReadFile(h, buffer.data(), length, &bytes, nullptr);
            error = ok ? 0 : GetLastError();
            done = true;
        });
    }
    void Transfer(HANDLE h, DWORD code, std::vector<uint8_t> data) {
        handle = h;
        buffer = std::move(data);
        thread = std::thread([this, h, code] {
            ok = DeviceIoControl(h, code, nullptr, 0, buffer.data(), static_cast<DWORD>(buffer.size()), &bytes, nullptr);
            error = ok ? 0 : GetLastError();
            done = true;
        });
    }
    void Join() {
        if (thread.joinable()) thread.join();
    }
    // A test that stops early leaves no request behind to wait for.
    ~Pending() {
        if (thread.joinable() && !done) CancelIoEx(handle, nullptr);
        Join();
    }
    HANDLE handle = INVALID_HANDLE_VALUE;
};

class TransferTest : public testsupport::StackFixture {
protected:
    void Start(CardSetup cardSetup = {}) {
        BootOptions options;
        cardSetup.pace = false;
        options.cards = {cardSetup};
        Boot(options);
        h = OpenCard(0);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        ASSERT_TRUE(RegisterEvent(h, event));
        ASSERT_TRUE(Command(h, CARD_CMD_INIT_SDRAM).ok);
        DbgLogClear();
    }
    // A card whose input is a 38 Mbit/s generator.
    void StartCapturingCard() {
        CardSetup cardSetup;
        cardSetup.input = "generator:38";
        Start(cardSetup);
    }
    // Closes what Start opened and shuts the stack down, for the next row.
    void EndRow() {
        CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
        CloseHandle(event);
        event = nullptr;
        Shutdown();
    }
    void Run(uint32_t direction) {
        ASSERT_TRUE(Command(h, CARD_CMD_SET_RUN, 0).ok);
        RegWrite(h, REG_DIRECTION, direction);
        ASSERT_TRUE(Command(h, CARD_CMD_SET_RUN, 1).ok);
    }
    // A block transfer that waits for a card that never moves it (nothing
    // captured): the device queue is blocked behind it.
    void Block(Pending& blocker, HANDLE on) {
        blocker.Transfer(on, VEXLOR_IOCTL_DMAREAD, std::vector<uint8_t>(4096));
        ASSERT_TRUE(WaitForLog("Physical address"));
    }
    void TearDown() override {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        if (event) CloseHandle(event);
        StackFixture::TearDown();
    }
    HANDLE h = INVALID_HANDLE_VALUE;
    HANDLE event = nullptr;
};

TEST_F(TransferTest, ReadsAndWritesCopyAtTheStartOfTheCommonBuffer) {
    Start();
    const std::vector<uint8_t> data = Pattern(3 * MiB, 1);
    struct Row {
        bool write;
        DWORD length;
        DWORD expected;
    };
    const Row rows[] = {
        {true, 3 * MiB, 2 * MiB}, {false, 100, 100}, {false, 3 * MiB, 2 * MiB}, {true, 0, 0}, {false, 0, 0},
        {true, 10, 10},           {false, 20, 20},
    };
    std::vector<uint8_t> expect(data.begin(), data.begin() + 2 * MiB);
    for (const Row& row : rows) {
        SCOPED_TRACE((row.write ? "write " : "read ") + std::to_string(row.length));
        DWORD bytes = 12345;
        if (row.write) {
            std::vector<uint8_t> source = row.length == 10 ? Pattern(10, 2) : data;
            ASSERT_TRUE(WriteFile(h, source.data(), row.length, &bytes, nullptr));
            std::copy(source.begin(), source.begin() + row.expected, expect.begin());
        } else {
            std::vector<uint8_t> got(row.length + 1, 0xEE);
            ASSERT_TRUE(ReadFile(h, got.data(), row.length, &bytes, nullptr));
            EXPECT_TRUE(std::equal(got.begin(), got.begin() + row.expected, expect.begin()));
            EXPECT_EQ(got[row.length], 0xEE);
        }
        EXPECT_EQ(bytes, row.expected);
    }
    // A zero length never enters the queue.
    EXPECT_EQ(Occurrences(Log(), "Entering VexlorDevice::Read, "), 4u);
    EXPECT_EQ(Occurrences(Log(), "Entering VexlorDevice::SerialRead, "), 3u);
}

TEST_F(TransferTest, QueuedReadsRunInIssueOrderAndACancelledOneLeavesTheQueueRunning) {
    Start();
    HANDLE blockHandle = OpenCard(0);
    Pending blocker, first, cancelled, second;
    Block(blocker, blockHandle);
    PDEVICE_OBJECT device = PnpTopDevice(Node(0));
    first.Read(h, 100);
    ASSERT_TRUE(WaitQueued(device, 1));
    HANDLE other = OpenCard(0);
    cancelled.Read(other, 150);
    ASSERT_TRUE(WaitQueued(device, 2));
    second.Read(h, 200);
    ASSERT_TRUE(WaitQueued(device, 3));

    ASSERT_TRUE(CancelIoEx(other, nullptr));
    cancelled.Join();
    EXPECT_FALSE(cancelled.ok);
    EXPECT_EQ(cancelled.error, ERROR_OPERATION_ABORTED);
    EXPECT_NE(Log().find("Vexlor: IRP canceled IRP: Major=0x3 Minor=0x0 Flags="), std::string::npos) << Log();
    EXPECT_FALSE(first.done);

    // The transfer that never ends on its own is cancelled too; the queue runs on.
    ASSERT_TRUE(CancelIoEx(blockHandle, nullptr));
    blocker.Join();
    EXPECT_FALSE(blocker.ok);
    EXPECT_EQ(blocker.error, ERROR_OPERATION_ABORTED);
    first.Join();
    second.Join();
    EXPECT_TRUE(first.ok);
    EXPECT_TRUE(second.ok);
    EXPECT_EQ(first.bytes, 100u);
    EXPECT_EQ(second.bytes, 200u);
    const std::string log = Log();
    const size_t a = log.find("Entering VexlorDevice::SerialRead, IRP: Major=0x3 Minor=0x0 Flags=0x104\nVexlor:  Length=0x64\n");
    const size_t b = log.find("Entering VexlorDevice::SerialRead, IRP: Major=0x3 Minor=0x0 Flags=0x104\nVexlor:  Length=0xc8\n");
    ASSERT_NE(a, std::string::npos) << log;
    ASSERT_NE(b, std::string::npos) << log;
    EXPECT_LT(a, b);
    EXPECT_EQ(Occurrences(log, "Length=0x96\n"), 2u);  // its Read and its cancel, never its SerialRead
    CloseHandle(other);
    CloseHandle(blockHandle);
}

TEST_F(TransferTest, CleanUpCancelsOnlyTheClosingFileObjectsRequests) {
    Start();
    HANDLE blockHandle = OpenCard(0);
    HANDLE closing = OpenCard(0);
    Pending blocker, mine, theirs;
    Block(blocker, blockHandle);
    PDEVICE_OBJECT device = PnpTopDevice(Node(0));
    mine.Read(closing, 64);
    ASSERT_TRUE(WaitQueued(device, 1));
    theirs.Read(h, 128);
    ASSERT_TRUE(WaitQueued(device, 2));

    CloseHandle(closing);
    mine.Join();
    EXPECT_FALSE(mine.ok);
    EXPECT_EQ(mine.error, ERROR_OPERATION_ABORTED);
    EXPECT_FALSE(theirs.done);

    // Closing the blocker's handle ends its transfer in progress the same way.
    CloseHandle(blockHandle);
    blocker.Join();
    EXPECT_EQ(blocker.error, ERROR_OPERATION_ABORTED);
    theirs.Join();
    EXPECT_TRUE(theirs.ok);
    EXPECT_EQ(theirs.bytes, 128u);
}

// A capture stopped while a transfer read waits ends it with what came
// (here nothing), not with the length asked for; so does the plain read
// that follows an armed block the stop ended.
TEST_F(TransferTest, AStoppedCaptureEndsAWaitingTransferReadWithWhatCame) {
    Start();  // the null input: nothing ever arrives
    Run(1);
    Pending read;
    read.Transfer(h, VEXLOR_IOCTL_DMAREAD, std::vector<uint8_t>(MiB, 0xAA));
    ASSERT_TRUE(WaitForLog("Physical address"));
    EXPECT_FALSE(read.done.load());
    ASSERT_TRUE(Command(h, CARD_CMD_SET_RUN, 0).ok);
    read.Join();
    EXPECT_TRUE(read.ok);
    EXPECT_EQ(read.bytes, 0u);
    EXPECT_EQ(WaitForSingleObject(event, WAIT_LIMIT_MS), WAIT_OBJECT_0);  // that block's signal

    ASSERT_TRUE(Command(h, CARD_CMD_ARM_READ).ok);
    EXPECT_EQ(WaitForSingleObject(event, WAIT_LIMIT_MS), WAIT_OBJECT_0);
    std::vector<uint8_t> buffer(DMA_BLOCK_SIZE);
    DWORD bytes = 1;
    ASSERT_TRUE(ReadFile(h, buffer.data(), DMA_BLOCK_SIZE, &bytes, nullptr));
    EXPECT_EQ(bytes, 0u);
}

TEST_F(TransferTest, TransferWriteOfOneMebibyteProgramsTheCardAndCompletes) {
    Start();
    Card(0).RecordPortWrites(true);
    Card(0).TakePortWrites();
    const std::vector<uint8_t> data = Pattern(MiB, 3);
    DWORD bytes = 0;
    std::vector<uint8_t> buffer = data;
    ASSERT_TRUE(DeviceIoControl(h, VEXLOR_IOCTL_DMAWRITE, nullptr, 0, buffer.data(), MiB, &bytes, nullptr));
    EXPECT_EQ(bytes, MiB);
    EXPECT_EQ(WaitForSingleObject(event, WAIT_LIMIT_MS), WAIT_OBJECT_0);

    const auto blocks = Card(0).DeliveredBlocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_FALSE(blocks[0].toHost);
    EXPECT_EQ(blocks[0].length, MiB);
    EXPECT_EQ(blocks[0].checksum, testsupport::BlockChecksum(data.data(), data.size()));
    const uint32_t bus = static_cast<uint32_t>(blocks[0].busAddress);
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {REG_XFER_SETUP, 1}, {REG_SDRAM_CTRL, 4}, {REG_SDRAM_CTRL, 0}, {REG_SDRAM_CTRL, 8},
        {REG_SDRAM_CTRL, 0}, {REG_XFER_SETUP, 5}, {REG_SDRAM_WRITE_CFG, 0x10000}, {REG_XFER_SETUP, 1},
        {REG_SDRAM_CTRL, 0x20}, {REG_INTCSR, 0}, {REG_DMA_ADDR, bus}, {REG_DMA_LEN, MiB},
        {REG_INTCSR, 2}, {REG_DMA_START, 1}, {REG_INTCSR, 0}};
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    for (const auto& w : Card(0).TakePortWrites()) writes.push_back({w.offset, w.value});
    EXPECT_EQ(writes, expected);
    const std::string log = Log();
    EXPECT_NE(log.find("Vexlor: Entering VexlorDevice::Serial_VEXLOR_IOCTL_DMAWRITE_Handler, IRP: Major=0xe"),
              std::string::npos);
    // "Physical address" ends no line: the next message goes on without the prefix.
    EXPECT_EQ(log.find("Vexlor: Physical address\n"), std::string::npos);
    EXPECT_NE(log.find("Physical address"), std::string::npos);
}

TEST_F(TransferTest, ATransferWithoutMemoryForItsObjectFailsAndWritesNothing) {
    Start();
    Card(0).RecordPortWrites(true);
    KernelFaults faults;
    faults.poolFailAfter = 1;
    KernelSetFaults(faults);
    std::vector<uint8_t> buffer(4096);
    const Result r = Ioctl(h, VEXLOR_IOCTL_DMAWRITE, nullptr, 0, buffer.data(), 4096);
    KernelFaultsClear();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, RtlNtStatusToDosError(STATUS_INSUFFICIENT_RESOURCES));
    EXPECT_TRUE(Card(0).TakePortWrites().empty());
    EXPECT_NE(Log().find("\nunable to allocate transfer object: c000009a\n"), std::string::npos) << Log();
    // The queue runs on.
    DWORD bytes = 0;
    EXPECT_TRUE(ReadFile(h, buffer.data(), 16, &bytes, nullptr));
}

TEST_F(TransferTest, LongTransfersGoOnSegmentBySegment) {
    CardSetup cardSetup;
    cardSetup.memoryOutput = true;
    Start(cardSetup);
    Run(0);
    std::vector<uint8_t> data = Pattern(3 * MiB, 4);
    DWORD bytes = 0;
    std::vector<uint8_t> buffer = data;
    ASSERT_TRUE(DeviceIoControl(h, VEXLOR_IOCTL_DMAWRITE, nullptr, 0, buffer.data(), 3 * MiB, &bytes, nullptr));
    EXPECT_EQ(bytes, 3 * MiB);
    ASSERT_TRUE(Output(0)->WaitBytes(3 * MiB, std::chrono::milliseconds(WAIT_LIMIT_MS)));
    EXPECT_TRUE(Output(0)->Bytes() == data);
    EXPECT_EQ(Card(0).DeliveredBlocks().size(), 2u);  // 2 MiB, then 1 MiB
}

TEST_F(TransferTest, TransferReadBringsTheCardsBlockIntoTheCallersBuffer) {
    StartCapturingCard();
    Run(1);
    std::vector<uint8_t> buffer(DMA_BLOCK_SIZE);
    DWORD bytes = 0;
    ASSERT_TRUE(DeviceIoControl(h, VEXLOR_IOCTL_DMAREAD, nullptr, 0, buffer.data(), DMA_BLOCK_SIZE, &bytes, nullptr));
    EXPECT_EQ(bytes, DMA_BLOCK_SIZE);
    std::vector<uint8_t> expected(DMA_BLOCK_SIZE);
    machine::TsGenerator(38'000'000).Read(expected.data(), expected.size());
    EXPECT_TRUE(buffer == expected);
    // An empty transfer completes at once and writes nothing.
    Card(0).RecordPortWrites(true);
    const Result r = Ioctl(h, VEXLOR_IOCTL_DMAREAD, nullptr, 0, nullptr, 0);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_TRUE(Card(0).TakePortWrites().empty());
}

TEST_F(TransferTest, SurpriseRemovalEndsATransferInProgressWithDeletePending) {
    Start();
    Pending blocker, queued;
    Block(blocker, h);
    queued.Read(h, 32);
    ASSERT_TRUE(WaitQueued(PnpTopDevice(Node(0)), 1));
    Card(0).Unplug();
    blocker.Join();
    EXPECT_FALSE(blocker.ok);
    EXPECT_EQ(blocker.error, ERROR_DELETE_PENDING);
    queued.Join();  // ends one way or the other; nothing hangs
}

// A transfer that ends by cancel or by clean-up disarms the card: the
// segment it had armed may still move when data arrives, but it raises no
// interrupt and signals no event (a stray wake for whatever the card is used
// for next).
TEST_F(TransferTest, ACancelledOrCleanedUpTransferLeavesTheCardDisarmed) {
    struct Row {
        const char* name;
        bool cleanUp;  // else cancelled
    };
    const Row rows[] = {{"cancelled", false}, {"cleaned up", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StartCapturingCard();
        HANDLE transferHandle = OpenCard(0);
        Pending blocker;
        Block(blocker, transferHandle);  // armed; nothing is captured yet
        if (row.cleanUp) {
            CloseHandle(transferHandle);
        } else {
            ASSERT_TRUE(CancelIoEx(transferHandle, nullptr));
        }
        blocker.Join();
        EXPECT_EQ(blocker.error, ERROR_OPERATION_ABORTED);
        // Now the card captures, and the segment it was given ends.
        Run(1);
        ASSERT_TRUE(Card(0).WaitUntil([](const machine::CardCounters& c) { return c.blocksToHost >= 1; },
                                      std::chrono::milliseconds(WAIT_LIMIT_MS)));
        HalTestWaitDeliveryIdle();
        KeFlushQueuedDpcs();
        EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        if (!row.cleanUp) CloseHandle(transferHandle);
        EndRow();
    }
}

// A cancel or a clean-up that arrives while the transfer is being started is
// left to the start to act on: the request ends cancelled, once, nothing is
// freed under the start, and the queue runs on. A hook holds the start while
// the cancel or the clean-up runs to its end on another thread: at the
// prelude's last write (the request not yet cancellable), or as the transfer
// asks for its channel (the cancel routine set, the transfer object in use).
TEST_F(TransferTest, ACancelOrCleanUpDuringTheStartEndsTheTransferOnceAndTheQueueRunsOn) {
    enum class At { Prelude, ChannelRequest };
    struct Row {
        const char* name;
        bool cleanUp;  // else cancelled
        At at;
    };
    const Row rows[] = {
        {"cancelled in the prelude", false, At::Prelude},
        {"cleaned up in the prelude", true, At::Prelude},
        {"cancelled as it asks for its channel", false, At::ChannelRequest},
        {"cleaned up as it asks for its channel", true, At::ChannelRequest},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StartCapturingCard();
        HANDLE transferHandle = OpenCard(0);
        ASSERT_NE(transferHandle, INVALID_HANDLE_VALUE);
        std::atomic<bool> fired{false}, interrupted{false};
        const auto interrupt = [&] {
            if (fired.exchange(true)) return;
            std::thread([&] {
                interrupted = row.cleanUp ? CloseHandle(transferHandle) : CancelIoEx(transferHandle, nullptr);
            }).join();
        };
        if (row.at == At::Prelude) {
            Card(0).SetPortWriteHook([&](uint32_t offset, uint32_t value) {
                // The read prelude's last write.
                if (offset == REG_SDRAM_CTRL && value == 0x10) interrupt();
            });
        } else {
            HalTestSetChannelRequestHook(interrupt);
        }
        Pending started;
        started.Transfer(transferHandle, VEXLOR_IOCTL_DMAREAD, std::vector<uint8_t>(4096));
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_LIMIT_MS);
        while (!started.done && std::chrono::steady_clock::now() < end) std::this_thread::yield();
        ASSERT_TRUE(started.done) << "the request was left waiting for a card that never moves";
        started.Join();
        Card(0).SetPortWriteHook(nullptr);
        HalTestSetChannelRequestHook(nullptr);
        EXPECT_TRUE(fired);
        EXPECT_TRUE(interrupted);
        EXPECT_FALSE(started.ok);
        EXPECT_EQ(started.error, ERROR_OPERATION_ABORTED);
        EXPECT_EQ(Occurrences(Log(), "Entering VexlorDevice::Serial_VEXLOR_IOCTL_DMAREAD_Handler, "), 1u);

        // The queue was started on: the next transfer runs and brings the
        // card's first captured block. The ended transfer's segment stays
        // armed on the card (disarmed only for its interrupt) until the next
        // block replaces it, so the capture starts once the next transfer's
        // block start has reached the card; before it, the first bytes would
        // go to the ended segment.
        std::atomic<bool> nextArmed{false};
        Card(0).SetPortWriteHook([&](uint32_t offset, uint32_t value) {
            if (offset == REG_DMA_START && value == DMA_START_CARD_TO_HOST) nextArmed = true;
        });
        Pending next;
        next.Transfer(h, VEXLOR_IOCTL_DMAREAD, std::vector<uint8_t>(DMA_BLOCK_SIZE));
        ASSERT_TRUE(WaitForLog("Physical address", 2));  // armed in place of the ended one
        const auto armEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_LIMIT_MS);
        while (!nextArmed && std::chrono::steady_clock::now() < armEnd) std::this_thread::yield();
        Card(0).SetPortWriteHook(nullptr);
        ASSERT_TRUE(nextArmed) << "the next transfer's block never reached the card";
        Run(1);
        next.Join();
        ASSERT_TRUE(next.ok) << next.error;
        std::vector<uint8_t> expected(DMA_BLOCK_SIZE);
        machine::TsGenerator(38'000'000).Read(expected.data(), expected.size());
        EXPECT_TRUE(next.buffer == expected);

        if (!row.cleanUp) CloseHandle(transferHandle);
        EndRow();
    }
}

// At removal the requests waiting behind the transfer in progress are
// cancelled before that transfer ends, so none of them starts on the
// departing card (a queued transfer would program it and wait for ever).
TEST_F(TransferTest, RemovalCancelsTheQueueBeforeItEndsTheTransferInProgress) {
    struct Row {
        const char* name;
        bool surprise;
    };
    const Row rows[] = {{"surprise removal", true}, {"removal", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Start();
        PDEVICE_OBJECT device = PnpTopDevice(Node(0));
        Pending blocker, transfer, read;
        Block(blocker, h);
        transfer.Transfer(h, VEXLOR_IOCTL_DMAREAD, std::vector<uint8_t>(4096));
        ASSERT_TRUE(WaitQueued(device, 1));
        read.Read(h, 32);
        ASSERT_TRUE(WaitQueued(device, 2));
        if (row.surprise) Card(0).Unplug();
        else ASSERT_EQ(PnpSend(Node(0), PnpRequest::Remove), STATUS_SUCCESS);
        blocker.Join();
        EXPECT_EQ(blocker.error, ERROR_DELETE_PENDING);
        EXPECT_EQ(Occurrences(Log(), "Entering VexlorDevice::Serial_VEXLOR_IOCTL_DMAREAD_Handler, "), 1u);
        for (Pending* queued : {&transfer, &read}) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_LIMIT_MS);
            while (!queued->done && std::chrono::steady_clock::now() < end) std::this_thread::yield();
            ASSERT_TRUE(queued->done);
            queued->Join();
            EXPECT_FALSE(queued->ok);
            EXPECT_EQ(queued->error, ERROR_OPERATION_ABORTED);
        }
        EXPECT_EQ(Occurrences(Log(), "Entering VexlorDevice::SerialRead, "), 0u);
        EndRow();
    }
}

TEST_F(TransferTest, CaptureProtocolDeliversTheInputBlockAfterBlock) {
    StartCapturingCard();
    Run(1);
    constexpr size_t BLOCKS = 4;
    std::vector<uint8_t> captured(BLOCKS * DMA_BLOCK_SIZE);
    for (size_t i = 0; i < BLOCKS; ++i) {
        ASSERT_TRUE(Command(h, CARD_CMD_ARM_READ).ok);
        ASSERT_EQ(WaitForSingleObject(event, WAIT_LIMIT_MS), WAIT_OBJECT_0);
        DWORD bytes = 0;
        ASSERT_TRUE(ReadFile(h, captured.data() + i * DMA_BLOCK_SIZE, DMA_BLOCK_SIZE, &bytes, nullptr));
        ASSERT_EQ(bytes, DMA_BLOCK_SIZE);
    }
    std::vector<uint8_t> expected(captured.size());
    machine::TsGenerator(38'000'000).Read(expected.data(), expected.size());
    EXPECT_TRUE(captured == expected);
}

TEST_F(TransferTest, PlayoutProtocolEmitsTheBytesWritten) {
    CardSetup cardSetup;
    cardSetup.memoryOutput = true;
    Start(cardSetup);
    Run(0);
    constexpr size_t BLOCKS = 3;
    std::vector<uint8_t> sent;
    for (size_t i = 0; i < BLOCKS; ++i) {
        const std::vector<uint8_t> block = Pattern(DMA_BLOCK_SIZE, 10 + static_cast<uint32_t>(i));
        DWORD bytes = 0;
        ASSERT_TRUE(WriteFile(h, block.data(), DMA_BLOCK_SIZE, &bytes, nullptr));
        ASSERT_EQ(bytes, DMA_BLOCK_SIZE);
        ASSERT_TRUE(Command(h, CARD_CMD_ARM_WRITE).ok);
        ASSERT_EQ(WaitForSingleObject(event, WAIT_LIMIT_MS), WAIT_OBJECT_0);
        sent.insert(sent.end(), block.begin(), block.end());
    }
    ASSERT_TRUE(Output(0)->WaitBytes(sent.size(), std::chrono::milliseconds(WAIT_LIMIT_MS)));
    EXPECT_TRUE(Output(0)->Bytes() == sent);
}

TEST_F(TransferTest, TheServiceRoutineClaimsOnlyRequestsOfTheCard) {
    struct Row {
        uint32_t intcsr;
        bool claimed;
    };
    const Row rows[] = {{1, false}, {2, false}, {0xFFFFFFFF, false}, {3, true}, {7, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE("REG_INTCSR reads " + std::to_string(row.intcsr));
        Start();
        Card(0).ForceRegister(REG_INTCSR, row.intcsr);
        Card(0).RecordPortWrites(true);
        ASSERT_TRUE(Command(h, CARD_CMD_ARM_WRITE).ok);
        if (row.claimed) {
            ASSERT_EQ(WaitForSingleObject(event, WAIT_LIMIT_MS), WAIT_OBJECT_0);
        } else {
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_LIMIT_MS);
            while (!HalTestLineMasked(Card(0).Line()) && std::chrono::steady_clock::now() < end) std::this_thread::yield();
            EXPECT_TRUE(HalTestLineMasked(Card(0).Line()));
        }
        HalTestWaitDeliveryIdle();
        KeFlushQueuedDpcs();
        EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // one signal at most
        size_t acknowledgements = 0;
        for (const auto& w : Card(0).TakePortWrites())
            if (w.offset == REG_INTCSR && w.value == 0) ++acknowledgements;
        EXPECT_EQ(acknowledgements, row.claimed ? 1u : 0u);
        Card(0).ForceRegister(REG_INTCSR, std::nullopt);
        EndRow();
    }
}

}  // namespace
