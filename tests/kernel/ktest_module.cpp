// A driver built as a loadable module, as a deliverable driver is: the
// kernel finds it by hardware id, dlopens it and calls its DriverEntry.
#include "platform/kernel/wdm.h"

namespace {

// Forwards every PnP request down the stack unchanged. On remove it detaches and deletes its
// device only after the lower drivers have seen the request, so the extension is still valid while
// it forwards. Any other request is completed at once with success and no data. The start message
// is what the PnP test looks for in the debug log.
NTSTATUS Dispatch(PDEVICE_OBJECT d, PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    auto* lower = *static_cast<PDEVICE_OBJECT*>(d->DeviceExtension);
    if (sl->MajorFunction == IRP_MJ_PNP) {
        const bool remove = sl->MinorFunction == IRP_MN_REMOVE_DEVICE;
        if (sl->MinorFunction == IRP_MN_START_DEVICE) DbgPrint("ktest module: start\n");
        IoSkipCurrentIrpStackLocation(irp);
        const NTSTATUS s = IoCallDriver(lower, irp);
        if (remove) {
            IoDetachDevice(lower);
            IoDeleteDevice(d);
        }
        return s;
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT d;
    // The extension holds one pointer: the lower device returned by the attach, which Dispatch
    // reads back.
    const NTSTATUS s = IoCreateDevice(driver, sizeof(PDEVICE_OBJECT), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &d);
    if (!NT_SUCCESS(s)) return s;
    *static_cast<PDEVICE_OBJECT*>(d->DeviceExtension) = IoAttachDeviceToDeviceStack(d, pdo);
    d->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

void Unload(PDRIVER_OBJECT) { DbgPrint("ktest module: unload\n"); }

}  // namespace

// Exported with default visibility so the loader can find DriverEntry by name in the dlopened
// module. Every major function goes to Dispatch.
extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    DbgPrint("ktest module: DriverEntry %wZ\n", registryPath);
    for (auto& f : driver->MajorFunction) f = Dispatch;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}
