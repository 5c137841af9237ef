// The kernel tests' driver. Written as a WDM driver is written; the only
// departure is the global state the tests read.
#include "tests/kernel/test_driver.h"

#include <cstring>
#include <string>

namespace {

// Device extension sized by IoCreateDevice. `link` points into linkBuffer, so the name lives as
// long as the device. userEvent holds a counted reference taken by KTEST_SET_EVENT, released on
// replacement or remove. `unit` is the bit claimed in g_unitsInUse.
struct KtestDevice {
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lower;
    PDEVICE_OBJECT pdo;
    UNICODE_STRING interfaceName;
    WCHAR linkBuffer[32];
    UNICODE_STRING link;
    KDPC dpc;
    PKEVENT userEvent;
    ULONG unit;
};

// Held on the heap so KtestReset can replace it between tests; the tests read it through Ktest().
KtestState* g_state = new KtestState;
// Requests held by KTEST_HOLD; under the cancel spin lock.
std::vector<PIRP>* g_held = new std::vector<PIRP>;
// The device whose queue KtestReleaseCurrent restarts: the most recently added one, cleared only
// when that same device is removed.
std::atomic<PDEVICE_OBJECT> g_lastDevice{nullptr};
// At most 32 units can exist, one bit each; AddDevice refuses a 33rd.
std::atomic<ULONG> g_unitsInUse{0};  // bit n: unit n taken

// Returns the status it completed with, so dispatch routines can return its result directly.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

KtestDevice* Dev(PDEVICE_OBJECT d) { return static_cast<KtestDevice*>(d->DeviceExtension); }

// Skipping hands this driver's stack location to the lower driver, so no completion routine runs
// here.
NTSTATUS PassDown(PDEVICE_OBJECT d, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(Dev(d)->lower, irp);
}

// STATUS_MORE_PROCESSING_REQUIRED halts completion, so the request comes back to ForwardAndWait's
// caller, which must complete it again.
NTSTATUS SignalOnCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Passes the request down and waits until the lower drivers have completed it.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT d, PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The stack location is copied rather than skipped because the completion routine needs this
    // driver's location. The routine is set to run on success, error and cancel.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalOnCompletion, &done, TRUE, TRUE, TRUE);
    // If the lower driver did not pend, the completion routine has already run, so waiting is
    // needed only for STATUS_PENDING.
    if (IoCallDriver(Dev(d)->lower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

// ---- held requests ----

// Entered with the cancel spin lock held.
void HeldCancel(PDEVICE_OBJECT, PIRP irp) {
    // The erase happens before the lock is released, so Cleanup, FailHeld and KtestCompleteHeld no
    // longer see the request. The completion itself runs outside the spin lock.
    std::erase(*g_held, irp);
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Complete(irp, STATUS_CANCELLED, 0);
}

// Checks Cancel under the lock. A cancel that came before the routine was set would never run a
// routine, so the request is completed here. Otherwise the routine, the pending mark and the list
// entry are set in one locked step, and any later cancel finds HeldCancel.
NTSTATUS Hold(PIRP irp) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    if (irp->Cancel) {
        IoReleaseCancelSpinLock(irql);
        return Complete(irp, STATUS_CANCELLED, 0);
    }
    IoSetCancelRoutine(irp, HeldCancel);
    IoMarkIrpPending(irp);
    g_held->push_back(irp);
    IoReleaseCancelSpinLock(irql);
    return STATUS_PENDING;
}

// ---- the StartIo queue ----

// Entered with the cancel spin lock held. Dispatch level or the canceller's.
void QueueCancel(PDEVICE_OBJECT d, PIRP irp) {
    // The current request is cleared from CurrentIrp before the lock is released, so StartIo's
    // check fails for it, and then the queue moves on. A request still in the device queue is
    // removed and completed. If neither holds, StartIo has already claimed the request and only
    // the lock is released.
    if (irp == d->CurrentIrp) {
        d->CurrentIrp = nullptr;
        IoReleaseCancelSpinLock(irp->CancelIrql);
        g_state->cancelled++;
        Complete(irp, STATUS_CANCELLED, 0);
        IoStartNextPacket(d, TRUE);
    } else if (KeRemoveEntryDeviceQueue(&d->DeviceQueue, &irp->Tail.Overlay.DeviceQueueEntry)) {
        IoReleaseCancelSpinLock(irp->CancelIrql);
        g_state->cancelled++;
        Complete(irp, STATUS_CANCELLED, 0);
    } else {
        IoReleaseCancelSpinLock(irp->CancelIrql);
    }
}

// Dispatch level, no lock held.
void StartIo(PDEVICE_OBJECT d, PIRP irp) {
    // Tracks StartIo nesting. The compare-exchange loop raises startIoMaxDepth to depth unless
    // another thread has already stored a value at least as high. With seen = 1 and depth = 1 the
    // loop does not run.
    const int depth = ++g_state->startIoDepth;
    int seen = g_state->startIoMaxDepth.load();
    while (depth > seen && !g_state->startIoMaxDepth.compare_exchange_weak(seen, depth)) {
    }
    // Claiming the request means clearing its cancel routine under the lock. A null return shows
    // QueueCancel already owns the request, so StartIo backs off.
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // CurrentIrp first: once the cancel routine has cleared it, irp may be
    // completed already and must not be read.
    if (d->CurrentIrp != irp || irp->Cancel || IoSetCancelRoutine(irp, nullptr) == nullptr) {
        IoReleaseCancelSpinLock(irql);
        --g_state->startIoDepth;
        return;
    }
    IoReleaseCancelSpinLock(irql);
    // The two ULONGs are the caller's buffered input; KTEST_QUEUE refused anything shorter than 8
    // bytes, so both words are present.
    auto* words = static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer);
    const ULONG mode = words[1];
    {
        std::lock_guard lock(g_state->mutex);
        g_state->startOrder.push_back(words[0]);
        // Kept so that KtestReleaseCurrent can complete this request later; the queue stays
        // blocked until then.
        if (mode == QUEUE_HOLD_AS_CURRENT) g_state->heldAsCurrent = irp;
    }
    g_state->carriedOut++;
    if (mode != QUEUE_HOLD_AS_CURRENT) {
        Complete(irp, STATUS_SUCCESS, 0);
        IoStartNextPacket(d, TRUE);  // deferred by the I/O manager until this StartIo returns
    }
    --g_state->startIoDepth;
}

// Runs at dispatch level with the extension as context, and sets the event only if KTEST_SET_EVENT
// stored one.
void DpcRoutine(PKDPC, PVOID context, PVOID, PVOID) {
    auto* x = static_cast<KtestDevice*>(context);
    if (x->userEvent) KeSetEvent(x->userEvent, EVENT_INCREMENT, FALSE);
}

// ---- dispatch routines ----

NTSTATUS CreateClose(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS, 0); }

