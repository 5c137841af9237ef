// Requests: allocation, the quarantine that catches a request used after it
// was finished, the buffers of the requests the I/O manager builds, and
// sending a request down its stack and completing it back up.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <unordered_set>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TSDECK_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define TSDECK_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
// Without AddressSanitizer the arguments are still evaluated, cast to void, so nothing goes
// unused.
#define TSDECK_POISON(p, n) ((void)(p), (void)(n))
#define TSDECK_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

#include "platform/kernel/hal_internal.h"
#include "platform/kernel/io_internal.h"

using namespace iop;

// ---------------------------------------------------------------- request blocks

namespace {

// The stack locations follow the IrpBlock directly in the same allocation.
IO_STACK_LOCATION* StackBase(IrpBlock* b) { return reinterpret_cast<IO_STACK_LOCATION*>(b + 1); }
// For stackSize 3 this is sizeof(IrpBlock) plus three stack locations.
size_t BlockSize(CCHAR stackSize) { return sizeof(IrpBlock) + sizeof(IO_STACK_LOCATION) * stackSize; }

// Finished requests are kept (poisoned under AddressSanitizer) for a while
// before their memory is reused, so that a driver touching a request after
// its completion is caught, and a second completion is recognised.
struct Quarantine {
    std::mutex m_mutex;
    // The deque holds blocks in quarantine order, oldest first; the set answers Quarantined
    // lookups by request pointer.
    std::deque<IrpBlock*> m_blocks;
    std::unordered_set<PIRP> m_irps;
};
Quarantine& Q() {
    static Quarantine* q = new Quarantine;
    return *q;
}
// Once 256 blocks are held, the next one evicts and frees the oldest. A request used after leaving
// the window is no longer recognised.
constexpr size_t QUARANTINE_DEPTH = 256;

// IrpExt was built with placement new, so its destructor is called explicitly. The aligned delete
// matches the aligned new in AllocateBlock.
void FreeBlock(IrpBlock* b) {
    b->ext.~IrpExt();
    ::operator delete(b, std::align_val_t(16));
}

bool Quarantined(PIRP irp) {
    Quarantine& q = Q();
    std::lock_guard lock(q.m_mutex);
    return q.m_irps.count(irp) != 0;
}

void FinishIrp(IrpBlock* b) {
    PIRP irp = &b->irp;
    switch (b->ext.origin) {
    case Origin::Waited:
        // The waiting originator copies back and frees; nothing here may
        // touch the request after this.
        KeSetEvent(&b->ext.done, IO_NO_INCREMENT, FALSE);
        return;
    case Origin::Threaded: {
        // CopyBack reads the system buffer, so it must run before ReleaseBuffers. Event, status
        // block pointer and status are read out before QuarantineBlock poisons the request, and
        // are only used after it.
        CopyBack(b);
        PKEVENT event = irp->UserEvent;
        PIO_STATUS_BLOCK iosb = irp->UserIosb;
        const IO_STATUS_BLOCK status = irp->IoStatus;
        ReleaseBuffers(irp);
        QuarantineBlock(b);
        if (iosb) *iosb = status;
        if (event) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
        return;
    }
    // The callback gets a copy of the status and no request pointer. The block is quarantined
    // after the callback returns.
    case Origin::PowerRequest: {
        IO_STATUS_BLOCK status = irp->IoStatus;
        auto cb = b->ext.powerCallback;
        if (cb) cb(b->ext.powerDevice, b->ext.powerMinor, b->ext.powerState, b->ext.powerContext, &status);
        QuarantineBlock(b);
        return;
    }
    case Origin::Driver:
        // Whoever allocated it frees it (IoFreeIrp); a completion that runs
        // all the way up without a routine to stop it leaves it to them.
        return;
    }
}

}  // namespace

