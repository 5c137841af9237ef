/*
 * Sets up the driver. The constructor builds the trace channel that VexlorTrace hands to every
 * other file, DriverEntry reads the break-on-entry setting, and AddDevice creates, constructs and
 * powers one numbered device per physical device it is given.
 */
#include "driver/vexlor_driver.h"

#include <cstdio>

#include "driver/vexlor_device.h"

VexlorDriver::VexlorDriver()
    : m_trace("Vexlor", fw::TRACE_TO_DEBUG_PRINT | fw::TRACE_DOUBLE_PERCENT, 0, fw::TRACE_LEVEL_OFF) {}

fw::TraceChannel& VexlorTrace() { return VexlorDriver::Instance()->Trace(); }

NTSTATUS VexlorDriver::DriverEntry(PUNICODE_STRING registryPath) {
    m_trace.Trace(fw::TRACE_LEVEL_INFO, "In DriverEntry Compiled at %s on %s\n", __TIME__, __DATE__);
    m_bBreakOnEntry = LoadBreakOnEntry(registryPath, m_trace);
    return STATUS_SUCCESS;
}

NTSTATUS VexlorDriver::AddDevice(PDEVICE_OBJECT physicalDevice) {
    m_trace.Trace(fw::TRACE_LEVEL_INFO, "AddDevice called\n");
    char name[64];
    // nextUnit grows only after a successful construction, so if unit 0 fails, the next AddDevice
    // tries "\Device\VexlorDevice0" again.
    std::snprintf(name, sizeof name, "\\Device\\VexlorDevice%u", nextUnit);
    UNICODE_STRING deviceName;
    if (!RtlCreateUnicodeStringFromAsciiz(&deviceName, name)) {
        m_trace.Trace(fw::TRACE_LEVEL_INFO, "Error creating device VexlorDevice%u\n", nextUnit);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(DriverObject(), ExtensionSize<VexlorDevice>(), &deviceName, FILE_DEVICE_UNKNOWN,
                                     0, FALSE, &device);
    RtlFreeUnicodeString(&deviceName);
    if (!NT_SUCCESS(status)) {
        m_trace.Trace(fw::TRACE_LEVEL_INFO, "Error creating device VexlorDevice%u\n", nextUnit);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Direct I/O makes reads and writes arrive with the caller's buffer locked and described by an
    // MDL.
    device->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
    VexlorDevice* vexlor = ConstructDevice<VexlorDevice>(device, device, physicalDevice, nextUnit);
    status = vexlor->ConstructorStatus();
    if (!NT_SUCCESS(status)) {
        m_trace.Trace(fw::TRACE_LEVEL_INFO, "Error constructing device VexlorDevice%u status0x%08x\n", nextUnit,
                      static_cast<unsigned>(status));
        vexlor->DetachFromStack();
        fw::PnpDevice::Destroy(vexlor);
        return status;
    }
    ++nextUnit;
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    // D0 is recorded with the power manager and the device before the initializing flag is
    // cleared, which lets opens reach the device.
    PoSetPowerState(device, DevicePowerState, d0);
    vexlor->SetPowerState(PowerDeviceD0);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// The module's one export.
extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject,
                                                                        PUNICODE_STRING registryPath) {
    return fw::DriverClass::Entry(new (std::nothrow) VexlorDriver, driverObject, registryPath);
}
