// Boot, PnP transitions, resources, surprise removal and fault injection,
// with a PCI function on the bus and the test driver serving it.
#include <gtest/gtest.h>

#include "platform/kernel/bus.h"
#include "platform/kernel/hal.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_test.h"
#include "platform/user/setupapi.h"
#include "platform/user/win32.h"
#include "tests/kernel/test_driver.h"

namespace {

// Port decoder for the fake PCI function: every port reads as zero and writes are ignored. The
// test driver shown never touches its ports.
class NullPorts : public bus::PortDecoder {
public:
    uint32_t ReadPort32(uint32_t) override { return 0; }
    void WritePort32(uint32_t, uint32_t) override {}
};

class KernelPnp : public ::testing::Test {
protected:
    void SetUp() override {
        VfSetMode(VfMode::Abort);
        bus::Reset();
        KtestReset();
        // The function is attached before KernelStart so that boot enumeration finds it. It asks
        // for 256 bytes of ports and 4096 bytes of memory, the lengths the resource test expects
        // back.
        slot = bus::PciAttach({KTEST_PCI_ID, &ports, 256, 4096, true});
    }
    void TearDown() override {
        KernelStop();
        bus::Reset();
    }
    static KernelConfig Config() {
        KernelConfig config;
        // The driver is bound to the PCI hardware id, so it serves the PCI function rather than a
        // root device.
        config.drivers.push_back({KTEST_PCI_ID, KtestDriverEntry, "ktest", false});
        return config;
    }
    // Counts present interfaces by enumerating indexes 0, 1, ... until the call fails. The driver
    // enables its interface only after a successful start and disables it on stop, surprise
    // removal and remove.
    static size_t InterfaceCount() {
        HDEVINFO set = SetupDiGetClassDevsA(&KTEST_INTERFACE, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        size_t n = 0;
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        while (SetupDiEnumDeviceInterfaces(set, nullptr, &KTEST_INTERFACE, static_cast<DWORD>(n), &data)) ++n;
        SetupDiDestroyDeviceInfoList(set);
        return n;
    }
    static HANDLE Open() {
        return CreateFileA("\\\\.\\KTEST0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    NullPorts ports;
    bus::PciSlot slot = -1;
};

TEST_F(KernelPnp, BootStartsThePciFunctionWithRawAndTranslatedResources) {
    // The value goes under the service's Parameters key before boot, because DriverEntry reads it
    // only once, during KernelStart.
    RegistrySetDword(KernelServiceKeyPath("ktest") + "\\Parameters", "TestValue", 0x1234);
    ASSERT_EQ(KernelStart(Config()), STATUS_SUCCESS);
    EXPECT_EQ(KernelStart(Config()), STATUS_DEVICE_BUSY);
    const DevNode node = PnpNodeOfSlot(slot);
    ASSERT_GE(node, 0);
    EXPECT_EQ(PnpStartStatus(node), STATUS_SUCCESS);
    EXPECT_EQ(Ktest().registryValue, 0x1234u);
    EXPECT_EQ(PnpDevicePowerState(node), PowerDeviceD0);
    const bus::PciResources assigned = bus::PciEnumerate().at(0).resources;
    std::lock_guard lock(Ktest().mutex);
    // The driver stores both lists in the same order, so the loop pairs raw and translated entries
    // by index.
    ASSERT_EQ(Ktest().translated.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const auto& raw = Ktest().raw[i];
        const auto& tr = Ktest().translated[i];
        EXPECT_EQ(raw.Type, tr.Type);
        switch (tr.Type) {
        case CmResourceTypePort:
            EXPECT_EQ(tr.Flags & CM_RESOURCE_PORT_IO, CM_RESOURCE_PORT_IO);  // still a port once translated
            EXPECT_EQ(tr.u.Port.Start.QuadPart, assigned.portBase);
            EXPECT_EQ(tr.u.Port.Length, 256u);
            break;
        case CmResourceTypeMemory:
            EXPECT_EQ(static_cast<uint64_t>(tr.u.Memory.Start.QuadPart), assigned.memoryBase);
            EXPECT_EQ(tr.u.Memory.Length, 4096u);
            break;
        case CmResourceTypeInterrupt:
            // The raw interrupt vector is the bus interrupt line. The translated vector and level
            // come from the HAL's mapping of that line.
            EXPECT_EQ(raw.u.Interrupt.Vector, static_cast<ULONG>(assigned.interruptLine));
            EXPECT_EQ(tr.u.Interrupt.Vector, HalLineToVector(assigned.interruptLine));
            EXPECT_EQ(tr.u.Interrupt.Level, HalLineToIrql(assigned.interruptLine));
            EXPECT_EQ(tr.Flags, CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE);
            EXPECT_EQ(tr.ShareDisposition, CmResourceShareShared);
            EXPECT_NE(tr.u.Interrupt.Affinity, 0u);
            break;
        default:
            ADD_FAILURE() << "unexpected resource type " << int(tr.Type);
        }
    }
}

TEST_F(KernelPnp, StartFailsWhenAResourceIsMissingOrTheBusFailsIt) {
    struct Case {
        const char* name;
        KernelFaults faults;
        NTSTATUS status;
    };
    KernelFaults noInterrupt;
    noInterrupt.noInterruptResource = true;
    KernelFaults noPort;
    noPort.noPortResource = true;
    KernelFaults busFails;
    busFails.pdoFailMajor = IRP_MJ_PNP;
    busFails.pdoFailMinor = IRP_MN_START_DEVICE;
    busFails.pdoFailStatus = STATUS_INSUFFICIENT_RESOURCES;
    const Case cases[] = {
        {"no interrupt", noInterrupt, STATUS_RESOURCE_TYPE_NOT_FOUND},
        {"no port", noPort, STATUS_RESOURCE_TYPE_NOT_FOUND},
        {"bus PDO fails the start", busFails, STATUS_INSUFFICIENT_RESOURCES},
    };
    ASSERT_EQ(KernelStart(Config()), STATUS_SUCCESS);
    const DevNode node = PnpNodeOfSlot(slot);
    // The device starts at boot and is stopped once, so each case resends start to a stopped
    // device.
    ASSERT_EQ(PnpSend(node, PnpRequest::Stop), STATUS_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KernelSetFaults(c.faults);
        // Both missing-resource faults fail the driver's own check with
        // STATUS_RESOURCE_TYPE_NOT_FOUND. The bus failure comes back unchanged through
        // ForwardAndWait. In every case the interface stays disabled, and the faults are cleared
        // after each case so the final start succeeds.
        EXPECT_EQ(PnpSend(node, PnpRequest::Start), c.status);
        EXPECT_EQ(PnpStartStatus(node), c.status);
        EXPECT_EQ(InterfaceCount(), 0u);
        KernelFaultsClear();
    }
    EXPECT_EQ(PnpSend(node, PnpRequest::Start), STATUS_SUCCESS);
    EXPECT_EQ(InterfaceCount(), 1u);
}

TEST_F(KernelPnp, EachTransitionReachesTheDriverAndRemoveTearsTheStackDown) {
    ASSERT_EQ(KernelStart(Config()), STATUS_SUCCESS);
    const DevNode node = PnpNodeOfSlot(slot);
    struct Step {
        PnpRequest request;
        NTSTATUS status;
    };
    // Each query is followed once by its cancel and once by its real request or a repeat. The list
    // ends with a granted QueryRemove, so the Remove below follows a query.
    const Step steps[] = {
        {PnpRequest::QueryStop, STATUS_SUCCESS},   {PnpRequest::CancelStop, STATUS_SUCCESS},
        {PnpRequest::QueryStop, STATUS_SUCCESS},   {PnpRequest::Stop, STATUS_SUCCESS},
        {PnpRequest::Start, STATUS_SUCCESS},       {PnpRequest::QueryRemove, STATUS_SUCCESS},
        {PnpRequest::CancelRemove, STATUS_SUCCESS}, {PnpRequest::QueryRemove, STATUS_SUCCESS},
    };
    for (const Step& s : steps) EXPECT_EQ(PnpSend(node, s.request), s.status) << int(s.request);
    // A minor code nobody handles comes back as it went down.
    EXPECT_EQ(PnpSendMinor(node, 0x0E), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(PnpSendSetPower(node, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(PnpDevicePowerState(node), PowerDeviceD3);
    // The driver deletes its link and device on remove. Afterwards there is no top device, opening
    // the link fails, and a later start finds no device.
    EXPECT_EQ(PnpSend(node, PnpRequest::Remove), STATUS_SUCCESS);
    EXPECT_EQ(Ktest().removes, 1);
    EXPECT_EQ(PnpTopDevice(node), nullptr);
    EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(PnpSend(node, PnpRequest::Start), STATUS_NO_SUCH_DEVICE);
}

TEST_F(KernelPnp, SurpriseRemovalWaitsForTheLastHandleBeforeRemove) {
    ASSERT_EQ(KernelStart(Config()), STATUS_SUCCESS);
    HANDLE h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Unplugging sends surprise removal at once, which disables the interface. The remove itself
    // is held back until the open handle closes.
    bus::PciUnplug(slot);
    EXPECT_EQ(Ktest().surpriseRemovals, 1);
    EXPECT_EQ(Ktest().removes, 0) << "a handle is still open";
    EXPECT_EQ(InterfaceCount(), 0u);
    ASSERT_TRUE(CloseHandle(h));
    EXPECT_EQ(Ktest().removes, 1);
    EXPECT_EQ(PnpNodeOfSlot(slot), -1);
}

TEST_F(KernelPnp, HotPlugAfterBootAddsAndStartsTheDevice) {
    ASSERT_EQ(KernelStart(Config()), STATUS_SUCCESS);
    NullPorts more;
    // Unit 0 is taken, so AddDevice gives the new device unit 1. Both devices share one driver
    // object and its single DriverEntry call.
    const bus::PciSlot second = bus::PciAttach({KTEST_PCI_ID, &more, 256, 4096, true});
    const DevNode node = PnpNodeOfSlot(second);
    ASSERT_GE(node, 0);
    EXPECT_EQ(PnpStartStatus(node), STATUS_SUCCESS);
    EXPECT_EQ(InterfaceCount(), 2u);
    EXPECT_EQ(Ktest().driverEntries, 1) << "one driver object serves both devices";
}

TEST_F(KernelPnp, StopLeavesACleanSlateForAnotherBoot) {
    // KtestReset runs only in SetUp, so the counters accumulate over the three boots and equal
    // boot + 1 after each stop. Handle h is left open, the stop closes it, and closing it again
    // fails.
    for (int boot = 0; boot < 3; ++boot) {
        SCOPED_TRACE(boot);
        ASSERT_EQ(KernelStart(Config()), STATUS_SUCCESS);
        HANDLE h = Open();  // left open on purpose: the stop closes it
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        ASSERT_NE(e, nullptr);
        KernelStop();
        EXPECT_FALSE(KernelRunning());
        EXPECT_EQ(Ktest().removes, boot + 1);
        EXPECT_EQ(Ktest().unloads, boot + 1);
        EXPECT_FALSE(CloseHandle(h));
    }
}

TEST_F(KernelPnp, PoolAndHandleFaultsFailTheirCalls) {
    ASSERT_EQ(KernelStart(Config()), STATUS_SUCCESS);
    KernelFaults f;
    // With this setting the first allocation here succeeds and the second returns null.
    // failHandleReference then fails the reference of a valid event handle even in kernel mode.
    f.poolFailAfter = 2;
    KernelSetFaults(f);
    PVOID first = ExAllocatePoolWithTag(NonPagedPool, 16, 0x54657374);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 16, 0x54657374), nullptr);
    ExFreePool(first);
    f = {};
    f.failHandleReference = true;
    KernelSetFaults(f);
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    PVOID object;
    EXPECT_EQ(ObReferenceObjectByHandle(e, 0, *ExEventObjectType, KernelMode, &object, nullptr), STATUS_INVALID_HANDLE);
    KernelFaultsClear();
    CloseHandle(e);
}

}  // namespace

namespace {

TEST_F(KernelPnp, DriverModulesAreLoadedByHardwareIdAndUnloadedAtStop) {
    KernelConfig config;
    // The ktest driver is not in config.drivers; the module is matched by hardware id instead. A
    // top device that differs from the physical one shows the module attached its own device. The
    // second entry names a module file that cannot be loaded.
    config.modules.push_back({KTEST_PCI_ID, "ktest_module.so", "ktestmod"});
    config.modules.push_back({"PCI\\VEN_NONE", "no_such_module.so", "none"});
    DbgLogClear();
    ASSERT_EQ(KernelStart(config), STATUS_SUCCESS);
    const DevNode node = PnpNodeOfSlot(slot);
    EXPECT_EQ(PnpStartStatus(node), STATUS_SUCCESS);
    EXPECT_NE(PnpTopDevice(node), PnpPhysicalDevice(node));
    // A module that cannot be loaded leaves its device without a driver.
    NullPorts other;
    const bus::PciSlot orphan = bus::PciAttach({"PCI\\VEN_NONE", &other, 16, 0, false});
    // No driver attached to the orphan, so its stack holds only the physical device.
    EXPECT_EQ(PnpTopDevice(PnpNodeOfSlot(orphan)), PnpPhysicalDevice(PnpNodeOfSlot(orphan)));
    KernelStop();
    // The log is read after the stop so that it includes the unload message. The registry path in
    // the DriverEntry message is built from the module's service name.
    const std::string log = DbgLogRead();
    EXPECT_NE(log.find("ktest module: DriverEntry \\Registry\\Machine\\System\\CurrentControlSet\\Services\\ktestmod"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ktest module: start\n"), std::string::npos);
    EXPECT_NE(log.find("cannot load driver module"), std::string::npos);
    EXPECT_NE(log.find("ktest module: unload\n"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(KernelPnp, PowerRequestsReachTheStackAndCallBackWhenDone) {
    ASSERT_EQ(KernelStart(Config()), STATUS_SUCCESS);
    const DevNode node = PnpNodeOfSlot(slot);
    struct Result {
        KEVENT done;
        NTSTATUS status;
        DEVICE_POWER_STATE state;
    } result{};
    // A notification event stays signalled, so the wait below returns even if the callback ran
    // before it.
    KeInitializeEvent(&result.done, NotificationEvent, FALSE);
    POWER_STATE d3;
    d3.DeviceState = PowerDeviceD3;
    // The completion callback is a captureless lambda passed as a function pointer. Its context
    // points at `result` on this stack, so the test waits on `done` before `result` goes out of
    // scope.
    const NTSTATUS s = PoRequestPowerIrp(
        PnpPhysicalDevice(node), IRP_MN_SET_POWER, d3,
        [](PDEVICE_OBJECT, UCHAR, POWER_STATE state, PVOID context, PIO_STATUS_BLOCK io) {
            auto* r = static_cast<Result*>(context);
            r->status = io->Status;
            r->state = state.DeviceState;
            KeSetEvent(&r->done, IO_NO_INCREMENT, FALSE);
        },
        &result, nullptr);
    EXPECT_EQ(s, STATUS_PENDING);
    ASSERT_EQ(KeWaitForSingleObject(&result.done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.state, PowerDeviceD3);
    EXPECT_EQ(PnpDevicePowerState(node), PowerDeviceD3);
}

}  // namespace
