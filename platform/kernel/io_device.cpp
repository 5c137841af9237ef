// Device objects: creation and deletion, attachment into stacks, device
// names, symbolic links and device interfaces, and the node bookkeeping the
// PnP manager reads.
#include <atomic>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/kernel/hal_internal.h"
#include "platform/kernel/io_internal.h"
#include "platform/kernel/ob_internal.h"
#include "platform/kernel/rtl.h"

using namespace iop;

namespace {

// ---------------------------------------------------------------- names

std::string Lower(std::string s) {
    // Each byte goes through unsigned char before std::tolower, because a negative char value
    // passed to tolower is undefined behaviour. Only ASCII letters change case.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// UNICODE_STRING::Length counts bytes, so the loop runs Length / 2 times. Any code unit at or
// above 0x80 becomes '?', so names that differ only in non-ASCII characters narrow to the same
// string. A null string or buffer gives an empty result.
std::string Narrow(PCUNICODE_STRING u) {
    std::string out;
    if (!u || !u->Buffer) return out;
    for (USHORT i = 0; i < u->Length / sizeof(WCHAR); ++i) {
        const char16_t c = u->Buffer[i];
        out += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return out;
}

// The braced form is 38 characters; with the terminating NUL it fits in the 40-byte buffer. The
// hex digits come out lowercase.
std::string GuidText(const GUID& g) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

}  // namespace

std::string iop::NormaliseName(std::string name) {
    std::string l = Lower(name);
    const std::string dos = "\\dosdevices\\";
    if (l.compare(0, dos.size(), dos) == 0) l = "\\??\\" + l.substr(dos.size());
    return l;
}

// ================================================================ device objects

namespace {

// This is the delete routine of the device object type, run when the last reference goes.
// DeviceExt was built with placement new inside the object body, so its destructor has to be
// called explicitly here.
void DeviceDelete(PVOID body) {
    auto* d = static_cast<PDEVICE_OBJECT>(body);
    // A DPC that lives in the device object or its extension may still be
    // queued (a driver should have removed it); let it run before the
    // memory goes. Only at passive level: the DPC thread itself may be
    // dropping the last reference.
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) KeFlushQueuedDpcs();
    Ext(d)->~DeviceExt();
}

_OBJECT_TYPE g_deviceType{"Device", nullptr, DeviceDelete};

// This flag is set through IopSetFailAttach and read with relaxed ordering, outside S().mutex.
std::atomic<bool> g_failAttach{false};

}  // namespace

// The state is allocated on the heap and never destroyed, so it stays usable during static
// destruction. The function-local static makes the first call thread-safe.
IoState& iop::S() {
    static IoState* s = new IoState;
    return *s;
}

POBJECT_TYPE ObpDeviceType = &g_deviceType;
POBJECT_TYPE* IoDeviceObjectType = &ObpDeviceType;

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driverObject, ULONG deviceExtensionSize, PUNICODE_STRING deviceName,
                        DEVICE_TYPE deviceType, ULONG deviceCharacteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT* deviceObject) {
    if (KeGetCurrentIrql() > PASSIVE_LEVEL)
        KiReport("IRQL_NOT_LESS_OR_EQUAL", "IoCreateDevice at level %u", KeGetCurrentIrql());
    if (!driverObject || !deviceObject) return STATUS_INVALID_PARAMETER;
    *deviceObject = nullptr;
    const std::string name = deviceName ? NormaliseName(Narrow(deviceName)) : std::string();
    // Both parts are rounded up to a multiple of max_align_t so that each part is aligned. With A
    // = 16, a 340-byte part takes 352. The layout is DEVICE_OBJECT, then DeviceExt, then the
    // driver's extension.
    constexpr size_t A = alignof(std::max_align_t);
    const size_t devSize = (sizeof(DEVICE_OBJECT) + A - 1) / A * A;
    const size_t extSize = (sizeof(DeviceExt) + A - 1) / A * A;
    auto* raw = static_cast<char*>(ObpCreateObject(ObpDeviceType, devSize + extSize + deviceExtensionSize));
    auto* d = reinterpret_cast<PDEVICE_OBJECT>(raw);
    auto* x = new (raw + devSize) DeviceExt;
    x->device = d;
    x->name = name;
    d->Type = 3;  // IO_TYPE_DEVICE
    // Size covers only the DEVICE_OBJECT and the driver's extension; the I/O manager's DeviceExt
    // in between is not counted.
    d->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + deviceExtensionSize);
    d->DriverObject = driverObject;
    d->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
    d->Characteristics = deviceCharacteristics;
    d->DeviceExtension = deviceExtensionSize ? raw + devSize + extSize : nullptr;
    d->DeviceType = deviceType;
    // A lone device needs one stack location. IoAttachDeviceToDeviceStack raises this for devices
    // attached above.
    d->StackSize = 1;
    d->DeviceObjectExtension = x;
    KeInitializeDeviceQueue(&d->DeviceQueue);
    {
        IoState& s = S();
        std::lock_guard lock(s.mutex);
        // The collision test and the insert run under the same lock, so two creators can't both
        // get the same name.
        if (!name.empty()) {
            if (s.devices.count(name)) {
                // Not yet visible anywhere: drop it.
                x->name.clear();
                ObDereferenceObject(d);
                return STATUS_OBJECT_NAME_COLLISION;
            }
            s.devices[name] = d;
        }
        // New devices go at the head of the driver's list, so the list runs newest first.
        d->NextDevice = driverObject->DeviceObject;
        driverObject->DeviceObject = d;
    }
    *deviceObject = d;
    return STATUS_SUCCESS;
}

