// CreateFile, DeviceIoControl, ReadFile, WriteFile and CancelIoEx on device
// handles, over the kernel's I/O manager.
#include <string>

#include "platform/kernel/hal_internal.h"
#include "platform/kernel/io_internal.h"
#include "platform/user/win32.h"

namespace {

BOOL Fail(NTSTATUS status) {
    SetLastError(RtlNtStatusToDosError(status));
    return FALSE;
}

void CheckPassive(const char* call) {
    if (KeGetCurrentIrql() > APC_LEVEL) KiReport("WAIT_AT_RAISED_IRQL", "%s at level %u", call, KeGetCurrentIrql());
}

}  // namespace

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile) {
    CheckPassive("CreateFileA");
    if (!fileName || creationDisposition < CREATE_NEW || creationDisposition > TRUNCATE_EXISTING ||
        (flagsAndAttributes & FILE_FLAG_OVERLAPPED)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // A device exists or it does not: every disposition that would create
    // something opens the existing device instead, as on the real system.
    HANDLE h = nullptr;
    const NTSTATUS s = IopOpenDevice(fileName, desiredAccess, &h);
    if (!NT_SUCCESS(s)) {
        Fail(s);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return h;
}

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                     DWORD outBufferSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped) {
    CheckPassive("DeviceIoControl");
    if (bytesReturned) *bytesReturned = 0;
    if (overlapped) return Fail(STATUS_INVALID_PARAMETER);
    ULONG_PTR info = 0;
    const NTSTATUS s = IopDeviceIoControl(device, ioControlCode, inBuffer, inBufferSize, outBuffer, outBufferSize, &info);
    if (bytesReturned) *bytesReturned = static_cast<DWORD>(info);
    return NT_SUCCESS(s) ? TRUE : Fail(s);
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD numberOfBytesToRead, LPDWORD numberOfBytesRead,
              LPOVERLAPPED overlapped) {
    CheckPassive("ReadFile");
    if (numberOfBytesRead) *numberOfBytesRead = 0;
    if (overlapped) return Fail(STATUS_INVALID_PARAMETER);
    ULONG_PTR info = 0;
    const NTSTATUS s = IopReadWrite(file, false, buffer, numberOfBytesToRead, &info);
    if (numberOfBytesRead) *numberOfBytesRead = static_cast<DWORD>(info);
    return NT_SUCCESS(s) ? TRUE : Fail(s);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD numberOfBytesToWrite, LPDWORD numberOfBytesWritten,
               LPOVERLAPPED overlapped) {
    CheckPassive("WriteFile");
    if (numberOfBytesWritten) *numberOfBytesWritten = 0;
    if (overlapped) return Fail(STATUS_INVALID_PARAMETER);
    ULONG_PTR info = 0;
    // The I/O manager never writes into a write request's buffer; the
    // driver gets it through an MDL or a copy.
    const NTSTATUS s = IopReadWrite(file, true, const_cast<LPVOID>(buffer), numberOfBytesToWrite, &info);
    if (numberOfBytesWritten) *numberOfBytesWritten = static_cast<DWORD>(info);
    return NT_SUCCESS(s) ? TRUE : Fail(s);
}

BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped) {
    if (overlapped) return Fail(STATUS_NOT_FOUND);  // no overlapped request can exist
    const NTSTATUS s = IopCancelIo(file);
    return NT_SUCCESS(s) ? TRUE : Fail(s);
}
