// The I/O manager, handles, events and the device queue, seen from user mode
// through the test driver.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/kernel/bus.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_test.h"
#include "platform/user/setupapi.h"
#include "platform/user/win32.h"
#include "tests/kernel/test_driver.h"

namespace {

// Fixture that boots the kernel with the test driver bound to the root id and opens the first
// device link before every test. TearDown stops the kernel and empties the bus, so each test
// begins with no devices and with driver state that SetUp has just replaced.
class KernelIo : public ::testing::Test {
protected:
    void SetUp() override {
        VfSetMode(VfMode::Abort);
        bus::Reset();
        // KtestReset must run before KernelStart. DriverEntry and AddDevice write into the state
        // it replaces, and it also frees every unit bit, so resetting after the start would lose
        // the entry count and let a second device reuse unit 0.
        KtestReset();
        KernelConfig config;
        config.drivers.push_back({KTEST_ROOT_ID, KtestDriverEntry, "ktest", true});
        ASSERT_EQ(KernelStart(config), STATUS_SUCCESS);
        // "\\.\KTEST0" is the link that AddDevice creates for unit 0. It exists here only because
        // the reset above left unit 0 free for the single root device.
        device = Open();
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        KernelStop();
        bus::Reset();
    }
    static HANDLE Open() {
        // Both share flags are set so that several handles to the device can be open together,
        // which the cancel and cleanup tests need.
        return CreateFileA("\\\\.\\KTEST0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    // A queued request on its own thread; the result lands in *status.
    std::thread Queue(HANDLE h, ULONG sequence, ULONG mode, std::atomic<DWORD>* error) {
        // The lambda captures by value because the thread outlives this call. The caller must keep
        // the atomic alive until it joins. The two words are the sequence number StartIo records
        // and the mode that decides whether StartIo completes the request or keeps it current; 8
        // bytes is the smallest input KTEST_QUEUE accepts.
        return std::thread([=] {
            ULONG words[2] = {sequence, mode};
            DWORD returned;
            const BOOL ok = DeviceIoControl(h, KTEST_QUEUE, words, sizeof words, nullptr, 0, &returned, nullptr);
            error->store(ok ? ERROR_SUCCESS : GetLastError());
        });
    }
    // Waits (bounded by the test's own time-out) until the driver's state says so.
    template <class F>
    static bool Eventually(F done) {
        // Polls up to 20000 times. Passes 0 to 1000 only yield; passes 1001 to 19999 also sleep 1
        // ms each. A condition that never holds therefore gives up after roughly 19 seconds, and
        // the caller's ASSERT fails instead of hanging.
        for (int i = 0; i < 20000; ++i) {
            if (done()) return true;
            std::this_thread::yield();
            if (i > 1000) Sleep(1);
        }
        return false;
    }
    HANDLE device = INVALID_HANDLE_VALUE;
};

// Each case writes `reported` into the first four input bytes. The driver replies with
// min(reported, outLength) bytes: the input byte plus one where there was input, and 0xA0 + index
// beyond it. In the first case, 12 < 16 gives 12 bytes: 8 derived from input, then 0xA8 to 0xAB.
TEST_F(KernelIo, BufferedRequestCopiesExactlyInformationBytesBothWays) {
    struct Case {
        const char* name;
        ULONG inLength, outLength, reported;
        bool systemBuffer;
    };
    // With no input and no output the I/O manager passes no system buffer, which the last case
    // checks through fillSawSystemBuffer. The second case has the driver ask for 100 bytes but
    // only 4 fit, so the reply is cut to 4.
    const Case cases[] = {
        {"in and out, partial reply", 8, 16, 12, true},
        {"reply clamped by the driver to the output", 8, 4, 100, true},
        {"input larger than output", 32, 8, 8, true},
        {"no output", 8, 0, 8, true},
        {"nothing either way", 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<uint8_t, 64> in{}, out{};
        for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i);
        std::memcpy(in.data(), &c.reported, 4);
        out.fill(0xEE);  // the guard: bytes the request must not reach
        DWORD returned = 1234;
        ASSERT_TRUE(DeviceIoControl(device, KTEST_FILL, c.inLength ? in.data() : nullptr, c.inLength,
                                    c.outLength ? out.data() : nullptr, c.outLength, &returned, nullptr))
            << GetLastError();
        const ULONG expected = std::min(c.reported, c.outLength);
        // Below four input bytes the driver never reads a requested count and completes with zero
        // bytes, so the min() expectation applies only when inLength is at least 4.
        EXPECT_EQ(returned, c.inLength >= 4 ? expected : 0u);
        for (ULONG i = 0; i < returned; ++i)
            EXPECT_EQ(out[i], i < c.inLength ? static_cast<uint8_t>(in[i] + 1) : static_cast<uint8_t>(0xA0 + i)) << i;
        // Every byte past the reported count must keep its 0xEE guard. This shows that exactly
        // Information bytes are copied back even when the output buffer is larger.
        for (size_t i = returned; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << "byte " << i << " past the reply";
        // The driver appends to its records under this mutex, so the test reads them under it too.
        // Each request appends once, so back() belongs to this case.
        std::lock_guard lock(Ktest().mutex);
        EXPECT_EQ(Ktest().fillSawSystemBuffer.back(), c.systemBuffer ? 1u : 0u);
    }
}

TEST_F(KernelIo, DirectRequestsMapTheCallersBufferInPlace) {
    // In-direct: buffered input, the second buffer through an MDL that the
    // driver writes its reply into.
    uint8_t request[3] = {1, 2, 3};
    std::array<uint8_t, 16> reply;
    reply.fill(0xFF);
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(device, KTEST_IN_DIRECT, request, sizeof request, reply.data(), 5, &returned, nullptr));
    EXPECT_EQ(returned, 5u);
    // The driver sums the buffered input, 1+2+3 = 6, and writes sum + i through the MDL, so the
    // reply bytes are 6 to 10. The remaining bytes lie beyond the 5-byte length and keep 0xFF.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(reply[i], 6 + i);
    for (size_t i = 5; i < reply.size(); ++i) EXPECT_EQ(reply[i], 0xFF);

    // The odd length checks that the MDL byte count matches the caller's length exactly. With no
    // input the sum is 0, so byte i holds i modulo 256, and byte 1000 reads 232.
    std::vector<uint8_t> big(512 * 1024 + 3, 0);
    ASSERT_TRUE(DeviceIoControl(device, KTEST_OUT_DIRECT, nullptr, 0, big.data(), static_cast<DWORD>(big.size()),
                                &returned, nullptr));
    EXPECT_EQ(returned, big.size());
    EXPECT_EQ(big[1000], static_cast<uint8_t>(1000));

    // Reads and writes on a direct-I/O device; a zero length has no MDL.
    std::vector<uint8_t> data(4099);
    // ReadWrite fills byte i with i*7+1 truncated to a byte. For i = 4098 that is 28687, which
    // wraps to 15.
    ASSERT_TRUE(ReadFile(device, data.data(), static_cast<DWORD>(data.size()), &returned, nullptr));
    EXPECT_EQ(returned, data.size());
    EXPECT_EQ(data[4098], static_cast<uint8_t>(4098 * 7 + 1));
    // The write hands the driver the first 100 bytes just read. The driver copies them into
    // `written`, and the comparison below checks they arrived unchanged.
    ASSERT_TRUE(WriteFile(device, data.data(), 100, &returned, nullptr));
    EXPECT_EQ(returned, 100u);
    // A zero-length read gets no MDL. The driver records that and completes with 0 before mapping
    // anything, so directSawMdl.back() below comes from this read.
    ASSERT_TRUE(ReadFile(device, data.data(), 0, &returned, nullptr));
    EXPECT_EQ(returned, 0u);
    std::lock_guard lock(Ktest().mutex);
    EXPECT_EQ(Ktest().written, std::vector<uint8_t>(data.begin(), data.begin() + 100));
    EXPECT_EQ(Ktest().directSawMdl.back(), 0u);
}

// KTEST_HOLD puts the request on the driver's held list and returns pending, so DeviceIoControl
// blocks the caller thread until the test completes the request.
TEST_F(KernelIo, PendingRequestCompletedFromAnotherThreadWakesItsCaller) {
    std::array<uint8_t, 8> out{};
    DWORD returned = 0;
    std::atomic<BOOL> ok{FALSE};
    std::thread caller([&] {
        ok = DeviceIoControl(device, KTEST_HOLD, nullptr, 0, out.data(), static_cast<DWORD>(out.size()), &returned,
                             nullptr);
    });
    // KtestCompleteHeld returns false while nothing is held yet. Eventually keeps retrying until
    // the caller's request has arrived, then completes it exactly once.
    ASSERT_TRUE(Eventually([] { return KtestCompleteHeld(STATUS_SUCCESS, 0); }));
    caller.join();
    EXPECT_TRUE(ok);

    // A failure status comes back as FALSE with the mapped error.
    std::atomic<DWORD> error{0};
    std::thread failing([&] {
        if (!DeviceIoControl(device, KTEST_HOLD, nullptr, 0, nullptr, 0, &returned, nullptr)) error = GetLastError();
    });
    ASSERT_TRUE(Eventually([] { return KtestCompleteHeld(STATUS_DEVICE_BUSY, 0); }));
    failing.join();
    EXPECT_EQ(error, ERROR_BUSY);
}

TEST_F(KernelIo, StartIoRunsQueuedRequestsOneAtATimeInArrivalOrder) {
    // The first request stays current, so the others line up behind it.
    std::vector<std::thread> threads;
    std::vector<std::atomic<DWORD>> errors(6);
    // Request 0, in QUEUE_HOLD_AS_CURRENT mode, stays the device's CurrentIrp without being
    // completed. IoStartPacket therefore queues every later request, and carriedOut reaching 1
    // shows that StartIo has taken request 0.
    threads.push_back(Queue(device, 0, QUEUE_HOLD_AS_CURRENT, &errors[0]));
    ASSERT_TRUE(Eventually([] { return Ktest().carriedOut == 1; }));
    for (ULONG i = 1; i < 6; ++i) {
        threads.push_back(Queue(device, i, QUEUE_COMPLETE_IN_STARTIO, &errors[i]));
        // Arrival order is what the test controls: wait until it is queued.
        PDEVICE_OBJECT top = PnpTopDevice(PnpNodes().front());
        // Counts the device queue entries under the cancel spin lock, which QueueCancel and
        // StartIo also take. The current request is not in the list, so after request i is sent
        // exactly i entries are expected before the next one goes out.
        ASSERT_TRUE(Eventually([&] {
            KIRQL irql;
            IoAcquireCancelSpinLock(&irql);
            ULONG n = 0;
            for (PLIST_ENTRY e = top->DeviceQueue.DeviceListHead.Flink; e != &top->DeviceQueue.DeviceListHead;
                 e = e->Flink)
                ++n;
            IoReleaseCancelSpinLock(irql);
            return n == i;
        }));
    }
    // Each later request completes inside StartIo and asks for the next:
    // those starts run after StartIo returns, never nested.
    ASSERT_TRUE(KtestReleaseCurrent());
    for (auto& t : threads) t.join();
    for (auto& e : errors) EXPECT_EQ(e.load(), ERROR_SUCCESS);
    std::lock_guard lock(Ktest().mutex);
    EXPECT_EQ(Ktest().startOrder, (std::vector<ULONG>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(Ktest().startIoMaxDepth.load(), 1);
}

TEST_F(KernelIo, CancellingAQueuedRequestRunsItsRoutineOnceAndCompletesItCancelled) {
    // A second handle lets CancelIoEx target only request 1, leaving request 0 on the first handle
    // alone.
    HANDLE second = Open();
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    std::atomic<DWORD> first{99}, queued{99};
    std::thread a = Queue(device, 0, QUEUE_HOLD_AS_CURRENT, &first);
    // Waiting for carriedOut == 1 makes request 0 current before request 1 is sent. Request 1 is
    // then certain to sit in the device queue, where QueueCancel removes it.
    ASSERT_TRUE(Eventually([] { return Ktest().carriedOut == 1; }));
    std::thread b = Queue(second, 1, QUEUE_COMPLETE_IN_STARTIO, &queued);
    // Cancel until the request has arrived and been cancelled.
    ASSERT_TRUE(Eventually([&] { return CancelIoEx(second, nullptr) && Ktest().cancelled == 1; }));
    b.join();
    EXPECT_EQ(queued, ERROR_OPERATION_ABORTED);
    // With its only request gone, a further CancelIoEx on this handle finds nothing and fails with
    // ERROR_NOT_FOUND.
    EXPECT_FALSE(CancelIoEx(second, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    ASSERT_TRUE(KtestReleaseCurrent());
    a.join();
    EXPECT_EQ(first, ERROR_SUCCESS);
    EXPECT_EQ(Ktest().cancelled.load(), 1);
    // carriedOut stays 1 after the release: the cancelled request left the queue before StartIo
    // ever ran for it.
    EXPECT_EQ(Ktest().carriedOut.load(), 1);
    EXPECT_TRUE(CloseHandle(second));
}

TEST_F(KernelIo, CancelRacingStartIoIsEitherCarriedOutOrCancelledNeverBoth) {
    constexpr int ROUNDS = 300;
    int succeeded = 0, aborted = 0;
    // Each round races a thread calling CancelIoEx in a loop against a request that completes in
    // StartIo. Depending on timing, StartIo claims the request and counts it in carriedOut, or
    // QueueCancel does and counts it in cancelled.
    for (int round = 0; round < ROUNDS; ++round) {
        std::atomic<DWORD> error{99};
        std::atomic<bool> stop{false};
        std::thread canceller([&] {
            while (!stop) CancelIoEx(device, nullptr);
        });
        // No request is current between rounds, so this request may be started at once or
        // cancelled before StartIo claims it.
        std::thread caller = Queue(device, static_cast<ULONG>(round), QUEUE_COMPLETE_IN_STARTIO, &error);
        caller.join();
        stop = true;
        canceller.join();
        if (error == ERROR_SUCCESS)
            ++succeeded;
        else if (error == ERROR_OPERATION_ABORTED)
            ++aborted;
        else
            ADD_FAILURE() << "unexpected error " << error;
    }
    // The verifier aborts on a double completion; here the counts must agree.
    EXPECT_EQ(succeeded + aborted, ROUNDS);
    // Only the side that wins the request increments its counter, so the driver's two totals must
    // match the outcomes the callers saw.
    EXPECT_EQ(Ktest().carriedOut.load(), succeeded);
    EXPECT_EQ(Ktest().cancelled.load(), aborted);
}

TEST_F(KernelIo, ClosingAHandleCleansUpItsOwnFileObjectOnly) {
    HANDLE second = Open();
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    std::atomic<DWORD> onFirst{99}, onSecond{99};
    // Each thread holds one request on its own handle. Closing the second handle sends a cleanup
    // for its file object, and the driver's Cleanup completes only held requests that carry that
    // file object.
    auto hold = [](HANDLE h, std::atomic<DWORD>* error) {
        return std::thread([=] {
            DWORD returned;
            error->store(DeviceIoControl(h, KTEST_HOLD, nullptr, 0, nullptr, 0, &returned, nullptr) ? ERROR_SUCCESS
                                                                                                   : GetLastError());
        });
    };
    std::thread a = hold(device, &onFirst);
    std::thread b = hold(second, &onSecond);
    // Waiting for two held requests makes sure both have reached the driver before the handle is
    // closed.
    ASSERT_TRUE(Eventually([] { return KtestHeldCount() == 2; }));
    ASSERT_TRUE(CloseHandle(second));
    b.join();
    EXPECT_EQ(onSecond, ERROR_OPERATION_ABORTED);
    // 99 is the initial value, so it means the first thread has not stored any result yet.
    EXPECT_EQ(onFirst, 99u) << "the other handle's request must still be pending";
    {
        std::lock_guard lock(Ktest().mutex);
        // Exactly one cleanup is recorded: closing one handle cleans up only that handle's file
        // object.
        ASSERT_EQ(Ktest().cleanups.size(), 1u);
    }
    ASSERT_TRUE(KtestCompleteHeld(STATUS_SUCCESS, 0));
    a.join();
    EXPECT_EQ(onFirst, ERROR_SUCCESS);
}

TEST_F(KernelIo, EventReferencedByHandleAndSetFromADpcWakesAUserWait) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    // The driver reads exactly four bytes as the handle, so the handle travels as a 32-bit word.
    // The assertion checks that the truncation loses nothing.
    const auto word = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(event));
    ASSERT_EQ(reinterpret_cast<uintptr_t>(event), word) << "a handle must fit in 32 bits";
    DWORD returned;
    ASSERT_TRUE(DeviceIoControl(device, KTEST_SET_EVENT, const_cast<uint32_t*>(&word), 4, nullptr, 0, &returned,
                                nullptr));
    // Storing the event in the driver does not signal it; only the DPC does.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    std::thread waiter([&] { EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0); });
    // KTEST_SIGNAL_DPC queues the DPC and completes at once. The waiter is woken later, when the
    // DPC runs, and its wait allows up to 10 s for that.
    ASSERT_TRUE(DeviceIoControl(device, KTEST_SIGNAL_DPC, nullptr, 0, nullptr, 0, &returned, nullptr));
    waiter.join();
    // Auto-reset: the wait consumed the signal.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    // The driver's reference outlives the handle: a later signal is harmless.
    EXPECT_TRUE(CloseHandle(event));
    // The driver still holds the reference it took through the handle, so the DPC sets an object
    // that is alive even though the handle is closed.
    ASSERT_TRUE(DeviceIoControl(device, KTEST_SIGNAL_DPC, nullptr, 0, nullptr, 0, &returned, nullptr));
}

TEST_F(KernelIo, HandleWithoutModifyAccessIsRefusedForAUserModeRequest) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE syncOnly = nullptr;
    // The duplicate is granted SYNCHRONIZE only, without the EVENT_MODIFY_STATE access the driver
    // asks for.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &syncOnly, SYNCHRONIZE, FALSE, 0));
    struct Case {
        const char* name;
        uint32_t handle;
        DWORD error;
    };
    // The driver references the handle with EVENT_MODIFY_STATE in the request's requestor mode,
    // which is user mode here, so the handle's granted access decides the result. The device
    // handle names a file object rather than an event, so the type check fails with the same error
    // as a value that is no handle.
    const Case cases[] = {
        {"full access", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(event)), ERROR_SUCCESS},
        {"synchronize only", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(syncOnly)), ERROR_ACCESS_DENIED},
        {"not a handle", 0x7FFFFFF0u, ERROR_INVALID_HANDLE},
        {"not an event", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(device)), ERROR_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DWORD returned;
        const BOOL ok = DeviceIoControl(device, KTEST_SET_EVENT, const_cast<uint32_t*>(&c.handle), 4, nullptr, 0,
                                        &returned, nullptr);
        EXPECT_EQ(ok ? ERROR_SUCCESS : GetLastError(), c.error);
    }
    // The reduced handle still waits; it cannot set.
    EXPECT_FALSE(SetEvent(syncOnly));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(WaitForSingleObject(syncOnly, 0), WAIT_TIMEOUT);
    // In kernel mode the handle's access is not checked.
    PVOID object = nullptr;
    // KernelMode skips the access check, so even the SYNCHRONIZE-only handle yields the event. The
    // reference taken must be dropped with ObDereferenceObject.
    EXPECT_EQ(ObReferenceObjectByHandle(syncOnly, EVENT_MODIFY_STATE, *ExEventObjectType, KernelMode, &object, nullptr),
              STATUS_SUCCESS);
    ObDereferenceObject(object);
    CloseHandle(syncOnly);
    CloseHandle(event);
}

TEST_F(KernelIo, HandlesAreNonZero32BitValuesAndObjectsOutliveAClosedHandleInUse) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_LE(reinterpret_cast<uintptr_t>(event), 0xFFFFFFFFu);
    // Both kinds of handle fit in 32 bits, which the driver's four-byte handle word depends on.
    EXPECT_LE(reinterpret_cast<uintptr_t>(device), 0xFFFFFFFFu);
    EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(0x1234)));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
    // A reference taken through the handle keeps the event alive after the
    // handle is closed, as a call or wait in progress does.
    PVOID object = nullptr;
    // The counted reference keeps the event alive after the handle is closed below.
    ASSERT_EQ(ObReferenceObjectByHandle(event, SYNCHRONIZE, *ExEventObjectType, UserMode, &object, nullptr),
              STATUS_SUCCESS);
    EXPECT_TRUE(CloseHandle(event));
    // The handle is gone, so a wait through it fails, yet the referenced object can still be used.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
    KeSetEvent(static_cast<PKEVENT>(object), IO_NO_INCREMENT, FALSE);
    // The event is manual-reset and has just been set, so this wait with no time-out returns at
    // once.
    EXPECT_EQ(KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(object);
    // A link name that was never created fails with ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(CreateFileA("\\\\.\\NOSUCH", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // Device names are not reachable from user mode, only links are.
    EXPECT_EQ(CreateFileA("\\\\.\\KTest0x", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
}

TEST_F(KernelIo, ThreadHandlesAreWaitableAndCarryTheExitCode) {
    // The thread routine is a captureless lambda converted to a function pointer, so it can reach
    // static storage but not locals. The flag is reset because a static keeps its value across
    // repeated runs of the test.
    static std::atomic<bool> release{false};
    release = false;
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            while (!release) Sleep(1);
            // The exit code is the thread parameter, 42 here.
            return static_cast<DWORD>(reinterpret_cast<uintptr_t>(p));
        },
        reinterpret_cast<LPVOID>(42), 0, nullptr);
    ASSERT_NE(t, nullptr);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    // STILL_ACTIVE is reported while the routine is still waiting for release.
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
    release = true;
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_TRUE(CloseHandle(t));
}