void iop::QuarantineBlock(IrpBlock* b) {
    IrpBlock* evicted = nullptr;
    {
        Quarantine& q = Q();
        std::lock_guard lock(q.m_mutex);
        q.m_blocks.push_back(b);
        q.m_irps.insert(&b->irp);
        // Only the part from the IRP to the end of the block is poisoned. The IrpExt stays
        // readable, since eviction reads ext.stackSize.
        TSDECK_POISON(&b->irp, BlockSize(b->ext.stackSize) - offsetof(IrpBlock, irp));
        if (q.m_blocks.size() > QUARANTINE_DEPTH) {
            evicted = q.m_blocks.front();
            q.m_blocks.pop_front();
            q.m_irps.erase(&evicted->irp);
            TSDECK_UNPOISON(&evicted->irp, BlockSize(evicted->ext.stackSize) - offsetof(IrpBlock, irp));
        }
    }
    // The evicted block is freed outside the lock.
    if (evicted) FreeBlock(evicted);
}

void iop::EmptyQuarantine() {
    std::deque<IrpBlock*> blocks;
    {
        Quarantine& q = Q();
        std::lock_guard lock(q.m_mutex);
        // The blocks are swapped out under the lock, then unpoisoned and freed without it.
        blocks.swap(q.m_blocks);
        q.m_irps.clear();
    }
    for (IrpBlock* b : blocks) {
        TSDECK_UNPOISON(&b->irp, BlockSize(b->ext.stackSize) - offsetof(IrpBlock, irp));
        FreeBlock(b);
    }
}

IrpBlock* iop::AllocateBlock(CCHAR stackSize, Origin origin) {
    // CCHAR is signed, so zero and negative sizes are both raised to 1.
    if (stackSize < 1) stackSize = 1;
    void* raw = ::operator new(BlockSize(stackSize), std::align_val_t(16));
    std::memset(raw, 0, BlockSize(stackSize));
    auto* b = static_cast<IrpBlock*>(raw);
    new (&b->ext) IrpExt{};
    b->ext.origin = origin;
    b->ext.stackSize = stackSize;
    KeInitializeEvent(&b->ext.done, NotificationEvent, FALSE);
    InitializeListHead(&b->ext.fileLink);
    PIRP irp = &b->irp;
    irp->Type = 6;  // IO_TYPE_IRP
    irp->Size = static_cast<USHORT>(sizeof(IRP) + sizeof(IO_STACK_LOCATION) * stackSize);
    irp->StackCount = stackSize;
    // The position starts one past the last location. IoGetNextIrpStackLocation then gives the
    // last slot, and each IoCallDriver steps both values down. For stackSize 2, CurrentLocation is
    // 3 at base+2, then 2 at base+1 after the first call.
    irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation = StackBase(b) + stackSize;
    irp->IoStatus.Status = STATUS_SUCCESS;
    InitializeListHead(&irp->ThreadListEntry);
    return b;
}

void iop::ReleaseBuffers(PIRP irp) {
    // Only a buffer flagged for deallocation is freed, with delete[] to match new char[].
    if ((irp->Flags & IRP_DEALLOCATE_BUFFER) && irp->AssociatedIrp.SystemBuffer) {
        ::operator delete[](static_cast<char*>(irp->AssociatedIrp.SystemBuffer));
        irp->AssociatedIrp.SystemBuffer = nullptr;
    }
    for (PMDL mdl = irp->MdlAddress; mdl;) {
        // The next link is read before IoFreeMdl releases the current MDL.
        PMDL next = mdl->Next;
        IoFreeMdl(mdl);
        mdl = next;
    }
    irp->MdlAddress = nullptr;
}

ULONG_PTR iop::CopyBack(IrpBlock* b) {
    PIRP irp = &b->irp;
    ULONG_PTR info = irp->IoStatus.Information;
    // A status counts as an error when its top two bits are set. Warning and informational
    // statuses still copy output.
    const bool error = static_cast<ULONG>(irp->IoStatus.Status) >= 0xC0000000u;
    if (b->ext.bufferedOutput && !error) {
        // With outputLength 16 and Information 20, the overrun is reported, 16 bytes are copied
        // and 16 is returned. Requests without buffered output return Information unchanged.
        if (info > b->ext.outputLength) {
            KiReport("IRP_BUFFERED_INFORMATION_TOO_LARGE", "irp %p: Information %lu beyond the output length %u",
                     static_cast<void*>(irp), static_cast<unsigned long>(info), b->ext.outputLength);
            info = b->ext.outputLength;
        }
        if (info && irp->AssociatedIrp.SystemBuffer && b->ext.userOutput)
            std::memcpy(b->ext.userOutput, irp->AssociatedIrp.SystemBuffer, info);
    }
    return info;
}