// Records the file object, then under the lock takes only held requests of that file whose cancel
// routine can still be cleared. A null return means a cancel is under way and HeldCancel will
// complete that request. The completions run after the lock is released.
NTSTATUS Cleanup(PDEVICE_OBJECT, PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    {
        std::lock_guard lock(g_state->mutex);
        g_state->cleanups.push_back(file);
    }
    std::vector<PIRP> mine;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    for (auto it = g_held->begin(); it != g_held->end();) {
        if (IoGetCurrentIrpStackLocation(*it)->FileObject == file && IoSetCancelRoutine(*it, nullptr)) {
            mine.push_back(*it);
            it = g_held->erase(it);
        } else {
            ++it;
        }
    }
    IoReleaseCancelSpinLock(irql);
    for (PIRP held : mine) Complete(held, STATUS_CANCELLED, 0);
    return Complete(irp, STATUS_SUCCESS, 0);
}

// Read and write parameters share the same layout, so Read.Length also serves writes.
// DO_DIRECT_IO, set in AddDevice, makes the I/O manager pass an MDL for any nonzero length.
NTSTATUS ReadWrite(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    const ULONG length = sl->Parameters.Read.Length;
    {
        std::lock_guard lock(g_state->mutex);
        g_state->directSawMdl.push_back(irp->MdlAddress != nullptr);
    }
    if (length == 0) return Complete(irp, STATUS_SUCCESS, 0);
    auto* p = static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
    if (sl->MajorFunction == IRP_MJ_READ) {
        for (ULONG i = 0; i < length; ++i) p[i] = static_cast<uint8_t>(i * 7 + 1);
    } else {
        std::lock_guard lock(g_state->mutex);
        g_state->written.assign(p, p + length);
    }
    return Complete(irp, STATUS_SUCCESS, length);
}

