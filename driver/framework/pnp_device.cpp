/*
 * Implements the PnP device base class: DispatchRoutine routes each request by major function, and
 * ordinary requests pass through Gate. Gate takes a per-request hold, checks the state bits, and
 * then hands the request to the driver's slot, fails it, or parks it on the held list under the
 * cancel lock. PnP and power requests change the state bits and then re-gate or fail the held
 * list, cancel requests waiting in the device queue, and wait for holds to drain before the
 * driver's stop and remove slots release resources. A remove request sets a flag that makes
 * DispatchRoutine destroy the object once Dispatch has returned.
 */
#include "driver/framework/pnp_device.h"

#include <cstdio>
#include <string>

#include "platform/kernel/verifier.h"

namespace fw {

namespace {
// Private to the gate: the state changed while a request was being held.
constexpr NTSTATUS STATUS_RETRY_GATE = 0x7FFF0001;
// How long a wait for holds goes before it says which requests still hold
// the device (it goes on waiting afterwards).
constexpr LONGLONG HOLD_REPORT_AFTER_100NS = -10LL * 1000 * 1000 * 10;  // 10 s

// Waits with no timeout, so callers must be at passive level.
void WaitEvent(PKEVENT event) { KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr); }

// Completion callback for PoRequestPowerIrp; the context is the stack KEVENT that PowerUpAndWait
// sleeps on.
void PowerUpDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
}

// Held requests are linked through Tail.Overlay.ListEntry; CancelQueued uses the same field for
// its local list of taken requests.
PIRP IrpOfListEntry(PLIST_ENTRY entry) { return CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry); }
}  // namespace

// The hold events start in line with a count of 1 (the device's own hold): "one left" is signalled
// and "none left" is not. A failed interface registration is recorded as
// STATUS_INSUFFICIENT_RESOURCES whatever status was returned, and construction still finishes.
PnpDevice::PnpDevice(PDEVICE_OBJECT device, PDEVICE_OBJECT physicalDevice, const GUID* interfaceClass)
    : m_device(device), m_physical(physicalDevice) {
    KeInitializeEvent(&m_oneHoldLeft, NotificationEvent, TRUE);
    KeInitializeEvent(&m_noHoldLeft, NotificationEvent, FALSE);
    KeInitializeMutex(&m_deviceMutex, 0);
    KeInitializeSpinLock(&m_holdLock);
    InitializeListHead(&m_held);
    // The nullptr key stands for the device's own hold, matching m_holdCount's initial 1; removal
    // releases it with ReleaseHold(nullptr).
    m_holders[nullptr] = 1;  // the device's own hold
    if (interfaceClass) {
        const NTSTATUS s = IoRegisterDeviceInterface(physicalDevice, interfaceClass, nullptr, &m_interfaceName);
        if (!NT_SUCCESS(s)) m_constructorStatus = STATUS_INSUFFICIENT_RESOURCES;
    }
}

// Buffer stays null when no interface class was given or registration failed, and then there is
// nothing to disable or free.
PnpDevice::~PnpDevice() {
    if (m_interfaceName.Buffer) {
        IoSetDeviceInterfaceState(&m_interfaceName, FALSE);
        RtlFreeUnicodeString(&m_interfaceName);
    }
}

// The extension must start with a pointer to the object; this reads it back.
PnpDevice* PnpDevice::FromDeviceObject(PDEVICE_OBJECT device) {
    return *static_cast<PnpDevice**>(device->DeviceExtension);
}

// The destructor runs in place rather than through delete. The device object is read first because
// the object's members must not be used once the destructor has run.
void PnpDevice::Destroy(PnpDevice* device) {
    PDEVICE_OBJECT object = device->m_device;
    device->~PnpDevice();
    IoDeleteDevice(object);
}

// After IoCompleteRequest the IRP belongs to the I/O manager and must not be touched.
void PnpDevice::Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// ---------------------------------------------------------------- holds

void PnpDevice::TakeHold(PIRP irp) {
    // The hold is counted twice: per IRP in m_holders (so ReleaseHold can catch a release without
    // a hold, and WaitHolds can name the holders), and in the atomic total. The count for one IRP
    // may exceed 1. Example: when the total goes from 1 to 2, "one left" is cleared.
    KIRQL irql;
    KeAcquireSpinLock(&m_holdLock, &irql);
    ++m_holders[irp];
    // Interlocked (sequentially consistent); the event follows the count
    // under the lock, so a release cannot set it between the two.
    if (m_holdCount.fetch_add(1) + 1 == 2) KeClearEvent(&m_oneHoldLeft);
    KeReleaseSpinLock(&m_holdLock, irql);
}

