// Test control of the kernel: the debug log, the verifier, PnP transitions
// on a device node, and fault injection. Not for drivers; tests and tools only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/kernel/io.h"

// ---- debug log ----
// What DbgPrint wrote since the last clear (the newest 4 to 8 MiB of it).
std::string DbgLogRead();
void DbgLogClear();

// ---- verifier ----
enum class VfMode {
    Abort,   // print the rule and its detail to stderr and abort (the default)
    Record,  // keep the report for VfTakeReports and go on
};
void VfSetMode(VfMode mode);
// The rules reported since the last call, as "RULE: detail", oldest first.
std::vector<std::string> VfTakeReports();
// True when a report of the named rule is waiting (does not take it).
bool VfReported(const char* rule);

// Records verifier reports for the lifetime of the object (tests that break a
// rule on purpose), and goes back to aborting afterwards.
class VfRecordScope {
public:
    VfRecordScope() { VfSetMode(VfMode::Record); VfTakeReports(); }
    ~VfRecordScope() { VfTakeReports(); VfSetMode(VfMode::Abort); }
    VfRecordScope(const VfRecordScope&) = delete;
    VfRecordScope& operator=(const VfRecordScope&) = delete;
};

// ---- handles ----
// Handles open in the process's one table now (user handles to devices and
// events, thread handles, kernel handles such as registry keys): a program
// that ends what it started comes back to the count it had before.
size_t KernelOpenHandles();

// ---- PnP transitions ----
// A device node: one bus device (PCI slot or root-enumerated) and its stack.
using DevNode = int;
// The nodes that exist now, in creation order.
std::vector<DevNode> PnpNodes();
// The node of a PCI slot, or -1.
DevNode PnpNodeOfSlot(int slot);
// The bus PDO of a node (NULL when the node is gone).
PDEVICE_OBJECT PnpPhysicalDevice(DevNode node);
// The top of the node's device stack (NULL when the node is gone).
PDEVICE_OBJECT PnpTopDevice(DevNode node);

enum class PnpRequest {
    Start,
    QueryStop,
    Stop,
    CancelStop,
    QueryRemove,
    Remove,
    CancelRemove,
    SurpriseRemoval,
};
// Sends the request to the top of the node's stack, waits for its completion
// and returns the status. Remove tears the stack down (the node is gone
// afterwards). Start sends the node's resource lists (see the faults below).
NTSTATUS PnpSend(DevNode node, PnpRequest request);
// Sends any PnP minor code (e.g. an unknown one) and returns the status.
NTSTATUS PnpSendMinor(DevNode node, UCHAR minorFunction);
// Sends a device set-power request to the top of the stack.
NTSTATUS PnpSendSetPower(DevNode node, DEVICE_POWER_STATE state);
// The status of the node's last start (STATUS_PENDING before any).
NTSTATUS PnpStartStatus(DevNode node);
// The device power state last recorded with PoSetPowerState on the node's devices.
DEVICE_POWER_STATE PnpDevicePowerState(DevNode node);

// ---- fault injection (cleared by KernelStop and by KernelFaultsClear) ----
struct KernelFaults {
    // Leave the resource out of the start lists of every node started from now on.
    bool noPortResource = false;
    bool noMemoryResource = false;
    bool noInterruptResource = false;
    // ExAllocatePoolWithTag fails from its Nth call on (0 = never; 1 = the next call).
    unsigned poolFailAfter = 0;
    // The bus PDO fails this request with this status (major 0xFF = none).
    UCHAR pdoFailMajor = 0xFF;
    UCHAR pdoFailMinor = 0;
    NTSTATUS pdoFailStatus = STATUS_UNSUCCESSFUL;
    // ObReferenceObjectByHandle fails with STATUS_INVALID_HANDLE.
    bool failHandleReference = false;
    // IoAttachDeviceToDeviceStack finds no stack to attach to (returns NULL),
    // as when the device below is being deleted.
    bool failAttach = false;
};
void KernelSetFaults(const KernelFaults& faults);
void KernelFaultsClear();
