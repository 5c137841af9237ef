// The generic USB driver and the box behind it, seen from user mode: opening
// \\.\EZUSB-0, the two requests byte for byte, malformed requests, the
// bounded bulk write and its exits, and the box from the machine file.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "machine/machine.h"
#include "tests/usb/usb_fixture.h"

namespace {

using usbtest::UsbStack;

// Outcome of one vendor request: the call's result, the error read straight after it, the byte
// count the driver reports, and an eight-byte reply buffer larger than any reply asked for.
struct Reply {
    BOOL ok;
    DWORD error;
    DWORD returned;
    uint8_t bytes[8];
};

// Sends a vendor or class request with replyLength bytes of room. The rest of the buffer keeps its
// 0xEE fill, so a write past the reply length shows up. GetLastError is read at once, before
// another call can change it.
Reply Vendor(HANDLE h, const void* control, DWORD controlLength, DWORD replyLength = 5) {
    Reply r{};
    std::memset(r.bytes, 0xEE, sizeof r.bytes);
    r.ok = DeviceIoControl(h, IOCTL_EZUSB_VENDOR_OR_CLASS_REQUEST, const_cast<void*>(control), controlLength, r.bytes,
                           replyLength, &r.returned, nullptr);
    r.error = r.ok ? 0 : GetLastError();
    return r;
}

// The library's ready request, byte for byte, with a chosen alignment byte.
std::array<uint8_t, 10> ReadyRequest(uint8_t alignment = 0) {
    // Byte 4 picks the request: 0xA4 here, 0xA5 in the flush test. The malformed cases vary bytes
    // 0, 1 and 2 to get the direction, request type and recipient refusals.
    return {0x01, 0x02, 0x00, 0x01, 0xA4, alignment, 0x00, 0x00, 0x00, 0x00};
}

// The pipe number travels as a four-byte control, least significant byte first, so pipe 256 is {0,
// 1, 0, 0}. The data goes in DeviceIoControl's output buffer, and a successful write must report
// the whole length as returned.
BOOL Bulk(HANDLE h, uint32_t pipe, const void* data, DWORD length, DWORD* error = nullptr) {
    const uint8_t control[4] = {static_cast<uint8_t>(pipe), static_cast<uint8_t>(pipe >> 8),
                                static_cast<uint8_t>(pipe >> 16), static_cast<uint8_t>(pipe >> 24)};
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(h, IOCTL_EZUSB_BULK_WRITE, const_cast<uint8_t*>(control), sizeof control,
                                    const_cast<void*>(data), length, &returned, nullptr);
    if (error) *error = ok ? 0 : GetLastError();
    if (ok) {
        EXPECT_EQ(returned, length);
    }
    return ok;
}

// Pattern bytes depend on their stream position, so pieces written in order continue one pattern.
// The output side can then report the first out-of-place byte through FirstMismatch, which gives
// UINT64_MAX when there is none.
std::vector<uint8_t> Pattern(uint64_t pos, size_t n) {
    std::vector<uint8_t> v(n);
    usbtest::FillPattern(v.data(), pos, n);
    return v;
}

TEST_F(UsbStack, OpensOnlyWhileABoxIsOnItsPort) {
    // With no box plugged yet, opening fails with ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(OpenBox(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    Plug(false);
    HANDLE h = OpenBox();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The handle is kept open across the unplug.
    box->Unplug();
    // The handle outlives the box; its requests fail, a new open fails.
    DWORD error = 0;
    EXPECT_FALSE(Bulk(h, 0, "x", 1, &error));
    EXPECT_EQ(error, ERROR_DEVICE_NOT_CONNECTED);
    const auto ready = ReadyRequest();
    EXPECT_EQ(Vendor(h, ready.data(), 10).error, ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(OpenBox(), INVALID_HANDLE_VALUE);
    // A box plugged in later is served by the same device, through a new
    // handle only: the old one belonged to the box that left.
    Plug(false);
    EXPECT_FALSE(Bulk(h, 0, "x", 1, &error));
    EXPECT_EQ(error, ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(CloseHandle(h));
    h = OpenBox();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // One byte from position 0 of the pattern reaches the new box.
    EXPECT_TRUE(Bulk(h, 0, Pattern(0, 1).data(), 1));
    EXPECT_EQ(box->Counters().receivedBytes, 1u);
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(UsbStack, ReadyRequestAnswersRoomForAPassAndTheFillAndFlushDropsIt) {
    // Paced with no rate set: the box holds what it is given.
    Plug(true);
    HANDLE h = OpenBox();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The alignment byte, 0x00 or 0xCC, does not change the answer: an empty box replies 1
    // followed by a zero fill.
    for (uint8_t alignment : {0x00, 0xCC}) {
        const auto request = ReadyRequest(alignment);
        const Reply r = Vendor(h, request.data(), 10);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.returned, 5u);
        const uint8_t expected[5] = {1, 0, 0, 0, 0};
        EXPECT_EQ(std::memcmp(r.bytes, expected, 5), 0);
        // replyLength was 5, so byte 5 keeps the 0xEE fill.
        EXPECT_EQ(r.bytes[5], 0xEE) << "nothing written past the reply buffer";
    }
    // Filled until less than a pass is free.
    const auto data = Pattern(0, 60'000);
    uint32_t held = 0;
    // Writes 60,000-byte blocks until the free room drops below one pass. With no rate nothing
    // leaves the box, so held is exactly its fill.
    while (machine::USB_BOX_FIFO_BYTES - held >= machine::USB_BOX_PASS_BYTES) {
        ASSERT_TRUE(Bulk(h, 0, data.data(), 60'000));
        held += 60'000;
    }
    const auto request = ReadyRequest();
    Reply r = Vendor(h, request.data(), 10);
    ASSERT_TRUE(r.ok);
    // The expected reply is not ready (0), then held as four bytes, most significant first. For
    // example, a fill of 900,000 (0x000DBBA0) would read 00 0D BB A0.
    const uint8_t expected[5] = {0, static_cast<uint8_t>(held >> 24), static_cast<uint8_t>(held >> 16),
                                 static_cast<uint8_t>(held >> 8), static_cast<uint8_t>(held)};
    EXPECT_EQ(std::memcmp(r.bytes, expected, 5), 0) << "not ready; the fill, most significant byte first";
    // One block fewer would have left room for a pass.
    ASSERT_GE(machine::USB_BOX_FIFO_BYTES - held + 60'000, machine::USB_BOX_PASS_BYTES);
    // A shorter reply buffer gets the first bytes only.
    r = Vendor(h, request.data(), 10, 1);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.returned, 1u);
    EXPECT_EQ(r.bytes[0], 0);
    EXPECT_EQ(r.bytes[1], 0xEE);
    // The flush request: the box drops what it holds and says how much.
    auto flush = request;
    // Setting byte 4 to 0xA5 turns the ready request into the flush request. Its reply has no flag
    // byte, only the four count bytes, which match expected from index 1.
    flush[4] = 0xA5;
    r = Vendor(h, flush.data(), 10, 4);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.returned, 4u);
    EXPECT_EQ(std::memcmp(r.bytes, expected + 1, 4), 0) << "the count dropped, most significant byte first";
    r = Vendor(h, request.data(), 10);
    ASSERT_TRUE(r.ok);
    // After the flush the box is empty and ready again.
    const uint8_t empty[5] = {1, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(r.bytes, empty, 5), 0);
    const auto c = box->Counters();
    EXPECT_EQ(c.droppedBytes, held);
    // Everything was dropped and none played, and underflowBytes stays 0.
    EXPECT_EQ(c.outputBytes, 0u);
    EXPECT_EQ(c.underflowBytes, 0u);
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(UsbStack, BulkWritesReachTheBoxInOrderAndThePipeOneSetsTheRate) {
    Plug(false);
    HANDLE h = OpenBox();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    uint64_t pos = 0;
    // The sizes include a single byte, an empty write, an odd 65,535, and 902,400, which is
    // fifteen times 60,160. pos carries the pattern on across writes.
    for (size_t n : {size_t(60'160), size_t(1), size_t(0), size_t(65'535), size_t(902'400)}) {
        const auto data = Pattern(pos, n);
        ASSERT_TRUE(Bulk(h, 0, data.data(), static_cast<DWORD>(n))) << n;
        pos += n;
    }
    // The unpaced box passes everything on, so the output must hold exactly the bytes sent, in
    // order.
    ASSERT_TRUE(output->WaitBytes(pos));
    EXPECT_EQ(output->Count(), pos);
    EXPECT_EQ(output->FirstMismatch(), UINT64_MAX);

    // Pipe 1 takes a four-byte rate read most significant byte first, so 0x00009A00 is 39424. The
    // figures here agree with a unit of 1/1024 Mbit/s: 39424 / 1024 = 38.5 Mbit/s, which is
    // 38,500,000,000 in 1/1000 bit/s.
    const uint8_t rate[4] = {0x00, 0x00, 0x9A, 0x00};
    ASSERT_TRUE(Bulk(h, 1, rate, 4));
    EXPECT_EQ(box->Counters().rate, 39424u);
    EXPECT_EQ(box->Counters().rateMilliBps, 38'500'000'000u);
    EXPECT_EQ(box->Counters().rateWrites, 1u);
    // The exact form: 3,999.9 kbit/s in 1/1000 bit/s.
    const uint8_t exact[8] = {0x00, 0x00, 0x00, 0x00, 0xEE, 0x69, 0xA1, 0x60};
    ASSERT_TRUE(Bulk(h, 1, exact, 8));
    EXPECT_EQ(box->Counters().rateMilliBps, 3'999'900'000u);
    EXPECT_EQ(box->Counters().rate, 4095u);
    EXPECT_EQ(box->Counters().rateWrites, 2u);
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(UsbStack, MalformedRequestsAreRefusedAndChangeNothing) {
    Plug(true);
    HANDLE h = OpenBox();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Builds a control vector, so the cases can list bytes inline.
    auto vendor = [](std::initializer_list<uint8_t> bytes) { return std::vector<uint8_t>(bytes); };
    struct Case {
        const char* name;
        DWORD code;
        std::vector<uint8_t> control;
        DWORD dataLength;
        DWORD error;
    };
    // Requests whose shape is wrong (control length, pipe above 255, a field value a
    // vendor-or-class request cannot carry) fail with ERROR_INVALID_PARAMETER. Well-formed ones
    // the box does not serve fail with ERROR_GEN_FAILURE, and an unknown control code fails with
    // ERROR_INVALID_FUNCTION. Pipe 1 accepts only 4 or 8 data bytes.
    const Case cases[] = {
        {"bulk control of 3 bytes", IOCTL_EZUSB_BULK_WRITE, {0, 0, 0}, 4, ERROR_INVALID_PARAMETER},
        {"bulk without control", IOCTL_EZUSB_BULK_WRITE, {}, 4, ERROR_INVALID_PARAMETER},
        {"bulk on a pipe the box lacks", IOCTL_EZUSB_BULK_WRITE, {2, 0, 0, 0}, 4, ERROR_GEN_FAILURE},
        {"bulk on pipe 256", IOCTL_EZUSB_BULK_WRITE, {0, 1, 0, 0}, 4, ERROR_INVALID_PARAMETER},
        {"rate of 3 bytes", IOCTL_EZUSB_BULK_WRITE, {1, 0, 0, 0}, 3, ERROR_GEN_FAILURE},
        {"rate of 5 bytes", IOCTL_EZUSB_BULK_WRITE, {1, 0, 0, 0}, 5, ERROR_GEN_FAILURE},
        {"vendor control of 9 bytes", IOCTL_EZUSB_VENDOR_OR_CLASS_REQUEST, vendor({1, 2, 0, 1, 0xA4, 0, 0, 0, 0}), 5,
         ERROR_INVALID_PARAMETER},
        {"direction 2", IOCTL_EZUSB_VENDOR_OR_CLASS_REQUEST, vendor({2, 2, 0, 1, 0xA4, 0, 0, 0, 0, 0}), 5,
         ERROR_INVALID_PARAMETER},
        {"standard request type", IOCTL_EZUSB_VENDOR_OR_CLASS_REQUEST, vendor({1, 0, 0, 1, 0xA4, 0, 0, 0, 0, 0}), 5,
         ERROR_INVALID_PARAMETER},
        {"request type 3", IOCTL_EZUSB_VENDOR_OR_CLASS_REQUEST, vendor({1, 3, 0, 1, 0xA4, 0, 0, 0, 0, 0}), 5,
         ERROR_INVALID_PARAMETER},
        {"recipient 4", IOCTL_EZUSB_VENDOR_OR_CLASS_REQUEST, vendor({1, 2, 4, 1, 0xA4, 0, 0, 0, 0, 0}), 5,
         ERROR_INVALID_PARAMETER},
        {"another vendor request", IOCTL_EZUSB_VENDOR_OR_CLASS_REQUEST, vendor({1, 2, 0, 1, 0xA6, 0, 0, 0, 0, 0}), 5,
         ERROR_GEN_FAILURE},
        {"ready request to an interface", IOCTL_EZUSB_VENDOR_OR_CLASS_REQUEST,
         vendor({1, 2, 1, 1, 0xA4, 0, 0, 0, 0, 0}), 5, ERROR_GEN_FAILURE},
        {"class request", IOCTL_EZUSB_VENDOR_OR_CLASS_REQUEST, vendor({1, 1, 0, 1, 0xA4, 0, 0, 0, 0, 0}), 5,
         ERROR_GEN_FAILURE},
        {"host-to-device ready request", IOCTL_EZUSB_VENDOR_OR_CLASS_REQUEST, vendor({0, 2, 0, 1, 0xA4, 0, 0, 0, 0, 0}),
         5, ERROR_GEN_FAILURE},
        {"unknown code", 0x222055, {0, 0, 0, 0}, 4, ERROR_INVALID_FUNCTION},
    };
    for (const Case& c : cases) {
        // The control travels in a buffer of exactly its length, so a read
        // past it would be caught by the sanitizers.
        std::unique_ptr<uint8_t[]> control(c.control.empty() ? nullptr : new uint8_t[c.control.size()]);
        if (!c.control.empty()) std::memcpy(control.get(), c.control.data(), c.control.size());
        uint8_t data[8];
        std::memcpy(data, payload, sizeof data);
        // returned starts at 99 so the check below sees it reset to 0.
        DWORD returned = 99;
        const BOOL ok = DeviceIoControl(h, c.code, control.get(), static_cast<DWORD>(c.control.size()), data,
                                        c.dataLength, &returned, nullptr);
        EXPECT_FALSE(ok) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
        EXPECT_EQ(returned, 0u) << c.name;
        EXPECT_EQ(std::memcmp(data, payload, sizeof data), 0) << c.name << ": the buffer was written";
    }
    // None of the requests reached the box: nothing received, no rate, no ready request counted.
    const auto counters = box->Counters();
    EXPECT_EQ(counters.receivedBytes, 0u);
    EXPECT_EQ(counters.rate, 0u);
    EXPECT_EQ(counters.readyRequests, 0u);
    EXPECT_TRUE(CloseHandle(h));
}

// A paced box with no rate holds its FIFO: once full, a bulk write waits.
class FullBox : public UsbStack {
protected:
    // Fifteen 60,160-byte writes make 902,400 bytes, which the assert requires to be exactly
    // USB_BOX_PASS_BYTES of fill. With pacing and no rate, that fill stays.
    void SetUp() override {
        UsbStack::SetUp();
        Plug(true, machine::USB_BOX_PASS_BYTES);
        h = OpenBox();
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        for (uint64_t i = 0; i < 15; ++i) ASSERT_TRUE(Bulk(h, 0, Pattern(i * 60'160, 60'160).data(), 60'160));
        ASSERT_EQ(box->Counters().fifoFill, machine::USB_BOX_PASS_BYTES);
    }
    void TearDown() override {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        UsbStack::TearDown();
    }
    // A bulk write of one byte on another thread; its error lands in *error.
    std::thread Waiter(std::atomic<DWORD>* error) {
        // The thread captures this, so it must be joined before the fixture goes away.
        return std::thread([this, error] {
            DWORD e = 0;
            Bulk(h, 0, "x", 1, &e);
            error->store(e);
        });
    }
    // Closed in TearDown only if SetUp got as far as opening it.
    HANDLE h = INVALID_HANDLE_VALUE;
};

TEST_F(FullBox, AWaitingBulkWriteFailsWhenTheBoxIsUnplugged) {
    std::atomic<DWORD> error{0};
    std::thread t = Waiter(&error);
    // Whether it was already waiting or arrives after, the write fails.
    box->Unplug();
    t.join();
    EXPECT_EQ(error.load(), ERROR_DEVICE_NOT_CONNECTED);
    // The waiting byte never reached the box: received stays at the 902,400 written in SetUp.
    EXPECT_EQ(box->Counters().receivedBytes, machine::USB_BOX_PASS_BYTES);
}

TEST_F(FullBox, AWaitingBulkWriteEndsWhenCancelled) {
    std::atomic<DWORD> error{0};
    std::thread t = Waiter(&error);
    // CancelIoEx finds the request once it is under way; before that there
    // is nothing to cancel yet.
    while (!CancelIoEx(h, nullptr)) {
        ASSERT_EQ(GetLastError(), ERROR_NOT_FOUND);
        std::this_thread::yield();
    }
    t.join();
    EXPECT_EQ(error.load(), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(box->Counters().receivedBytes, machine::USB_BOX_PASS_BYTES);
}

TEST_F(FullBox, ABulkWriteGivesUpAfterItsTimeOut) {
    DWORD error = 0;
    // Nothing frees room in the FIFO, so the write runs into its time-out with ERROR_SEM_TIMEOUT.
    EXPECT_FALSE(Bulk(h, 0, "x", 1, &error));
    EXPECT_EQ(error, ERROR_SEM_TIMEOUT);
    // A rate lets the box play; the same write then goes through.
    const uint8_t rate[4] = {0x00, 0x01, 0x00, 0x00};  // 64 Mbit/s
    ASSERT_TRUE(Bulk(h, 1, rate, 4));
    // The byte at position USB_BOX_PASS_BYTES continues the pattern after the 902,400 bytes from
    // SetUp, so the output can be checked whole.
    EXPECT_TRUE(Bulk(h, 0, Pattern(machine::USB_BOX_PASS_BYTES, 1).data(), 1));
    ASSERT_TRUE(output->WaitBytes(machine::USB_BOX_PASS_BYTES + 1));
    EXPECT_EQ(output->FirstMismatch(), UINT64_MAX);
}

TEST_F(UsbStack, ThePacedBoxPlaysAtItsRateOnlyOnceARateArrives) {
    Plug(true);
    HANDLE h = OpenBox();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // 100 blocks of 188 bytes, 18,800 in all.
    const auto data = Pattern(0, 188 * 100);
    ASSERT_TRUE(Bulk(h, 0, data.data(), static_cast<DWORD>(data.size())));
    // Checked at once after the write: with no rate, nothing has been played.
    EXPECT_EQ(output->Count(), 0u) << "no rate yet: held";
    const uint8_t rate[4] = {0x00, 0x00, 0x9A, 0x00};  // 38.5 Mbit/s
    ASSERT_TRUE(Bulk(h, 1, rate, 4));
    // Once a rate arrives, the held bytes are played in order.
    ASSERT_TRUE(output->WaitBytes(data.size()));
    EXPECT_EQ(output->FirstMismatch(), UINT64_MAX);
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(UsbStack, TheMachineFilePlugsTheBoxIn) {
    const auto dir = std::filesystem::temp_directory_path() / ("usb_machine_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto outPath = dir / "box.ts";
    {
        // pace = false lets the box pass data straight on to the file. The box is on the bus once
        // the machine is built, so OpenBox works inside this scope.
        machine::MachineConfig config = machine::ParseMachineConfig(
            "pace = false\n[usb]\npresent = true\nout = \"file:" + outPath.string() + "\"\n", "test.toml");
        machine::Machine m(config);
        ASSERT_NE(m.Usb(), nullptr);
        HANDLE h = OpenBox();
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        const auto data = Pattern(0, 4096);
        ASSERT_TRUE(Bulk(h, 0, data.data(), 4096));
        // Output reaches the file on its own schedule, so the test waits on the counters, up to
        // usbtest::WAIT, before the machine is destroyed.
        ASSERT_TRUE(m.Usb()->WaitUntil([](const machine::UsbBoxCounters& c) { return c.outputBytes == 4096; },
                                       usbtest::WAIT));
        EXPECT_TRUE(CloseHandle(h));
    }
    {
        // The file is read only after the block above ended and its machine went away.
        std::ifstream in(outPath, std::ios::binary);
        std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(got, Pattern(0, 4096));
    }
    {
        // With present = false there is no box, and the device cannot be opened.
        machine::Machine m(machine::ParseMachineConfig("[usb]\npresent = false\n", "test.toml"));
        EXPECT_EQ(m.Usb(), nullptr);
        EXPECT_EQ(OpenBox(), INVALID_HANDLE_VALUE);
    }
    try {
        // An out path in a directory that does not exist must make the machine constructor throw,
        // with a message naming usb.out.
        machine::Machine m(machine::ParseMachineConfig("[usb]\nout = \"file:" + (dir / "no/such/dir/x.ts").string() +
                                                           "\"\n",
                                                       "test.toml"));
        ADD_FAILURE() << "a box output that cannot open must fail the machine";
    } catch (const machine::MachineConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("usb.out"), std::string::npos) << e.what();
    }
    // Every machine built above has left the bus again.
    EXPECT_TRUE(usb::UsbPorts().empty()) << "nothing left on the bus";
    std::filesystem::remove_all(dir);
}

TEST(UsbBus, DetachWaitsForTheCallsUnderWayAndForgetsThePort) {
    // Starts from an empty bus so the first attach gets port 0.
    usb::Reset();
    // A device whose bulk transfer waits until it is told it is unplugged.
    class Blocking : public usb::UsbDevice {
    public:
        // Signals that the call has begun, then blocks until Unplugging. It ignores the time-out
        // and cancel arguments.
        usb::UsbStatus BulkOut(int, const uint8_t*, size_t, std::chrono::milliseconds, usb::UsbCancel&) override {
            std::unique_lock lock(m);
            entered = true;
            cv.notify_all();
            cv.wait(lock, [&] { return unplugged; });
            return usb::UsbStatus::Unplugged;
        }
        // Every control request stalls, which tells a call that reached the device from one
        // refused for a dead address.
        usb::UsbStatus Control(const usb::UsbSetup&, uint8_t*, size_t*) override { return usb::UsbStatus::Stall; }
        void Unplugging() override {
            std::lock_guard lock(m);
            unplugged = true;
            cv.notify_all();
        }
        std::mutex m;
        std::condition_variable cv;
        bool entered = false, unplugged = false;
    } device;
    // The first attach on an empty bus takes port 0, and the port gets a nonzero address.
    const usb::UsbPort port = usb::UsbAttach(&device);
    EXPECT_EQ(port, 0);
    EXPECT_TRUE(usb::UsbPresent(port));
    const usb::UsbAddress address = usb::UsbAddressOf(port);
    EXPECT_NE(address, 0u);
    std::atomic<usb::UsbStatus> status{usb::UsbStatus::Ok};
    std::thread t([&] {
        usb::UsbCancel cancel;
        // The call goes by address. The 1 ms time-out is handed to the device, which ignores it.
        status = usb::UsbBulkOut(address, 0, nullptr, 0, std::chrono::milliseconds(1), cancel);
    });
    {
        // Waits until BulkOut is running, so the detach below meets a call under way.
        std::unique_lock lock(device.m);
        device.cv.wait(lock, [&] { return device.entered; });
    }
    // Detach must wake the device through Unplugging and let the running call return; the join
    // below depends on that.
    usb::UsbDetach(port);
    t.join();
    EXPECT_EQ(status.load(), usb::UsbStatus::Unplugged);
    EXPECT_FALSE(usb::UsbPresent(port));
    // A detached port has no address, reported as 0.
    EXPECT_EQ(usb::UsbAddressOf(port), 0u);
    usb::UsbCancel cancel;
    EXPECT_EQ(usb::UsbBulkOut(address, 0, nullptr, 0, std::chrono::milliseconds(1), cancel), usb::UsbStatus::NoDevice);
    // n starts at 7 so the check sees the call set it to 0.
    size_t n = 7;
    EXPECT_EQ(usb::UsbControl(address, {}, nullptr, &n), usb::UsbStatus::NoDevice);
    EXPECT_EQ(n, 0u);
    usb::UsbDetach(port);  // again: nothing happens
    // The port is used again, under a new address; the old one stays dead.
    EXPECT_EQ(usb::UsbAttach(&device), port);
    EXPECT_NE(usb::UsbAddressOf(port), address);
    EXPECT_EQ(usb::UsbControl(address, {}, nullptr, &n), usb::UsbStatus::NoDevice);
    // The new address reaches the device, whose Control answers Stall.
    EXPECT_EQ(usb::UsbControl(usb::UsbAddressOf(port), {}, nullptr, &n), usb::UsbStatus::Stall);
    // Leaves the bus empty for the tests after this one.
    usb::Reset();
    EXPECT_TRUE(usb::UsbPorts().empty());
}

}  // namespace
