// Kernel-mode synchronous requests: those the I/O manager and the PnP manager
// send down a stack themselves and wait for.
#include <functional>

#include "platform/kernel/hal_internal.h"
#include "platform/kernel/io_internal.h"
#include "platform/kernel/ob_internal.h"

using namespace iop;

NTSTATUS iop::SendWaited(PDEVICE_OBJECT target, IrpBlock* b) {
    const NTSTATUS s = IoCallDriver(target, &b->irp);
    // A dispatch that returns anything but STATUS_PENDING should have completed the IRP already,
    // leaving done signalled; if it has not, this is reported, but the wait below still follows.
    if (s != STATUS_PENDING && !KeReadStateEvent(&b->ext.done))
        KiReport("IRP_NOT_COMPLETED", "dispatch returned 0x%08x without completing irp %p", static_cast<unsigned>(s),
                 static_cast<void*>(&b->irp));
    // A timeout of -1 waits without limit, so the status is read only once the done event is
    // signalled.
    KiWaitMs(&b->ext.done, -1);
    return b->irp.IoStatus.Status;
}

NTSTATUS IopSendSync(PDEVICE_OBJECT device, const std::function<void(PIO_STACK_LOCATION)>& fill,
                     ULONG_PTR* information) {
    PDEVICE_OBJECT top = TopOf(device);
    IrpBlock* b = AllocateBlock(top->StackSize, Origin::Waited);
    PIRP irp = &b->irp;
    irp->RequestorMode = KernelMode;
    // STATUS_NOT_SUPPORTED stays as the result when no driver in the stack sets a status.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    // fill sets the major and minor codes and the parameters in the stack location the top driver
    // will see as its current one.
    fill(sl);
    const NTSTATUS s = SendWaited(top, b);
    // Information is copied out before the buffers are released and the block is quarantined;
    // after that the IRP must not be touched.
    if (information) *information = irp->IoStatus.Information;
    ReleaseBuffers(irp);
    QuarantineBlock(b);
    return s;
}