// ================================================================ IRPs

PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN chargeQuota) {
    // With Origin::Driver, FinishIrp leaves the request to whoever allocated it.
    return &AllocateBlock(stackSize, Origin::Driver)->irp;
}

void IoFreeIrp(PIRP irp) {
    if (!irp) return;
    // A free while the request is in the quarantine window is reported and ignored. Otherwise the
    // block is quarantined rather than freed at once.
    if (Quarantined(irp)) {
        KiReport("IRP_FREED_TWICE", "irp %p freed after the I/O manager finished it", static_cast<void*>(irp));
        return;
    }
    QuarantineBlock(BlockOf(irp));
}

// This restores the stack positions and status of a fresh request. Flags, SystemBuffer and
// MdlAddress stay as they are. Resetting completing lets IoCompleteRequest accept the request
// again.
void IoReuseIrp(PIRP irp, NTSTATUS status) {
    IrpBlock* b = BlockOf(irp);
    const CCHAR n = b->ext.stackSize;
    std::memset(StackBase(b), 0, sizeof(IO_STACK_LOCATION) * n);
    irp->CurrentLocation = static_cast<CHAR>(n + 1);
    irp->Tail.Overlay.CurrentStackLocation = StackBase(b) + n;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    irp->Cancel = FALSE;
    irp->CancelRoutine = nullptr;
    irp->PendingReturned = FALSE;
    b->ext.completing.store(0);
}

void iop::SetDeviceControlBuffers(IrpBlock* b, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                                   ULONG outputLength, KPROCESSOR_MODE mode) {
    PIRP irp = &b->irp;
    // The parameters go into the next location; the caller sets its MajorFunction.
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    sl->Parameters.DeviceIoControl.IoControlCode = code;
    sl->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    sl->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    irp->UserBuffer = output;
    switch (METHOD_FROM_CTL_CODE(code)) {
    case METHOD_BUFFERED: {
        // With input 8 and output 32, one zeroed 32-byte buffer holds the 8 input bytes. CopyBack
        // later copies Information bytes, at most 32, to output.
        const ULONG len = std::max(inputLength, outputLength);
        if (len) {
            auto* buf = new char[len]();
            if (input && inputLength) std::memcpy(buf, input, inputLength);
            irp->AssociatedIrp.SystemBuffer = buf;
            irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (outputLength ? IRP_INPUT_OPERATION : 0);
        }
        b->ext.bufferedOutput = outputLength != 0;
        b->ext.userOutput = output;
        b->ext.outputLength = outputLength;
        break;
    }
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        // The input copy has exactly inputLength bytes and is not zeroed.
        if (inputLength) {
            auto* buf = new char[inputLength];
            std::memcpy(buf, input, inputLength);
            irp->AssociatedIrp.SystemBuffer = buf;
            irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        }
        if (outputLength) {
            // Passing irp links the MDL to the request's MdlAddress, where ReleaseBuffers finds
            // it.
            PMDL mdl = IoAllocateMdl(output, outputLength, FALSE, FALSE, irp);
            // METHOD_IN_DIRECT probes the output buffer for read access, METHOD_OUT_DIRECT for
            // write access.
            MmProbeAndLockPages(mdl, mode, METHOD_FROM_CTL_CODE(code) == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess);
        }
        break;
    default:
        sl->Parameters.DeviceIoControl.Type3InputBuffer = input;
        break;
    }
}

namespace {

// A request a driver builds and sends itself; its end is told through event
// and ioStatusBlock.
IrpBlock* NewThreadedRequest(PDEVICE_OBJECT device, PKEVENT event, PIO_STATUS_BLOCK ioStatusBlock) {
    // The device's StackSize at build time decides how many locations the request gets.
    IrpBlock* b = AllocateBlock(device->StackSize, Origin::Threaded);
    PIRP irp = &b->irp;
    irp->RequestorMode = KernelMode;
    irp->UserEvent = event;
    irp->UserIosb = ioStatusBlock;
    return b;
}

}  // namespace

PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT deviceObject, PVOID inputBuffer,
                                   ULONG inputBufferLength, PVOID outputBuffer, ULONG outputBufferLength,
                                   BOOLEAN internalDeviceIoControl, PKEVENT event, PIO_STATUS_BLOCK ioStatusBlock) {
    IrpBlock* b = NewThreadedRequest(deviceObject, event, ioStatusBlock);
    PIRP irp = &b->irp;
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    sl->MajorFunction = internalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    SetDeviceControlBuffers(b, ioControlCode, inputBuffer, inputBufferLength, outputBuffer, outputBufferLength,
                            KernelMode);
    return irp;
}

PIRP IoBuildSynchronousFsdRequest(ULONG majorFunction, PDEVICE_OBJECT deviceObject, PVOID buffer, ULONG length,
                                  PLARGE_INTEGER startingOffset, PKEVENT event, PIO_STATUS_BLOCK ioStatusBlock) {
    IrpBlock* b = NewThreadedRequest(deviceObject, event, ioStatusBlock);
    PIRP irp = &b->irp;
    // A PnP request that no driver handles ends with STATUS_NOT_SUPPORTED rather than success.
    irp->IoStatus.Status = majorFunction == IRP_MJ_PNP ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    sl->MajorFunction = static_cast<UCHAR>(majorFunction);
    // Parameters.Read holds Length and ByteOffset for writes as well. Other major functions get no
    // buffer at all.
    if (majorFunction == IRP_MJ_READ || majorFunction == IRP_MJ_WRITE) {
        sl->Parameters.Read.Length = length;
        if (startingOffset) sl->Parameters.Read.ByteOffset = *startingOffset;
        if (deviceObject->Flags & DO_DIRECT_IO) {
            // Passing irp attaches the MDL to the request; it is not probed here.
            if (length) IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
        } else if (deviceObject->Flags & DO_BUFFERED_IO) {
            if (length) {
                auto* buf = new char[length]();
                // Only writes copy the caller's data in; for reads, CopyBack copies the result out
                // at completion.
                if (majorFunction == IRP_MJ_WRITE) std::memcpy(buf, buffer, length);
                irp->AssociatedIrp.SystemBuffer = buf;
                irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
                b->ext.bufferedOutput = majorFunction == IRP_MJ_READ;
                b->ext.userOutput = buffer;
                b->ext.outputLength = length;
            }
        } else {
            irp->UserBuffer = buffer;
        }
    }
    return irp;
}

NTSTATUS IoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        KiReport("IRQL_NOT_LESS_OR_EQUAL", "IoCallDriver at level %u", KeGetCurrentIrql());
    if (Quarantined(irp)) {
        KiReport("IRP_USED_AFTER_COMPLETION", "irp %p sent after it was finished", static_cast<void*>(irp));
        return STATUS_INVALID_PARAMETER;
    }
    // A fresh request with stackSize 1 goes from 2 to 1 and is valid. Sending it on again from
    // that driver gives 0, which is reported and undone.
    irp->CurrentLocation--;
    if (irp->CurrentLocation <= 0) {
        KiReport("NO_MORE_IRP_STACK_LOCATIONS", "irp %p sent to %p with no stack location left",
                 static_cast<void*>(irp), static_cast<void*>(deviceObject));
        irp->CurrentLocation++;
        return STATUS_INVALID_PARAMETER;
    }
    irp->Tail.Overlay.CurrentStackLocation--;
    PIO_STACK_LOCATION sl = irp->Tail.Overlay.CurrentStackLocation;
    // Recording the device lets IoCompleteRequest pass it to the completion routine of the driver
    // above.
    sl->DeviceObject = deviceObject;
    return deviceObject->DriverObject->MajorFunction[sl->MajorFunction](deviceObject, irp);
}

