// The user-mode side: a device path opened into a file object, the requests
// a handle carries (device control, read, write, cancel), and the clean-up
// and close after its last handle.
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "platform/kernel/io_internal.h"
#include "platform/kernel/ob_internal.h"

using namespace iop;

// ================================================================ file objects

namespace {

struct FileExt {
    std::mutex mutex;     // the list of requests in progress
    LIST_ENTRY requests;  // IrpExt::fileLink
    bool cleanedUp = false;
    bool claimed = false;  // the opening hook let this handle through (see IopSetFileHooks)
};

struct FileBody {
    FILE_OBJECT file;
    FileExt ext;
};

// A waited request on the file object for the stack whose top is `top`; the
// caller adds the parameters to IoGetNextIrpStackLocation.
IrpBlock* NewFileRequest(PFILE_OBJECT fo, PDEVICE_OBJECT top, KPROCESSOR_MODE mode, ULONG flags, UCHAR major) {
    IrpBlock* b = AllocateBlock(top->StackSize, Origin::Waited);
    PIRP irp = &b->irp;
    irp->RequestorMode = mode;
    irp->Flags = flags;
    irp->Tail.Overlay.OriginalFileObject = fo;
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    sl->MajorFunction = major;
    sl->FileObject = fo;
    return b;
}

// Clean-up and close run in kernel mode on the closing thread.
NTSTATUS SendFileRequest(PFILE_OBJECT fo, UCHAR major) {
    PDEVICE_OBJECT top = TopOf(fo->DeviceObject);
    const ULONG flags = major == IRP_MJ_CLOSE ? IRP_CLOSE_OPERATION | IRP_SYNCHRONOUS_API : IRP_SYNCHRONOUS_API;
    IrpBlock* b = NewFileRequest(fo, top, KernelMode, flags, major);
    PIRP irp = &b->irp;
    const NTSTATUS s = SendWaited(top, b);
    ReleaseBuffers(irp);
    QuarantineBlock(b);
    return s;
}

void FileLastHandle(PVOID body) {
    auto* fb = static_cast<FileBody*>(body);
    fb->ext.cleanedUp = true;
    SendFileRequest(&fb->file, IRP_MJ_CLEANUP);
}

void FileDelete(PVOID body) {
    auto* fb = static_cast<FileBody*>(body);
    PDEVICE_OBJECT dev = fb->file.DeviceObject;
    if (dev) {
        SendFileRequest(&fb->file, IRP_MJ_CLOSE);
        const int node = Ext(dev)->node;
        __atomic_sub_fetch(&dev->ReferenceCount, 1, __ATOMIC_SEQ_CST);
        ObDereferenceObject(dev);
        if (auto hook = S().fileClosedHook; hook && node >= 0) hook(node, fb->ext.claimed);
    }
    fb->ext.~FileExt();
}

_OBJECT_TYPE g_fileType{"File", FileLastHandle, FileDelete};

}  // namespace

POBJECT_TYPE ObpFileType = &g_fileType;
POBJECT_TYPE* IoFileObjectType = &ObpFileType;

void IopSetFileHooks(NTSTATUS (*opening)(int node), void (*closed)(int node, bool claimed)) {
    std::lock_guard lock(S().mutex);
    S().fileOpeningHook = opening;
    S().fileClosedHook = closed;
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
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS s = ResolvePath(path, &device);
    if (!NT_SUCCESS(s)) return s;
    if ((device->Flags & DO_EXCLUSIVE) && __atomic_load_n(&device->ReferenceCount, __ATOMIC_SEQ_CST) > 0) {
        ObDereferenceObject(device);
        return STATUS_ACCESS_DENIED;
    }
    // A handle that will move data claims the device for this process (the
    // hardware behind it may be another process's); a query handle does not.
    const int node = Ext(device)->node;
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
    IrpBlock* b = NewFileRequest(fo, top, UserMode, IRP_CREATE_OPERATION | IRP_SYNCHRONOUS_API, IRP_MJ_CREATE);
    PIRP irp = &b->irp;
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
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
    __atomic_add_fetch(&device->ReferenceCount, 1, __ATOMIC_SEQ_CST);
    s = ObpInsertHandle(fo, access | SYNCHRONIZE, handle);
    ObDereferenceObject(fo);  // the handle holds it now (or, on failure, this closes it)
    return s;
}

namespace {

NTSTATUS ReferenceFile(HANDLE handle, FileBody** fb) {
    PVOID body;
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
    const ULONG_PTR info = CopyBack(b);
    if (information) *information = info;
    ReleaseBuffers(irp);
    QuarantineBlock(b);
    return s;
}

}  // namespace

NTSTATUS IopDeviceIoControl(HANDLE handle, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                            ULONG outputLength, ULONG_PTR* information) {
    if (information) *information = 0;
    FileBody* fb;
    NTSTATUS s = ReferenceFile(handle, &fb);
    if (!NT_SUCCESS(s)) return s;
    if ((inputLength && !input) || (outputLength && !output)) {
        ObDereferenceObject(fb);
        return STATUS_INVALID_PARAMETER;
    }
    PFILE_OBJECT fo = &fb->file;
    PDEVICE_OBJECT top = TopOf(fo->DeviceObject);
    IrpBlock* b = NewFileRequest(fo, top, UserMode, IRP_SYNCHRONOUS_API, IRP_MJ_DEVICE_CONTROL);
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
    const ULONG flags = IRP_SYNCHRONOUS_API | (write ? IRP_WRITE_OPERATION : IRP_READ_OPERATION);
    IrpBlock* b = NewFileRequest(fo, top, UserMode, flags, write ? IRP_MJ_WRITE : IRP_MJ_READ);
    PIRP irp = &b->irp;
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    sl->Parameters.Read.Length = length;
    sl->Parameters.Read.ByteOffset.QuadPart = __atomic_load_n(&fo->CurrentByteOffset.QuadPart, __ATOMIC_RELAXED);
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
        for (PLIST_ENTRY e = fb->ext.requests.Flink; e != &fb->ext.requests; e = e->Flink) {
            IrpBlock* b = CONTAINING_RECORD(CONTAINING_RECORD(e, IrpExt, fileLink), IrpBlock, ext);
            IoCancelIrp(&b->irp);
            any = true;
        }
    }
    ObDereferenceObject(fb);
    return any ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}
