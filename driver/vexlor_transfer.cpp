// Reads, writes and the queued block transfers: one device queue, carried
// out one at a time by StartIo at dispatch level.
#include <algorithm>

#include "driver/vexlor_device.h"
#include "driver/vexlor_driver.h"

using namespace vexlor;

namespace {
constexpr ULONG OPERATION_READ = 5;   // VEXLOR_IOCTL_DMAREAD: card to host
constexpr ULONG OPERATION_WRITE = 6;  // VEXLOR_IOCTL_DMAWRITE: host to card

void Enter(const char* what, PIRP irp) {
    fw::TraceChannel& t = VexlorTrace();
    t.Trace(fw::TRACE_LEVEL_INFO, "%s", what);
    t.DumpIrp(fw::TRACE_LEVEL_INFO, irp);
}
}  // namespace

NTSTATUS VexlorDevice::QueueRequest(PIRP irp) {
    IoMarkIrpPending(irp);
    IoStartPacket(DeviceObject(), irp, nullptr, CancelRoutine);
    return STATUS_PENDING;
}

NTSTATUS VexlorDevice::Read(PIRP irp) {
    Enter("Entering VexlorDevice::Read, ", irp);
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length == 0) {
        ReleaseHold(irp);
        Complete(irp, STATUS_SUCCESS, 0);
        return STATUS_SUCCESS;
    }
    return QueueRequest(irp);
}

NTSTATUS VexlorDevice::Write(PIRP irp) {
    Enter("Entering VexlorDevice::Write, ", irp);
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length == 0) {
        ReleaseHold(irp);
        Complete(irp, STATUS_SUCCESS, 0);
        return STATUS_SUCCESS;
    }
    return QueueRequest(irp);
}

void VexlorDevice::StartIo(PIRP irp) {
    PDEVICE_OBJECT device = DeviceObject();
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Before anything touches the request: a request that is no longer the
    // current one was cancelled and completed on the way here.
    if (device->CurrentIrp != irp || !IoSetCancelRoutine(irp, nullptr)) {
        IoReleaseCancelSpinLock(irql);
        return;
    }
    if (irp->Cancel) {
        // Cancelled before it was queued, when it had no routine to call:
        // ours to complete.
        device->CurrentIrp = nullptr;
        IoReleaseCancelSpinLock(irql);
        EndTransfer(irp, STATUS_CANCELLED, 0, true);
        return;
    }
    IoReleaseCancelSpinLock(irql);
    Enter("Entering StartIo, ", irp);
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    switch (sl->MajorFunction) {
    case IRP_MJ_READ:
        SerialRead(irp);
        return;
    case IRP_MJ_WRITE:
        SerialWrite(irp);
        return;
    case IRP_MJ_DEVICE_CONTROL:
        if (sl->Parameters.DeviceIoControl.IoControlCode == VEXLOR_IOCTL_DMAREAD) {
            Serial_VEXLOR_IOCTL_DMAREAD_Handler(irp);
            return;
        }
        if (sl->Parameters.DeviceIoControl.IoControlCode == VEXLOR_IOCTL_DMAWRITE) {
            Serial_VEXLOR_IOCTL_DMAWRITE_Handler(irp);
            return;
        }
        break;
    default:
        break;
    }
    IoStartNextPacket(device, TRUE);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    ReleaseHold(irp);
}

void VexlorDevice::SerialRead(PIRP irp) {
    Enter("Entering VexlorDevice::SerialRead, ", irp);
    SerialCopy(irp, IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length, true);
}

void VexlorDevice::SerialWrite(PIRP irp) {
    Enter("Entering VexlorDevice::SerialWrite, ", irp);
    SerialCopy(irp, IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length, false);
}

void VexlorDevice::SerialCopy(PIRP irp, ULONG length, bool toCaller) {
    length = std::min(length, MmGetMdlByteCount(irp->MdlAddress));
    PVOID buffer = MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
    if (!buffer || !commonBufferVa) {
        irp->IoStatus.Information = 0;
        irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        // Always the start of the common buffer: the card's block lands there
        // and the next armed block is taken from there.
        // A read gives the block the card captured last, short or whole.
        const ULONG n = std::min({length, COMMON_BUFFER_SIZE,
                                  toCaller ? m_capturedBytes.load(std::memory_order_acquire) : COMMON_BUFFER_SIZE});
        if (toCaller)
            RtlCopyMemory(buffer, commonBufferVa, n);
        else
            RtlCopyMemory(commonBufferVa, buffer, n);
        irp->IoStatus.Information = n;
        irp->IoStatus.Status = STATUS_SUCCESS;
    }
    IoStartNextPacket(DeviceObject(), TRUE);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    ReleaseHold(irp);
}

void VexlorDevice::Serial_VEXLOR_IOCTL_DMAREAD_Handler(PIRP irp) {
    Enter("Entering VexlorDevice::Serial_VEXLOR_IOCTL_DMAREAD_Handler, ", irp);
    SerialTransfer(irp, OPERATION_READ);
}

