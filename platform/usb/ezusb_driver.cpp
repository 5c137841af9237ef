// The generic EZ-USB driver: entry and device creation, create and close
// (each told to the USB bus, which tells the box of the first and the last),
// the two I/O control requests, PnP and power.
//
// Transfers run on the requesting thread at passive level: the dispatch
// routine hands the request to the USB bus and completes it when the device
// has answered, so a bulk write that waits for room holds its caller, never
// a system thread. A cancel (CancelIoEx) reaches the waiting transfer
// through a cancel routine that wakes it.
#include "platform/usb/ezusb_driver.h"

#include <atomic>
#include <string>

#include "platform/kernel/usb_bus.h"
#include "platform/kernel/wdm.h"
#include "platform/usb/ezusb_ioctl.h"

namespace {

constexpr ULONG MAX_UNITS = 32;
constexpr size_t LINK_CHARS = 40;

struct EzusbDevice {
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lower;
    ULONG unit;  // also the USB port it serves
    UNICODE_STRING link;
    WCHAR linkBuffer[LINK_CHARS];
};

std::atomic<ULONG> g_unitsInUse{0};  // bit n: "\Device\Ezusb-n" exists

EzusbDevice* Dev(PDEVICE_OBJECT d) { return static_cast<EzusbDevice*>(d->DeviceExtension); }

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS PassDown(PDEVICE_OBJECT d, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(Dev(d)->lower, irp);
}

NTSTATUS SignalOnCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Passive level: passes the request down and waits for the lower drivers.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT d, PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalOnCompletion, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(Dev(d)->lower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

NTSTATUS StatusOf(usb::UsbStatus s) {
    switch (s) {
    case usb::UsbStatus::Ok: return STATUS_SUCCESS;
    case usb::UsbStatus::Timeout: return STATUS_IO_TIMEOUT;
    case usb::UsbStatus::Unplugged:
    case usb::UsbStatus::NoDevice: return STATUS_DEVICE_NOT_CONNECTED;
    case usb::UsbStatus::Cancelled: return STATUS_CANCELLED;
    case usb::UsbStatus::Stall: return STATUS_UNSUCCESSFUL;
    }
    return STATUS_UNSUCCESSFUL;
}

// The caller's second buffer (the MDL of an in-direct request) and its size.
UCHAR* SecondBuffer(PIRP irp, ULONG* length) {
    *length = irp->MdlAddress ? MmGetMdlByteCount(irp->MdlAddress) : 0;
    return irp->MdlAddress ? static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority))
                           : nullptr;
}

// ---- create, close ----

// Passive level. Opening the device needs its box on the bus; the handle
// stays with that box (its bus address in the file object), so a box
// plugged in after it left is not reached through an old handle. The box
// hears of every handle (UsbOpen) and may refuse the first: it is in use by
// another process.
NTSTATUS Create(PDEVICE_OBJECT d, PIRP irp) {
    const usb::UsbAddress address = usb::UsbAddressOf(static_cast<usb::UsbPort>(Dev(d)->unit));
    if (address == 0) return Complete(irp, STATUS_NO_SUCH_DEVICE, 0);
    if (!usb::UsbOpen(address)) return Complete(irp, STATUS_DEVICE_BUSY, 0);
    IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext = reinterpret_cast<PVOID>(uintptr_t{address});
    return Complete(irp, STATUS_SUCCESS, 0);
}

usb::UsbAddress AddressOf(PIO_STACK_LOCATION sl) {
    return sl->FileObject ? static_cast<usb::UsbAddress>(reinterpret_cast<uintptr_t>(sl->FileObject->FsContext)) : 0;
}

// Passive level: the handle's last request; its box hears of it.
NTSTATUS Close(PDEVICE_OBJECT, PIRP irp) {
    if (const usb::UsbAddress address = AddressOf(IoGetCurrentIrpStackLocation(irp))) usb::UsbClose(address);
    return Complete(irp, STATUS_SUCCESS, 0);
}

