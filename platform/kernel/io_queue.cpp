// The device queue, the system cancel lock, and StartIo: how a request waits
// for the device, is cancelled while it waits, and is started one at a time.
#include "platform/kernel/hal_internal.h"
#include "platform/kernel/io_internal.h"

using namespace iop;

// ================================================================ device queue

void KeInitializeDeviceQueue(PKDEVICE_QUEUE queue) {
    queue->Type = 20;
    queue->Size = sizeof(KDEVICE_QUEUE);
    InitializeListHead(&queue->DeviceListHead);
    queue->Lock = 0;
    queue->Busy = FALSE;
}

namespace {

// Queues the entry when the device is busy, at the tail or, with a sort key,
// after the entries whose key is not larger; an idle device becomes busy
// instead. TRUE when queued.
BOOLEAN InsertEntry(PKDEVICE_QUEUE queue, PKDEVICE_QUEUE_ENTRY entry, const ULONG* sortKey) {
    KiAcquireSpinLockRaw(&queue->Lock);
    if (sortKey) entry->SortKey = *sortKey;
    BOOLEAN inserted = FALSE;
    if (queue->Busy) {
        PLIST_ENTRY p = &queue->DeviceListHead;
        if (sortKey) {
            p = queue->DeviceListHead.Flink;
            while (p != &queue->DeviceListHead &&
                   CONTAINING_RECORD(p, KDEVICE_QUEUE_ENTRY, DeviceListEntry)->SortKey <= *sortKey)
                p = p->Flink;
        }
        InsertTailList(p, &entry->DeviceListEntry);  // before p
        inserted = TRUE;
    } else {
        queue->Busy = TRUE;
    }
    entry->Inserted = inserted;
    KiReleaseSpinLockRaw(&queue->Lock);
    return inserted;
}

}  // namespace

BOOLEAN KeInsertDeviceQueue(PKDEVICE_QUEUE queue, PKDEVICE_QUEUE_ENTRY entry) {
    return InsertEntry(queue, entry, nullptr);
}

BOOLEAN KeInsertByKeyDeviceQueue(PKDEVICE_QUEUE queue, PKDEVICE_QUEUE_ENTRY entry, ULONG sortKey) {
    return InsertEntry(queue, entry, &sortKey);
}

PKDEVICE_QUEUE_ENTRY KeRemoveDeviceQueue(PKDEVICE_QUEUE queue) {
    KiAcquireSpinLockRaw(&queue->Lock);
    PKDEVICE_QUEUE_ENTRY entry = nullptr;
    if (IsListEmpty(&queue->DeviceListHead)) {
        queue->Busy = FALSE;
    } else {
        entry = CONTAINING_RECORD(RemoveHeadList(&queue->DeviceListHead), KDEVICE_QUEUE_ENTRY, DeviceListEntry);
        entry->Inserted = FALSE;
    }
    KiReleaseSpinLockRaw(&queue->Lock);
    return entry;
}

BOOLEAN KeRemoveEntryDeviceQueue(PKDEVICE_QUEUE queue, PKDEVICE_QUEUE_ENTRY entry) {
    KiAcquireSpinLockRaw(&queue->Lock);
    const BOOLEAN was = entry->Inserted;
    if (was) {
        RemoveEntryList(&entry->DeviceListEntry);
        entry->Inserted = FALSE;
    }
    KiReleaseSpinLockRaw(&queue->Lock);
    return was;
}

// ================================================================ cancel lock

namespace {

KSPIN_LOCK g_cancelLock = 0;
thread_local KIRQL t_cancelSavedIrql = PASSIVE_LEVEL;
thread_local bool t_cancelHeld = false;

}  // namespace

void IoAcquireCancelSpinLock(PKIRQL irql) {
    KIRQL old;
    KeAcquireSpinLock(&g_cancelLock, &old);
    t_cancelSavedIrql = old;
    t_cancelHeld = true;
    if (irql) *irql = old;
}

void IoReleaseCancelSpinLock(KIRQL irql) {
    if (!t_cancelHeld) {
        KiReport("CANCEL_LOCK_NOT_HELD", "IoReleaseCancelSpinLock by a thread that does not hold it");
        return;
    }
    const KIRQL restore = t_cancelSavedIrql;
    if (irql != restore)
        KiReport("CANCEL_LOCK_WRONG_IRQL", "IoReleaseCancelSpinLock to level %u; it was acquired at level %u", irql,
                 restore);
    if (KeGetCurrentIrql() != DISPATCH_LEVEL)
        KiReport("CANCEL_LOCK_WRONG_IRQL", "IoReleaseCancelSpinLock at level %u", KeGetCurrentIrql());
    t_cancelHeld = false;
    // The level this thread had at the acquire comes back, whatever was named.
    KeReleaseSpinLock(&g_cancelLock, restore);
}