// An IRP that is not in the map is reported after the spin lock is dropped, so formatting and
// reporting happen at the caller's IRQL.
void PnpDevice::ReleaseHold(PIRP irp) {
    KIRQL irql;
    KeAcquireSpinLock(&m_holdLock, &irql);
    auto it = m_holders.find(irp);
    if (it == m_holders.end()) {
        KeReleaseSpinLock(&m_holdLock, irql);
        // snprintf truncates anything longer than 96 bytes.
        char detail[96];
        std::snprintf(detail, sizeof detail, "request %p released a hold on device %p it does not have",
                      static_cast<void*>(irp), static_cast<void*>(m_device));
        VfReport("FW_HOLD_RELEASED_TWICE", detail);
        return;
    }
    // The entry is erased when its count reaches zero, so a further release for that IRP takes the
    // "not held" path.
    if (--it->second == 0) m_holders.erase(it);
    // Example: going from 2 to 1 sets "one left"; going from 1 to 0 sets "none left". Both events
    // are set under the same lock that TakeHold uses to clear them.
    const LONG now = m_holdCount.fetch_sub(1) - 1;
    if (now == 1) KeSetEvent(&m_oneHoldLeft, IO_NO_INCREMENT, FALSE);
    if (now == 0) KeSetEvent(&m_noHoldLeft, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&m_holdLock, irql);
}

// Passive level: until at most `target` holds are left.
void PnpDevice::WaitHolds(LONG target) {
    // Only targets 0 and 1 have an event; any nonzero target waits on "one left". The loop
    // re-reads the count because "one left" can be set and then cleared again by a new hold before
    // this thread runs.
    PKEVENT event = target == 0 ? &m_noHoldLeft : &m_oneHoldLeft;
    bool reported = false;
    while (m_holdCount.load() > target) {
        LARGE_INTEGER timeout;
        timeout.QuadPart = HOLD_REPORT_AFTER_100NS;
        // The count is checked again after the timeout so that a drain racing the timeout is not
        // reported. The report is made once, and the wait then resumes in 10 s slices.
        if (KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT && !reported &&
            m_holdCount.load() > target) {
            reported = true;
            std::string detail = "device waits for holds never released by:";
            {
                KIRQL irql;
                KeAcquireSpinLock(&m_holdLock, &irql);
                char one[32];
                for (auto& [irp, n] : m_holders) {
                    // The null key is the device's own hold, not a request.
                    if (!irp) continue;
                    std::snprintf(one, sizeof one, " %p", static_cast<void*>(irp));
                    detail += one;
                }
                KeReleaseSpinLock(&m_holdLock, irql);
            }
            VfReport("FW_HOLD_NEVER_RELEASED", detail.c_str());
        }
    }
}

// ---------------------------------------------------------------- state

void PnpDevice::SetState(unsigned bits, bool on) {
    // The atomic operation is the change itself; the cancel lock only orders it against the state
    // check in HoldRequest.
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    if (on)
        m_state.fetch_or(bits);
    else
        m_state.fetch_and(~bits);
    IoReleaseCancelSpinLock(irql);
}

// Does nothing when no interface was registered.
void PnpDevice::EnableInterface(bool enable) {
    if (m_interfaceName.Buffer) IoSetDeviceInterfaceState(&m_interfaceName, enable ? TRUE : FALSE);
}

// ---------------------------------------------------------------- dispatch

NTSTATUS PnpDevice::DispatchRoutine(PDEVICE_OBJECT device, PIRP irp) {
    // Dispatch only sets the flag. Destruction waits until it has returned, so no member is used
    // after the object is gone.
    PnpDevice* self = FromDeviceObject(device);
    bool destroy = false;
    const NTSTATUS status = self->Dispatch(irp, &destroy);
    if (destroy) Destroy(self);
    return status;
}

void PnpDevice::StartIoRoutine(PDEVICE_OBJECT device, PIRP irp) { FromDeviceObject(device)->StartIo(irp); }

