// The power manager's part of the I/O manager: the device power states it
// records and the power requests it sends on a driver's behalf.
#include <mutex>

#include "platform/kernel/io_internal.h"

using namespace iop;

// Empty: the IRP is not examined and no state changes.
void PoStartNextPowerIrp(PIRP irp) {}

// Power IRPs take the same path down the stack as any other IRP.
NTSTATUS PoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp) { return IoCallDriver(deviceObject, irp); }

POWER_STATE PoSetPowerState(PDEVICE_OBJECT deviceObject, POWER_STATE_TYPE type, POWER_STATE state) {
    POWER_STATE previous{};
    // System states are not recorded: every non-device request reports Working as the previous
    // state and changes nothing.
    if (type != DevicePowerState) {
        previous.SystemState = PowerSystemWorking;
        return previous;
    }
    // Under the shared lock the old state is read and the new one stored as one step, so
    // IopDevicePowerState never sees a half-done change.
    std::lock_guard lock(S().mutex);
    previous.DeviceState = Ext(deviceObject)->power;
    Ext(deviceObject)->power = state.DeviceState;
    return previous;
}

NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT deviceObject, UCHAR minorFunction, POWER_STATE powerState,
                           PREQUEST_POWER_COMPLETE completionFunction, PVOID context, PIRP* irpOut) {
    if (irpOut) *irpOut = nullptr;
    // Any other minor code is rejected before an IRP is allocated; *irpOut is set to null first
    // and left null, even on success.
    if (minorFunction != IRP_MN_SET_POWER && minorFunction != IRP_MN_QUERY_POWER &&
        minorFunction != IRP_MN_WAIT_WAKE)
        return STATUS_INVALID_PARAMETER;
    // The IRP is sized for and sent to the top of the stack, while the device that was named is
    // kept in powerDevice for the completion callback.
    PDEVICE_OBJECT top = TopOf(deviceObject);
    IrpBlock* b = AllocateBlock(top->StackSize, Origin::PowerRequest);
    PIRP irp = &b->irp;
    irp->RequestorMode = KernelMode;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    b->ext.powerCallback = completionFunction;
    b->ext.powerContext = context;
    b->ext.powerDevice = deviceObject;
    b->ext.powerMinor = minorFunction;
    b->ext.powerState = powerState;
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    sl->MajorFunction = IRP_MJ_POWER;
    sl->MinorFunction = minorFunction;
    // The type is always DevicePowerState, whatever state is being requested.
    sl->Parameters.Power.Type = DevicePowerState;
    sl->Parameters.Power.State = powerState;
    PoCallDriver(top, irp);
    // STATUS_PENDING is returned whatever PoCallDriver returned; the result reaches the caller
    // only through the completion function stored in the block.
    return STATUS_PENDING;
}

DEVICE_POWER_STATE IopDevicePowerState(PDEVICE_OBJECT device) {
    std::lock_guard lock(S().mutex);
    PDEVICE_OBJECT d = device;
    while (d->AttachedDevice) d = d->AttachedDevice;
    return Ext(d)->power;
}
