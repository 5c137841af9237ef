// The I/O manager: device and driver objects, names, symbolic links and
// device interfaces, IRPs and their completion, MDLs, the device queue with
// StartIo, the cancel lock, file objects and the user-mode request path.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <unordered_set>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Under AddressSanitizer these mark a range unaddressable and addressable again, so any read or
// write of a finished request's memory is reported at the access itself.
#define TSDECK_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define TSDECK_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
// Without the sanitizer both macros still evaluate their arguments and do nothing, so each call
// site compiles the same way in either build.
#define TSDECK_POISON(p, n) ((void)(p), (void)(n))
#define TSDECK_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

#include "platform/kernel/dbg.h"
#include "platform/kernel/hal_internal.h"
#include "platform/kernel/io_internal.h"
#include "platform/kernel/ob_internal.h"
#include "platform/kernel/rtl.h"

namespace {

// ---------------------------------------------------------------- names

std::string Lower(std::string s) {
    // ASCII lowercasing only; the cast to unsigned char keeps std::tolower defined for bytes above
    // 0x7F.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Reads Length bytes, which is Length / 2 characters, and ignores any terminator. Each character
// at or above 0x80 becomes '?', so two names that differ only outside ASCII narrow to the same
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

// Object-manager names are case-insensitive; "\DosDevices\" is "\??\".
std::string NormaliseName(std::string name) {
    std::string l = Lower(name);
    const std::string dos = "\\dosdevices\\";
    if (l.compare(0, dos.size(), dos) == 0) l = "\\??\\" + l.substr(dos.size());
    return l;
}

// Lowercase hex in braces, 38 characters plus the terminator, which fits the 40-byte buffer.
std::string GuidText(const GUID& g) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

// ---------------------------------------------------------------- devices

struct DeviceExt {
    // The I/O manager's own record for a device. It is constructed inside the device object's
    // allocation, right after the DEVICE_OBJECT, and destroyed by DeviceDelete.
    PDEVICE_OBJECT device = nullptr;
    std::string name;  // normalised; empty when unnamed
    bool deleted = false;
    PDEVICE_OBJECT lower = nullptr;  // the device this one is attached to
    // -1 means no node; IopOpenDevice then calls neither file hook. IoAttachDeviceToDeviceStack
    // copies the node of the device below into the one attached above it.
    int node = -1;
    std::string instanceId;  // PDOs only
    DEVICE_POWER_STATE power = PowerDeviceD0;
    // StartIo bookkeeping, under the cancel spin lock.
    bool inStartIo = false;
    // Counts IoStartNextPacket calls made while StartIo runs; RunStartIo uses them up one StartIo
    // call at a time.
    ULONG deferredStarts = 0;
};

// Valid only for devices made by IoCreateDevice, which points DeviceObjectExtension at this
// record.
DeviceExt* Ext(PDEVICE_OBJECT d) { return static_cast<DeviceExt*>(d->DeviceObjectExtension); }

// One registered device interface. It starts disabled, IoSetDeviceInterfaceState switches it, and
// IoDeleteDevice disables every record of a deleted PDO.
struct InterfaceRec {
    GUID guid;
    PDEVICE_OBJECT pdo;
    std::string link;  // normalised "\??\..."
    bool enabled;
};

struct IoState {
    std::mutex mutex;  // names, links, interfaces, attachments, drivers' device lists
    std::map<std::string, PDEVICE_OBJECT> devices;
    std::map<std::string, std::string> links;  // normalised link -> normalised target
    std::vector<InterfaceRec> interfaces;
    // Set together by IopSetFileHooks. The opening hook can refuse a data handle; the closed hook
    // hears of each close of a device with a node.
    NTSTATUS (*fileOpeningHook)(int) = nullptr;
    void (*fileClosedHook)(int, bool) = nullptr;
};
IoState& S() {
    // A heap object that nothing here destroys, so it stays usable while other statics are torn
    // down.
    static IoState* s = new IoState;
    return *s;
}

// Delete routine of the device type, run when the last reference goes. It destroys only the
// DeviceExt; the driver's extension gets no destructor.
void DeviceDelete(PVOID body) {
    auto* d = static_cast<PDEVICE_OBJECT>(body);
    // A DPC that lives in the device object or its extension may still be
    // queued (a driver should have removed it); let it run before the
    // memory goes. Only at passive level: the DPC thread itself may be
    // dropping the last reference.
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) KeFlushQueuedDpcs();
    // An explicit destructor call, because IoCreateDevice built the DeviceExt with placement new
    // inside the object's memory.
    Ext(d)->~DeviceExt();
}

// Devices have no last-handle routine, only the delete routine above.
_OBJECT_TYPE g_deviceType{"Device", nullptr, DeviceDelete};

// ---------------------------------------------------------------- IRPs

enum class Origin { Driver, Threaded, Waited, PowerRequest };

// A hidden header kept in front of every IRP. `completing` is what turns a second
// IoCompleteRequest on a live request into a report.
struct IrpExt {
    Origin origin;
    std::atomic<int> completing;
    KEVENT done;  // Waited: set when the request has come back to its originator
    // Kept here so that the quarantine can size the region to poison and IoReuseIrp can clear
    // exactly this many stack locations.
    CCHAR stackSize;
    // What the originator needs back at the end (Threaded, Waited).
    UCHAR major;
    // When set, CopyBack copies up to outputLength bytes of the system buffer to userOutput after
    // a successful request.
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
    // True while fileLink sits on a file's list of requests in progress (RunUserRequest).
    bool onFileList;
};

// One allocation per request: IrpExt, the IRP, then stackSize IO_STACK_LOCATIONs directly after
// the block (StackBase is b + 1). With stackSize 3 it takes sizeof(IrpBlock) + 3 *
// sizeof(IO_STACK_LOCATION) bytes.
struct alignas(16) IrpBlock {
    IrpExt ext;
    IRP irp;
};

// Valid only for IRPs that AllocateBlock made, since it steps back from the IRP to its header.
IrpBlock* BlockOf(PIRP irp) { return CONTAINING_RECORD(irp, IrpBlock, irp); }
IO_STACK_LOCATION* StackBase(IrpBlock* b) { return reinterpret_cast<IO_STACK_LOCATION*>(b + 1); }
size_t BlockSize(CCHAR stackSize) { return sizeof(IrpBlock) + sizeof(IO_STACK_LOCATION) * stackSize; }

// Finished requests are kept (poisoned under AddressSanitizer) for a while
// before their memory is reused, so that a driver touching a request after
// its completion is caught, and a second completion is recognised.
struct Quarantine {
    // The deque keeps the order of eviction; the set answers Quarantined without a scan. Both
    // change together under the mutex.
    std::mutex mutex;
    std::deque<IrpBlock*> blocks;
    std::unordered_set<PIRP> irps;
};
Quarantine& Q() {
    static Quarantine* q = new Quarantine;
    return *q;
}
// The 257th finished request evicts the oldest, so a late free, send or completion is caught only
// while its block is among the last 256.
constexpr size_t QUARANTINE_DEPTH = 256;

// Runs IrpExt's destructor and frees with the same 16-byte alignment that AllocateBlock used.
void FreeBlock(IrpBlock* b) {
    b->ext.~IrpExt();
    ::operator delete(b, std::align_val_t(16));
}

// Poisoning starts at the IRP, so ext stays readable: eviction and IopReset read ext.stackSize to
// unpoison the same range.
void QuarantineBlock(IrpBlock* b) {
    IrpBlock* evicted = nullptr;
    {
        Quarantine& q = Q();
        std::lock_guard lock(q.mutex);
        q.blocks.push_back(b);
        q.irps.insert(&b->irp);
        TSDECK_POISON(&b->irp, BlockSize(b->ext.stackSize) - offsetof(IrpBlock, irp));
        if (q.blocks.size() > QUARANTINE_DEPTH) {
            evicted = q.blocks.front();
            q.blocks.pop_front();
            q.irps.erase(&evicted->irp);
            // The evicted block is made addressable again before it returns to the allocator,
            // which may hand the memory out for anything.
            TSDECK_UNPOISON(&evicted->irp, BlockSize(evicted->ext.stackSize) - offsetof(IrpBlock, irp));
        }
    }
    // Freed after the quarantine mutex is released, so the allocator never runs under it.
    if (evicted) FreeBlock(evicted);
}

// After eviction the address may belong to a new request, so the answer is false for it again.
bool Quarantined(PIRP irp) {
    Quarantine& q = Q();
    std::lock_guard lock(q.mutex);
    return q.irps.count(irp) != 0;
}

IrpBlock* AllocateBlock(CCHAR stackSize, Origin origin) {
    // A stack size below 1 is raised to 1, so every block has a location for the first
    // IoCallDriver.
    if (stackSize < 1) stackSize = 1;
    void* raw = ::operator new(BlockSize(stackSize), std::align_val_t(16));
    // Zero-filled, so every IRP field and stack location that is not set below starts as 0 or
    // null.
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
    // The location starts one past the last: with stackSize 2, CurrentLocation is 3 and the
    // pointer is StackBase + 2. IoGetNextIrpStackLocation then names StackBase + 1 for the sender
    // to fill, and IoCallDriver makes it current (location 2).
    irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation = StackBase(b) + stackSize;
    irp->IoStatus.Status = STATUS_SUCCESS;
    InitializeListHead(&irp->ThreadListEntry);
    return b;
}

// The system buffer is freed only under IRP_DEALLOCATE_BUFFER, the flag this file sets on the
// buffers it allocates with new[]. Every MDL on the chain is freed, including ones a driver hung
// on the request.
void ReleaseBuffers(PIRP irp) {
    if ((irp->Flags & IRP_DEALLOCATE_BUFFER) && irp->AssociatedIrp.SystemBuffer) {
        ::operator delete[](static_cast<char*>(irp->AssociatedIrp.SystemBuffer));
        irp->AssociatedIrp.SystemBuffer = nullptr;
    }
    for (PMDL mdl = irp->MdlAddress; mdl;) {
        PMDL next = mdl->Next;
        IoFreeMdl(mdl);
        mdl = next;
    }
    irp->MdlAddress = nullptr;
}

// The I/O manager's part at the end of a request: copy the buffered output
// (never more than the output buffer), within the verifier's rule.
ULONG_PTR CopyBack(IrpBlock* b) {
    PIRP irp = &b->irp;
    ULONG_PTR info = irp->IoStatus.Information;
    // Only statuses with both severity bits set count as errors: a warning status (0x8...) still
    // gets its output copied.
    const bool error = static_cast<ULONG>(irp->IoStatus.Status) >= 0xC0000000u;
    if (b->ext.bufferedOutput && !error) {
        // With outputLength 16 and Information 20, this reports the violation, copies 16 bytes and
        // returns 16, which is also the count the caller sees.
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

// Runs once the completion walk has passed the top location, and hands the request back as its
// origin requires.
void FinishIrp(IrpBlock* b) {
    PIRP irp = &b->irp;
    switch (b->ext.origin) {
    case Origin::Waited:
        // The waiting originator copies back and frees; nothing here may
        // touch the request after this.
        KeSetEvent(&b->ext.done, IO_NO_INCREMENT, FALSE);
        return;
    case Origin::Threaded: {
        CopyBack(b);
        PKEVENT event = irp->UserEvent;
        PIO_STATUS_BLOCK iosb = irp->UserIosb;
        // Event, status block and status are read before quarantine poisons the block; the event
        // is set last, so a waiter on it finds the status block already written.
        const IO_STATUS_BLOCK status = irp->IoStatus;
        ReleaseBuffers(irp);
        QuarantineBlock(b);
        if (iosb) *iosb = status;
        if (event) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
        return;
    }
    case Origin::PowerRequest: {
        // The callback gets a copy of the status and runs before the block goes to quarantine.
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

// ---------------------------------------------------------------- file objects

struct FileExt {
    // Guards only the list of requests in progress; the FILE_OBJECT fields are not under it.
    std::mutex mutex;     // the list of requests in progress
    LIST_ENTRY requests;  // IrpExt::fileLink
    bool cleanedUp = false;
    // Saved so that FileDelete tells the closed hook whether this handle went through the opening
    // hook.
    bool claimed = false;  // the opening hook let this handle through (see IopSetFileHooks)
};

// FILE_OBJECT comes first, so the object body and &file are the same address, which is why casts
// between them work.
struct FileBody {
    FILE_OBJECT file;
    FileExt ext;
};

PDEVICE_OBJECT TopOf(PDEVICE_OBJECT d);

// For a Waited request FinishIrp sets `done` at the end of completion. A dispatch that returns
// anything but STATUS_PENDING should have set it already, so that is reported; either way the wait
// has no timeout. The result is the request's final status, not the dispatch's return value.
NTSTATUS SendWaited(PDEVICE_OBJECT target, IrpBlock* b) {
    const NTSTATUS s = IoCallDriver(target, &b->irp);
    if (s != STATUS_PENDING && !KeReadStateEvent(&b->ext.done))
        KiReport("IRP_NOT_COMPLETED", "dispatch returned 0x%08x without completing irp %p", static_cast<unsigned>(s),
                 static_cast<void*>(&b->irp));
    KiWaitMs(&b->ext.done, -1);
    return b->irp.IoStatus.Status;
}

// Clean-up and close run in kernel mode on the closing thread.
NTSTATUS SendFileRequest(PFILE_OBJECT fo, UCHAR major) {
    // Goes to the top of the stack as it stands now, with the stack size of that top device.
    PDEVICE_OBJECT top = TopOf(fo->DeviceObject);
    IrpBlock* b = AllocateBlock(top->StackSize, Origin::Waited);
    PIRP irp = &b->irp;
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.OriginalFileObject = fo;
    irp->Flags = major == IRP_MJ_CLOSE ? IRP_CLOSE_OPERATION | IRP_SYNCHRONOUS_API : IRP_SYNCHRONOUS_API;
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    sl->MajorFunction = major;
    sl->FileObject = fo;
    const NTSTATUS s = SendWaited(top, b);
    ReleaseBuffers(irp);
    QuarantineBlock(b);
    return s;
}

// Last handle gone: cleanedUp is set first, then clean-up is sent. Close follows only with the
// last reference, in FileDelete.
void FileLastHandle(PVOID body) {
    auto* fb = static_cast<FileBody*>(body);
    fb->ext.cleanedUp = true;
    SendFileRequest(&fb->file, IRP_MJ_CLEANUP);
}

// A file whose create failed never got a DeviceObject, so it sends no close, leaves the counts
// alone and calls no hook.
void FileDelete(PVOID body) {
    auto* fb = static_cast<FileBody*>(body);
    PDEVICE_OBJECT dev = fb->file.DeviceObject;
    if (dev) {
        SendFileRequest(&fb->file, IRP_MJ_CLOSE);
        // The node is read before the device reference is dropped, because that drop can free the
        // device.
        const int node = Ext(dev)->node;
        // ReferenceCount serves as the open count (DO_EXCLUSIVE, IopStackOpenCount), kept apart
        // from the object reference dropped on the next line; IopOpenDevice raised both.
        __atomic_sub_fetch(&dev->ReferenceCount, 1, __ATOMIC_SEQ_CST);
        ObDereferenceObject(dev);
        if (auto hook = S().fileClosedHook; hook && node >= 0) hook(node, fb->ext.claimed);
    }
    fb->ext.~FileExt();
}

_OBJECT_TYPE g_fileType{"File", FileLastHandle, FileDelete};

// ---------------------------------------------------------------- cancel lock

KSPIN_LOCK g_cancelLock = 0;
// The level saved at acquire belongs to the acquiring thread, so a release from any other thread
// finds t_cancelHeld false and is reported.
thread_local KIRQL t_cancelSavedIrql = PASSIVE_LEVEL;
thread_local bool t_cancelHeld = false;

}  // namespace

// Two layers of pointer, as drivers expect: IoDeviceObjectType and IoFileObjectType point at
// variables that hold the type.
POBJECT_TYPE ObpDeviceType = &g_deviceType;
POBJECT_TYPE ObpFileType = &g_fileType;
POBJECT_TYPE* IoDeviceObjectType = &ObpDeviceType;
POBJECT_TYPE* IoFileObjectType = &ObpFileType;

// ================================================================ drivers

namespace {

// The default for every major function. It completes the request itself, so a waiting originator
// is not left waiting.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Owns the storage behind the two UNICODE_STRINGs, so their buffers live exactly as long as the
// driver object.
struct DriverBody {
    DRIVER_OBJECT driver;
    DRIVER_EXTENSION extension;
    std::vector<WCHAR> name;
    std::vector<WCHAR> service;
};

// Each byte becomes one WCHAR of the same value, then a terminator. For "abc", Length is 6 and
// MaximumLength 8.
void SetUnicode(UNICODE_STRING& u, std::vector<WCHAR>& storage, const std::string& s) {
    storage.assign(s.begin(), s.end());
    storage.push_back(0);
    u.Buffer = storage.data();
    u.Length = static_cast<USHORT>(s.size() * sizeof(WCHAR));
    u.MaximumLength = static_cast<USHORT>(u.Length + sizeof(WCHAR));
}

}  // namespace

// Each major function starts as InvalidDeviceRequest until the driver sets its own.
PDRIVER_OBJECT IopCreateDriver(const std::string& name, const std::string& serviceKey) {
    auto* body = new DriverBody{};
    PDRIVER_OBJECT d = &body->driver;
    d->Type = 4;
    d->Size = sizeof(DRIVER_OBJECT);
    d->DriverExtension = &body->extension;
    body->extension.DriverObject = d;
    SetUnicode(d->DriverName, body->name, name);
    SetUnicode(body->extension.ServiceKeyName, body->service, serviceKey);
    for (auto& f : d->MajorFunction) f = InvalidDeviceRequest;
    return d;
}

// Only for driver objects from IopCreateDriver, since it steps back to the enclosing DriverBody.
void IopDeleteDriver(PDRIVER_OBJECT driver) {
    if (!driver) return;
    delete CONTAINING_RECORD(driver, DriverBody, driver);
}

// ================================================================ device objects

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driverObject, ULONG deviceExtensionSize, PUNICODE_STRING deviceName,
                        DEVICE_TYPE deviceType, ULONG deviceCharacteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT* deviceObject) {
    // Reported, and the creation goes on anyway.
    if (KeGetCurrentIrql() > PASSIVE_LEVEL)
        KiReport("IRQL_NOT_LESS_OR_EQUAL", "IoCreateDevice at level %u", KeGetCurrentIrql());
    if (!driverObject || !deviceObject) return STATUS_INVALID_PARAMETER;
    *deviceObject = nullptr;
    // Stored normalised, so a name collision is found whatever the case or "\DosDevices\"
    // spelling.
    const std::string name = deviceName ? NormaliseName(Narrow(deviceName)) : std::string();
    constexpr size_t A = alignof(std::max_align_t);
    const size_t devSize = (sizeof(DEVICE_OBJECT) + A - 1) / A * A;
    // Layout: DEVICE_OBJECT, DeviceExt, then the driver's extension, each section rounded up to
    // max_align_t. With A at 16, a 330-byte section would take 336.
    const size_t extSize = (sizeof(DeviceExt) + A - 1) / A * A;
    auto* raw = static_cast<char*>(ObpCreateObject(ObpDeviceType, devSize + extSize + deviceExtensionSize));
    auto* d = reinterpret_cast<PDEVICE_OBJECT>(raw);
    auto* x = new (raw + devSize) DeviceExt;
    x->device = d;
    x->name = name;
    d->Type = 3;  // IO_TYPE_DEVICE
    // Size counts the driver's extension but not the DeviceExt hidden between the two.
    d->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + deviceExtensionSize);
    d->DriverObject = driverObject;
    d->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
    d->Characteristics = deviceCharacteristics;
    d->DeviceExtension = deviceExtensionSize ? raw + devSize + extSize : nullptr;
    d->DeviceType = deviceType;
    d->StackSize = 1;
    d->DeviceObjectExtension = x;
    KeInitializeDeviceQueue(&d->DeviceQueue);
    {
        IoState& s = S();
        std::lock_guard lock(s.mutex);
        if (!name.empty()) {
            if (s.devices.count(name)) {
                // Not yet visible anywhere: drop it.
                x->name.clear();
                ObDereferenceObject(d);
                return STATUS_OBJECT_NAME_COLLISION;
            }
            s.devices[name] = d;
        }
        // New devices go to the head of the driver's list.
        d->NextDevice = driverObject->DeviceObject;
        driverObject->DeviceObject = d;
    }
    *deviceObject = d;
    return STATUS_SUCCESS;
}

void IoDeleteDevice(PDEVICE_OBJECT deviceObject) {
    if (!deviceObject) return;
    DeviceExt* x = Ext(deviceObject);
    {
        IoState& s = S();
        std::lock_guard lock(s.mutex);
        if (x->deleted) {
            KiReport("DEVICE_DELETED_TWICE", "IoDeleteDevice %p twice", static_cast<void*>(deviceObject));
            return;
        }
        x->deleted = true;
        if (!x->name.empty()) s.devices.erase(x->name);
        // Walks pointer-to-pointer, so unlinking the head and unlinking a later device are the
        // same assignment.
        for (PDEVICE_OBJECT* p = &deviceObject->DriverObject->DeviceObject; *p; p = &(*p)->NextDevice) {
            if (*p == deviceObject) {
                *p = deviceObject->NextDevice;
                break;
            }
        }
        for (auto& i : s.interfaces)
            if (i.pdo == deviceObject) i.enabled = false;
        // `lower` is the device this one sits on; if that device still points up at this one, the
        // link is cut after the report, so that walks up the stack stop below the deleted device.
        if (x->lower && x->lower->AttachedDevice == deviceObject) {
            KiReport("DEVICE_DELETED_WHILE_ATTACHED", "IoDeleteDevice %p still attached (IoDetachDevice first)",
                     static_cast<void*>(deviceObject));
            x->lower->AttachedDevice = nullptr;
        }
    }
    // The memory stays while file objects (or other references) remain.
    ObDereferenceObject(deviceObject);
}

namespace {
// Test knob: while set, every attach fails with null before anything changes.
std::atomic<bool> g_failAttach{false};
}  // namespace

void IopSetFailAttach(bool fail) { g_failAttach.store(fail, std::memory_order_relaxed); }

// Attaches to the top of the target's stack, not to the target itself. With B on A, attaching C to
// A puts C on B, returns B and gives C a StackSize one more than B's.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT sourceDevice, PDEVICE_OBJECT targetDevice) {
    if (g_failAttach.load(std::memory_order_relaxed)) return nullptr;
    IoState& s = S();
    std::lock_guard lock(s.mutex);
    PDEVICE_OBJECT top = targetDevice;
    while (top->AttachedDevice) top = top->AttachedDevice;
    // A top marked deleted takes no new device; the caller gets null.
    if (Ext(top)->deleted) return nullptr;
    top->AttachedDevice = sourceDevice;
    Ext(sourceDevice)->lower = top;
    Ext(sourceDevice)->node = Ext(top)->node;
    sourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    return top;
}

void IoDetachDevice(PDEVICE_OBJECT targetDevice) {
    IoState& s = S();
    std::lock_guard lock(s.mutex);
    // Only the link up from the target and the lower link of the device above are cleared; the
    // device above keeps its StackSize and node.
    PDEVICE_OBJECT above = targetDevice->AttachedDevice;
    if (above) Ext(above)->lower = nullptr;
    targetDevice->AttachedDevice = nullptr;
}

namespace {
// The walk runs under the mutex, so an attach or detach cannot change the stack half-way through
// it.
PDEVICE_OBJECT TopOf(PDEVICE_OBJECT d) {
    std::lock_guard lock(S().mutex);
    while (d->AttachedDevice) d = d->AttachedDevice;
    return d;
}
}  // namespace

PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT deviceObject) { return TopOf(deviceObject); }

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT deviceObject) {
    std::lock_guard lock(S().mutex);
    PDEVICE_OBJECT d = deviceObject;
    while (d->AttachedDevice) d = d->AttachedDevice;
    // Referenced under the same mutex that the walk held, so the device returned is still the top
    // when its reference is taken.
    ObReferenceObject(d);
    return d;
}