// Under the lock, this removes the name, unlinks the device from its driver's list, disables the
// interfaces registered on it and cuts the link from the device below. The memory itself goes only
// with the last dereference.
void IoDeleteDevice(PDEVICE_OBJECT deviceObject) {
    if (!deviceObject) return;
    DeviceExt* x = Ext(deviceObject);
    {
        IoState& s = S();
        std::lock_guard lock(s.mutex);
        // The deleted flag is tested and set under the mutex, so a second call is reported and
        // does nothing else.
        if (x->deleted) {
            KiReport("DEVICE_DELETED_TWICE", "IoDeleteDevice %p twice", static_cast<void*>(deviceObject));
            return;
        }
        x->deleted = true;
        if (!x->name.empty()) s.devices.erase(x->name);
        // Walking through a pointer to the link unlinks the head and any later entry the same way.
        for (PDEVICE_OBJECT* p = &deviceObject->DriverObject->DeviceObject; *p; p = &(*p)->NextDevice) {
            if (*p == deviceObject) {
                *p = deviceObject->NextDevice;
                break;
            }
        }
        // The interface records stay, only disabled. IoSetDeviceInterfaceState then refuses to
        // enable them again.
        for (auto& i : s.interfaces)
            if (i.pdo == deviceObject) i.enabled = false;
        // The lower device's pointer is cleared only while it still points at this device.
        if (x->lower && x->lower->AttachedDevice == deviceObject) {
            KiReport("DEVICE_DELETED_WHILE_ATTACHED", "IoDeleteDevice %p still attached (IoDetachDevice first)",
                     static_cast<void*>(deviceObject));
            x->lower->AttachedDevice = nullptr;
        }
    }
    // The memory stays while file objects (or other references) remain.
    ObDereferenceObject(deviceObject);
}

// ---------------------------------------------------------------- stacks

void IopSetFailAttach(bool fail) { g_failAttach.store(fail, std::memory_order_relaxed); }

// The walk to the current top runs under the mutex, so attaching to a middle device lands on the
// top. The return value is that top device, not targetDevice. The result is NULL under fault
// injection or when the top device is already deleted. StackSize grows by one per level: a PDO
// with 1 gives the FDO 2 and a filter above it 3.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT sourceDevice, PDEVICE_OBJECT targetDevice) {
    if (g_failAttach.load(std::memory_order_relaxed)) return nullptr;
    IoState& s = S();
    std::lock_guard lock(s.mutex);
    PDEVICE_OBJECT top = targetDevice;
    while (top->AttachedDevice) top = top->AttachedDevice;
    if (Ext(top)->deleted) return nullptr;
    top->AttachedDevice = sourceDevice;
    Ext(sourceDevice)->lower = top;
    // The node is copied at attach time, so IopSetNode must reach the PDO before anything is
    // attached to it.
    Ext(sourceDevice)->node = Ext(top)->node;
    sourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    return top;
}

// This leaves StackSize and node of the detached device as they were.
void IoDetachDevice(PDEVICE_OBJECT targetDevice) {
    IoState& s = S();
    std::lock_guard lock(s.mutex);
    PDEVICE_OBJECT above = targetDevice->AttachedDevice;
    if (above) Ext(above)->lower = nullptr;
    targetDevice->AttachedDevice = nullptr;
}

// This takes S().mutex, which is a non-recursive std::mutex, so it must never be called while that
// mutex is held.
PDEVICE_OBJECT iop::TopOf(PDEVICE_OBJECT d) {
    std::lock_guard lock(S().mutex);
    while (d->AttachedDevice) d = d->AttachedDevice;
    return d;
}