// Create, close, clean-up, PnP and power requests bypass the gate. System control takes a hold but
// skips the state checks. Every other major function goes through Gate. In each case the slot that
// is called owns the hold.
NTSTATUS PnpDevice::Dispatch(PIRP irp, bool* destroy) {
    switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_CREATE:
        return DispatchCreate(irp);
    case IRP_MJ_CLOSE:
        return DispatchClose(irp);
    case IRP_MJ_CLEANUP:
    case IRP_MJ_SHUTDOWN:
        return DispatchCleanUp(irp);
    case IRP_MJ_PNP:
        return DispatchPnp(irp, destroy);
    case IRP_MJ_POWER:
        return DispatchPower(irp);
    case IRP_MJ_SYSTEM_CONTROL:
        TakeHold(irp);
        return SystemControl(irp);
    default:
        return Gate(irp);
    }
}

// The hold is taken before the state is read, so a stop or removal that waits for holds accounts
// for this request before it acts. The loop runs again only when HoldRequest finds that the state
// changed. Example: STARTED plus STOP_PENDING with the Standard policy means the request is
// blocked and then held.
NTSTATUS PnpDevice::Gate(PIRP irp) {
    TakeHold(irp);
    for (;;) {
        const unsigned s = State();
        if (s & (REMOVED | SURPRISE_REMOVED)) {
            ReleaseHold(irp);
            Complete(irp, STATUS_DELETE_PENDING);
            return STATUS_DELETE_PENDING;
        }
        const bool blocked = (s & (STOP_PENDING | REMOVE_PENDING | POWER_TRANSITION)) || !(s & STARTED);
        if (!blocked) {
            // PowerUpAndWait's status is ignored, and the request goes to the slot either way;
            // this runs at passive level because it waits.
            if (m_powerState.load() != PowerDeviceD0) PowerUpAndWait();
            return Handler(irp);
        }
        if (!(s & STARTED) && m_pnpPolicy == PnpPolicy::FailWhenNotStarted) {
            ReleaseHold(irp);
            Complete(irp, STATUS_UNSUCCESSFUL);
            return STATUS_UNSUCCESSFUL;
        }
        // A parked request gives up its hold in HoldRequest; when ProcessHeld later calls Gate, a
        // fresh hold is taken.
        const NTSTATUS held = HoldRequest(irp);
        if (held != STATUS_RETRY_GATE) return held;
    }
}

// Requests that reach the gate without a matching slot end in NotImplemented.
NTSTATUS PnpDevice::Handler(PIRP irp) {
    switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_READ:
        return Read(irp);
    case IRP_MJ_WRITE:
        return Write(irp);
    case IRP_MJ_DEVICE_CONTROL:
        return DeviceControl(irp);
    default:
        return NotImplemented(irp);
    }
}

// Releases the caller's hold, so a slot that returns through here must not release it again.
NTSTATUS PnpDevice::NotImplemented(PIRP irp) {
    ReleaseHold(irp);
    Complete(irp, STATUS_NOT_IMPLEMENTED);
    return STATUS_NOT_IMPLEMENTED;
}

// ---------------------------------------------------------------- held requests

NTSTATUS PnpDevice::HoldRequest(PIRP irp) {
    // The cancel lock is the same lock SetState takes, so the state cannot change between this
    // check and the request being parked.
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Looked at again under the lock that every state change takes: a change
    // since the gate's look means the gate must look again.
    const unsigned s = State();
    // This is Gate's tests folded into one: a request is parked only when it is neither removed,
    // nor allowed through, nor to be failed by policy. Example: STARTED alone gives false, so Gate
    // is retried and passes the request on.
    const bool blocked = !(s & (REMOVED | SURPRISE_REMOVED)) &&
                         ((s & (STOP_PENDING | REMOVE_PENDING | POWER_TRANSITION)) || !(s & STARTED)) &&
                         !(!(s & STARTED) && m_pnpPolicy == PnpPolicy::FailWhenNotStarted);
    if (!blocked) {
        IoReleaseCancelSpinLock(irql);
        return STATUS_RETRY_GATE;
    }
    // Parked requests do not hold the device, so stop and removal waits are not kept back by them.
    ReleaseHold(irp);
    // The request is marked pending before anything can complete it, because every path from here
    // returns STATUS_PENDING.
    IoMarkIrpPending(irp);
    if (irp->Cancel) {
        // Cancelled on its way in: no cancel routine will ever be called.
        IoReleaseCancelSpinLock(irql);
        Complete(irp, STATUS_CANCELLED);
        return STATUS_PENDING;
    }
    // The request is listed and its cancel routine set under the cancel lock, so ProcessHeld,
    // CancelHeldOfFile and the cancel routine see a consistent list.
    InsertTailList(&m_held, &irp->Tail.Overlay.ListEntry);
    IoSetCancelRoutine(irp, HeldCancelRoutine);
    IoReleaseCancelSpinLock(irql);
    return STATUS_PENDING;
}