// The link stores the target's name, not the device, and is resolved at each open: a link can come
// before its device, and a link whose device is deleted fails to open.
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING symbolicLinkName, PUNICODE_STRING deviceName) {
    const std::string link = NormaliseName(Narrow(symbolicLinkName));
    const std::string target = NormaliseName(Narrow(deviceName));
    if (link.empty() || target.empty()) return STATUS_OBJECT_NAME_INVALID;
    std::lock_guard lock(S().mutex);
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
    if (x->instanceId.empty()) return STATUS_INVALID_DEVICE_REQUEST;  // not a PnP device
    std::string link = "\\??\\" + x->instanceId + "#" + GuidText(*interfaceClassGuid);
    if (referenceString && referenceString->Length) link += "\\" + Narrow(referenceString);
    link = NormaliseName(link);
    {
        std::lock_guard lock(S().mutex);
        bool known = false;
        // Registering again yields the same link without a second record, and leaves the first
        // record's enabled state as it is.
        for (auto& i : S().interfaces) known = known || i.link == link;
        if (!known) S().interfaces.push_back(InterfaceRec{*interfaceClassGuid, physicalDeviceObject, link, false});
    }
    // The caller owns the string this fills in.
    return RtlCreateUnicodeStringFromAsciiz(symbolicLinkName, link.c_str()) ? STATUS_SUCCESS
                                                                            : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING symbolicLinkName, BOOLEAN enable) {
    const std::string link = NormaliseName(Narrow(symbolicLinkName));
    std::lock_guard lock(S().mutex);
    for (auto& i : S().interfaces) {
        if (i.link == link) {
            // Enabling an interface of a deleted PDO is refused; disabling it is always allowed.
            if (enable && Ext(i.pdo)->deleted) return STATUS_DELETE_PENDING;
            i.enabled = enable != 0;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

void IopSetDeviceInstance(PDEVICE_OBJECT pdo, const std::string& instanceId) { Ext(pdo)->instanceId = instanceId; }
void IopSetNode(PDEVICE_OBJECT device, int node) { Ext(device)->node = node; }
int IopNodeOf(PDEVICE_OBJECT device) { return Ext(device)->node; }
bool IopDeviceDeleted(PDEVICE_OBJECT device) {
    std::lock_guard lock(S().mutex);
    return Ext(device)->deleted;
}
// Reports the power state recorded on the top of the stack, where PoSetPowerState may not have
// been called on the device given.
DEVICE_POWER_STATE IopDevicePowerState(PDEVICE_OBJECT device) {
    std::lock_guard lock(S().mutex);
    PDEVICE_OBJECT d = device;
    while (d->AttachedDevice) d = d->AttachedDevice;
    return Ext(d)->power;
}

LONG IopStackOpenCount(PDEVICE_OBJECT pdo) {
    std::lock_guard lock(S().mutex);
    LONG n = 0;
    // Sums the open counts of the PDO and every device above it.
    for (PDEVICE_OBJECT d = pdo; d; d = d->AttachedDevice) n += __atomic_load_n(&d->ReferenceCount, __ATOMIC_SEQ_CST);
    return n;
}

void IopSetFileHooks(NTSTATUS (*opening)(int node), void (*closed)(int node, bool claimed)) {
    std::lock_guard lock(S().mutex);
    S().fileOpeningHook = opening;
    S().fileClosedHook = closed;
}

std::vector<std::string> IopEnabledInterfaces(const GUID& interfaceClass) {
    std::vector<std::string> out;
    std::lock_guard lock(S().mutex);
    for (auto& i : S().interfaces)
        if (i.enabled && i.guid == interfaceClass) out.push_back("\\\\?\\" + i.link.substr(4));
    return out;
}

// Clears the name tables, interfaces and hooks and frees every quarantined block. Devices and
// their memory are left alone.
void IopReset() {
    {
        std::lock_guard lock(S().mutex);
        S().devices.clear();
        S().links.clear();
        S().interfaces.clear();
        S().fileOpeningHook = nullptr;
        S().fileClosedHook = nullptr;
    }
    std::deque<IrpBlock*> blocks;
    {
        Quarantine& q = Q();
        std::lock_guard lock(q.mutex);
        blocks.swap(q.blocks);
        q.irps.clear();
    }
    for (IrpBlock* b : blocks) {
        // Made addressable again before the free, as on eviction.
        TSDECK_UNPOISON(&b->irp, BlockSize(b->ext.stackSize) - offsetof(IrpBlock, irp));
        FreeBlock(b);
    }
}

// ================================================================ MDLs

PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN chargeQuota, PIRP irp) {
    // Out of memory gives null rather than an exception.
    auto* mdl = new (std::nothrow) MDL{};
    if (!mdl) return nullptr;
    const uintptr_t va = reinterpret_cast<uintptr_t>(virtualAddress);
    mdl->Size = sizeof(MDL);
    // With 4096-byte pages, an address of 0x12345 gives StartVa 0x12000 and ByteOffset 0x345.
    mdl->StartVa = reinterpret_cast<PVOID>(va & ~static_cast<uintptr_t>(PAGE_SIZE - 1));
    mdl->ByteOffset = static_cast<ULONG>(va & (PAGE_SIZE - 1));
    mdl->ByteCount = length;
    if (irp) {
        // A primary MDL takes the request's MdlAddress; a secondary one is appended at the tail,
        // or becomes the first when there is none.
        if (!secondaryBuffer || !irp->MdlAddress) {
            irp->MdlAddress = mdl;
        } else {
            PMDL tail = irp->MdlAddress;
            while (tail->Next) tail = tail->Next;
            tail->Next = mdl;
        }
    }
    return mdl;
}

void IoFreeMdl(PMDL mdl) { delete mdl; }

// Nonpaged memory is mapped already, so the system address is the buffer's own.
void MmBuildMdlForNonPagedPool(PMDL mdl) {
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

// Records the lock as a flag only; the pages are the caller's memory as they are.
void MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE accessMode, LOCK_OPERATION operation) {
    mdl->MdlFlags |= MDL_PAGES_LOCKED;
}

void MmUnlockPages(PMDL mdl) { mdl->MdlFlags &= ~MDL_PAGES_LOCKED; }

// The first call records the buffer's own address as its system address; every later call returns
// that same address.
PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG priority) {
    if (!mdl) return nullptr;
    if (!(mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))) {
        mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
        mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    }
    return mdl->MappedSystemVa;
}