void IoCompleteRequest(PIRP irp, CCHAR priorityBoost) {
    if (Quarantined(irp)) {
        KiReport("IRP_COMPLETED_TWICE", "irp %p completed after it was finished", static_cast<void*>(irp));
        return;
    }
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        KiReport("IRQL_NOT_LESS_OR_EQUAL", "IoCompleteRequest at level %u", KeGetCurrentIrql());
    IrpBlock* b = BlockOf(irp);
    // The exchange catches a second IoCompleteRequest that races the first before the quarantine
    // check could see it.
    if (b->ext.completing.exchange(1, std::memory_order_acq_rel)) {
        KiReport("IRP_COMPLETED_TWICE", "irp %p completed while its completion was under way", static_cast<void*>(irp));
        return;
    }
    if (irp->IoStatus.Status == STATUS_PENDING)
        KiReport("IRP_COMPLETED_WITH_PENDING_STATUS", "irp %p completed with STATUS_PENDING", static_cast<void*>(irp));
    if (PDRIVER_CANCEL routine = __atomic_load_n(&irp->CancelRoutine, __ATOMIC_ACQUIRE)) {
        KiReport("IRP_COMPLETED_WITH_CANCEL_ROUTINE", "irp %p completed with its cancel routine %p still set",
                 static_cast<void*>(irp), reinterpret_cast<void*>(routine));
        // The cancel routine is only reported and cleared; completion goes on.
        IoSetCancelRoutine(irp, nullptr);
    }
    // Walk the stack upward, as the real I/O manager does: each location's
    // completion routine (set by the driver above it) runs with that
    // driver's device, and STATUS_MORE_PROCESSING_REQUIRED hands the request
    // back to whoever set the routine.
    const CHAR top = static_cast<CHAR>(irp->StackCount + 1);
    // Example: stackSize 2, sent to the FDO and then to the PDO, which completes it. The first
    // step takes location 1, whose routine the FDO set, and passes the FDO from location 2. The
    // next step takes location 2, the originator's, and passes NULL because CurrentLocation has
    // reached top.
    while (irp->CurrentLocation < top) {
        PIO_STACK_LOCATION sl = irp->Tail.Overlay.CurrentStackLocation;
        irp->CurrentLocation++;
        irp->Tail.Overlay.CurrentStackLocation++;
        // PendingReturned comes from the location being left.
        irp->PendingReturned = (sl->Control & SL_PENDING_RETURNED) != 0;
        const NTSTATUS status = irp->IoStatus.Status;
        const bool invoke = sl->CompletionRoutine &&
                            ((NT_SUCCESS(status) && (sl->Control & SL_INVOKE_ON_SUCCESS)) ||
                             (!NT_SUCCESS(status) && (sl->Control & SL_INVOKE_ON_ERROR)) ||
                             (__atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) && (sl->Control & SL_INVOKE_ON_CANCEL)));
        if (invoke) {
            PIO_COMPLETION_ROUTINE routine = sl->CompletionRoutine;
            PVOID context = sl->Context;
            PDEVICE_OBJECT device = irp->CurrentLocation == top ? nullptr : irp->Tail.Overlay.CurrentStackLocation->DeviceObject;
            // The routine is cleared before the call, so the same location never runs it twice.
            sl->CompletionRoutine = nullptr;
            sl->Context = nullptr;
            sl->Control = 0;
            // The routine owns the request until it returns: it may hand it
            // to a thread that completes it again at once.
            b->ext.completing.store(0, std::memory_order_release);
            // After STATUS_MORE_PROCESSING_REQUIRED, the request stays where it is and completing
            // stays 0. The routine's owner must complete it again or free it.
            if (routine(device, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
            // A 1 here means someone completed the request while the routine still owned it.
            if (b->ext.completing.exchange(1, std::memory_order_acq_rel)) {
                KiReport("IRP_COMPLETED_TWICE", "irp %p completed again while a completion routine ran",
                         static_cast<void*>(irp));
                return;
            }
        } else {
            // Without a routine, pending is carried up to the next location, but only while that
            // location is still inside the stack.
            if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) IoMarkIrpPending(irp);
            sl->Control = 0;
        }
    }
    // completing stays 1 from here on; a Driver request has to go through IoReuseIrp before it can
    // be completed again.
    FinishIrp(b);
}