// There is no hold to release: the request gave it up when it was parked.
void PnpDevice::HeldCancelRoutine(PDEVICE_OBJECT, PIRP irp) {
    // Entered with the cancel lock held.
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Complete(irp, STATUS_CANCELLED);
}

// Requests are taken off the list under the cancel lock and then completed or re-gated after it is
// dropped, because Gate may call driver slots. If IoSetCancelRoutine returns null, cancellation
// already owns the request. Its entry is re-linked to itself so that the cancel routine's
// RemoveEntryList leaves the list intact.
void PnpDevice::ProcessHeld(bool fail) {
    LIST_ENTRY taken;
    InitializeListHead(&taken);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    while (!IsListEmpty(&m_held)) {
        PLIST_ENTRY e = RemoveHeadList(&m_held);
        PIRP irp = IrpOfListEntry(e);
        // A request whose cancel routine is already taken is the canceller's.
        if (IoSetCancelRoutine(irp, nullptr)) InsertTailList(&taken, e);
        else InitializeListHead(e);
    }
    IoReleaseCancelSpinLock(irql);
    while (!IsListEmpty(&taken)) {
        PIRP irp = IrpOfListEntry(RemoveHeadList(&taken));
        // A failed request is completed without a ReleaseHold, since a parked request holds
        // nothing. A re-gated request may be parked again.
        if (fail) Complete(irp, STATUS_DELETE_PENDING);
        else Gate(irp);
    }
}

// A request whose cancel routine has already been taken stays on the list, and its own cancel
// routine removes it. The match is made on the file object in the current stack location.
void PnpDevice::CancelHeldOfFile(PFILE_OBJECT file) {
    LIST_ENTRY taken;
    InitializeListHead(&taken);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    for (PLIST_ENTRY e = m_held.Flink; e != &m_held;) {
        PLIST_ENTRY next = e->Flink;
        PIRP irp = IrpOfListEntry(e);
        if (IoGetCurrentIrpStackLocation(irp)->FileObject == file && IoSetCancelRoutine(irp, nullptr)) {
            RemoveEntryList(e);
            InsertTailList(&taken, e);
        }
        e = next;
    }
    IoReleaseCancelSpinLock(irql);
    while (!IsListEmpty(&taken)) Complete(IrpOfListEntry(RemoveHeadList(&taken)), STATUS_CANCELLED);
}

// Requests are taken only when both the device-queue removal and the cancel-routine clear succeed;
// completion happens after the cancel lock is released.
void PnpDevice::CancelQueued() {
    LIST_ENTRY taken;
    InitializeListHead(&taken);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PLIST_ENTRY head = &m_device->DeviceQueue.DeviceListHead;
    for (PLIST_ENTRY e = head->Flink; e != head;) {
        PLIST_ENTRY next = e->Flink;
        PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.DeviceQueueEntry.DeviceListEntry);
        // Both must say so: off the queue by us, and its cancel routine ours to clear.
        if (KeRemoveEntryDeviceQueue(&m_device->DeviceQueue, &irp->Tail.Overlay.DeviceQueueEntry)) {
            if (IoSetCancelRoutine(irp, nullptr)) InsertTailList(&taken, &irp->Tail.Overlay.ListEntry);
        }
        e = next;
    }
    IoReleaseCancelSpinLock(irql);
    while (!IsListEmpty(&taken)) {
        PIRP irp = IrpOfListEntry(RemoveHeadList(&taken));
        Complete(irp, STATUS_CANCELLED);
        // These requests reached the device queue through the gate with their hold still taken, so
        // it is released here. ReleaseHold uses the pointer only as a map key.
        ReleaseHold(irp);
    }
}

// ---------------------------------------------------------------- create, close, clean-up