PVOID MmGetSystemAddressForMdl(PMDL mdl) { return MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority); }

// ================================================================ IRPs

PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN chargeQuota) {
    // Origin Driver: completion stops at FinishIrp without freeing, and the driver must call
    // IoFreeIrp.
    return &AllocateBlock(stackSize, Origin::Driver)->irp;
}

void IoFreeIrp(PIRP irp) {
    if (!irp) return;
    // A request the I/O manager already finished, or already freed here, is reported and left in
    // quarantine.
    if (Quarantined(irp)) {
        KiReport("IRP_FREED_TWICE", "irp %p freed after the I/O manager finished it", static_cast<void*>(irp));
        return;
    }
    QuarantineBlock(BlockOf(irp));
}

// Resets the stack locations, the position, status and cancel state, and keeps Flags, buffers and
// MDLs. Clearing `completing` lets the reused request be completed again.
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

// The buffers of a device-control request, by the code's method, the same
// for requests from user mode and those a driver builds. Buffered: one
// system buffer for both ways, as large as the larger of the two, none when
// both are empty. Direct: the input in a system buffer, the second buffer
// described in place by an MDL, which the driver may write through its
// system address for either direction. Neither: the caller's pointers.
static void SetDeviceControlBuffers(IrpBlock* b, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                                    ULONG outputLength, KPROCESSOR_MODE mode) {
    // Buffered example: input 8 and output 32 bytes give a 32-byte zeroed buffer whose first 8
    // bytes are the input; IRP_INPUT_OPERATION is set, and CopyBack later copies back up to 32
    // bytes.
    PIRP irp = &b->irp;
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    sl->Parameters.DeviceIoControl.IoControlCode = code;
    sl->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    sl->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    irp->UserBuffer = output;
    switch (METHOD_FROM_CTL_CODE(code)) {
    case METHOD_BUFFERED: {
        const ULONG len = std::max(inputLength, outputLength);
        if (len) {
            auto* buf = new char[len]();
            if (input && inputLength) std::memcpy(buf, input, inputLength);
            irp->AssociatedIrp.SystemBuffer = buf;
            irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (outputLength ? IRP_INPUT_OPERATION : 0);
        }
        // Set even when no buffer was allocated; CopyBack copies nothing then, because
        // SystemBuffer is null.
        b->ext.bufferedOutput = outputLength != 0;
        b->ext.userOutput = output;
        b->ext.outputLength = outputLength;
        break;
    }
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        if (inputLength) {
            auto* buf = new char[inputLength];
            std::memcpy(buf, input, inputLength);
            irp->AssociatedIrp.SystemBuffer = buf;
            irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        }
        if (outputLength) {
            // Attached to the request as its primary MDL, so ReleaseBuffers frees it at the end.
            PMDL mdl = IoAllocateMdl(output, outputLength, FALSE, FALSE, irp);
            MmProbeAndLockPages(mdl, mode, METHOD_FROM_CTL_CODE(code) == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess);
        }
        break;
    // METHOD_NEITHER: the input pointer goes in Type3InputBuffer and the output pointer in
    // UserBuffer, both as the caller passed them.
    default:
        sl->Parameters.DeviceIoControl.Type3InputBuffer = input;
        break;
    }
}

PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT deviceObject, PVOID inputBuffer,
                                   ULONG inputBufferLength, PVOID outputBuffer, ULONG outputBufferLength,
                                   BOOLEAN internalDeviceIoControl, PKEVENT event, PIO_STATUS_BLOCK ioStatusBlock) {
    // Threaded: at completion FinishIrp copies output back, frees the buffers, quarantines the
    // request, then fills the status block and sets the event. The stack size is the device's own,
    // not the top of its stack.
    IrpBlock* b = AllocateBlock(deviceObject->StackSize, Origin::Threaded);
    PIRP irp = &b->irp;
    irp->RequestorMode = KernelMode;
    irp->UserEvent = event;
    irp->UserIosb = ioStatusBlock;
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    sl->MajorFunction = internalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    SetDeviceControlBuffers(b, ioControlCode, inputBuffer, inputBufferLength, outputBuffer, outputBufferLength,
                            KernelMode);
    return irp;
}

PIRP IoBuildSynchronousFsdRequest(ULONG majorFunction, PDEVICE_OBJECT deviceObject, PVOID buffer, ULONG length,
                                  PLARGE_INTEGER startingOffset, PKEVENT event, PIO_STATUS_BLOCK ioStatusBlock) {
    IrpBlock* b = AllocateBlock(deviceObject->StackSize, Origin::Threaded);
    PIRP irp = &b->irp;
    irp->RequestorMode = KernelMode;
    irp->UserEvent = event;
    irp->UserIosb = ioStatusBlock;
    // A PnP request starts as STATUS_NOT_SUPPORTED; every other major starts as success.
    irp->IoStatus.Status = majorFunction == IRP_MJ_PNP ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    sl->MajorFunction = static_cast<UCHAR>(majorFunction);
    // Only read and write get buffers, chosen by the flags of the device passed in.
    if (majorFunction == IRP_MJ_READ || majorFunction == IRP_MJ_WRITE) {
        sl->Parameters.Read.Length = length;
        if (startingOffset) sl->Parameters.Read.ByteOffset = *startingOffset;
        if (deviceObject->Flags & DO_DIRECT_IO) {
            if (length) IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
        } else if (deviceObject->Flags & DO_BUFFERED_IO) {
            if (length) {
                auto* buf = new char[length]();
                // A write copies the caller's data in; a read's zeroed buffer is copied back by
                // CopyBack after success.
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
    // Each send moves one location down. With StackCount 2 a fresh request goes 3 to 2, then 2 to
    // 1; a third send would reach 0, which is reported and undone.
    irp->CurrentLocation--;
    if (irp->CurrentLocation <= 0) {
        KiReport("NO_MORE_IRP_STACK_LOCATIONS", "irp %p sent to %p with no stack location left",
                 static_cast<void*>(irp), static_cast<void*>(deviceObject));
        irp->CurrentLocation++;
        return STATUS_INVALID_PARAMETER;
    }
    irp->Tail.Overlay.CurrentStackLocation--;
    PIO_STACK_LOCATION sl = irp->Tail.Overlay.CurrentStackLocation;
    sl->DeviceObject = deviceObject;
    // Dispatches by the major function in the location just made current.
    return deviceObject->DriverObject->MajorFunction[sl->MajorFunction](deviceObject, irp);
}

void IoCompleteRequest(PIRP irp, CCHAR priorityBoost) {
    // Checked before the block is touched, because a quarantined block is poisoned.
    if (Quarantined(irp)) {
        KiReport("IRP_COMPLETED_TWICE", "irp %p completed after it was finished", static_cast<void*>(irp));
        return;
    }
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        KiReport("IRQL_NOT_LESS_OR_EQUAL", "IoCompleteRequest at level %u", KeGetCurrentIrql());
    IrpBlock* b = BlockOf(irp);
    // The first completion sets the flag; a second call that arrives while the first is still
    // walking is reported and returns.
    if (b->ext.completing.exchange(1, std::memory_order_acq_rel)) {
        KiReport("IRP_COMPLETED_TWICE", "irp %p completed while its completion was under way", static_cast<void*>(irp));
        return;
    }
    if (irp->IoStatus.Status == STATUS_PENDING)
        KiReport("IRP_COMPLETED_WITH_PENDING_STATUS", "irp %p completed with STATUS_PENDING", static_cast<void*>(irp));
    // Cleared after the report so that a later IoCancelIrp finds no routine to call.
    if (PDRIVER_CANCEL routine = __atomic_load_n(&irp->CancelRoutine, __ATOMIC_ACQUIRE)) {
        KiReport("IRP_COMPLETED_WITH_CANCEL_ROUTINE", "irp %p completed with its cancel routine %p still set",
                 static_cast<void*>(irp), reinterpret_cast<void*>(routine));
        IoSetCancelRoutine(irp, nullptr);
    }
    // Walk the stack upward, as the real I/O manager does: each location's
    // completion routine (set by the driver above it) runs with that
    // driver's device, and STATUS_MORE_PROCESSING_REQUIRED hands the request
    // back to whoever set the routine.
    const CHAR top = static_cast<CHAR>(irp->StackCount + 1);
    // Example with StackCount 2, completed by the lower driver at location 1: location 1's
    // routine, set by the driver at location 2, runs with that driver's device. Location 2's
    // routine, set by the originator, runs with a null device as the walk reaches location 3.
    while (irp->CurrentLocation < top) {
        PIO_STACK_LOCATION sl = irp->Tail.Overlay.CurrentStackLocation;
        irp->CurrentLocation++;
        irp->Tail.Overlay.CurrentStackLocation++;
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
            // Cleared before the call, so the walk can never run this routine twice if it resumes
            // here.
            sl->CompletionRoutine = nullptr;
            sl->Context = nullptr;
            sl->Control = 0;
            // The routine owns the request until it returns: it may hand it
            // to a thread that completes it again at once.
            b->ext.completing.store(0, std::memory_order_release);
            // The request now belongs to the routine's owner, whose later IoCompleteRequest
            // resumes the walk from this location.
            if (routine(device, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
            // Takes the completion back before going on up the stack.
            if (b->ext.completing.exchange(1, std::memory_order_acq_rel)) {
                KiReport("IRP_COMPLETED_TWICE", "irp %p completed again while a completion routine ran",
                         static_cast<void*>(irp));
                return;
            }
        } else {
            // A location that asked for no routine passes the lower pending mark up, so the next
            // higher driver sees PendingReturned; the last location has no one above to mark.
            if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) IoMarkIrpPending(irp);
            sl->Control = 0;
        }
    }
    FinishIrp(b);
}

// ================================================================ device queue

void KeInitializeDeviceQueue(PKDEVICE_QUEUE queue) {
    // Idle and empty; the first insert finds Busy false.
    queue->Type = 20;
    queue->Size = sizeof(KDEVICE_QUEUE);
    InitializeListHead(&queue->DeviceListHead);
    queue->Lock = 0;
    queue->Busy = FALSE;
}

BOOLEAN KeInsertDeviceQueue(PKDEVICE_QUEUE queue, PKDEVICE_QUEUE_ENTRY entry) {
    KiAcquireSpinLockRaw(&queue->Lock);
    BOOLEAN inserted = FALSE;
    // An idle queue becomes busy without queueing the entry, and FALSE tells the caller to start
    // that request itself; TRUE means it waits in the queue.
    if (queue->Busy) {
        InsertTailList(&queue->DeviceListHead, &entry->DeviceListEntry);
        inserted = TRUE;
    } else {
        queue->Busy = TRUE;
    }
    entry->Inserted = inserted;
    KiReleaseSpinLockRaw(&queue->Lock);
    return inserted;
}

BOOLEAN KeInsertByKeyDeviceQueue(PKDEVICE_QUEUE queue, PKDEVICE_QUEUE_ENTRY entry, ULONG sortKey) {
    KiAcquireSpinLockRaw(&queue->Lock);
    entry->SortKey = sortKey;
    BOOLEAN inserted = FALSE;
    if (queue->Busy) {
        PLIST_ENTRY p = queue->DeviceListHead.Flink;
        // Inserted after every entry with a key at or below sortKey: keys 1, 3, 3, 5 with a new 3
        // put it after the second 3 and before 5.
        while (p != &queue->DeviceListHead &&
               CONTAINING_RECORD(p, KDEVICE_QUEUE_ENTRY, DeviceListEntry)->SortKey <= sortKey)
            p = p->Flink;
        // Inserting at the tail of the list headed by p places the entry just before p.
        InsertTailList(p, &entry->DeviceListEntry);  // before p
        inserted = TRUE;
    } else {
        queue->Busy = TRUE;
    }
    entry->Inserted = inserted;
    KiReleaseSpinLockRaw(&queue->Lock);
    return inserted;
}

PKDEVICE_QUEUE_ENTRY KeRemoveDeviceQueue(PKDEVICE_QUEUE queue) {
    KiAcquireSpinLockRaw(&queue->Lock);
    PKDEVICE_QUEUE_ENTRY entry = nullptr;
    // An empty queue goes idle and returns null; after a removal it stays busy.
    if (IsListEmpty(&queue->DeviceListHead)) {
        queue->Busy = FALSE;
    } else {
        entry = CONTAINING_RECORD(RemoveHeadList(&queue->DeviceListHead), KDEVICE_QUEUE_ENTRY, DeviceListEntry);
        entry->Inserted = FALSE;
    }
    KiReleaseSpinLockRaw(&queue->Lock);
    return entry;
}

BOOLEAN KeRemoveEntryDeviceQueue(PKDEVICE_QUEUE queue, PKDEVICE_QUEUE_ENTRY entry) {
    KiAcquireSpinLockRaw(&queue->Lock);
    const BOOLEAN was = entry->Inserted;
    // Inserted says whether the entry is in the list; an entry started directly was never
    // inserted, so this returns FALSE for it.
    if (was) {
        RemoveEntryList(&entry->DeviceListEntry);
        entry->Inserted = FALSE;
    }
    KiReleaseSpinLockRaw(&queue->Lock);
    return was;
}

// ================================================================ cancel lock

void IoAcquireCancelSpinLock(PKIRQL irql) {
    // One lock for the whole system. The level before acquiring is kept per thread for the
    // release.
    KIRQL old;
    KeAcquireSpinLock(&g_cancelLock, &old);
    t_cancelSavedIrql = old;
    t_cancelHeld = true;
    if (irql) *irql = old;
}

void IoReleaseCancelSpinLock(KIRQL irql) {
    if (!t_cancelHeld) {
        KiReport("CANCEL_LOCK_NOT_HELD", "IoReleaseCancelSpinLock by a thread that does not hold it");
        return;
    }
    // The saved level is what gets restored: a thread that acquired at passive level and names
    // DISPATCH_LEVEL on release gets a report and returns to passive level.
    const KIRQL restore = t_cancelSavedIrql;
    if (irql != restore)
        KiReport("CANCEL_LOCK_WRONG_IRQL", "IoReleaseCancelSpinLock to level %u; it was acquired at level %u", irql,
                 restore);
    if (KeGetCurrentIrql() != DISPATCH_LEVEL)
        KiReport("CANCEL_LOCK_WRONG_IRQL", "IoReleaseCancelSpinLock at level %u", KeGetCurrentIrql());
    t_cancelHeld = false;
    // The level this thread had at the acquire comes back, whatever was named.
    KeReleaseSpinLock(&g_cancelLock, restore);
}

BOOLEAN IoCancelIrp(PIRP irp) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Atomic: completion and drivers may look at it without the cancel lock.
    __atomic_store_n(&irp->Cancel, TRUE, __ATOMIC_RELEASE);
    PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
    // No routine: the request stays flagged cancelled, nothing runs, and the result is FALSE.
    if (!routine) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    // The routine must release the cancel lock with CancelIrql.
    irp->CancelIrql = irql;
    PDEVICE_OBJECT device =
        irp->CurrentLocation <= irp->StackCount ? IoGetCurrentIrpStackLocation(irp)->DeviceObject : nullptr;
    routine(device, irp);  // releases the cancel lock
    return TRUE;
}

// ================================================================ StartIo

namespace {

// Under the cancel lock: the next request becomes CurrentIrp (or none).
PIRP TakeNextLocked(PDEVICE_OBJECT device) {
    // CurrentIrp is cleared first, so a device whose queue is empty ends with no current request
    // and an idle queue.
    device->CurrentIrp = nullptr;
    PKDEVICE_QUEUE_ENTRY entry = KeRemoveDeviceQueue(&device->DeviceQueue);
    if (!entry) return nullptr;
    PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.DeviceQueueEntry);
    device->CurrentIrp = irp;
    return irp;
}

// At DISPATCH_LEVEL, with the device's StartIo turn (inStartIo) taken.
// Starts asked for while StartIo runs are carried out here, one after the
// other, so StartIo never nests and never runs twice at once for a device.
void RunStartIo(PDEVICE_OBJECT device, PIRP irp) {
    // If StartIo calls IoStartNextPacket twice, deferredStarts is 2 and the loop runs StartIo
    // twice more on the next queued requests. If the queue empties before that, the count left
    // over is dropped.
    DeviceExt* x = Ext(device);
    for (;;) {
        device->DriverObject->DriverStartIo(device, irp);
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        if (x->deferredStarts == 0) {
            x->inStartIo = false;
            IoReleaseCancelSpinLock(irql);
            return;
        }
        x->deferredStarts--;
        irp = TakeNextLocked(device);
        if (!irp) {
            x->deferredStarts = 0;
            x->inStartIo = false;
            IoReleaseCancelSpinLock(irql);
            return;
        }
        IoReleaseCancelSpinLock(irql);
    }
}

}  // namespace

void IoStartPacket(PDEVICE_OBJECT deviceObject, PIRP irp, PULONG key, PDRIVER_CANCEL cancelFunction) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // The cancel routine is set under the cancel lock before queueing, so IoCancelIrp finds it as
    // soon as the request can be seen in the queue.
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    if (cancelFunction) IoSetCancelRoutine(irp, cancelFunction);
    PKDEVICE_QUEUE_ENTRY entry = &irp->Tail.Overlay.DeviceQueueEntry;
    const BOOLEAN inserted = key ? KeInsertByKeyDeviceQueue(&deviceObject->DeviceQueue, entry, *key)
                                 : KeInsertDeviceQueue(&deviceObject->DeviceQueue, entry);
    // Not inserted means the queue was idle: the request becomes current and StartIo runs now on
    // this thread, with the turn taken under the lock.
    if (!inserted) {
        deviceObject->CurrentIrp = irp;
        Ext(deviceObject)->inStartIo = true;
        IoReleaseCancelSpinLock(cancelIrql);
        RunStartIo(deviceObject, irp);
    } else if (__atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE)) {
        // Cancelled before it got into the queue: IoCancelIrp found no
        // routine then, so the routine runs now.
        PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
        if (routine) {
            irp->CancelIrql = cancelIrql;
            // The cancel routine releases the cancel lock itself, so this branch does not release
            // it.
            routine(deviceObject, irp);
        } else {
            IoReleaseCancelSpinLock(cancelIrql);
        }
    } else {
        IoReleaseCancelSpinLock(cancelIrql);
    }
    // Back to the caller's level only after StartIo and any deferred starts have run.
    KeLowerIrql(old);
}

