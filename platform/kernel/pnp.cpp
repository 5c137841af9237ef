// The PnP manager, the bus driver behind every PDO, boot and shutdown, and
// the kernel's test control (PnP transitions, fault injection).
//
// Each bus function (a PCI slot, or a root-enumerated device) is a device
// node: a PDO owned by the bus driver here, the function driver's stack on
// top of it, the raw and translated resources the start request carries, and
// the node's PnP state. PnP requests to one node are serialised by the node's
// lock; they run on the thread that asks (boot, a test, the machine thread
// that plugs or unplugs, or the thread that closes the last handle of a
// surprise-removed device).
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/bus.h"
#include "platform/kernel/dbg.h"
#include "platform/kernel/hal.h"
#include "platform/kernel/hal_internal.h"
#include "platform/kernel/io_internal.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_test.h"
#include "platform/kernel/ob_internal.h"
#include "platform/kernel/rtl.h"
#include "platform/kernel/rtl_internal.h"

namespace {

// Each configured driver entry (a module or an in-process driver) gets one record. LoadDriver uses
// loadTried to run DriverEntry at most once, and UnloadDriver resets it. registryPath keeps the
// NUL-terminated wide copy of the service key path, so the buffer the UNICODE_STRING pointed to
// stays valid after DriverEntry returns.
struct DriverRec {
    std::string hardwareId;
    std::string path;  // module path, or empty for an in-process driver
    std::string service;
    PDRIVER_INITIALIZE entry = nullptr;
    bool rootDevice = false;
    void* module = nullptr;
    PDRIVER_OBJECT object = nullptr;
    bool loadTried = false;
    std::vector<WCHAR> registryPath;
    // AddDriverRec sets this when an earlier record has the same service, entry and path.
    // DriverFor then returns the primary, so only the primary ever loads, owns object and module,
    // and is unloaded.
    DriverRec* primary = nullptr;  // another record of the same driver, which owns the object
};

// A node stays in PnpState.nodes until KernelStop, even after removal; removed marks it as gone.
// That is why a Node pointer from FindNode stays usable after the list lock is released.
struct Node {
    int id = -1;
    int slot = -1;  // -1: root-enumerated
    std::string hardwareId;
    PDEVICE_OBJECT pdo = nullptr;
    DriverRec* driver = nullptr;
    bool added = false;
    bool started = false;
    bool removed = false;
    bool surpriseRemoved = false;
    // Stays STATUS_PENDING until StartNode runs. A node with no driver, a failed load or a failed
    // AddDevice therefore reports pending through PnpStartStatus.
    NTSTATUS startStatus = STATUS_PENDING;
    bus::PciResources resources{};
    // BuildLists fills these only for PCI nodes. Root nodes keep them empty, and SendPnp then
    // passes null resource lists.
    std::vector<uint64_t> raw;  // CM_RESOURCE_LIST storage (8-byte aligned)
    std::vector<uint64_t> translated;
    // Recursive because RemoveNode takes it again when called from SurpriseRemoveNode,
    // OnFileClosed or PnpSend, which already hold it.
    std::recursive_mutex mutex;  // one PnP request at a time
};

struct PnpState {
    std::mutex mutex;  // the lists below
    std::vector<std::unique_ptr<Node>> nodes;
    std::vector<std::unique_ptr<DriverRec>> drivers;
    PDRIVER_OBJECT busDriver = nullptr;
    bool running = false;
    KernelFaults faults;
    int rootInstances = 0;
};
// Allocated once and never freed, so no destructor runs at program exit and late callers still
// find the state.
PnpState& P() {
    static PnpState* p = new PnpState;
    return *p;
}
// Held for the whole of KernelStart or KernelStop. P().mutex, by contrast, is held only for short
// list reads and writes.
std::mutex g_bootMutex;  // KernelStart / KernelStop

const char* const REGISTRY_SERVICES = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";

// Linear search by id over all nodes, removed ones included; callers check removed themselves.
Node* FindNode(DevNode id) {
    std::lock_guard lock(P().mutex);
    for (auto& n : P().nodes)
        if (n->id == id) return n.get();
    return nullptr;
}

// CreateNode stores the node id as an int in the PDO's sizeof(int) extension; this reads it back.
Node* NodeOfPdo(PDEVICE_OBJECT pdo) { return FindNode(*static_cast<int*>(pdo->DeviceExtension)); }

// Copies the faults under the lock, so each caller works from one consistent snapshot.
KernelFaults Faults() {
    std::lock_guard lock(P().mutex);
    return P().faults;
}

// ---------------------------------------------------------------- the bus driver

bool FaultHits(UCHAR major, UCHAR minor, NTSTATUS* status) {
    // A fault matches on the major function. For PnP and power it must also match the minor; for
    // other majors the minor is ignored. Example: major IRP_MJ_PNP with minor IRP_MN_START_DEVICE
    // fails only start requests with pdoFailStatus, while QUERY_ID still gets answered. On a hit
    // the caller skips its normal handling.
    const KernelFaults f = Faults();
    if (f.pdoFailMajor != major) return false;
    if ((major == IRP_MJ_PNP || major == IRP_MJ_POWER) && f.pdoFailMinor != minor) return false;
    *status = f.pdoFailStatus;
    return true;
}

// PnP dispatch of the bus driver for every PDO. The PDO is the bottom of the stack, so it always
// completes the IRP. The status starts as the one already in the IRP, so minors not handled here
// pass up what the drivers above set.
NTSTATUS PdoPnp(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    if (!FaultHits(IRP_MJ_PNP, sl->MinorFunction, &status)) {
        switch (sl->MinorFunction) {
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_REMOVE_DEVICE:
            status = STATUS_SUCCESS;
            break;
        case IRP_MN_QUERY_CAPABILITIES: {
            PDEVICE_CAPABILITIES caps = sl->Parameters.DeviceCapabilities.Capabilities;
            // Rejects a missing structure, one smaller than DEVICE_CAPABILITIES, or any version
            // other than 1.
            if (!caps || caps->Size < sizeof(DEVICE_CAPABILITIES) || caps->Version != 1) {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            caps->SurpriseRemovalOK = 1;
            caps->Removable = 0;
            caps->UniqueID = 0;
            caps->Address = 0;
            caps->UINumber = 0xFFFFFFFF;
            // Every system state maps to D3 except PowerSystemWorking, which maps to D0.
            for (int s = 0; s < PowerSystemMaximum; ++s) caps->DeviceState[s] = PowerDeviceD3;
            caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
            caps->SystemWake = PowerSystemUnspecified;
            caps->DeviceWake = PowerDeviceUnspecified;
            status = STATUS_SUCCESS;
            break;
        }
        case IRP_MN_QUERY_ID: {
            Node* n = NodeOfPdo(device);
            const BUS_QUERY_ID_TYPE type = sl->Parameters.QueryId.IdType;
            // With no node, or an id type other than these three, the IRP keeps its incoming
            // status. The instance id is the slot for a PCI node and the node id for a root node.
            if (!n || (type != BusQueryDeviceID && type != BusQueryHardwareIDs && type != BusQueryInstanceID)) break;
            std::string id = type == BusQueryInstanceID ? std::to_string(n->slot < 0 ? n->id : n->slot) : n->hardwareId;
            // Hardware ids are a list ending in an empty string.
            const size_t chars = id.size() + (type == BusQueryHardwareIDs ? 2 : 1);
            // Example: hardware id "AB" gives 4 WCHARs for BusQueryHardwareIDs (A, B, 0, 0) and 3
            // for BusQueryDeviceID. The buffer goes to the requester through Information.
            auto* buf = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, chars * sizeof(WCHAR), 0x506E624F /* 'PnbO' */));
            if (!buf) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            // Widens each byte to one WCHAR; positions past the id are zero-filled.
            for (size_t i = 0; i < chars; ++i) buf[i] = i < id.size() ? static_cast<WCHAR>(id[i]) : 0;
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(buf);
            status = STATUS_SUCCESS;
            break;
        }
        default:
            break;  // not ours to answer: the status stays as it came
        }
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// PoStartNextPowerIrp is called before anything else. For a device SET_POWER, the PDO records the
// new state with PoSetPowerState, which IopDevicePowerState reads back. System power requests and
// queries just succeed.
NTSTATUS PdoPower(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    PoStartNextPowerIrp(irp);
    NTSTATUS status = irp->IoStatus.Status;
    if (!FaultHits(IRP_MJ_POWER, sl->MinorFunction, &status)) {
        if (sl->MinorFunction == IRP_MN_SET_POWER || sl->MinorFunction == IRP_MN_QUERY_POWER) {
            if (sl->MinorFunction == IRP_MN_SET_POWER && sl->Parameters.Power.Type == DevicePowerState)
                PoSetPowerState(device, DevicePowerState, sl->Parameters.Power.State);
            status = STATUS_SUCCESS;
        }
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// System control requests complete with the status they arrived with, unless a fault is set on
// IRP_MJ_SYSTEM_CONTROL. The minor passed is irrelevant because FaultHits ignores it for this
// major.
NTSTATUS PdoPassThrough(PDEVICE_OBJECT device, PIRP irp) {
    NTSTATUS status = irp->IoStatus.Status;
    FaultHits(IRP_MJ_SYSTEM_CONTROL, 0, &status);
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Every major without its own handler fails with STATUS_INVALID_DEVICE_REQUEST and no Information.
// A fault on that major replaces the status.
NTSTATUS PdoOther(PDEVICE_OBJECT device, PIRP irp) {
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    FaultHits(IoGetCurrentIrpStackLocation(irp)->MajorFunction, 0, &status);
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// ---------------------------------------------------------------- resources

void BuildLists(Node* n) {
    // Rebuilt at every start from the node's resources and the current faults, so a test can drop
    // a resource before a restart. Descriptors go in the order port, memory, interrupt, at the
    // same index in both lists.
    const KernelFaults f = Faults();
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> raw, translated;
    const bus::PciResources& r = n->resources;
    if (r.portLength && !f.noPortResource) {
        CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
        d.Type = CmResourceTypePort;
        d.ShareDisposition = CmResourceShareDeviceExclusive;
        d.Flags = CM_RESOURCE_PORT_IO;
        d.u.Port.Start.QuadPart = r.portBase;
        d.u.Port.Length = r.portLength;
        raw.push_back(d);
        translated.push_back(d);  // x86 ports translate to themselves, still ports
    }
    if (r.memoryLength && !f.noMemoryResource) {
        CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
        d.Type = CmResourceTypeMemory;
        d.ShareDisposition = CmResourceShareDeviceExclusive;
        d.Flags = CM_RESOURCE_MEMORY_READ_WRITE;
        d.u.Memory.Start.QuadPart = static_cast<LONGLONG>(r.memoryBase);
        d.u.Memory.Length = r.memoryLength;
        raw.push_back(d);
        translated.push_back(d);
    }
    if (r.interruptLine >= 0 && !f.noInterruptResource) {
        CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
        d.Type = CmResourceTypeInterrupt;
        d.ShareDisposition = CmResourceShareShared;  // PCI lines are level-sensitive and shareable
        d.Flags = CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE;
        d.u.Interrupt.Level = static_cast<ULONG>(r.interruptLine);
        d.u.Interrupt.Vector = static_cast<ULONG>(r.interruptLine);
        // Affinity mask bit 0: the first processor only.
        d.u.Interrupt.Affinity = 1;
        // The raw descriptor carries the bus line as both level and vector. The translated one
        // gets the IRQL and vector the HAL assigns to that line.
        raw.push_back(d);
        d.u.Interrupt.Level = HalLineToIrql(r.interruptLine);
        d.u.Interrupt.Vector = HalLineToVector(r.interruptLine);
        translated.push_back(d);
    }
    // Storage is a vector of uint64_t to keep the list 8-byte aligned, with the byte count rounded
    // up. Example: 44 bytes gives 6 zeroed words (48 bytes). A function with no resources still
    // gets Count 1 and zero partial descriptors.
    auto build = [](std::vector<uint64_t>& storage, const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& ds) {
        const size_t bytes = sizeof(CM_RESOURCE_LIST) + sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR) * ds.size();
        storage.assign((bytes + 7) / 8, 0);
        auto* list = reinterpret_cast<PCM_RESOURCE_LIST>(storage.data());
        list->Count = 1;
        list->List[0].InterfaceType = PCIBus;
        list->List[0].BusNumber = 0;
        list->List[0].PartialResourceList.Version = 1;
        list->List[0].PartialResourceList.Revision = 1;
        list->List[0].PartialResourceList.Count = static_cast<ULONG>(ds.size());
        CM_PARTIAL_RESOURCE_DESCRIPTOR* out = list->List[0].PartialResourceList.PartialDescriptors;
        for (size_t i = 0; i < ds.size(); ++i) out[i] = ds[i];
    };
    build(n->raw, raw);
    build(n->translated, translated);
}

// ---------------------------------------------------------------- drivers

std::string ProgramDirectory() {
    // readlink does not NUL-terminate, so only len bytes are used. On failure, or with no slash in
    // the path, this falls back to ".".
    char buf[PATH_MAX];
    const ssize_t len = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (len <= 0) return ".";
    std::string p(buf, static_cast<size_t>(len));
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? "." : p.substr(0, slash);
}

// Loads the driver and runs DriverEntry once. Passive level, no PnP lock held.
bool LoadDriver(DriverRec* d) {
    // A second call returns the outcome of the first without retrying. A failed load stays failed
    // until UnloadDriver clears loadTried.
    if (d->loadTried) return d->object != nullptr;
    d->loadTried = true;
    PDRIVER_INITIALIZE entry = d->entry;
    if (!entry) {
        // A relative module path is resolved against the executable's directory, not the working
        // directory.
        const std::string path = d->path.empty() || d->path[0] == '/' ? d->path : ProgramDirectory() + "/" + d->path;
        d->module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!d->module) {
            const char* why = dlerror();
            DbgPrint("PnP: cannot load driver module %s: %s\n", path.c_str(), why ? why : "?");
            return false;
        }
        entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(d->module, "DriverEntry"));
        if (!entry) {
            DbgPrint("PnP: driver module %s exports no DriverEntry\n", path.c_str());
            dlclose(d->module);
            d->module = nullptr;
            return false;
        }
    }
    // The driver object is named \Driver\<service>, and the service key is created before
    // DriverEntry so the driver can open it.
    d->object = IopCreateDriver("\\Driver\\" + d->service, d->service);
    d->object->DriverInit = entry;
    const std::string reg = KernelServiceKeyPath(d->service);
    RegistryCreateKey(reg);  // an installed driver always has its service key
    // Widens the key path byte by byte and NUL-terminates it for RtlInitUnicodeString.
    d->registryPath.assign(reg.begin(), reg.end());
    d->registryPath.push_back(0);
    UNICODE_STRING registryPath;
    RtlInitUnicodeString(&registryPath, d->registryPath.data());
    const NTSTATUS s = entry(d->object, &registryPath);
    // On failure both the driver object and the module are released. loadTried stays set, so no
    // reload is attempted.
    if (!NT_SUCCESS(s)) {
        DbgPrint("PnP: DriverEntry of %s failed: 0x%08lx\n", d->service.c_str(), s);
        IopDeleteDriver(d->object);
        d->object = nullptr;
        if (d->module) dlclose(d->module);
        d->module = nullptr;
        return false;
    }
    return true;
}

// DriverUnload runs only if the driver set it. Clearing loadTried lets a later LoadDriver run
// DriverEntry again.
void UnloadDriver(DriverRec* d) {
    if (d->object) {
        if (d->object->DriverUnload) d->object->DriverUnload(d->object);
        if (d->object->DeviceObject)
            DbgPrint("PnP: driver %s unloaded with device objects left\n", d->service.c_str());
        IopDeleteDriver(d->object);
        d->object = nullptr;
    }
    if (d->module) dlclose(d->module);
    d->module = nullptr;
    d->loadTried = false;
}

// The first record with this hardware id wins, and it resolves to its primary record.
DriverRec* DriverFor(const std::string& hardwareId) {
    std::lock_guard lock(P().mutex);
    for (auto& d : P().drivers)
        if (d->hardwareId == hardwareId) return d->primary ? d->primary : d.get();
    return nullptr;
}

// ---------------------------------------------------------------- requests to a node

NTSTATUS SendPnp(Node* n, UCHAR minor) {
    // Builds and sends one synchronous IRP through IopSendSync; the lambda fills the stack
    // location. For a start request the resource lists point into the node's own storage.
    return IopSendSync(n->pdo, [&](PIO_STACK_LOCATION sl) {
        sl->MajorFunction = IRP_MJ_PNP;
        sl->MinorFunction = minor;
        if (minor == IRP_MN_START_DEVICE) {
            // Empty only for root nodes, where BuildLists never ran; those get null lists.
            const bool any = !n->raw.empty();
            sl->Parameters.StartDevice.AllocatedResources =
                any ? reinterpret_cast<PCM_RESOURCE_LIST>(n->raw.data()) : nullptr;
            sl->Parameters.StartDevice.AllocatedResourcesTranslated =
                any ? reinterpret_cast<PCM_RESOURCE_LIST>(n->translated.data()) : nullptr;
        }
    });
}

// Callers hold the node lock. PCI nodes rebuild their lists before each start, and started follows
// the result.
NTSTATUS StartNode(Node* n) {
    if (n->slot >= 0) BuildLists(n);
    const NTSTATUS s = SendPnp(n, IRP_MN_START_DEVICE);
    n->startStatus = s;
    n->started = NT_SUCCESS(s);
    if (!NT_SUCCESS(s)) DbgPrint("PnP: start of %s failed: 0x%08lx\n", n->hardwareId.c_str(), s);
    return s;
}

// Sends the remove request and takes the PDO away: the node is gone.
NTSTATUS RemoveNode(Node* n) {
    // removed is set before the request is sent, so a repeat call returns STATUS_NO_SUCH_DEVICE.
    // The PDO is deleted whatever the driver returns; n->pdo is left as it is, and other entry
    // points check removed first.
    std::lock_guard lock(n->mutex);
    if (n->removed) return STATUS_NO_SUCH_DEVICE;
    n->removed = true;
    const NTSTATUS s = SendPnp(n, IRP_MN_REMOVE_DEVICE);
    if (n->pdo->AttachedDevice) {
        DbgPrint("PnP: a driver of %s stayed attached after its remove request\n", n->hardwareId.c_str());
        // A device left attached is detached here so the PDO can be deleted.
        IoDetachDevice(n->pdo);
    }
    IoDeleteDevice(n->pdo);
    n->started = false;
    return s;
}

// Reached from a bus unplug. It does nothing if the node is already removed or surprise-removed.
// With handles still open, the final removal waits for OnFileClosed.
void SurpriseRemoveNode(Node* n) {
    std::lock_guard lock(n->mutex);
    if (n->removed || n->surpriseRemoved) return;
    n->surpriseRemoved = true;
    SendPnp(n, IRP_MN_SURPRISE_REMOVAL);
    n->started = false;
    // The remove request follows once no handle is open on the stack.
    if (IopStackOpenCount(n->pdo) == 0) RemoveNode(n);
}

// A handle that will move data opens on the node: a PCI function hears of
// its host's first handle and may refuse it (its hardware is in use by
// another process); the open then fails as for a busy device.
NTSTATUS OnFileOpening(int id) {
    // Unknown ids and root nodes always allow the open. For a PCI node, a refused claim on the
    // slot turns into STATUS_DEVICE_BUSY.
    Node* n = FindNode(id);
    if (!n || n->slot < 0) return STATUS_SUCCESS;
    return bus::PciOpen(n->slot) ? STATUS_SUCCESS : STATUS_DEVICE_BUSY;
}

// The slot claim is released before the node lock is taken. The last close on a surprise-removed
// stack runs the deferred RemoveNode on the closing thread.
void OnFileClosed(int id, bool claimed) {
    Node* n = FindNode(id);
    if (!n) return;
    if (claimed && n->slot >= 0) bus::PciClose(n->slot);
    std::lock_guard lock(n->mutex);
    if (n->surpriseRemoved && !n->removed && IopStackOpenCount(n->pdo) == 0) RemoveNode(n);
}

// Turns backslash, slash and space into '#', e.g. "PCI\\A B" becomes "PCI#A#B". Used for service
// names and instance paths.
std::string Sanitise(const std::string& s) {
    std::string out = s;
    for (char& c : out)
        if (c == '\\' || c == '/' || c == ' ') c = '#';
    return out;
}

// Creates the node's PDO, finds and loads its driver, runs AddDevice and the
// start request. Returns the node id.
int CreateNode(int slot, const std::string& hardwareId, const bus::PciResources& resources) {
    auto owned = std::make_unique<Node>();
    Node* n = owned.get();
    n->slot = slot;
    n->hardwareId = hardwareId;
    n->resources = resources;
    int instance;
    {
        std::lock_guard lock(P().mutex);
        // Boot and a hot-plug arrival may both find the same new function.
        if (slot >= 0)
            for (auto& other : P().nodes)
                if (other->slot == slot && !other->removed) return other->id;
        // Ids are the last id plus one, so they only grow during a run and are never reused. The
        // instance is the slot for PCI nodes and a running counter for root nodes: with nodes 0
        // and 1 present, a first root device gets id 2 and instance 0.
        n->id = P().nodes.empty() ? 0 : P().nodes.back()->id + 1;
        instance = slot >= 0 ? slot : P().rootInstances++;
        P().nodes.push_back(std::move(owned));
    }
    // The node is listed before its PDO exists. Holding its lock through AddDevice and start makes
    // PnP requests to it wait.
    std::lock_guard lock(n->mutex);
    PDEVICE_OBJECT pdo;
    if (!NT_SUCCESS(IoCreateDevice(P().busDriver, sizeof(int), nullptr, FILE_DEVICE_BUS_EXTENDER,
                                   FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo))) {
        // A node whose PDO could not be created is marked removed, but its id is still returned.
        n->removed = true;
        return n->id;
    }
    *static_cast<int*>(pdo->DeviceExtension) = n->id;
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    pdo->Flags |= DO_POWER_PAGABLE;
    IopSetNode(pdo, n->id);
    // Example: slot 3 with hardware id "V\\X" gives "PCI#V#X#3"; a root device gets "ROOT#" and
    // its instance counter.
    IopSetDeviceInstance(pdo, (slot >= 0 ? "PCI#" : "ROOT#") + Sanitise(hardwareId) + "#" + std::to_string(instance));
    n->pdo = pdo;

    DriverRec* d = DriverFor(hardwareId);
    // Without a driver, a loaded driver or AddDevice, the node keeps a bare PDO with added false.
    if (!d) {
        DbgPrint("PnP: no driver serves %s\n", hardwareId.c_str());
        return n->id;
    }
    if (!LoadDriver(d)) return n->id;
    n->driver = d;
    PDRIVER_ADD_DEVICE addDevice = d->object->DriverExtension->AddDevice;
    if (!addDevice) {
        DbgPrint("PnP: driver %s has no AddDevice\n", d->service.c_str());
        return n->id;
    }
    const NTSTATUS s = addDevice(d->object, pdo);
    if (!NT_SUCCESS(s)) {
        DbgPrint("PnP: AddDevice of %s failed: 0x%08lx\n", d->service.c_str(), s);
        return n->id;
    }
    n->added = true;
    StartNode(n);
    return n->id;
}

// An arrival is ignored when the kernel is not running or the slot already has a live node.
// Enumeration supplies the function's id and resources. Every other event is handled as an unplug.
void OnBusEvent(bus::PciSlot slot, bus::PnpEvent event) {
    if (event == bus::PnpEvent::Arrived) {
        {
            std::lock_guard lock(P().mutex);
            if (!P().running) return;
            for (auto& n : P().nodes)
                if (n->slot == slot && !n->removed) return;
        }
        for (const auto& f : bus::PciEnumerate())
            if (f.slot == slot && f.present) CreateNode(f.slot, f.hardwareId, f.resources);
        return;
    }
    Node* target = nullptr;
    {
        std::lock_guard lock(P().mutex);
        for (auto& n : P().nodes)
            if (n->slot == slot && !n->removed) target = n.get();
    }
    if (target) SurpriseRemoveNode(target);
}

// Exactly one of in and mod is used. The service defaults to the hardware id and is sanitised
// before the duplicate check, so names are compared in sanitised form.
DriverRec* AddDriverRec(const KernelConfig::InProcess* in, const KernelConfig::Module* mod) {
    auto d = std::make_unique<DriverRec>();
    if (in) {
        d->hardwareId = in->hardwareId;
        d->entry = in->entry;
        d->service = in->serviceName.empty() ? in->hardwareId : in->serviceName;
        d->rootDevice = in->rootDevice;
    } else {
        d->hardwareId = mod->hardwareId;
        d->path = mod->path;
        d->service = mod->serviceName.empty() ? mod->hardwareId : mod->serviceName;
    }
    d->service = Sanitise(d->service);
    std::lock_guard lock(P().mutex);
    // Drivers of the same service share one driver object.
    for (auto& other : P().drivers) {
        // Only records without a primary are candidates, so a duplicate always points straight at
        // the first record, never along a chain.
        if (!other->primary && other->service == d->service && other->entry == d->entry && other->path == d->path)
            d->primary = other.get();
    }
    P().drivers.push_back(std::move(d));
    return P().drivers.back().get();
}

}  // namespace

// ================================================================ boot API

std::string KernelServiceKeyPath(const std::string& serviceName) { return REGISTRY_SERVICES + serviceName; }

bool KernelRunning() {
    std::lock_guard lock(P().mutex);
    return P().running;
}

// A second start while running returns STATUS_DEVICE_BUSY. running is set before the listener and
// enumeration, so arrivals during boot are honoured; CreateNode's slot check settles a
// boot/hot-plug race for the same function.
NTSTATUS KernelStart(const KernelConfig& config) {
    std::lock_guard boot(g_bootMutex);
    {
        std::lock_guard lock(P().mutex);
        if (P().running) return STATUS_DEVICE_BUSY;
    }
    HalStart();
    PDRIVER_OBJECT bus = IopCreateDriver("\\Driver\\PnpManager", "PnpManager");
    // Every major goes to PdoOther first, then PnP, power and system control get their own
    // handlers.
    for (auto& f : bus->MajorFunction) f = PdoOther;
    bus->MajorFunction[IRP_MJ_PNP] = PdoPnp;
    bus->MajorFunction[IRP_MJ_POWER] = PdoPower;
    bus->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = PdoPassThrough;
    {
        std::lock_guard lock(P().mutex);
        P().busDriver = bus;
        P().running = true;
    }
    for (const auto& m : config.modules) AddDriverRec(nullptr, &m);
    for (const auto& d : config.drivers) AddDriverRec(&d, nullptr);
    IopSetFileHooks(OnFileOpening, OnFileClosed);
    bus::SetPnpListener(OnBusEvent);
    // Skips absent functions and slots that already have a live node, for example one the listener
    // created meanwhile.
    for (const auto& f : bus::PciEnumerate()) {
        if (!f.present) continue;
        bool known = false;
        {
            std::lock_guard lock(P().mutex);
            for (auto& n : P().nodes) known = known || (n->slot == f.slot && !n->removed);
        }
        if (!known) CreateNode(f.slot, f.hardwareId, f.resources);
    }
    // Root devices are created after all PCI functions.
    for (const auto& d : config.drivers)
        if (d.rootDevice) CreateNode(-1, d.hardwareId, {});
    return STATUS_SUCCESS;
}

NTSTATUS KernelAddDriver(const KernelConfig::InProcess& driver) {
    // Refused with STATUS_DEVICE_NOT_CONNECTED when the kernel is not running; a root device is
    // created at once if requested.
    if (!KernelRunning()) return STATUS_DEVICE_NOT_CONNECTED;
    AddDriverRec(&driver, nullptr);
    if (driver.rootDevice) CreateNode(-1, driver.hardwareId, {});
    return STATUS_SUCCESS;
}

int KernelAddRootDevice(const std::string& hardwareId) {
    // Returns -1 when the kernel is not running or no driver record has this hardware id.
    if (!KernelRunning() || !DriverFor(hardwareId)) return -1;
    return CreateNode(-1, hardwareId, {});
}

void KernelStop() {
    std::lock_guard boot(g_bootMutex);
    {
        std::lock_guard lock(P().mutex);
        if (!P().running) return;
    }
    // The listener is removed first so no hot-plug event creates or removes nodes during teardown.
    bus::SetPnpListener(nullptr);
    // Handles first: their clean-up and close requests reach drivers that
    // are still there, and nothing keeps a device from its remove request.
    ObpCloseAllHandles();
    std::vector<Node*> nodes;
    {
        std::lock_guard lock(P().mutex);
        for (auto& n : P().nodes) nodes.push_back(n.get());
    }
    // Nodes are removed newest first, so root devices and hot-plugged functions go before the
    // earlier boot nodes.
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it)
        if (!(*it)->removed && (*it)->pdo) RemoveNode(*it);
    // Records and nodes are swapped out under the lock and destroyed when these locals go out of
    // scope, after the drivers are unloaded.
    std::vector<std::unique_ptr<DriverRec>> drivers;
    std::vector<std::unique_ptr<Node>> oldNodes;
    PDRIVER_OBJECT bus;
    {
        std::lock_guard lock(P().mutex);
        drivers.swap(P().drivers);
        oldNodes.swap(P().nodes);
        bus = P().busDriver;
        P().busDriver = nullptr;
        P().rootInstances = 0;
    }
    // Only primary records own an object and module; they are unloaded in reverse registration
    // order.
    for (auto it = drivers.rbegin(); it != drivers.rend(); ++it)
        if (!(*it)->primary) UnloadDriver(it->get());
    // The bus driver goes only after RemoveNode has deleted its PDOs. running is cleared last, so
    // KernelRunning reads true until teardown ends.
    IopDeleteDriver(bus);
    HalStop();
    KernelFaultsClear();
    PspReapThreads();
    IopReset();
    RegistryClear();
    std::lock_guard lock(P().mutex);
    P().running = false;
}

// ================================================================ test control

std::vector<DevNode> PnpNodes() {
    // Live node ids in creation order.
    std::vector<DevNode> out;
    std::lock_guard lock(P().mutex);
    for (auto& n : P().nodes)
        if (!n->removed) out.push_back(n->id);
    return out;
}

DevNode PnpNodeOfSlot(int slot) {
    std::lock_guard lock(P().mutex);
    for (auto& n : P().nodes)
        if (n->slot == slot && !n->removed) return n->id;
    return -1;
}

PDEVICE_OBJECT PnpPhysicalDevice(DevNode node) {
    Node* n = FindNode(node);
    return n && !n->removed ? n->pdo : nullptr;
}

// Returns the highest device attached above the node's PDO, or null for a removed node or one
// without a PDO.
PDEVICE_OBJECT PnpTopDevice(DevNode node) {
    Node* n = FindNode(node);
    return n && !n->removed && n->pdo ? IoGetAttachedDevice(n->pdo) : nullptr;
}

// Sends any minor as it is, under the node lock, and changes no node flags.
NTSTATUS PnpSendMinor(DevNode node, UCHAR minorFunction) {
    Node* n = FindNode(node);
    if (!n || n->removed || !n->pdo) return STATUS_NO_SUCH_DEVICE;
    std::lock_guard lock(n->mutex);
    return SendPnp(n, minorFunction);
}

NTSTATUS PnpSend(DevNode node, PnpRequest request) {
    Node* n = FindNode(node);
    if (!n || n->removed || !n->pdo) return STATUS_NO_SUCH_DEVICE;
    switch (request) {
    case PnpRequest::Start: {
        std::lock_guard lock(n->mutex);
        return StartNode(n);
    }
    case PnpRequest::QueryStop:
        return PnpSendMinor(node, IRP_MN_QUERY_STOP_DEVICE);
    case PnpRequest::Stop: {
        const NTSTATUS s = PnpSendMinor(node, IRP_MN_STOP_DEVICE);
        // Only a successful stop clears started.
        if (NT_SUCCESS(s)) n->started = false;
        return s;
    }
    case PnpRequest::CancelStop:
        return PnpSendMinor(node, IRP_MN_CANCEL_STOP_DEVICE);
    case PnpRequest::QueryRemove:
        return PnpSendMinor(node, IRP_MN_QUERY_REMOVE_DEVICE);
    case PnpRequest::CancelRemove:
        return PnpSendMinor(node, IRP_MN_CANCEL_REMOVE_DEVICE);
    // RemoveNode takes the node lock itself.
    case PnpRequest::Remove:
        return RemoveNode(n);
    case PnpRequest::SurpriseRemoval: {
        std::lock_guard lock(n->mutex);
        // A second request returns STATUS_DELETE_PENDING, unlike SurpriseRemoveNode, which returns
        // without a status.
        if (n->surpriseRemoved) return STATUS_DELETE_PENDING;
        n->surpriseRemoved = true;
        n->started = false;
        // As for an unplugged card: the remove request follows at the last close.
        const NTSTATUS s = SendPnp(n, IRP_MN_SURPRISE_REMOVAL);
        if (IopStackOpenCount(n->pdo) == 0) RemoveNode(n);
        return s;
    }
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS PnpSendSetPower(DevNode node, DEVICE_POWER_STATE state) {
    Node* n = FindNode(node);
    if (!n || n->removed || !n->pdo) return STATUS_NO_SUCH_DEVICE;
    std::lock_guard lock(n->mutex);
    // A device power request sent through the stack; if it reaches the PDO, PdoPower records the
    // state.
    return IopSendSync(n->pdo, [&](PIO_STACK_LOCATION sl) {
        sl->MajorFunction = IRP_MJ_POWER;
        sl->MinorFunction = IRP_MN_SET_POWER;
        sl->Parameters.Power.Type = DevicePowerState;
        sl->Parameters.Power.State.DeviceState = state;
    });
}

NTSTATUS PnpStartStatus(DevNode node) {
    Node* n = FindNode(node);
    // Also answers for removed nodes with their last start result.
    return n ? n->startStatus : STATUS_NO_SUCH_DEVICE;
}

DEVICE_POWER_STATE PnpDevicePowerState(DevNode node) {
    Node* n = FindNode(node);
    if (!n || n->removed || !n->pdo) return PowerDeviceUnspecified;
    // The device power state last recorded for the PDO.
    return IopDevicePowerState(n->pdo);
}

// PnP faults are stored under the lock; the rest go to the pool, handle and attach subsystems.
// Clearing passes default-constructed faults to each.
void KernelSetFaults(const KernelFaults& faults) {
    {
        std::lock_guard lock(P().mutex);
        P().faults = faults;
    }
    RtlpSetPoolFailAfter(faults.poolFailAfter);
    ObpFailHandleReference.store(faults.failHandleReference);
    IopSetFailAttach(faults.failAttach);
}

void KernelFaultsClear() { KernelSetFaults(KernelFaults{}); }
