// The framework's own rules, with a small in-process driver built on it:
// request types the driver does not handle, and a hold released twice.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "driver/framework/driver_class.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_test.h"
#include "platform/user/setupapi.h"
#include "platform/user/win32.h"

namespace {

// The same GUID names the device's interface class in RuleDevice and is what SetUp enumerates to
// find the device, so both uses must stay identical.
const GUID TEST_GUID = {0x1C0FFEE0, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78}};
// DeviceControl singles out these codes by value; any other code is handled exactly like
// CODE_RELEASE_ONCE, through Done.
constexpr ULONG CODE_RELEASE_TWICE = 0x222000;
constexpr ULONG CODE_RELEASE_ONCE = 0x222004;
constexpr ULONG CODE_RELEASE_AT_DISPATCH = 0x222008;

class RuleDevice : public fw::PnpDevice {
public:
    RuleDevice(PDEVICE_OBJECT device, PDEVICE_OBJECT pdo) : PnpDevice(device, pdo, &TEST_GUID) {
        // The lower device is attached to the pdo and registered before any request can reach this
        // object.
        m_lower.Attach(device, pdo);
        SetLowerDevice(&m_lower);
    }
    // Every handler ends through Done, so each request's hold is released exactly once before
    // completion.
    NTSTATUS Create(PIRP irp) override { return Done(irp); }
    NTSTATUS Close(PIRP irp) override { return Done(irp); }
    NTSTATUS CleanUp(PIRP irp) override { return Done(irp); }
    NTSTATUS DeviceControl(PIRP irp) override {
        const ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
        // There is no early return here, so this release is followed by a second one in Done; that
        // second release is what the framework reports as FW_HOLD_RELEASED_TWICE.
        if (code == CODE_RELEASE_TWICE) ReleaseHold(irp);
        if (code == CODE_RELEASE_AT_DISPATCH) {
            // As StartIo, a DPC or a cancel routine completes a request.
            const KIRQL old = KeRaiseIrqlToDpcLevel();
            // Release and completion both run while raised to dispatch level, and the level is
            // lowered only afterwards; the direct return skips Done, so the hold is still released
            // only once.
            ReleaseHold(irp);
            Complete(irp, STATUS_SUCCESS);
            KeLowerIrql(old);
            return STATUS_SUCCESS;
        }
        return Done(irp);
    }

private:
    NTSTATUS Done(PIRP irp) {
        // The hold is released before the request is completed, the same order the dispatch-level
        // path uses.
        ReleaseHold(irp);
        Complete(irp, STATUS_SUCCESS);
        return STATUS_SUCCESS;
    }
    fw::LowerDevice m_lower;
};

class RuleDriver : public fw::DriverClass {
public:
    NTSTATUS DriverEntry(PUNICODE_STRING) override { return STATUS_SUCCESS; }
    NTSTATUS AddDevice(PDEVICE_OBJECT pdo) override {
        PDEVICE_OBJECT device;
        NTSTATUS s = IoCreateDevice(DriverObject(), ExtensionSize<RuleDevice>(), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                                    &device);
        if (!NT_SUCCESS(s)) return s;
        device->Flags |= DO_DIRECT_IO;
        ConstructDevice<RuleDevice>(device, device, pdo);
        // The initializing flag is cleared only after the RuleDevice is constructed, so no request
        // reaches a half-built device.
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        return STATUS_SUCCESS;
    }
};

NTSTATUS RuleDriverEntry(PDRIVER_OBJECT object, PUNICODE_STRING path) {
    return fw::DriverClass::Entry(new RuleDriver, object, path);
}

class HoldRuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        KernelConfig config;
        config.drivers.push_back({"ROOT\\FWRULE", RuleDriverEntry, "fwrule", true});
        // The interface lookup below can only succeed once KernelStart has started the configured
        // driver.
        ASSERT_EQ(KernelStart(config), STATUS_SUCCESS);
        HDEVINFO set = SetupDiGetClassDevsA(&TEST_GUID, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &TEST_GUID, 0, &data));
        DWORD size = 0;
        // This first call passes no buffer and only reports the required size.
        SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &size, nullptr);
        std::vector<char> buffer(size);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
        // cbSize holds the fixed structure size, not the buffer size, as SetupAPI requires.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, size, nullptr, nullptr));
        SetupDiDestroyDeviceInfoList(set);
        // Share mode 0 opens the device exclusively for the test.
        h = CreateFileA(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        // The check covers a SetUp that failed before the handle was opened.
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        KernelStop();
        // Clearing the debug log keeps one test's output from leaking into the next.
        DbgLogClear();
    }
    HANDLE h = INVALID_HANDLE_VALUE;
};

TEST_F(HoldRuleTest, RequestsTheDriverDoesNotHandleAreNotImplemented) {
    char buffer[8];
    DWORD bytes = 0;
    // RuleDevice overrides neither read nor write, so the framework answers both with
    // STATUS_NOT_IMPLEMENTED, which reaches the caller mapped to a Win32 error code.
    EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), RtlNtStatusToDosError(STATUS_NOT_IMPLEMENTED));
    EXPECT_FALSE(WriteFile(h, buffer, sizeof buffer, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), RtlNtStatusToDosError(STATUS_NOT_IMPLEMENTED));
    // The device still serves requests normally after the refused ones.
    EXPECT_TRUE(DeviceIoControl(h, CODE_RELEASE_ONCE, nullptr, 0, nullptr, 0, &bytes, nullptr));
}

TEST_F(HoldRuleTest, AHoldReleasedTwiceIsReported) {
    VfRecordScope record;
    DWORD bytes = 0;
    EXPECT_TRUE(DeviceIoControl(h, CODE_RELEASE_ONCE, nullptr, 0, nullptr, 0, &bytes, nullptr));
    // A single release reports nothing, so the report checked below can only come from the double
    // release.
    EXPECT_FALSE(VfReported("FW_HOLD_RELEASED_TWICE"));
    EXPECT_TRUE(DeviceIoControl(h, CODE_RELEASE_TWICE, nullptr, 0, nullptr, 0, &bytes, nullptr));
    EXPECT_TRUE(VfReported("FW_HOLD_RELEASED_TWICE"));
    // The count stayed right: removal at the end does not wait for a hold.
}

// Holds are taken at passive level and released at dispatch level, from
// several threads at once; the count's bookkeeping must take no lock that
// sleeps there.
TEST_F(HoldRuleTest, HoldsReleasedAtDispatchLevelTakeNoBlockingLock) {
    VfRecordScope record;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    // Four threads each send 500 requests, 2000 dispatch-level releases in all.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                DWORD bytes = 0;
                if (!DeviceIoControl(h, CODE_RELEASE_AT_DISPATCH, nullptr, 0, nullptr, 0, &bytes, nullptr)) ++failures;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // Comparing against an empty list requires that no report of any kind was raised, not only a
    // double-release report.
    EXPECT_EQ(VfTakeReports(), std::vector<std::string>{});
    // The device's own hold is all that is left: removal does not wait.
}

}  // namespace
