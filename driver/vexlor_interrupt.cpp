// The card's interrupt, its DPC, and the cancel routine of queued requests.
#include <algorithm>

#include "driver/vexlor_device.h"
#include "driver/vexlor_driver.h"

using namespace vexlor;

// Interrupt level: acknowledge, queue the DPC, nothing else.
BOOLEAN VexlorDevice::Isr(PKINTERRUPT, PVOID context) {
    auto* self = static_cast<VexlorDevice*>(context);
    const ULONG intcsr = self->portRange.Read(REG_INTCSR);
    // All ones is a card that is no longer there; the line may be shared.
    if (intcsr == 0xFFFFFFFF || (intcsr & INTCSR_SERVICE_MASK) != INTCSR_SERVICE_MASK) return FALSE;
    self->portRange.Write(REG_INTCSR, 0);
    KeInsertQueueDpc(&self->dpc, nullptr, nullptr);
    return TRUE;
}

// Dispatch level: a block transfer request in progress moves on by the
// block the card ended; the registered event is signalled.
void VexlorDevice::DpcForIsr(PKDPC, PVOID context, PVOID, PVOID) {
    auto* self = static_cast<VexlorDevice*>(context);
    // Pairs with the release store at the arm. Taken before the event is
    // signalled: the read that the signal releases copies this many bytes.
    if (self->m_captureArmed.exchange(false, std::memory_order_acq_rel))
        self->m_capturedBytes.store(std::min<ULONG>(self->portRange.Read(REG_DMA_COUNT), DMA_BLOCK_SIZE),
                                    std::memory_order_release);
    self->AdvanceTransfer();
    KIRQL irql;
    KeAcquireSpinLock(&self->eventLock, &irql);
    // Signalled under the lock that SET_EVENT swaps it under, so a replaced
    // event is never signalled after its release.
    if (self->userEvent) KeSetEvent(self->userEvent, EVENT_INCREMENT, FALSE);
    KeReleaseSpinLock(&self->eventLock, irql);
}

// Entered with the cancel lock held.
void VexlorDevice::CancelRoutine(PDEVICE_OBJECT device, PIRP irp) {
    auto* self = static_cast<VexlorDevice*>(fw::PnpDevice::FromDeviceObject(device));
    if (irp == device->CurrentIrp) {
        device->CurrentIrp = nullptr;
        IoReleaseCancelSpinLock(irp->CancelIrql);
        KIRQL irql;
        KeAcquireSpinLock(&self->transferLock, &irql);
        if (self->transferStarting && self->transferIrp == irp) {
            // Its transfer is still being started: the start ends it.
            self->transferEndOwned = true;
            KeReleaseSpinLock(&self->transferLock, irql);
            return;
        }
        KeReleaseSpinLock(&self->transferLock, irql);
        self->EndTransfer(irp, STATUS_CANCELLED, 0, true);
        return;
    }
    const BOOLEAN queued = KeRemoveEntryDeviceQueue(&device->DeviceQueue, &irp->Tail.Overlay.DeviceQueueEntry);
    IoReleaseCancelSpinLock(irp->CancelIrql);
    if (!queued) return;
    fw::TraceChannel& t = VexlorTrace();
    t.Trace(fw::TRACE_LEVEL_INFO, "IRP canceled ");
    t.DumpIrp(fw::TRACE_LEVEL_INFO, irp);
    t.Trace(fw::TRACE_LEVEL_INFO, "\n");
    irp->IoStatus.Information = 0;
    self->ReleaseHold(irp);
    irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}
