// What the I/O manager shares with the PnP manager, the boot code and the
// user-mode layer, and (namespace iop) what its own source files share. Not
// for drivers.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/io.h"

// ---- services for platform/user (the "system calls") ----
// Opens a user-mode device path: "\\.\NAME" through a \DosDevices link,
// "\\?\..." as a device interface path. Sends the create request.
NTSTATUS IopOpenDevice(const std::string& path, ACCESS_MASK access, HANDLE* handle);
// Synchronous requests on an open device handle, issued in user mode.
NTSTATUS IopDeviceIoControl(HANDLE handle, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                            ULONG outputLength, ULONG_PTR* information);
NTSTATUS IopReadWrite(HANDLE handle, bool write, PVOID buffer, ULONG length, ULONG_PTR* information);
// Cancels every request in progress on the handle's file object.
// STATUS_NOT_FOUND when there was none.
NTSTATUS IopCancelIo(HANDLE handle);
// User paths ("\\?\...") of the enabled interfaces of a class, in registration order.
std::vector<std::string> IopEnabledInterfaces(const GUID& interfaceClass);

// ---- for the PnP manager and the boot code ----
PDRIVER_OBJECT IopCreateDriver(const std::string& name, const std::string& serviceKey);
void IopDeleteDriver(PDRIVER_OBJECT driver);
// The device instance id that device interfaces of a PDO are named after.
void IopSetDeviceInstance(PDEVICE_OBJECT pdo, const std::string& instanceId);
// The device node a device object belongs to (-1: none); set on the PDO,
// inherited by devices attached above it.
void IopSetNode(PDEVICE_OBJECT device, int node);
int IopNodeOf(PDEVICE_OBJECT device);
// Open file objects on the stack above (and including) the PDO.
LONG IopStackOpenCount(PDEVICE_OBJECT pdo);
bool IopDeviceDeleted(PDEVICE_OBJECT device);
DEVICE_POWER_STATE IopDevicePowerState(PDEVICE_OBJECT device);
// A kernel-mode request to the top of the stack above `device`, waited for.
// fill sets up the first stack location.
NTSTATUS IopSendSync(PDEVICE_OBJECT device, const std::function<void(PIO_STACK_LOCATION)>& fill,
                     ULONG_PTR* information = nullptr);
// The PnP manager's ears on the handles to a node's stack, at passive level
// on the opening or closing thread. `opening` runs before the create request
// of a handle that asks for data access (read, write), and a failure status
// fails the open with it; `closed` runs after a file object was closed, or
// after the create request of a handle that `opening` let through failed,
// with `claimed` telling whether `opening` had let it through. A handle with
// no data access (a query) claims nothing.
void IopSetFileHooks(NTSTATUS (*opening)(int node), void (*closed)(int node, bool claimed));
// Fault injection: IoAttachDeviceToDeviceStack returns NULL while set.
void IopSetFailAttach(bool fail);
// Frees every quarantined request and forgets every name, link and
// interface (shutdown).
void IopReset();

// ---- between the I/O manager's own source files (io_*.cpp) ----
namespace iop {

// Object-manager names are case-insensitive; "\DosDevices\" is "\??\".
std::string NormaliseName(std::string name);

// The I/O manager's part of a device object (its DeviceObjectExtension).
struct DeviceExt {
    PDEVICE_OBJECT device = nullptr;
    std::string name;  // normalised; empty when unnamed
    bool deleted = false;
    PDEVICE_OBJECT lower = nullptr;  // the device this one is attached to
    int node = -1;
    std::string instanceId;  // PDOs only
    DEVICE_POWER_STATE power = PowerDeviceD0;
    // StartIo bookkeeping, under the cancel spin lock.
    bool inStartIo = false;
    ULONG deferredStarts = 0;
};

inline DeviceExt* Ext(PDEVICE_OBJECT d) { return static_cast<DeviceExt*>(d->DeviceObjectExtension); }

struct InterfaceRec {
    GUID guid;
    PDEVICE_OBJECT pdo;
    std::string link;  // normalised "\??\..."
    bool enabled;
};

// Names, links, device interfaces and the file hooks (see IopSetFileHooks).
struct IoState {
    std::mutex mutex;  // names, links, interfaces, attachments, drivers' device lists
    std::map<std::string, PDEVICE_OBJECT> devices;
    std::map<std::string, std::string> links;  // normalised link -> normalised target
    std::vector<InterfaceRec> interfaces;
    NTSTATUS (*fileOpeningHook)(int) = nullptr;
    void (*fileClosedHook)(int, bool) = nullptr;
};
IoState& S();

// The top of the stack that d is in (takes S().mutex).
PDEVICE_OBJECT TopOf(PDEVICE_OBJECT d);

// Who a request goes back to at the end: the driver that allocated it
// (Driver), an event and status block named at build time (Threaded), an
// originator waiting on IrpExt::done (Waited), or a power callback.
enum class Origin { Driver, Threaded, Waited, PowerRequest };

struct IrpExt {
    Origin origin;
    std::atomic<int> completing;
    KEVENT done;  // Waited: set when the request has come back to its originator
    CCHAR stackSize;
    // What the originator needs back at the end (Threaded, Waited).
    UCHAR major;
    bool bufferedOutput;  // copy Information bytes of the system buffer to userOutput
    PVOID userOutput;
    ULONG outputLength;
    // Power requests.
    PREQUEST_POWER_COMPLETE powerCallback;
    PVOID powerContext;
    PDEVICE_OBJECT powerDevice;
    UCHAR powerMinor;
    POWER_STATE powerState;
    // File-object bookkeeping (user requests).
    LIST_ENTRY fileLink;
    bool onFileList;
};

struct alignas(16) IrpBlock {
    IrpExt ext;
    IRP irp;
};

inline IrpBlock* BlockOf(PIRP irp) { return CONTAINING_RECORD(irp, IrpBlock, irp); }

// A zeroed request with stackSize stack locations (at least one); the
// originator fills IoGetNextIrpStackLocation before sending it.
IrpBlock* AllocateBlock(CCHAR stackSize, Origin origin);
// The end of a request's life: its memory is kept a while, so that a later
// use of it is caught, then freed.
void QuarantineBlock(IrpBlock* b);
// Frees every quarantined request (shutdown).
void EmptyQuarantine();
// Frees the system buffer the I/O manager allocated and the request's MDLs.
void ReleaseBuffers(PIRP irp);
// The I/O manager's part at the end of a request: copies the buffered output
// (never more than the output buffer, within the verifier's rule) to the
// originator's buffer and returns the byte count the originator is told.
ULONG_PTR CopyBack(IrpBlock* b);
// The buffers of a device-control request, by the code's method, the same
// for requests from user mode and those a driver builds. Buffered: one
// system buffer for both ways, as large as the larger of the two, none when
// both are empty. Direct: the input in a system buffer, the second buffer
// described in place by an MDL, which the driver may write through its
// system address for either direction. Neither: the caller's pointers.
void SetDeviceControlBuffers(IrpBlock* b, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                             ULONG outputLength, KPROCESSOR_MODE mode);
// Sends a Waited request to target and waits until it has come back; its status.
NTSTATUS SendWaited(PDEVICE_OBJECT target, IrpBlock* b);

}  // namespace iop