NTSTATUS PnpDevice::DispatchCreate(PIRP irp) {
    // The device mutex serialises create with close and removal, so the REMOVED check and the open
    // count cannot interleave with a remove request.
    KeWaitForSingleObject(&m_deviceMutex, Executive, KernelMode, FALSE, nullptr);
    TakeHold(irp);
    NTSTATUS status;
    if (State() & (REMOVED | SURPRISE_REMOVED)) {
        ReleaseHold(irp);
        Complete(irp, STATUS_DELETE_PENDING);
        status = STATUS_DELETE_PENDING;
    } else {
        status = Create(irp);
        // Query-stop and query-remove refuse while the open count is above zero.
        if (NT_SUCCESS(status)) m_openCount.fetch_add(1);
    }
    KeReleaseMutex(&m_deviceMutex, FALSE);
    // The device is powered up only after the mutex is released, and only if the create succeeded
    // and the device is started.
    if (NT_SUCCESS(status) && m_powerState.load() != PowerDeviceD0 && (State() & STARTED)) PowerUpAndWait();
    return status;
}

// Close skips the state check, so it always reaches the slot; only a successful close lowers the
// open count.
NTSTATUS PnpDevice::DispatchClose(PIRP irp) {
    KeWaitForSingleObject(&m_deviceMutex, Executive, KernelMode, FALSE, nullptr);
    TakeHold(irp);
    const NTSTATUS status = Close(irp);
    if (NT_SUCCESS(status)) m_openCount.fetch_sub(1);
    KeReleaseMutex(&m_deviceMutex, FALSE);
    return status;
}

// The file's parked requests are cancelled before the slot runs. Shutdown shares this path but
// always ends in NotImplemented.
NTSTATUS PnpDevice::DispatchCleanUp(PIRP irp) {
    TakeHold(irp);
    CancelHeldOfFile(IoGetCurrentIrpStackLocation(irp)->FileObject);
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_SHUTDOWN) return NotImplemented(irp);
    return CleanUp(irp);
}

// ---------------------------------------------------------------- PnP

void PnpDevice::QueryCapabilities() {
    // Builds its own query IRP for the lower device, with the status preset to
    // STATUS_NOT_SUPPORTED. Because the completion routine returns
    // STATUS_MORE_PROCESSING_REQUIRED, the IRP is still owned here after the wait and can be
    // freed. The stack copy of caps stays valid because the wait comes first. m_capabilities
    // changes only on success.
    if (!m_lower || !m_lower->Device()) return;
    PDEVICE_OBJECT lower = m_lower->Device();
    PIRP irp = IoAllocateIrp(lower->StackSize, FALSE);
    if (!irp) return;
    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof caps;
    caps.Version = 1;
    caps.Address = 0xFFFFFFFF;
    caps.UINumber = 0xFFFFFFFF;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    sl->MajorFunction = IRP_MJ_PNP;
    sl->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
    sl->Parameters.DeviceCapabilities.Capabilities = &caps;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT, PIRP, PVOID context) -> NTSTATUS {
            KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
            return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &done, TRUE, TRUE, TRUE);
    IoCallDriver(lower, irp);
    WaitEvent(&done);
    if (NT_SUCCESS(irp->IoStatus.Status)) m_capabilities = caps;
    IoFreeIrp(irp);
}