NTSTATUS DeviceControl(PDEVICE_OBJECT d, PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    const ULONG in = sl->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = sl->Parameters.DeviceIoControl.OutputBufferLength;
    // For buffered IOCTLs the input and output share this system buffer, which is why KTEST_FILL
    // writes its reply over the input bytes.
    auto* buffer = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    switch (sl->Parameters.DeviceIoControl.IoControlCode) {
    case KTEST_FILL: {
        {
            std::lock_guard lock(g_state->mutex);
            g_state->fillSawSystemBuffer.push_back(buffer != nullptr);
        }
        // With no usable input the request fails only if output was expected, so the case with
        // nothing either way succeeds with zero bytes.
        if (!buffer || in < 4) return Complete(irp, out ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS, 0);
        ULONG want;
        std::memcpy(&want, buffer, 4);
        const ULONG n = want < out ? want : out;
        // Each reply byte is the input byte plus one where there was input.
        for (ULONG i = 0; i < n; ++i) buffer[i] = static_cast<uint8_t>(i < in ? buffer[i] + 1 : 0xA0 + i);
        return Complete(irp, STATUS_SUCCESS, n);
    }
    case KTEST_IN_DIRECT:
    case KTEST_OUT_DIRECT: {
        {
            std::lock_guard lock(g_state->mutex);
            g_state->directSawMdl.push_back(irp->MdlAddress != nullptr);
        }
        if (!irp->MdlAddress) return Complete(irp, STATUS_SUCCESS, 0);
        auto* p = static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
        // For direct IOCTLs the system buffer carries the input and the MDL describes the second
        // buffer. The reply length is the MDL's byte count.
        const ULONG n = MmGetMdlByteCount(irp->MdlAddress);
        uint8_t sum = 0;
        for (ULONG i = 0; buffer && i < in; ++i) sum = static_cast<uint8_t>(sum + buffer[i]);
        // Written through the MDL in both directions: replies of in-direct
        // requests come back this way.
        for (ULONG i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(sum + i);
        return Complete(irp, STATUS_SUCCESS, n);
    }
    case KTEST_HOLD:
        return Hold(irp);
    case KTEST_QUEUE:
        // The request is marked pending before IoStartPacket, because StartIo may complete it
        // before this routine returns.
        if (!buffer || in < 8) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
        IoMarkIrpPending(irp);
        IoStartPacket(d, irp, nullptr, QueueCancel);
        return STATUS_PENDING;
    case KTEST_SET_EVENT: {
        if (!buffer || in < 4) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
        uint32_t word;
        std::memcpy(&word, buffer, 4);
        PVOID object;
        // The handle is the 32-bit word from the input. The requestor mode decides whether the
        // handle's access is checked.
        const NTSTATUS s = ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(word)),
                                                     EVENT_MODIFY_STATE, *ExEventObjectType, irp->RequestorMode,
                                                     &object, nullptr);
        if (NT_SUCCESS(s)) {
            // The new reference is stored before the old one is dropped, so userEvent is never
            // left pointing at a released object.
            PKEVENT old = Dev(d)->userEvent;
            Dev(d)->userEvent = static_cast<PKEVENT>(object);
            if (old) ObDereferenceObject(old);
        }
        return Complete(irp, s, 0);
    }
    case KTEST_SIGNAL_DPC:
        // Completes without waiting for the DPC, so the event is set asynchronously after the
        // request returns.
        KeInsertQueueDpc(&Dev(d)->dpc, nullptr, nullptr);
        return Complete(irp, STATUS_SUCCESS, 0);
    case KTEST_BAD_COMPLETE_TWICE:
        Complete(irp, STATUS_SUCCESS, 0);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    case KTEST_BAD_CANCEL_ROUTINE:
        IoSetCancelRoutine(irp, HeldCancel);
        return Complete(irp, STATUS_SUCCESS, 0);
    case KTEST_BAD_PENDING_STATUS:
        Complete(irp, STATUS_PENDING, 0);
        return STATUS_SUCCESS;
    case KTEST_BAD_INFORMATION:
        if (buffer) std::memset(buffer, 0x77, in > out ? in : out);
        return Complete(irp, STATUS_SUCCESS, out + 16);
    case KTEST_BAD_WAIT_AT_DISPATCH: {
        KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        LARGE_INTEGER timeout;
        timeout.QuadPart = -10 * 1000 * 10;  // 10 ms
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout);
        KeLowerIrql(old);
        return Complete(irp, STATUS_SUCCESS, 0);
    }
    case KTEST_BAD_CANCEL_LOCK_LEVEL: {
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        IoReleaseCancelSpinLock(DISPATCH_LEVEL);  // acquired at passive level
        const bool restored = KeGetCurrentIrql() == irql;
        return Complete(irp, restored ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL, 0);
    }
    default:
        // Codes not listed above are refused with STATUS_INVALID_DEVICE_REQUEST.
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

