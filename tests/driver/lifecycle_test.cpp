// Loading, devices and PnP: entry trace, registry, device names, starts
// that fail, queries refused while open, surprise removal, held requests.
#include <atomic>
#include <cctype>
#include <string>
#include <thread>

#include "platform/kernel/bus.h"
#include "platform/kernel/hal_test.h"
#include "platform/kernel/wdm.h"
#include "tests/driver/driver_test_util.h"

namespace {

using namespace drivertest;

// The entry line with a time and a date in __TIME__ and __DATE__'s format.
bool HasBuildStamp(const std::string& log) {
    // Returns true only when the text right after the DriverEntry prefix matches the 24-character
    // shape of "hh:mm:ss on Mmm dd yyyy\n".
    const std::string head = "Vexlor: In DriverEntry Compiled at ";
    const size_t at = log.find(head);
    if (at == std::string::npos) return false;
    // substr returns fewer characters when the log ends early; the size check below then rejects
    // the stamp.
    const std::string stamp = log.substr(at + head.size(), std::string("hh:mm:ss on Mmm dd yyyy\n").size());
    const std::string shape = "99:99:99 on Aaa 99 9999\n";
    if (stamp.size() != shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        const char c = stamp[i], s = shape[i];
        // In the shape, '9' stands for a digit, 'A' for an upper-case letter and 'a' for a
        // lower-case letter; any other character must match exactly. Index 16 is the day's first
        // digit, which __DATE__ fills with a space for days 1 to 9.
        const bool ok = s == '9'   ? std::isdigit(static_cast<unsigned char>(c)) || (i == 16 && c == ' ')
                        : s == 'A' ? std::isupper(static_cast<unsigned char>(c))
                        : s == 'a' ? std::islower(static_cast<unsigned char>(c))
                                   : c == s;
        if (!ok) return false;
    }
    return true;
}
using testsupport::BootOptions;
using testsupport::CardSetup;

// No extra setup: each test calls Boot itself, with its own options.
class LifecycleTest : public testsupport::StackFixture {};

TEST_F(LifecycleTest, EntryTracesItsBuildAndTheRegistryFlag) {
    struct Row {
        const char* name;
        std::map<std::string, uint32_t> parameters;
        bool keyOnly;
        const char* flagLine;  // nullptr: none
    };
    // A value of 1 traces [0x00000001]. A key with no value traces [0x00000000]. With no key at
    // all, the line is absent.
    const Row rows[] = {
        {"flag set", {{"BreakOnEntry", 1}}, false, "Vexlor: m_bBreakOnEntry loaded from registry, resulting value: [0x00000001]\n"},
        {"key without the value", {}, true, "Vexlor: m_bBreakOnEntry loaded from registry, resulting value: [0x00000000]\n"},
        {"no key", {}, false, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DbgLogClear();
        // The key has to exist before Boot, because DriverEntry reads it while loading.
        if (row.keyOnly) RegistryCreateKey(testsupport::VexlorParametersKey());
        BootOptions options;
        options.parameters = row.parameters;
        Boot(options);
        const std::string log = Log();
        // The driver's own build time and date, in the compiler's format
        // ("hh:mm:ss on Mmm dd yyyy"); not this file's, which may have been
        // compiled on another day.
        EXPECT_TRUE(HasBuildStamp(log)) << log;
        if (row.flagLine) {
            EXPECT_NE(log.find(row.flagLine), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("m_bBreakOnEntry"), std::string::npos) << log;
        }
        EXPECT_NE(log.find("Vexlor: AddDevice called\n"), std::string::npos);
        EXPECT_NE(log.find("Vexlor: Entering VexlorDevice::VexlorDevice (constructor)\n"), std::string::npos);
        EXPECT_NE(log.find("Vexlor: Entering VexlorDevice::OnStartDevice\n"), std::string::npos);
        EXPECT_EQ(PnpStartStatus(Node(0)), STATUS_SUCCESS);
        Shutdown();
    }
}

TEST_F(LifecycleTest, TwoCardsAreVexlorDevice0And1ReachedThroughTheInterface) {
    BootOptions options;
    options.cards = {CardSetup{}, CardSetup{}};
    Boot(options);
    // Each started card exposes one interface path, so two cards give two.
    EXPECT_EQ(CardPaths().size(), 2u);
    // The names exist (nothing links them for user mode: a test link shows them).
    for (const char* n : {"0", "1"}) {
        // The link name for each card is built from its digit, for example \DosDevices\VexlorTest1
        // pointing at \Device\VexlorDevice1.
        std::u16string link = u"\\DosDevices\\VexlorTest" + std::u16string(1, char16_t(n[0]));
        std::u16string name = u"\\Device\\VexlorDevice" + std::u16string(1, char16_t(n[0]));
        UNICODE_STRING l, d;
        RtlInitUnicodeString(&l, link.c_str());
        RtlInitUnicodeString(&d, name.c_str());
        ASSERT_EQ(IoCreateSymbolicLink(&l, &d), STATUS_SUCCESS);
        HANDLE h = CreateFileA((std::string("\\\\.\\VexlorTest") + n).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << n;
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        IoDeleteSymbolicLink(&l);
    }
    // With no link in place, the device name cannot be opened from user mode.
    HANDLE direct = CreateFileA("\\\\.\\VexlorDevice0", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(direct, INVALID_HANDLE_VALUE);
}

TEST_F(LifecycleTest, StartWithoutInterruptFailsKeepsItsBufferAndALaterStartReplacesIt) {
    BootOptions options;
    options.faults.noInterruptResource = true;
    Boot(options);
    // Start fails because the interrupt resource is missing, yet the common buffer it allocated
    // stays outstanding and no interface path appears.
    EXPECT_EQ(PnpStartStatus(Node(0)), STATUS_RESOURCE_TYPE_NOT_FOUND);
    EXPECT_EQ(HalTestOutstandingCommonBuffers(), 1u);
    EXPECT_TRUE(CardPaths().empty());

    KernelFaultsClear();
    ASSERT_EQ(PnpSend(Node(0), PnpRequest::Start), STATUS_SUCCESS);
    // After a successful restart there is still exactly one outstanding buffer, so the new start
    // replaced the old one instead of adding a second.
    EXPECT_EQ(HalTestOutstandingCommonBuffers(), 1u);
    HANDLE h = OpenCard(0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(RegRead(h, REG_HW_VERSION), machine::CARD_DEFAULT_HW_VERSION);
    CloseHandle(h);
}

// A device that cannot attach to the stack is no device: AddDevice fails
// and nothing is left under its name that a request could reach (it would
// pass requests down to no device).
TEST_F(LifecycleTest, ADeviceThatCannotAttachFailsAddDevice) {
    BootOptions options;
    options.faults.failAttach = true;
    Boot(options);
    const std::string log = Log();
    // The driver traces the failing status with the device name, and the PnP manager then reports
    // the same status for AddDevice.
    EXPECT_NE(log.find("Vexlor: Error constructing device VexlorDevice0 status0xc000000e\n"), std::string::npos) << log;
    EXPECT_NE(log.find("PnP: AddDevice of vexlor failed: 0xc000000e\n"), std::string::npos) << log;
    EXPECT_TRUE(CardPaths().empty());
    UNICODE_STRING link, name;
    RtlInitUnicodeString(&link, u"\\DosDevices\\VexlorTest0");
    RtlInitUnicodeString(&name, u"\\Device\\VexlorDevice0");
    // The test links the name by hand; opening through that link must still fail, which shows that
    // no device object is left under the name.
    ASSERT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_SUCCESS);
    HANDLE h = CreateFileA("\\\\.\\VexlorTest0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    IoDeleteSymbolicLink(&link);
}

TEST_F(LifecycleTest, StartFailuresReturnTheirStatus) {
    struct Row {
        const char* name;
        KernelFaults faults;
        // For rows that have one, this HAL test switch is turned on for a single start and turned
        // off again right after it.
        void (*knob)(bool);
        NTSTATUS status;
    };
    KernelFaults noPort, noMemory;
    noPort.noPortResource = true;
    noMemory.noMemoryResource = true;
    const Row rows[] = {
        {"no port range", noPort, nullptr, STATUS_RESOURCE_TYPE_NOT_FOUND},
        {"no memory range", noMemory, nullptr, STATUS_RESOURCE_TYPE_NOT_FOUND},
        {"memory not mappable", {}, HalTestSetMapFailure, STATUS_INSUFFICIENT_RESOURCES},
        {"no adapter", {}, HalTestSetNoAdapter, STATUS_UNSUCCESSFUL},
        {"no common buffer", {}, HalTestSetCommonBufferFailure, STATUS_UNSUCCESSFUL},
    };
    // One boot serves every row. Each row stops the device, makes one start fail and then restarts
    // it cleanly, so the next row begins from a started device.
    Boot();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(PnpSend(Node(0), PnpRequest::QueryStop), STATUS_SUCCESS);
        ASSERT_EQ(PnpSend(Node(0), PnpRequest::Stop), STATUS_SUCCESS);
        // Faults are set only after the stop, so the stop itself cannot be affected by them.
        KernelSetFaults(row.faults);
        if (row.knob) row.knob(true);
        EXPECT_EQ(PnpSend(Node(0), PnpRequest::Start), row.status);
        if (row.knob) row.knob(false);
        KernelFaultsClear();
        ASSERT_EQ(PnpSend(Node(0), PnpRequest::Start), STATUS_SUCCESS);
    }
    // After all five failed starts, the card still answers register reads.
    HANDLE h = OpenCard(0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(RegRead(h, REG_HW_VERSION), machine::CARD_DEFAULT_HW_VERSION);
    CloseHandle(h);
}

TEST_F(LifecycleTest, QueriesAreRefusedWhileOpenAndPassWhenClosed) {
    Boot();
    HANDLE h = OpenCard(0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Both queries are refused with STATUS_DEVICE_BUSY while a handle is open, and the open handle
    // keeps working afterwards.
    EXPECT_EQ(PnpSend(Node(0), PnpRequest::QueryRemove), STATUS_DEVICE_BUSY);
    EXPECT_EQ(PnpSend(Node(0), PnpRequest::QueryStop), STATUS_DEVICE_BUSY);
    EXPECT_EQ(RegRead(h, REG_HW_VERSION), machine::CARD_DEFAULT_HW_VERSION);
    CloseHandle(h);
    EXPECT_EQ(PnpSend(Node(0), PnpRequest::QueryRemove), STATUS_SUCCESS);
    // CancelRemove returns the device to service, so a new open succeeds.
    EXPECT_EQ(PnpSend(Node(0), PnpRequest::CancelRemove), STATUS_SUCCESS);
    h = OpenCard(0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(RegRead(h, REG_HW_VERSION), machine::CARD_DEFAULT_HW_VERSION);
    CloseHandle(h);
}

// A request sent in kernel mode to the device's stack, completed into an event.
struct KernelRequest {
    // A notification event stays signalled once it is set, so Wait returns at once if the request
    // completed before Wait was called.
    KEVENT done;
    IO_STATUS_BLOCK iosb{};
    vexlor::RegAccess access{};
    PIRP irp = nullptr;
    // The same access struct is used for input and output; FALSE makes this an ordinary
    // device-control request. The object must outlive completion, because the I/O manager writes
    // iosb and sets done.
    NTSTATUS Send(PDEVICE_OBJECT top, uint32_t offset) {
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        access = {offset, 0, 0};
        irp = IoBuildDeviceIoControlRequest(VEXLOR_IOCTL_REG_READ, top, &access, sizeof access, &access, sizeof access,
                                            FALSE, &done, &iosb);
        // Returns STATUS_PENDING when the device holds the request instead of completing it.
        return IoCallDriver(top, irp);
    }
    bool Wait() {
        LARGE_INTEGER timeout;
        // A negative value is a relative time in 100-ns units: 10 * 1000 units per millisecond, so
        // 20000 ms becomes 200,000,000 units, or 20 s.
        timeout.QuadPart = -10LL * 1000 * WAIT_LIMIT_MS;
        return KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
    }
};

TEST_F(LifecycleTest, RequestsHeldBeforeTheFirstStartReachTheDriverOnceStarted) {
    BootOptions options;
    options.faults.noInterruptResource = true;
    Boot(options);
    ASSERT_EQ(PnpStartStatus(Node(0)), STATUS_RESOURCE_TYPE_NOT_FOUND);
    KernelRequest request;
    // The first start failed, so the request is held and comes back as STATUS_PENDING.
    EXPECT_EQ(request.Send(PnpTopDevice(Node(0)), REG_HW_VERSION), STATUS_PENDING);
    KernelFaultsClear();
    ASSERT_EQ(PnpSend(Node(0), PnpRequest::Start), STATUS_SUCCESS);
    ASSERT_TRUE(request.Wait());
    EXPECT_EQ(request.iosb.Status, STATUS_SUCCESS);
    // Once the device starts, the held request completes with a full 12-byte reply and the card's
    // hardware version.
    EXPECT_EQ(request.iosb.Information, 12u);
    EXPECT_EQ(request.access.result, machine::CARD_DEFAULT_HW_VERSION);
}

TEST_F(LifecycleTest, HeldRequestsAreCancelledOrFailedAtRemoval) {
    Boot();
    // After QueryStop the device holds new requests, so both sends below stay pending.
    ASSERT_EQ(PnpSend(Node(0), PnpRequest::QueryStop), STATUS_SUCCESS);
    KernelRequest cancelled, failed;
    ASSERT_EQ(cancelled.Send(PnpTopDevice(Node(0)), REG_HW_VERSION), STATUS_PENDING);
    ASSERT_EQ(failed.Send(PnpTopDevice(Node(0)), REG_HW_VERSION), STATUS_PENDING);
    EXPECT_TRUE(IoCancelIrp(cancelled.irp));
    ASSERT_TRUE(cancelled.Wait());
    // Cancelling completes only that held request, with STATUS_CANCELLED.
    EXPECT_EQ(cancelled.iosb.Status, STATUS_CANCELLED);
    ASSERT_EQ(PnpSend(Node(0), PnpRequest::Remove), STATUS_SUCCESS);
    ASSERT_TRUE(failed.Wait());
    // Removal fails the request that is still held with STATUS_DELETE_PENDING; it is neither
    // dropped nor left waiting.
    EXPECT_EQ(failed.iosb.Status, STATUS_DELETE_PENDING);
    EXPECT_NE(Log().find("Vexlor: Entering VexlorDevice::OnRemoveDevice\n"), std::string::npos);
    EXPECT_NE(Log().find("Vexlor: Entering VexlorDevice::~VexlorDevice() (destructor)\n"), std::string::npos);
    // The destructor has released the common buffer, leaving none outstanding.
    EXPECT_EQ(HalTestOutstandingCommonBuffers(), 0u);
}

TEST_F(LifecycleTest, AfterSurpriseRemovalRequestsFailWithDeletePendingAndNothingHangs) {
    Boot();
    HANDLE h = OpenCard(0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(RegisterEvent(h, event));
    // Unplug is a surprise removal made while a handle and a registered event are still open.
    Card(0).Unplug();
    RegAccess a{REG_HW_VERSION, 0, 0};
    Result r = Ioctl(h, VEXLOR_IOCTL_REG_READ, &a, sizeof a, &a, sizeof a);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, ERROR_DELETE_PENDING);
    char buffer[16];
    DWORD got = 0;
    EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_DELETE_PENDING);
    EXPECT_TRUE(CardPaths().empty());
    // The interface path is gone, so a new open fails even though the old handle stays open.
    EXPECT_EQ(OpenCard(0), INVALID_HANDLE_VALUE);
    CloseHandle(h);  // the remove request follows the last close
    // The node is removed only once the last handle is closed.
    EXPECT_TRUE(PnpNodes().empty());
    EXPECT_EQ(HalTestOutstandingCommonBuffers(), 0u);
    CloseHandle(event);
}

// Requests already past the gate when the card is unplugged finish on the
// card's own ports (silent now), never on ports outside its range: a strobe
// inside its million delay writes, and a thread writing the output rate a
// million times before, during and after the removal.
TEST_F(LifecycleTest, RequestsInsideTheDriverAtSurpriseRemovalStayInsideTheCardsPorts) {
    // A million rate writes are enough to still be running when the card is unplugged after the
    // first thousand succeed.
    constexpr uint32_t RATE_WRITES = 1000000;
    constexpr uint32_t WRITES_BEFORE_UNPLUG = 1000;
    Boot();
    HANDLE h = OpenCard(0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Stray accesses are counted as a difference from this baseline, because the counter is
    // cumulative.
    const uint64_t strayBefore = bus::UnownedPortAccesses();
    DbgLogClear();
    // The strobe's million delay writes keep it inside the handler when the unplug happens.
    std::thread strobe([h] { Command(h, CARD_CMD_STROBE_OUT_RATE); });
    std::atomic<uint32_t> written{0}, refused{0}, otherErrors{0};
    std::thread rate([&] {
        for (uint32_t i = 0; i < RATE_WRITES; ++i) {
            RegAccess a{REG_OUT_RATE, i, 0};
            const Result r = Ioctl(h, VEXLOR_IOCTL_REG_WRITE, &a, sizeof a, &a, sizeof a);
            // Each outcome is counted apart: success, refusal after removal, or any other error,
            // which must never happen.
            if (r.ok) ++written;
            else if (r.error == ERROR_DELETE_PENDING) ++refused;
            else ++otherErrors;
        }
    });
    // The strobe is inside its delay writes, and the rate writes are under way.
    ASSERT_TRUE(WaitForLog("Entering VexlorDevice::VEXLOR_IOCTL_INTCSR_Handler, "));
    while (written.load() < WRITES_BEFORE_UNPLUG && refused.load() + otherErrors.load() == 0) std::this_thread::yield();
    Card(0).Unplug();
    strobe.join();
    rate.join();
    // Neither thread touched a port outside the card's own range, before or after the removal.
    EXPECT_EQ(bus::UnownedPortAccesses() - strayBefore, 0u);
    EXPECT_GE(written.load(), WRITES_BEFORE_UNPLUG);
    // At least one rate write came after the removal and was refused with ERROR_DELETE_PENDING.
    EXPECT_GT(refused.load(), 0u);
    EXPECT_EQ(otherErrors.load(), 0u);
    CloseHandle(h);
    EXPECT_TRUE(PnpNodes().empty());
}

TEST_F(LifecycleTest, PnpAndPowerRequestsTheDriverPassesOn) {
    Boot();
    DbgLogClear();
    PnpSendMinor(Node(0), 0x0E);
    PnpSendMinor(Node(0), IRP_MN_QUERY_DEVICE_TEXT);
    PnpSendMinor(Node(0), 0x19);
    const std::string log = Log();
    EXPECT_EQ(Occurrences(log, "Vexlor: Entering VexlorDevice::DefaultPnp with IRP minor function=<unknown minor function>\n"), 2u)
        << log;
    EXPECT_NE(log.find("Vexlor: Entering VexlorDevice::DefaultPnp with IRP minor function=IRP_MN_QUERY_DEVICE_TEXT\n"),
              std::string::npos);

    // The set-power request succeeds and leaves the device in D3.
    EXPECT_EQ(PnpSendSetPower(Node(0), PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(PnpDevicePowerState(Node(0)), PowerDeviceD3);
    // An ordinary request on a device that sleeps powers it up first.
    HANDLE h = OpenCard(0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(RegRead(h, REG_HW_VERSION), machine::CARD_DEFAULT_HW_VERSION);
    // The register read moved the device back to D0 before it was served.
    EXPECT_EQ(PnpDevicePowerState(Node(0)), PowerDeviceD0);
    CloseHandle(h);
    EXPECT_NE(Log().find("Vexlor: Entering VexlorDevice::OnDeviceSleep\n"), std::string::npos);
    EXPECT_NE(Log().find("Vexlor: Entering VexlorDevice::OnDevicePowerUp\n"), std::string::npos);
}

TEST_F(LifecycleTest, OpenCloseAndCleanUpTraceTheirRequests) {
    Boot();
    DbgLogClear();
    HANDLE h = OpenCard(0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // A second open is allowed while the first handle is still open.
    HANDLE h2 = OpenCard(0);
    ASSERT_NE(h2, INVALID_HANDLE_VALUE);
    CloseHandle(h2);
    CloseHandle(h);
    const std::string log = Log();
    // Both opens trace Create with the same flags and a zero status; for cleanup and close, the
    // flags are not checked.
    EXPECT_EQ(Occurrences(log, "Vexlor: Entering VexlorDevice::Create, IRP: Major=0x0 Minor=0x0 Flags=0x84\n"), 2u) << log;
    EXPECT_EQ(Occurrences(log, "Vexlor: VexlorDevice::Create Status 0x00000000\n"), 2u);
    EXPECT_EQ(Occurrences(log, "Vexlor: Entering CleanUp, IRP: Major=0x12 Minor=0x0 Flags="), 2u) << log;
    EXPECT_EQ(Occurrences(log, "Vexlor: Entering VexlorDevice::Close, IRP: Major=0x2 Minor=0x0 Flags="), 2u) << log;
    EXPECT_EQ(Occurrences(log, "Vexlor: VexlorDevice::Close Status 0x00000000\n"), 2u);
}

}  // namespace