// Every branch releases the PnP request's hold exactly once, either itself or through DefaultPnp.
NTSTATUS PnpDevice::DispatchPnp(PIRP irp, bool* destroy) {
    TakeHold(irp);
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    NTSTATUS status;
    switch (minor) {
    case IRP_MN_START_DEVICE: {
        // The lower stack starts first. STARTED is set only if both the lower stack and
        // OnStartDevice succeed. The IRP is completed before the interface is enabled and the held
        // requests are re-gated.
        status = m_lower->ForwardAndWait(irp);
        bool started = false;
        if (NT_SUCCESS(status)) {
            status = OnStartDevice(irp);
            if (NT_SUCCESS(status)) {
                QueryCapabilities();
                SetState(STARTED, true);
                started = true;
            }
        }
        irp->IoStatus.Status = status;
        ReleaseHold(irp);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        if (started) {
            EnableInterface(true);
            // Requests held before the start reach the driver now.
            ProcessHeld(false);
        }
        return status;
    }
    case IRP_MN_QUERY_STOP_DEVICE:
        // The query's own hold and the device's make two.
        if (m_openCount.load() > 0 || m_holdCount.load() > 2) {
            ReleaseHold(irp);
            Complete(irp, STATUS_DEVICE_BUSY);
            return STATUS_DEVICE_BUSY;
        }
        // STOP_PENDING is set while the query still holds the device, so new ordinary requests are
        // parked from now on.
        SetState(STOP_PENDING, true);
        ReleaseHold(irp);
        if (State() & STARTED) {
            irp->IoStatus.Status = STATUS_SUCCESS;
            return m_lower->PassDown(irp);
        }
        Complete(irp, STATUS_SUCCESS);
        return STATUS_SUCCESS;
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        status = m_lower->ForwardAndWait(irp);
        SetState(minor == IRP_MN_CANCEL_STOP_DEVICE ? STOP_PENDING : REMOVE_PENDING, false);
        ProcessHeld(false);
        ReleaseHold(irp);
        Complete(irp, status, irp->IoStatus.Information);
        return status;
    case IRP_MN_STOP_DEVICE: {
        const bool wasStarted = State() & STARTED;
        // What the driver is about to release must not be in use.
        ReleaseHold(irp);
        // Waits until only the device's own hold is left, meaning every request in progress has
        // finished; parked requests do not count.
        WaitHolds(1);
        if (wasStarted) OnStopDevice(irp);
        // Requests that arrive after this see the device as not started, so they are parked
        // (Standard) or failed (FailWhenNotStarted) until a new start.
        SetState(STARTED | STOP_PENDING, false);
        EnableInterface(false);
        if (wasStarted) {
            irp->IoStatus.Status = STATUS_SUCCESS;
            return m_lower->PassDown(irp);
        }
        Complete(irp, STATUS_SUCCESS);
        return STATUS_SUCCESS;
    }
    case IRP_MN_QUERY_REMOVE_DEVICE:
        // Only opens are checked here. The handler then sets REMOVE_PENDING, cancels queued
        // requests and, if the device is started, waits for in-flight holds before passing the
        // query down.
        if (m_openCount.load() > 0) {
            ReleaseHold(irp);
            Complete(irp, STATUS_DEVICE_BUSY);
            return STATUS_DEVICE_BUSY;
        }
        SetState(REMOVE_PENDING, true);
        CancelQueued();
        ReleaseHold(irp);
        if (State() & STARTED) WaitHolds(1);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return m_lower->PassDown(irp);
    case IRP_MN_SURPRISE_REMOVAL:
        // SURPRISE_REMOVED stays set after the other bits are cleared, so Gate and HoldRequest
        // fail every later ordinary request.
        SetState(SURPRISE_REMOVED, true);
        ProcessHeld(true);
        EnableInterface(false);
        // Before the driver ends what is in progress: ending it starts the
        // next queued request, which must not reach a card that is gone.
        CancelQueued();
        OnSurpriseRemoval(irp);
        SetState(STARTED | STOP_PENDING | REMOVE_PENDING, false);
        ReleaseHold(irp);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return m_lower->PassDown(irp);
    case IRP_MN_REMOVE_DEVICE: {
        // The order is: mark removed, fail parked and queued requests, let the driver release,
        // wait for in-flight holds, pass the request down and detach, then drop the device's own
        // hold and wait for zero.
        KeWaitForSingleObject(&m_deviceMutex, Executive, KernelMode, FALSE, nullptr);
        SetState(REMOVED, true);
        ProcessHeld(true);
        EnableInterface(false);
        // First, as at surprise removal: nothing queued may start on the
        // departing device when the driver ends the request in progress.
        CancelQueued();
        OnRemoveDevice(irp);
        ReleaseHold(irp);
        WaitHolds(1);
        irp->IoStatus.Status = STATUS_SUCCESS;
        status = m_lower->PassDown(irp);
        m_lower->Detach();
        // Releases the hold the constructor recorded under the null key; WaitHolds(0) names any
        // request still holding after 10 s.
        ReleaseHold(nullptr);
        WaitHolds(0);
        SetState(STARTED, false);
        KeReleaseMutex(&m_deviceMutex, FALSE);
        // No request can reach this device any more: it is off the stack
        // and every hold is gone. The class object goes with the device
        // object (file objects refer to the device below, so a close after
        // this never comes here).
        *destroy = true;
        return status;
    }
    default:
        return DefaultPnp(irp);
    }
}

// ---------------------------------------------------------------- power