// Passive level.
NTSTATUS Succeed(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS, 0); }

// ---- bulk write ----

// Dispatch level, cancel spin lock held: wakes the transfer; the dispatch
// routine that waits completes the request.
void CancelTransfer(PDEVICE_OBJECT, PIRP irp) {
    static_cast<usb::UsbCancel*>(irp->Tail.Overlay.DriverContext[0])->Cancel();
    IoReleaseCancelSpinLock(irp->CancelIrql);
}

// Passive level, on the requesting thread.
NTSTATUS BulkWrite(PIRP irp, PIO_STACK_LOCATION sl) {
    if (sl->Parameters.DeviceIoControl.InputBufferLength < sizeof(BULK_TRANSFER_CONTROL) ||
        !irp->AssociatedIrp.SystemBuffer)
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    BULK_TRANSFER_CONTROL control;
    RtlCopyMemory(&control, irp->AssociatedIrp.SystemBuffer, sizeof control);
    if (control.pipeNum > 0xFF) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    ULONG length;
    const UCHAR* data = SecondBuffer(irp, &length);

    usb::UsbCancel cancel;
    irp->Tail.Overlay.DriverContext[0] = &cancel;
    IoSetCancelRoutine(irp, CancelTransfer);
    if (__atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) && IoSetCancelRoutine(irp, nullptr)) return Complete(irp, STATUS_CANCELLED, 0);

    const usb::UsbStatus s =
        usb::UsbBulkOut(AddressOf(sl), static_cast<int>(control.pipeNum), data, length, EZUSB_BULK_TIMEOUT, cancel);
    if (!IoSetCancelRoutine(irp, nullptr)) {
        // The cancel routine has the request: it may still be inside
        // Cancel() on our `cancel`. It runs under the cancel lock, so taking
        // the lock once waits for it to be done.
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        IoReleaseCancelSpinLock(irql);
    }
    return Complete(irp, StatusOf(s), s == usb::UsbStatus::Ok ? length : 0);
}

// ---- vendor or class request ----

// Passive level, on the requesting thread.
NTSTATUS VendorOrClassRequest(PIRP irp, PIO_STACK_LOCATION sl) {
    if (sl->Parameters.DeviceIoControl.InputBufferLength < sizeof(VENDOR_OR_CLASS_REQUEST_CONTROL) ||
        !irp->AssociatedIrp.SystemBuffer)
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    VENDOR_OR_CLASS_REQUEST_CONTROL control;
    RtlCopyMemory(&control, irp->AssociatedIrp.SystemBuffer, sizeof control);
    ULONG length;
    UCHAR* data = SecondBuffer(irp, &length);
    if (control.direction > EZUSB_DIRECTION_IN ||
        (control.requestType != EZUSB_TYPE_CLASS && control.requestType != EZUSB_TYPE_VENDOR) ||
        control.recipient > EZUSB_RECIPIENT_OTHER || length > 0xFFFF)
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    usb::UsbSetup setup;
    setup.requestType = static_cast<uint8_t>((control.direction << 7) | (control.requestType << 5) | control.recipient);
    setup.request = control.request;
    setup.value = control.value;
    setup.index = control.index;
    setup.length = static_cast<uint16_t>(length);
    size_t transferred = 0;
    const usb::UsbStatus s = usb::UsbControl(AddressOf(sl), setup, data, &transferred);
    if (s != usb::UsbStatus::Ok) return Complete(irp, StatusOf(s), 0);
    return Complete(irp, STATUS_SUCCESS, control.direction == EZUSB_DIRECTION_IN ? transferred : length);
}