BOOLEAN IoCancelIrp(PIRP irp) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Atomic: completion and drivers may look at it without the cancel lock.
    __atomic_store_n(&irp->Cancel, TRUE, __ATOMIC_RELEASE);
    PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
    if (!routine) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    irp->CancelIrql = irql;
    PDEVICE_OBJECT device =
        irp->CurrentLocation <= irp->StackCount ? IoGetCurrentIrpStackLocation(irp)->DeviceObject : nullptr;
    routine(device, irp);  // releases the cancel lock
    return TRUE;
}

// ================================================================ StartIo

namespace {

// Under the cancel lock: the next request becomes CurrentIrp (or none).
PIRP TakeNextLocked(PDEVICE_OBJECT device) {
    device->CurrentIrp = nullptr;
    PKDEVICE_QUEUE_ENTRY entry = KeRemoveDeviceQueue(&device->DeviceQueue);
    if (!entry) return nullptr;
    PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.DeviceQueueEntry);
    device->CurrentIrp = irp;
    return irp;
}

// At DISPATCH_LEVEL, with the device's StartIo turn (inStartIo) taken.
// Starts asked for while StartIo runs are carried out here, one after the
// other, so StartIo never nests and never runs twice at once for a device.
void RunStartIo(PDEVICE_OBJECT device, PIRP irp) {
    DeviceExt* x = Ext(device);
    for (;;) {
        device->DriverObject->DriverStartIo(device, irp);
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        if (x->deferredStarts == 0) {
            x->inStartIo = false;
            IoReleaseCancelSpinLock(irql);
            return;
        }
        x->deferredStarts--;
        irp = TakeNextLocked(device);
        if (!irp) {
            x->deferredStarts = 0;
            x->inStartIo = false;
            IoReleaseCancelSpinLock(irql);
            return;
        }
        IoReleaseCancelSpinLock(irql);
    }
}

}  // namespace

void IoStartPacket(PDEVICE_OBJECT deviceObject, PIRP irp, PULONG key, PDRIVER_CANCEL cancelFunction) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    if (cancelFunction) IoSetCancelRoutine(irp, cancelFunction);
    PKDEVICE_QUEUE_ENTRY entry = &irp->Tail.Overlay.DeviceQueueEntry;
    const BOOLEAN inserted = key ? KeInsertByKeyDeviceQueue(&deviceObject->DeviceQueue, entry, *key)
                                 : KeInsertDeviceQueue(&deviceObject->DeviceQueue, entry);
    if (!inserted) {
        deviceObject->CurrentIrp = irp;
        Ext(deviceObject)->inStartIo = true;
        IoReleaseCancelSpinLock(cancelIrql);
        RunStartIo(deviceObject, irp);
    } else if (__atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE)) {
        // Cancelled before it got into the queue: IoCancelIrp found no
        // routine then, so the routine runs now.
        PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
        if (routine) {
            irp->CancelIrql = cancelIrql;
            routine(deviceObject, irp);
        } else {
            IoReleaseCancelSpinLock(cancelIrql);
        }
    } else {
        IoReleaseCancelSpinLock(cancelIrql);
    }
    KeLowerIrql(old);
}

void IoStartNextPacket(PDEVICE_OBJECT deviceObject, BOOLEAN cancelable) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    DeviceExt* x = Ext(deviceObject);
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    if (x->inStartIo) {
        x->deferredStarts++;
        IoReleaseCancelSpinLock(cancelIrql);
        KeLowerIrql(old);
        return;
    }
    PIRP irp = TakeNextLocked(deviceObject);
    if (irp) x->inStartIo = true;
    IoReleaseCancelSpinLock(cancelIrql);
    if (irp) RunStartIo(deviceObject, irp);
    KeLowerIrql(old);
}

void IoStartNextPacketByKey(PDEVICE_OBJECT deviceObject, BOOLEAN cancelable, ULONG key) {
    IoStartNextPacket(deviceObject, cancelable);
}