NTSTATUS PnpDevice::PowerUpAndWait() {
    // The D0 request goes to the physical device's stack and comes back through SetDevicePower;
    // this thread sleeps on a local event until PowerUpDone sets it, so it must run at passive
    // level. A failed request returns at once without waiting.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    POWER_STATE state;
    state.DeviceState = PowerDeviceD0;
    const NTSTATUS s = PoRequestPowerIrp(m_physical, IRP_MN_SET_POWER, state, PowerUpDone, &done, nullptr);
    if (!NT_SUCCESS(s)) return s;
    WaitEvent(&done);
    return STATUS_SUCCESS;
}

// Only device set-power requests are handled here; everything else, including system power, goes
// to DefaultPower.
NTSTATUS PnpDevice::DispatchPower(PIRP irp) {
    TakeHold(irp);
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    if (sl->MinorFunction == IRP_MN_SET_POWER && sl->Parameters.Power.Type == DevicePowerState)
        return SetDevicePower(irp);
    return DefaultPower(irp);
}

NTSTATUS PnpDevice::SetDevicePower(PIRP irp) {
    // POWER_TRANSITION parks new ordinary requests for the whole change. Going down, the driver
    // sleeps before the lower stack. m_powerState is left unchanged if the power-up forwarding
    // fails. Requests parked during the change are re-gated after completion.
    const POWER_STATE target = IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State;
    NTSTATUS status = STATUS_SUCCESS;
    SetState(POWER_TRANSITION, true);
    if (target.DeviceState == PowerDeviceD0) {
        // Up: the bus first, then the device.
        status = m_lower->ForwardAndWait(irp);
        if (NT_SUCCESS(status)) {
            PoSetPowerState(m_device, DevicePowerState, target);
            m_powerState.store(PowerDeviceD0);
            OnDevicePowerUp(irp);
        }
    } else {
        OnDeviceSleep(irp);
        PoSetPowerState(m_device, DevicePowerState, target);
        m_powerState.store(target.DeviceState);
        status = m_lower->ForwardAndWait(irp);
    }
    SetState(POWER_TRANSITION, false);
    PoStartNextPowerIrp(irp);
    ReleaseHold(irp);
    Complete(irp, status);
    ProcessHeld(false);
    return status;
}

// ---------------------------------------------------------------- default slots

NTSTATUS PnpDevice::Create(PIRP irp) { return NotImplemented(irp); }
// Each default releases the hold and fails the request; an override must release the hold itself.
NTSTATUS PnpDevice::Close(PIRP irp) { return NotImplemented(irp); }
NTSTATUS PnpDevice::Read(PIRP irp) { return NotImplemented(irp); }
NTSTATUS PnpDevice::Write(PIRP irp) { return NotImplemented(irp); }
NTSTATUS PnpDevice::DeviceControl(PIRP irp) { return NotImplemented(irp); }
NTSTATUS PnpDevice::CleanUp(PIRP irp) { return NotImplemented(irp); }
NTSTATUS PnpDevice::SystemControl(PIRP irp) { return NotImplemented(irp); }
void PnpDevice::StartIo(PIRP irp) {
    // The next packet is started before this one is failed, so the device queue keeps moving.
    IoStartNextPacket(m_device, TRUE);
    NotImplemented(irp);
}
// These lifecycle slots succeed without doing anything.
NTSTATUS PnpDevice::OnStartDevice(PIRP) { return STATUS_SUCCESS; }
NTSTATUS PnpDevice::OnStopDevice(PIRP) { return STATUS_SUCCESS; }
NTSTATUS PnpDevice::OnRemoveDevice(PIRP) { return STATUS_SUCCESS; }
// The hold is released before the call, because the IRP may be completed as soon as it is passed
// down.
NTSTATUS PnpDevice::DefaultPnp(PIRP irp) {
    ReleaseHold(irp);
    return m_lower->PassDown(irp);
}
NTSTATUS PnpDevice::DefaultPower(PIRP irp) {
    // The next power IRP is started before this one is passed on; the stack location is copied
    // rather than skipped.
    PoStartNextPowerIrp(irp);
    IoCopyCurrentIrpStackLocationToNext(irp);
    ReleaseHold(irp);
    return PoCallDriver(m_lower->Device(), irp);
}
NTSTATUS PnpDevice::OnDevicePowerUp(PIRP) { return STATUS_SUCCESS; }
NTSTATUS PnpDevice::OnDeviceSleep(PIRP) { return STATUS_SUCCESS; }

}  // namespace fw