TEST_F(KernelIo, SetupDiFindsTheEnabledInterfaceWithTheTwoCallDetailSequence) {
    HDEVINFO set = SetupDiGetClassDevsA(&KTEST_INTERFACE, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &KTEST_INTERFACE, 0, &data));
    DWORD needed = 0;
    // This is the first of two calls. With no buffer it fails with ERROR_INSUFFICIENT_BUFFER and
    // reports the size needed, which is larger than the fixed struct because the device path
    // string follows it.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &needed, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    ASSERT_GT(needed, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A));
    std::vector<char> buffer(needed);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
    // cbSize is the size of the fixed struct, not the size of the whole buffer; the path fills the
    // rest of `needed`.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, needed, nullptr, nullptr));
    HANDLE h = CreateFileA(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << detail->DevicePath;
    CloseHandle(h);
    // Only one device is present, so index 1 ends the enumeration.
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &KTEST_INTERFACE, 1, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    // A second destroy of the same set fails.
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
}

TEST_F(KernelIo, VerifierNamesTheRuleABrokenDriverViolates) {
    VfRecordScope record;
    struct Case {
        ULONG code;
        const char* rule;
    };
    const Case cases[] = {
        {KTEST_BAD_COMPLETE_TWICE, "IRP_COMPLETED_TWICE"},
        {KTEST_BAD_CANCEL_ROUTINE, "IRP_COMPLETED_WITH_CANCEL_ROUTINE"},
        {KTEST_BAD_PENDING_STATUS, "IRP_COMPLETED_WITH_PENDING_STATUS"},
        {KTEST_BAD_INFORMATION, "IRP_BUFFERED_INFORMATION_TOO_LARGE"},
        {KTEST_BAD_WAIT_AT_DISPATCH, "WAIT_AT_RAISED_IRQL"},
        {KTEST_BAD_CANCEL_LOCK_LEVEL, "CANCEL_LOCK_WRONG_IRQL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        std::array<uint8_t, 24> out;
        out.fill(0xEE);
        DWORD returned;
        // The call's own result is ignored; only the verifier report and the guard bytes are
        // checked. The output length is 8 of the 24 bytes, so a claim of 8 + 16 = 24 bytes would
        // reach exactly the guard bytes if it were honoured.
        DeviceIoControl(device, c.code, nullptr, 0, out.data(), 8, &returned, nullptr);
        // The double completion may be seen just after the request returns.
        EXPECT_TRUE(Eventually([&] { return VfReported(c.rule); })) << c.rule;
        VfTakeReports();
        // Whatever the driver claims, nothing lands past the output buffer.
        for (size_t i = 8; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE);
    }
    // The verifier's reports also reach the debug log, which must mention VERIFIER.
    EXPECT_NE(DbgLogRead().find("VERIFIER"), std::string::npos);
}

}  // namespace
