// What the I/O manager shares with the PnP manager, the boot code and the
// user-mode layer. Not for drivers.
#pragma once

#include <functional>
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