// Called on remove. It claims every held request whose cancel routine it can clear and completes
// them with STATUS_DELETE_PENDING outside the lock. It then empties the list.
void FailHeld() {
    std::vector<PIRP> all;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    for (PIRP irp : *g_held)
        if (IoSetCancelRoutine(irp, nullptr)) all.push_back(irp);
    g_held->clear();
    IoReleaseCancelSpinLock(irql);
    for (PIRP irp : all) Complete(irp, STATUS_DELETE_PENDING, 0);
}

// True only when at least one port, one memory and one interrupt descriptor are present; extra
// entries of a type do no harm.
bool HasAll(const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& list) {
    bool port = false, memory = false, interrupt = false;
    for (auto& d : list) {
        port = port || d.Type == CmResourceTypePort;
        memory = memory || d.Type == CmResourceTypeMemory;
        interrupt = interrupt || d.Type == CmResourceTypeInterrupt;
    }
    return port && memory && interrupt;
}

// Copies only the first full descriptor of the list. A null list, as a root device receives,
// yields an empty vector.
std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> Descriptors(PCM_RESOURCE_LIST list) {
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> out;
    if (!list) return out;
    auto& partial = list->List[0].PartialResourceList;
    for (ULONG i = 0; i < partial.Count; ++i) out.push_back(partial.PartialDescriptors[i]);
    return out;
}

NTSTATUS Pnp(PDEVICE_OBJECT d, PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    KtestDevice* x = Dev(d);
    switch (sl->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        // Forwards first, so the bus driver below starts before this driver looks at the
        // resources.
        NTSTATUS s = ForwardAndWait(d, irp);
        if (NT_SUCCESS(s)) {
            auto raw = Descriptors(sl->Parameters.StartDevice.AllocatedResources);
            auto translated = Descriptors(sl->Parameters.StartDevice.AllocatedResourcesTranslated);
            // A PCI function needs its three resources; a root device has none.
            if (sl->Parameters.StartDevice.AllocatedResources && !HasAll(translated))
                s = STATUS_RESOURCE_TYPE_NOT_FOUND;
            std::lock_guard lock(g_state->mutex);
            g_state->raw = raw;
            g_state->translated = translated;
        }
        // The interface is enabled only on success, so a failed start leaves it disabled.
        if (NT_SUCCESS(s)) IoSetDeviceInterfaceState(&x->interfaceName, TRUE);
        {
            std::lock_guard lock(g_state->mutex);
            g_state->lastStartStatus = s;
        }
        // ForwardAndWait halted the completion, so this driver completes the request here.
        return Complete(irp, s, 0);
    }
    case IRP_MN_STOP_DEVICE:
        IoSetDeviceInterfaceState(&x->interfaceName, FALSE);
        // The status is set to success before forwarding. The default branch forwards without
        // touching the status, so an unhandled minor code comes back as it went down.
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(d, irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
        g_state->queryRemoves++;
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(d, irp);
    case IRP_MN_SURPRISE_REMOVAL:
        g_state->surpriseRemovals++;
        IoSetDeviceInterfaceState(&x->interfaceName, FALSE);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(d, irp);
    case IRP_MN_REMOVE_DEVICE: {
        g_state->removes++;
        // Held requests are failed first, so none is still pending when the device is deleted.
        FailHeld();
        IoSetDeviceInterfaceState(&x->interfaceName, FALSE);
        irp->IoStatus.Status = STATUS_SUCCESS;
        // The request goes down before the detach and delete, while the extension is still valid;
        // its status is returned afterwards.
        const NTSTATUS s = PassDown(d, irp);
        IoDetachDevice(x->lower);
        // The DPC lives in the extension: it must not run after the device is gone.
        KeRemoveQueueDpc(&x->dpc);
        KeFlushQueuedDpcs();
        IoDeleteSymbolicLink(&x->link);
        RtlFreeUnicodeString(&x->interfaceName);
        if (x->userEvent) ObDereferenceObject(x->userEvent);
        x->userEvent = nullptr;
        // g_lastDevice is cleared only if it still points at this device, so a device added later
        // keeps its place.
        PDEVICE_OBJECT expected = d;
        g_lastDevice.compare_exchange_strong(expected, nullptr);
        // Releasing the bit lets the next AddDevice reuse this unit and its link name.
        g_unitsInUse &= ~(1u << x->unit);
        IoDeleteDevice(d);
        return s;
    }
    default:
        return PassDown(d, irp);
    }
}