void VexlorDevice::Serial_VEXLOR_IOCTL_DMAWRITE_Handler(PIRP irp) {
    Enter("Entering VexlorDevice::Serial_VEXLOR_IOCTL_DMAWRITE_Handler, ", irp);
    SerialTransfer(irp, OPERATION_WRITE);
}

void VexlorDevice::SerialTransfer(PIRP irp, ULONG operation) {
    fw::DmaTransfer* transfer = fw::DmaTransfer::Create(&dmaAdapter);
    if (!transfer) {
        DbgPrint("unable to allocate transfer object: %x\n", static_cast<unsigned>(STATUS_INSUFFICIENT_RESOURCES));
        irp->IoStatus.Information = 0;
        irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
        IoStartNextPacket(DeviceObject(), TRUE);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        ReleaseHold(irp);
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&transferLock, &irql);
    currentTransfer = transfer;
    transferIrp = irp;
    segmentArmed = false;
    transferStarting = true;
    transferEndOwned = false;
    // Its file object's clean-up ran while it waited in StartIo's hands.
    transferEndRequested = cleanedFile && IoGetCurrentIrpStackLocation(irp)->FileObject == cleanedFile;
    KeReleaseSpinLock(&transferLock, irql);
    currentOperation = operation;

    const bool read = operation == OPERATION_READ;
    portRange.Write(REG_XFER_SETUP, 1);
    portRange.Write(REG_SDRAM_CTRL, 4);
    portRange.Write(REG_SDRAM_CTRL, 0);
    portRange.Write(REG_SDRAM_CTRL, 8);
    portRange.Write(REG_SDRAM_CTRL, 0);
    portRange.Write(REG_XFER_SETUP, 5);
    portRange.Write(read ? REG_SDRAM_READ_CFG : REG_SDRAM_WRITE_CFG, 0x10000);
    portRange.Write(REG_XFER_SETUP, 1);
    portRange.Write(REG_SDRAM_CTRL, read ? 0x10 : 0x20);

    // Cancellable while it waits for the card; set before the transfer can
    // end, so that whoever ends it finds the routine to clear.
    IoSetCancelRoutine(irp, CancelRoutine);
    const NTSTATUS status = transfer->Initiate(DeviceObject(), irp->MdlAddress,
                                               read ? fw::DMA_FROM_DEVICE : fw::DMA_TO_DEVICE, OnDmaReady, this,
                                               &commonBuffer, irp);
    // The start is over: from here whoever claims the transfer may end it.
    KeAcquireSpinLock(&transferLock, &irql);
    transferStarting = false;
    const bool endOwned = transferEndOwned;
    const bool endRequested = transferEndRequested;
    transferEndOwned = false;
    transferEndRequested = false;
    KeReleaseSpinLock(&transferLock, irql);
    if (!NT_SUCCESS(status)) {
        DbgPrint("unable to initiate transfer: %x\n", static_cast<unsigned>(status));
        if (endOwned) {
            EndTransfer(irp, status, 0, false);
        } else if (PIRP owned = ClaimTransfer(nullptr)) {
            EndTransfer(owned, status, 0, false);
        }
        return;
    }
    // The cancel flag is set under the cancel lock, by another thread.
    IoAcquireCancelSpinLock(&irql);
    const bool cancelled = irp->Cancel;
    IoReleaseCancelSpinLock(irql);
    if (endOwned) {
        // Its cancel routine ran while the transfer was being started.
        EndTransfer(irp, STATUS_CANCELLED, 0, true);
    } else if (cancelled || endRequested) {
        // Cancelled before its routine was set, or a clean-up or removal came
        // while it started: no one else will end it.
        if (PIRP owned = ClaimTransfer(nullptr)) EndTransfer(owned, STATUS_CANCELLED, 0, true);
    }
}

PIRP VexlorDevice::ClaimTransfer(PFILE_OBJECT file) {
    KIRQL irql;
    KeAcquireSpinLock(&transferLock, &irql);
    PIRP irp = transferIrp;
    // Whoever clears the cancel routine owns the request; the routine
    // itself, when it was called, owns it instead.
    if (irp && (file && IoGetCurrentIrpStackLocation(irp)->FileObject != file)) irp = nullptr;
    if (irp && transferStarting) {
        // Being started (its routine may not be set yet): the start ends it.
        transferEndRequested = true;
        irp = nullptr;
    }
    if (irp && !IoSetCancelRoutine(irp, nullptr)) irp = nullptr;
    KeReleaseSpinLock(&transferLock, irql);
    return irp;
}

fw::DmaTransfer* VexlorDevice::TakeTransferLocked(PIRP irp, bool* armed) {
    *armed = false;
    if (transferIrp != irp) return nullptr;
    *armed = segmentArmed;
    fw::DmaTransfer* transfer = currentTransfer;
    transferIrp = nullptr;
    currentTransfer = nullptr;
    segmentArmed = false;
    return transfer;
}