// No reference is taken on the returned device.
PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT deviceObject) { return TopOf(deviceObject); }

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT deviceObject) {
    std::lock_guard lock(S().mutex);
    PDEVICE_OBJECT d = deviceObject;
    while (d->AttachedDevice) d = d->AttachedDevice;
    // The reference is taken while the lock still holds the stack, and the caller must drop it
    // with ObDereferenceObject.
    ObReferenceObject(d);
    return d;
}

// ---------------------------------------------------------------- symbolic links and device interfaces

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING symbolicLinkName, PUNICODE_STRING deviceName) {
    const std::string link = NormaliseName(Narrow(symbolicLinkName));
    const std::string target = NormaliseName(Narrow(deviceName));
    // A null or empty name on either side narrows to an empty string and lands here.
    if (link.empty() || target.empty()) return STATUS_OBJECT_NAME_INVALID;
    std::lock_guard lock(S().mutex);
    // An existing link is never replaced; the caller has to delete it first.
    if (S().links.count(link)) return STATUS_OBJECT_NAME_COLLISION;
    S().links[link] = target;
    return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING symbolicLinkName) {
    const std::string link = NormaliseName(Narrow(symbolicLinkName));
    std::lock_guard lock(S().mutex);
    return S().links.erase(link) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT physicalDeviceObject, const GUID* interfaceClassGuid,
                                   PUNICODE_STRING referenceString, PUNICODE_STRING symbolicLinkName) {
    if (!physicalDeviceObject || !interfaceClassGuid || !symbolicLinkName) return STATUS_INVALID_PARAMETER;
    DeviceExt* x = Ext(physicalDeviceObject);
    // The instance id comes from IopSetDeviceInstance; devices without one are refused.
    if (x->instanceId.empty()) return STATUS_INVALID_DEVICE_REQUEST;  // not a PnP device
    std::string link = "\\??\\" + x->instanceId + "#" + GuidText(*interfaceClassGuid);
    if (referenceString && referenceString->Length) link += "\\" + Narrow(referenceString);
    link = NormaliseName(link);
    {
        std::lock_guard lock(S().mutex);
        bool known = false;
        for (auto& i : S().interfaces) known = known || i.link == link;
        if (!known) S().interfaces.push_back(InterfaceRec{*interfaceClassGuid, physicalDeviceObject, link, false});
    }
    // The record is kept even when building the output string fails.
    return RtlCreateUnicodeStringFromAsciiz(symbolicLinkName, link.c_str()) ? STATUS_SUCCESS
                                                                            : STATUS_INSUFFICIENT_RESOURCES;
}

// Registration never stores a link twice, so the first match is the only one.
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING symbolicLinkName, BOOLEAN enable) {
    const std::string link = NormaliseName(Narrow(symbolicLinkName));
    std::lock_guard lock(S().mutex);
    for (auto& i : S().interfaces) {
        if (i.link == link) {
            // Disabling is always allowed; enabling fails once the PDO has been deleted.
            if (enable && Ext(i.pdo)->deleted) return STATUS_DELETE_PENDING;
            i.enabled = enable != 0;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

// ---------------------------------------------------------------- for the PnP manager

void IopSetDeviceInstance(PDEVICE_OBJECT pdo, const std::string& instanceId) { Ext(pdo)->instanceId = instanceId; }
void IopSetNode(PDEVICE_OBJECT device, int node) { Ext(device)->node = node; }
int IopNodeOf(PDEVICE_OBJECT device) { return Ext(device)->node; }
bool IopDeviceDeleted(PDEVICE_OBJECT device) {
    std::lock_guard lock(S().mutex);
    return Ext(device)->deleted;
}

// This sums each device's ReferenceCount from the PDO upward through AttachedDevice, under the
// lock so the stack can't change during the walk.
LONG IopStackOpenCount(PDEVICE_OBJECT pdo) {
    std::lock_guard lock(S().mutex);
    LONG n = 0;
    for (PDEVICE_OBJECT d = pdo; d; d = d->AttachedDevice) n += __atomic_load_n(&d->ReferenceCount, __ATOMIC_SEQ_CST);
    return n;
}

std::vector<std::string> IopEnabledInterfaces(const GUID& interfaceClass) {
    std::vector<std::string> out;
    std::lock_guard lock(S().mutex);
    for (auto& i : S().interfaces)
        if (i.enabled && i.guid == interfaceClass) out.push_back("\\\\?\\" + i.link.substr(4));
    return out;
}

// This forgets names, links, interfaces and hooks but deletes no device object. The quarantine has
// its own lock and is emptied after S().mutex is released.
void IopReset() {
    {
        std::lock_guard lock(S().mutex);
        S().devices.clear();
        S().links.clear();
        S().interfaces.clear();
        S().fileOpeningHook = nullptr;
        S().fileClosedHook = nullptr;
    }
    EmptyQuarantine();
}