// On a device set-power request the new state is recorded first. PoStartNextPowerIrp is called
// before the request is skipped down with PoCallDriver.
NTSTATUS Power(PDEVICE_OBJECT d, PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    if (sl->MinorFunction == IRP_MN_SET_POWER && sl->Parameters.Power.Type == DevicePowerState)
        PoSetPowerState(d, DevicePowerState, sl->Parameters.Power.State);
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(Dev(d)->lower, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    // The lowest free unit, so that a device added again gets its old name.
    ULONG unit = 0;
    // Takes the lowest free bit. For example, used = 0b011 skips units 0 and 1 and claims unit 2.
    // A failed compare-exchange reloads `used` and sets unit to ~0u, which the increment wraps to
    // 0 so the scan restarts.
    for (ULONG used = g_unitsInUse.load();; ++unit) {
        if (unit >= 32) return STATUS_INSUFFICIENT_RESOURCES;
        if (used & (1u << unit)) continue;
        if (g_unitsInUse.compare_exchange_strong(used, used | (1u << unit))) break;
        unit = ~0u;  // raced: start over
    }
    const std::string name = "\\Device\\KTest" + std::to_string(unit);
    std::u16string wide(name.begin(), name.end());
    UNICODE_STRING deviceName;
    RtlInitUnicodeString(&deviceName, wide.c_str());
    PDEVICE_OBJECT d;
    NTSTATUS s = IoCreateDevice(driver, sizeof(KtestDevice), &deviceName, FILE_DEVICE_UNKNOWN, 0, FALSE, &d);
    if (!NT_SUCCESS(s)) return s;
    // DO_DIRECT_IO gives reads and writes an MDL instead of a system buffer.
    d->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
    KtestDevice* x = Dev(d);
    x->self = d;
    x->unit = unit;
    x->pdo = pdo;
    const std::string link = "\\DosDevices\\KTEST" + std::to_string(unit);
    // Copies the name character by character, terminator included. "\DosDevices\KTEST" is 17
    // characters, and with at most two digits and the terminator it takes 20 of the 32 slots.
    for (size_t i = 0; i <= link.size(); ++i) x->linkBuffer[i] = i < link.size() ? link[i] : 0;
    RtlInitUnicodeString(&x->link, x->linkBuffer);
    s = IoCreateSymbolicLink(&x->link, &deviceName);
    // The interface is registered here but not enabled until a start succeeds.
    if (NT_SUCCESS(s)) s = IoRegisterDeviceInterface(pdo, &KTEST_INTERFACE, nullptr, &x->interfaceName);
    // Undoes the link, the device and the unit bit, so a failed add leaves nothing claimed.
    if (!NT_SUCCESS(s)) {
        IoDeleteSymbolicLink(&x->link);
        IoDeleteDevice(d);
        g_unitsInUse &= ~(1u << unit);
        return s;
    }
    KeInitializeDpc(&x->dpc, DpcRoutine, x);
    // The lower device, which PassDown and ForwardAndWait call, is attached only after the
    // extension is ready.
    x->lower = IoAttachDeviceToDeviceStack(d, pdo);
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    PoSetPowerState(d, DevicePowerState, d0);
    // The initializing flag is cleared last, once the extension, DPC and attachment are in place.
    d->Flags &= ~DO_DEVICE_INITIALIZING;
    g_lastDevice = d;
    return STATUS_SUCCESS;
}

void Unload(PDRIVER_OBJECT) { g_state->unloads++; }

}  // namespace