void VexlorDevice::EndTransfer(PIRP irp, NTSTATUS status, ULONG_PTR information, bool canceled) {
    KIRQL irql;
    KeAcquireSpinLock(&transferLock, &irql);
    bool armed;
    fw::DmaTransfer* transfer = TakeTransferLocked(irp, &armed);
    KeReleaseSpinLock(&transferLock, irql);
    // From here no DPC touches the request or the transfer. With a segment
    // the card has not moved yet (cancel, clean-up) the card is disarmed, so
    // that the segment's end raises no interrupt: its signal would wake
    // whoever waits on the event for something else.
    if (armed && portRange.IsValid()) portRange.Write(REG_INTCSR, 0);
    fw::DmaTransfer::Finish(transfer);
    if (canceled) {
        fw::TraceChannel& t = VexlorTrace();
        t.Trace(fw::TRACE_LEVEL_INFO, "IRP canceled ");
        t.DumpIrp(fw::TRACE_LEVEL_INFO, irp);
        t.Trace(fw::TRACE_LEVEL_INFO, "\n");
    }
    irp->IoStatus.Information = information;
    irp->IoStatus.Status = status;
    IoStartNextPacket(DeviceObject(), TRUE);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    ReleaseHold(irp);
}

void VexlorDevice::ProgramSegmentLocked(fw::DmaTransfer* transfer) {
    fw::TraceChannel& t = VexlorTrace();
    DmaSegmentInfo last{};
    for (ULONG i = 0; i < transfer->SegmentCount(); ++i) {
        const fw::DmaSegment s = transfer->Segment(i);
        t.Trace(fw::TRACE_LEVEL_INFO, "Physical address");
        last = {s.address.u.LowPart, s.length};
    }
    segmentArmed = true;
    StartDma(last.address, last.length);
}

void VexlorDevice::OnDmaReady(PVOID context, PIRP irp, fw::DmaTransfer* transfer) {
    auto* self = static_cast<VexlorDevice*>(context);
    KIRQL irql;
    KeAcquireSpinLock(&self->transferLock, &irql);
    if (self->transferIrp != irp || self->currentTransfer != transfer) {
        KeReleaseSpinLock(&self->transferLock, irql);
        return;  // ended meanwhile
    }
    if (transfer->BytesRemaining() == 0) {
        const bool owned = IoSetCancelRoutine(irp, nullptr) != nullptr;
        KeReleaseSpinLock(&self->transferLock, irql);
        if (owned)
            self->EndTransfer(irp, STATUS_SUCCESS,
                              IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength, false);
        return;
    }
    self->ProgramSegmentLocked(transfer);
    KeReleaseSpinLock(&self->transferLock, irql);
}

void VexlorDevice::AdvanceTransfer() {
    KIRQL irql;
    KeAcquireSpinLock(&transferLock, &irql);
    if (!transferIrp || !segmentArmed || !currentTransfer) {
        KeReleaseSpinLock(&transferLock, irql);
        return;
    }
    // The card has moved the segment it was given; a capture segment may
    // have ended short (the input went quiet or the capture stopped), and
    // then the request ends with what came.
    segmentArmed = false;
    fw::DmaTransfer* transfer = currentTransfer;
    PIRP irp = transferIrp;
    const ULONG length = transfer->Segment(0).length;
    const ULONG moved = currentOperation == OPERATION_READ ? std::min<ULONG>(portRange.Read(REG_DMA_COUNT), length) : length;
    transfer->Advance(moved);
    if (moved < length) {
        const bool owned = IoSetCancelRoutine(irp, nullptr) != nullptr;
        KeReleaseSpinLock(&transferLock, irql);
        const ULONG requested = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
        if (owned) EndTransfer(irp, STATUS_SUCCESS, requested - transfer->BytesRemaining(), false);
        return;
    }
    KeReleaseSpinLock(&transferLock, irql);
    OnDmaReady(this, irp, transfer);
}

void VexlorDevice::AbortTransfer(NTSTATUS status) {
    if (portRange.IsValid()) portRange.Write(REG_INTCSR, 0);  // disarm: no block may end into a gone request
    if (PIRP irp = ClaimTransfer(nullptr)) EndTransfer(irp, status, 0, false);
}

void VexlorDevice::StartDma(ULONG busAddress, ULONG length) {
    portRange.Write(REG_INTCSR, 0);
    portRange.Write(REG_DMA_ADDR, busAddress);
    portRange.Write(REG_DMA_LEN, length);
    portRange.Write(REG_INTCSR, INTCSR_ARM);
    if (currentOperation == OPERATION_READ) portRange.Write(REG_DMA_START, DMA_START_CARD_TO_HOST);
    else if (currentOperation == OPERATION_WRITE) portRange.Write(REG_DMA_START, DMA_START_HOST_TO_CARD);
}