void IoStartNextPacket(PDEVICE_OBJECT deviceObject, BOOLEAN cancelable) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    DeviceExt* x = Ext(deviceObject);
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    // While StartIo runs, the start is only counted; RunStartIo carries it out after StartIo
    // returns.
    if (x->inStartIo) {
        x->deferredStarts++;
        IoReleaseCancelSpinLock(cancelIrql);
        KeLowerIrql(old);
        return;
    }
    PIRP irp = TakeNextLocked(deviceObject);
    // The turn is taken under the cancel lock, so a concurrent IoStartNextPacket only counts a
    // deferred start.
    if (irp) x->inStartIo = true;
    IoReleaseCancelSpinLock(cancelIrql);
    if (irp) RunStartIo(deviceObject, irp);
    KeLowerIrql(old);
}

void IoStartNextPacketByKey(PDEVICE_OBJECT deviceObject, BOOLEAN cancelable, ULONG key) {
    // Takes the next entry in queue order, which for keyed inserts is already key order.
    IoStartNextPacket(deviceObject, cancelable);
}

// ================================================================ power

void PoStartNextPowerIrp(PIRP irp) {}

// Power requests are sent like any other.
NTSTATUS PoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp) { return IoCallDriver(deviceObject, irp); }

POWER_STATE PoSetPowerState(PDEVICE_OBJECT deviceObject, POWER_STATE_TYPE type, POWER_STATE state) {
    POWER_STATE previous{};
    // A system state is not stored; the caller always gets PowerSystemWorking back.
    if (type != DevicePowerState) {
        previous.SystemState = PowerSystemWorking;
        return previous;
    }
    std::lock_guard lock(S().mutex);
    previous.DeviceState = Ext(deviceObject)->power;
    // Stored on the device passed in, which IopDevicePowerState reads only when it is the top of
    // its stack.
    Ext(deviceObject)->power = state.DeviceState;
    return previous;
}

NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT deviceObject, UCHAR minorFunction, POWER_STATE powerState,
                           PREQUEST_POWER_COMPLETE completionFunction, PVOID context, PIRP* irpOut) {
    if (irpOut) *irpOut = nullptr;
    // Only set, query and wait-wake requests are built; anything else fails before a request
    // exists and the callback never runs.
    if (minorFunction != IRP_MN_SET_POWER && minorFunction != IRP_MN_QUERY_POWER &&
        minorFunction != IRP_MN_WAIT_WAKE)
        return STATUS_INVALID_PARAMETER;
    PDEVICE_OBJECT top = TopOf(deviceObject);
    IrpBlock* b = AllocateBlock(top->StackSize, Origin::PowerRequest);
    PIRP irp = &b->irp;
    irp->RequestorMode = KernelMode;
    // A request no driver handles comes back as not supported.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    b->ext.powerCallback = completionFunction;
    b->ext.powerContext = context;
    b->ext.powerDevice = deviceObject;
    b->ext.powerMinor = minorFunction;
    b->ext.powerState = powerState;
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    sl->MajorFunction = IRP_MJ_POWER;
    sl->MinorFunction = minorFunction;
    sl->Parameters.Power.Type = DevicePowerState;
    sl->Parameters.Power.State = powerState;
    // Always STATUS_PENDING: the result reaches only the callback, through FinishIrp, and irpOut
    // stays null.
    PoCallDriver(top, irp);
    return STATUS_PENDING;
}