KtestState& Ktest() { return *g_state; }

// Replaces the state and clears the held list, the unit bits and the last device; the fixtures
// call it before KernelStart.
void KtestReset() {
    delete g_state;
    g_state = new KtestState;
    g_held->clear();
    g_unitsInUse = 0;
    g_lastDevice = nullptr;
}

// Clears the dispatch table, sets this driver's routines, then points every remaining major
// function at PassDown, so unhandled requests go down the stack.
NTSTATUS KtestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    g_state->driverEntries++;
    for (UCHAR m = 0; m <= IRP_MJ_MAXIMUM_FUNCTION; ++m) driver->MajorFunction[m] = nullptr;
    driver->MajorFunction[IRP_MJ_CREATE] = CreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = CreateClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = Cleanup;
    driver->MajorFunction[IRP_MJ_READ] = ReadWrite;
    driver->MajorFunction[IRP_MJ_WRITE] = ReadWrite;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DeviceControl;
    driver->MajorFunction[IRP_MJ_PNP] = Pnp;
    driver->MajorFunction[IRP_MJ_POWER] = Power;
    for (UCHAR m = 0; m <= IRP_MJ_MAXIMUM_FUNCTION; ++m)
        if (!driver->MajorFunction[m]) driver->MajorFunction[m] = PassDown;
    driver->DriverStartIo = StartIo;
    driver->DriverUnload = Unload;
    driver->DriverExtension->AddDevice = AddDevice;

    // Parameters\TestValue, read the way a WDM driver reads its settings.
    OBJECT_ATTRIBUTES attributes;
    // Opens the service key named by registryPath, then the Parameters key relative to it through
    // the service handle.
    InitializeObjectAttributes(&attributes, registryPath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE service;
    if (NT_SUCCESS(ZwOpenKey(&service, KEY_READ, &attributes))) {
        UNICODE_STRING parameters;
        RtlInitUnicodeString(&parameters, u"Parameters");
        InitializeObjectAttributes(&attributes, &parameters, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, service, nullptr);
        HANDLE key;
        if (NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) {
            UNICODE_STRING valueName;
            RtlInitUnicodeString(&valueName, u"TestValue");
            // The buffer holds the header plus exactly one ULONG. A larger value does not fit, so
            // the query fails and registryValue is left unchanged.
            alignas(8) UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
            ULONG resultLength;
            if (NT_SUCCESS(ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, buffer, sizeof buffer,
                                           &resultLength))) {
                auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
                // Only a REG_DWORD of exactly four bytes is copied.
                if (info->Type == REG_DWORD && info->DataLength == sizeof(ULONG))
                    std::memcpy(&g_state->registryValue, info->Data, sizeof(ULONG));
            }
            ZwClose(key);
        }
        ZwClose(service);
    }
    return STATUS_SUCCESS;
}

// Completes the first held request whose cancel routine it can clear, skipping requests that are
// being cancelled. It returns false when there is no such request.
bool KtestCompleteHeld(NTSTATUS status, ULONG_PTR information) {
    PIRP irp = nullptr;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    for (auto it = g_held->begin(); it != g_held->end(); ++it) {
        if (IoSetCancelRoutine(*it, nullptr)) {
            irp = *it;
            g_held->erase(it);
            break;
        }
    }
    IoReleaseCancelSpinLock(irql);
    if (!irp) return false;
    Complete(irp, status, information);
    return true;
}

// Takes heldAsCurrent and clears it under the mutex, so a second call returns false. It then
// completes that request and restarts the queue of the last added device.
bool KtestReleaseCurrent() {
    PIRP irp;
    {
        std::lock_guard lock(g_state->mutex);
        irp = g_state->heldAsCurrent;
        g_state->heldAsCurrent = nullptr;
    }
    PDEVICE_OBJECT d = g_lastDevice.load();
    if (!irp || !d) return false;
    Complete(irp, STATUS_SUCCESS, 0);
    IoStartNextPacket(d, TRUE);
    return true;
}

// Reads the held list under the cancel spin lock, the lock every writer of the list takes.
size_t KtestHeldCount() {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    const size_t n = g_held->size();
    IoReleaseCancelSpinLock(irql);
    return n;
}