// Passive level.
NTSTATUS DeviceControl(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    switch (sl->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_EZUSB_BULK_WRITE: return BulkWrite(irp, sl);
    case IOCTL_EZUSB_VENDOR_OR_CLASS_REQUEST: return VendorOrClassRequest(irp, sl);
    default: return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

// ---- PnP and power ----

// Passive level.
NTSTATUS Pnp(PDEVICE_OBJECT d, PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    EzusbDevice* x = Dev(d);
    switch (sl->MinorFunction) {
    case IRP_MN_START_DEVICE: return Complete(irp, ForwardAndWait(d, irp), 0);
    case IRP_MN_REMOVE_DEVICE: {
        irp->IoStatus.Status = STATUS_SUCCESS;
        const NTSTATUS s = PassDown(d, irp);
        IoDetachDevice(x->lower);
        IoDeleteSymbolicLink(&x->link);
        g_unitsInUse &= ~(1u << x->unit);
        IoDeleteDevice(d);
        return s;
    }
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(d, irp);
    default: return PassDown(d, irp);
    }
}

// Passive level.
NTSTATUS Power(PDEVICE_OBJECT d, PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    if (sl->MinorFunction == IRP_MN_SET_POWER && sl->Parameters.Power.Type == DevicePowerState)
        PoSetPowerState(d, DevicePowerState, sl->Parameters.Power.State);
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(Dev(d)->lower, irp);
}

// Passive level. The lowest free unit, so that the first device is always
// EZUSB-0 and serves the first port.
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    ULONG unit = 0;
    for (ULONG used = g_unitsInUse.load();; ++unit) {
        if (unit >= MAX_UNITS) return STATUS_INSUFFICIENT_RESOURCES;
        if (used & (1u << unit)) continue;
        if (g_unitsInUse.compare_exchange_strong(used, used | (1u << unit))) break;
        unit = ~0u;  // raced: start over
    }
    const std::string name = "\\Device\\Ezusb-" + std::to_string(unit);
    const std::u16string wide(name.begin(), name.end());
    UNICODE_STRING deviceName;
    RtlInitUnicodeString(&deviceName, wide.c_str());
    PDEVICE_OBJECT d;
    NTSTATUS s = IoCreateDevice(driver, sizeof(EzusbDevice), &deviceName, FILE_DEVICE_UNKNOWN, 0, FALSE, &d);
    if (!NT_SUCCESS(s)) {
        g_unitsInUse &= ~(1u << unit);
        return s;
    }
    d->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
    EzusbDevice* x = Dev(d);
    x->self = d;
    x->unit = unit;
    const std::string link = "\\DosDevices\\EZUSB-" + std::to_string(unit);
    for (size_t i = 0; i <= link.size(); ++i) x->linkBuffer[i] = i < link.size() ? static_cast<WCHAR>(link[i]) : 0;
    RtlInitUnicodeString(&x->link, x->linkBuffer);
    s = IoCreateSymbolicLink(&x->link, &deviceName);
    if (!NT_SUCCESS(s)) {
        IoDeleteDevice(d);
        g_unitsInUse &= ~(1u << unit);
        return s;
    }
    x->lower = IoAttachDeviceToDeviceStack(d, pdo);
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    PoSetPowerState(d, DevicePowerState, d0);
    d->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

void Unload(PDRIVER_OBJECT) {}

}  // namespace

NTSTATUS EzusbDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (UCHAR m = 0; m <= IRP_MJ_MAXIMUM_FUNCTION; ++m) driver->MajorFunction[m] = PassDown;
    driver->MajorFunction[IRP_MJ_CREATE] = Create;
    driver->MajorFunction[IRP_MJ_CLOSE] = Close;
    driver->MajorFunction[IRP_MJ_CLEANUP] = Succeed;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DeviceControl;
    driver->MajorFunction[IRP_MJ_PNP] = Pnp;
    driver->MajorFunction[IRP_MJ_POWER] = Power;
    driver->DriverUnload = Unload;
    driver->DriverExtension->AddDevice = AddDevice;
    return STATUS_SUCCESS;
}

KernelConfig::InProcess EzusbDriverConfig() {
    KernelConfig::InProcess d;
    d.hardwareId = EZUSB_HARDWARE_ID;
    d.entry = EzusbDriverEntry;
    d.serviceName = EZUSB_SERVICE_NAME;
    d.rootDevice = true;
    return d;
}