// ================================================================ kernel-mode synchronous requests

NTSTATUS IopSendSync(PDEVICE_OBJECT device, const std::function<void(PIO_STACK_LOCATION)>& fill,
                     ULONG_PTR* information) {
    // `fill` writes the first stack location; the request goes to the top of the stack and is
    // waited for.
    PDEVICE_OBJECT top = TopOf(device);
    IrpBlock* b = AllocateBlock(top->StackSize, Origin::Waited);
    PIRP irp = &b->irp;
    irp->RequestorMode = KernelMode;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    fill(sl);
    const NTSTATUS s = SendWaited(top, b);
    // Information is read before the block goes to quarantine and gets poisoned.
    if (information) *information = irp->IoStatus.Information;
    ReleaseBuffers(irp);
    QuarantineBlock(b);
    return s;
}

// ================================================================ user-mode requests

namespace {

// Resolves a user path to the device object it names (referenced).
NTSTATUS ResolvePath(const std::string& path, PDEVICE_OBJECT* device) {
    std::string p = path;
    for (char& c : p)
        if (c == '/') c = '\\';
    std::string nt;
    if (p.compare(0, 4, "\\\\.\\") == 0 || p.compare(0, 4, "\\\\?\\") == 0)
        nt = NormaliseName("\\??\\" + p.substr(4));
    else
        return STATUS_OBJECT_PATH_NOT_FOUND;
    std::lock_guard lock(S().mutex);
    for (auto& i : S().interfaces) {
        if (i.link == nt) {
            if (!i.enabled || Ext(i.pdo)->deleted) return STATUS_OBJECT_NAME_NOT_FOUND;
            ObReferenceObject(i.pdo);
            *device = i.pdo;
            return STATUS_SUCCESS;
        }
    }
    // "\\.\NAME" reaches a device only through a \DosDevices link; device
    // names themselves are not visible from user mode.
    auto link = S().links.find(nt);
    if (link == S().links.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    auto dev = S().devices.find(link->second);
    if (dev == S().devices.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    ObReferenceObject(dev->second);
    *device = dev->second;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS IopOpenDevice(const std::string& path, ACCESS_MASK access, HANDLE* handle) {
    *handle = nullptr;
    PDEVICE_OBJECT device;
    NTSTATUS s = ResolvePath(path, &device);
    if (!NT_SUCCESS(s)) return s;
    // DO_EXCLUSIVE refuses a second open while the open count is above 0.
    if ((device->Flags & DO_EXCLUSIVE) && __atomic_load_n(&device->ReferenceCount, __ATOMIC_SEQ_CST) > 0) {
        ObDereferenceObject(device);
        return STATUS_ACCESS_DENIED;
    }
    // A handle that will move data claims the device for this process (the
    // hardware behind it may be another process's); a query handle does not.
    const int node = Ext(device)->node;
    // Any data access claims the device; a handle with none of these rights, for a query, skips
    // the opening hook.
    const bool claims = (access & (GENERIC_READ | GENERIC_WRITE | GENERIC_ALL | FILE_READ_DATA | FILE_WRITE_DATA)) != 0;
    auto opening = S().fileOpeningHook;
    auto closed = S().fileClosedHook;
    const bool claimed = claims && node >= 0 && opening;
    if (claimed) {
        s = opening(node);
        if (!NT_SUCCESS(s)) {
            ObDereferenceObject(device);
            return s;
        }
    }
    auto* fb = static_cast<FileBody*>(ObpCreateObject(ObpFileType, sizeof(FileBody)));
    new (&fb->ext) FileExt;
    InitializeListHead(&fb->ext.requests);
    PFILE_OBJECT fo = &fb->file;
    fo->Type = 5;
    fo->Size = sizeof(FILE_OBJECT);
    fo->ReadAccess = (access & (GENERIC_READ | FILE_READ_DATA)) != 0;
    fo->WriteAccess = (access & (GENERIC_WRITE | FILE_WRITE_DATA)) != 0;

    PDEVICE_OBJECT top = TopOf(device);
    IrpBlock* b = AllocateBlock(top->StackSize, Origin::Waited);
    PIRP irp = &b->irp;
    irp->RequestorMode = UserMode;
    irp->Flags = IRP_CREATE_OPERATION | IRP_SYNCHRONOUS_API;
    irp->Tail.Overlay.OriginalFileObject = fo;
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    sl->MajorFunction = IRP_MJ_CREATE;
    sl->FileObject = fo;
    // FILE_OPEN as the disposition, which sits in the high byte of Options.
    sl->Parameters.Create.Options = 1u << 24;  // FILE_OPEN
    s = SendWaited(top, b);
    ReleaseBuffers(irp);
    QuarantineBlock(b);
    if (!NT_SUCCESS(s)) {
        // No clean-up or close follows a failed create.
        ObDereferenceObject(fo);
        ObDereferenceObject(device);
        if (claimed && closed) closed(node, true);
        return s;
    }
    // From here the file object holds the device reference taken above.
    fo->DeviceObject = device;
    fb->ext.claimed = claimed;
    // The open count rises only after a successful create, and FileDelete lowers it again.
    __atomic_add_fetch(&device->ReferenceCount, 1, __ATOMIC_SEQ_CST);
    // SYNCHRONIZE is added to whatever access was asked for.
    s = ObpInsertHandle(fo, access | SYNCHRONIZE, handle);
    ObDereferenceObject(fo);  // the handle holds it now (or, on failure, this closes it)
    return s;
}

namespace {

NTSTATUS ReferenceFile(HANDLE handle, FileBody** fb) {
    PVOID body;
    // Fails for a handle that is not a file; on success the caller owns a reference and must drop
    // it.
    const NTSTATUS s = ObpReferenceByHandle(handle, ObpFileType, &body, nullptr);
    if (!NT_SUCCESS(s)) return s;
    *fb = static_cast<FileBody*>(body);
    return STATUS_SUCCESS;
}

// Sends a user request prepared in b on the file, waits for it, copies the
// buffered output back and frees everything.
NTSTATUS RunUserRequest(FileBody* fb, PDEVICE_OBJECT top, IrpBlock* b, ULONG_PTR* information) {
    PIRP irp = &b->irp;
    {
        std::lock_guard lock(fb->ext.mutex);
        // On the list before it is sent, so that IopCancelIo can reach a request from the moment
        // any driver holds it.
        InsertTailList(&fb->ext.requests, &b->ext.fileLink);
        b->ext.onFileList = true;
    }
    NTSTATUS s = SendWaited(top, b);
    {
        // CancelIoEx walks this list under the same lock, so the request
        // stays valid for it until it is off the list.
        std::lock_guard lock(fb->ext.mutex);
        RemoveEntryList(&b->ext.fileLink);
        b->ext.onFileList = false;
    }
    // Copied after the request leaves the list; the count returned is the one CopyBack may have
    // cut to the output length.
    const ULONG_PTR info = CopyBack(b);
    if (information) *information = info;
    ReleaseBuffers(irp);
    QuarantineBlock(b);
    return s;
}

}  // namespace

NTSTATUS IopDeviceIoControl(HANDLE handle, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                            ULONG outputLength, ULONG_PTR* information) {
    // Zeroed first, so every early failure reports 0 bytes.
    if (information) *information = 0;
    FileBody* fb;
    NTSTATUS s = ReferenceFile(handle, &fb);
    if (!NT_SUCCESS(s)) return s;
    // A null buffer with a non-zero length is refused before any request is built.
    if ((inputLength && !input) || (outputLength && !output)) {
        ObDereferenceObject(fb);
        return STATUS_INVALID_PARAMETER;
    }
    PFILE_OBJECT fo = &fb->file;
    // The request goes to the top of the device's stack as it stands now.
    PDEVICE_OBJECT top = TopOf(fo->DeviceObject);
    IrpBlock* b = AllocateBlock(top->StackSize, Origin::Waited);
    PIRP irp = &b->irp;
    irp->RequestorMode = UserMode;
    irp->Flags = IRP_SYNCHRONOUS_API;
    irp->Tail.Overlay.OriginalFileObject = fo;
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    sl->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    sl->FileObject = fo;
    SetDeviceControlBuffers(b, code, input, inputLength, output, outputLength, UserMode);
    s = RunUserRequest(fb, top, b, information);
    ObDereferenceObject(fb);
    return s;
}

NTSTATUS IopReadWrite(HANDLE handle, bool write, PVOID buffer, ULONG length, ULONG_PTR* information) {
    if (information) *information = 0;
    FileBody* fb;
    NTSTATUS s = ReferenceFile(handle, &fb);
    if (!NT_SUCCESS(s)) return s;
    if (length && !buffer) {
        ObDereferenceObject(fb);
        return STATUS_INVALID_PARAMETER;
    }
    PFILE_OBJECT fo = &fb->file;
    PDEVICE_OBJECT top = TopOf(fo->DeviceObject);
    IrpBlock* b = AllocateBlock(top->StackSize, Origin::Waited);
    PIRP irp = &b->irp;
    irp->RequestorMode = UserMode;
    irp->Flags = IRP_SYNCHRONOUS_API | (write ? IRP_WRITE_OPERATION : IRP_READ_OPERATION);
    irp->Tail.Overlay.OriginalFileObject = fo;
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    sl->MajorFunction = write ? IRP_MJ_WRITE : IRP_MJ_READ;
    sl->FileObject = fo;
    sl->Parameters.Read.Length = length;
    // The position is read once at the start; two requests on one handle that start together both
    // begin at the same offset.
    sl->Parameters.Read.ByteOffset.QuadPart = __atomic_load_n(&fo->CurrentByteOffset.QuadPart, __ATOMIC_RELAXED);
    // The buffering method comes from the top device's flags. For direct I/O a write probes for
    // read access, because the device reads the caller's buffer.
    if (top->Flags & DO_DIRECT_IO) {
        if (length) {
            PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
            MmProbeAndLockPages(mdl, UserMode, write ? IoReadAccess : IoWriteAccess);
        }
    } else if (top->Flags & DO_BUFFERED_IO) {
        if (length) {
            auto* buf = new char[length]();
            if (write) std::memcpy(buf, buffer, length);
            irp->AssociatedIrp.SystemBuffer = buf;
            irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (write ? 0 : IRP_INPUT_OPERATION);
            b->ext.bufferedOutput = !write;
            b->ext.userOutput = buffer;
            b->ext.outputLength = length;
        }
    } else {
        irp->UserBuffer = buffer;
    }
    ULONG_PTR info = 0;
    s = RunUserRequest(fb, top, b, &info);
    // Requests on one handle may run at once here (they are not serialised
    // per file object), so the position moves atomically.
    if (NT_SUCCESS(s)) __atomic_fetch_add(&fo->CurrentByteOffset.QuadPart, static_cast<LONGLONG>(info), __ATOMIC_RELAXED);
    if (information) *information = info;
    ObDereferenceObject(fb);
    return s;
}

NTSTATUS IopCancelIo(HANDLE handle) {
    FileBody* fb;
    NTSTATUS s = ReferenceFile(handle, &fb);
    if (!NT_SUCCESS(s)) return s;
    bool any = false;
    {
        std::lock_guard lock(fb->ext.mutex);
        // Runs under the file mutex, which RunUserRequest also needs to take a request off the
        // list, so no request here can finish and be freed while this walk reaches it.
        for (PLIST_ENTRY e = fb->ext.requests.Flink; e != &fb->ext.requests; e = e->Flink) {
            IrpBlock* b = CONTAINING_RECORD(CONTAINING_RECORD(e, IrpExt, fileLink), IrpBlock, ext);
            IoCancelIrp(&b->irp);
            // Counts every request found, whether or not it had a cancel routine to call.
            any = true;
        }
    }
    ObDereferenceObject(fb);
    // STATUS_NOT_FOUND means no request was in progress on this handle.
    return any ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}
