// Last errors, handles, events, waits, sleeps and threads over the kernel's
// object manager and dispatcher.
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/kernel/hal_internal.h"
#include "platform/kernel/ob_internal.h"
#include "platform/user/win32.h"

namespace {

// Each thread keeps its own copy, so GetLastError sees only the SetLastError and Fail calls made
// on the calling thread; every new thread starts at ERROR_SUCCESS.
thread_local DWORD t_lastError = ERROR_SUCCESS;

// Stores the system error code for the status as the last error and returns FALSE, so BOOL calls
// can end with `return Fail(s)`; calls returning a handle drop the FALSE and return nullptr
// themselves.
BOOL Fail(NTSTATUS status) {
    SetLastError(RtlNtStatusToDosError(status));
    return FALSE;
}

// User-mode calls block; they must not run inside a kernel routine at
// raised IRQL (a driver calling back into user mode would be a bug).
void CheckPassive(const char* call) {
    // Only a report: the call goes on after it. PASSIVE_LEVEL and APC_LEVEL pass unreported.
    if (KeGetCurrentIrql() > APC_LEVEL) KiReport("WAIT_AT_RAISED_IRQL", "%s at level %u", call, KeGetCurrentIrql());
}

// Handed out in steps of 4 from 0x100, so the first thread gets 0x100 and the second 0x104; the id
// is only reported to the caller and no call here looks a thread up by it.
std::atomic<DWORD> g_nextThreadId{0x100};

}  // namespace

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD errorCode) { t_lastError = errorCode; }

// Statuses not listed give ERROR_MR_MID_NOT_FOUND. Several statuses share a code, so the code
// alone cannot tell which one failed; both STATUS_NOT_IMPLEMENTED and
// STATUS_INVALID_DEVICE_REQUEST give ERROR_INVALID_FUNCTION.
DWORD RtlNtStatusToDosError(NTSTATUS status) {
    switch (status) {
    case STATUS_SUCCESS: return ERROR_SUCCESS;
    case STATUS_PENDING: return ERROR_IO_PENDING;
    case STATUS_TIMEOUT: return WAIT_TIMEOUT;
    case STATUS_BUFFER_OVERFLOW: return ERROR_MORE_DATA;
    case STATUS_NO_MORE_ENTRIES: return ERROR_NO_MORE_ITEMS;
    case STATUS_DEVICE_BUSY: return ERROR_BUSY;
    case STATUS_UNSUCCESSFUL: return ERROR_GEN_FAILURE;
    case STATUS_NOT_IMPLEMENTED: return ERROR_INVALID_FUNCTION;
    case STATUS_INVALID_DEVICE_REQUEST: return ERROR_INVALID_FUNCTION;
    case STATUS_INVALID_HANDLE: return ERROR_INVALID_HANDLE;
    case STATUS_OBJECT_TYPE_MISMATCH: return ERROR_INVALID_HANDLE;
    case STATUS_INVALID_PARAMETER: return ERROR_INVALID_PARAMETER;
    case STATUS_NO_SUCH_DEVICE: return ERROR_FILE_NOT_FOUND;
    case STATUS_OBJECT_NAME_NOT_FOUND: return ERROR_FILE_NOT_FOUND;
    case STATUS_OBJECT_PATH_NOT_FOUND: return ERROR_PATH_NOT_FOUND;
    case STATUS_OBJECT_NAME_INVALID: return ERROR_INVALID_NAME;
    case STATUS_OBJECT_NAME_COLLISION: return ERROR_ALREADY_EXISTS;
    case STATUS_ACCESS_DENIED: return ERROR_ACCESS_DENIED;
    case STATUS_BUFFER_TOO_SMALL: return ERROR_INSUFFICIENT_BUFFER;
    case STATUS_NO_MEMORY: return ERROR_NOT_ENOUGH_MEMORY;
    case STATUS_INSUFFICIENT_RESOURCES: return ERROR_NO_SYSTEM_RESOURCES;
    case STATUS_DELETE_PENDING: return ERROR_DELETE_PENDING;
    case STATUS_RESOURCE_TYPE_NOT_FOUND: return ERROR_RESOURCE_TYPE_NOT_FOUND;
    case STATUS_DEVICE_NOT_CONNECTED: return ERROR_DEVICE_NOT_CONNECTED;
    case STATUS_DEVICE_REMOVED: return ERROR_DEVICE_REMOVED;
    case STATUS_IO_TIMEOUT: return ERROR_SEM_TIMEOUT;
    case STATUS_NOT_SUPPORTED: return ERROR_NOT_SUPPORTED;
    case STATUS_CANCELLED: return ERROR_OPERATION_ABORTED;
    case STATUS_NOT_FOUND: return ERROR_NOT_FOUND;
    case STATUS_INVALID_DEVICE_STATE: return ERROR_INVALID_DEVICE_STATE;
    default: return ERROR_MR_MID_NOT_FOUND;
    }
}

BOOL CloseHandle(HANDLE object) {
    const NTSTATUS s = ObpCloseHandle(object);
    return NT_SUCCESS(s) ? TRUE : Fail(s);
}

// The same bit pattern as INVALID_HANDLE_VALUE; DuplicateHandle compares against it to accept only
// the current process.
HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE sourceHandle, HANDLE targetProcess, LPHANDLE targetHandle,
                     DWORD desiredAccess, BOOL inheritHandle, DWORD options) {
    // Any other process, on either side, is refused; inheritHandle is not used.
    if (sourceProcess != GetCurrentProcess() || targetProcess != GetCurrentProcess() || !targetHandle)
        return Fail(STATUS_INVALID_PARAMETER);
    const NTSTATUS s =
        ObpDuplicateHandle(sourceHandle, desiredAccess, (options & DUPLICATE_SAME_ACCESS) != 0, targetHandle);
    if (!NT_SUCCESS(s)) return Fail(s);
    // The source is closed only after the duplicate exists; a failed duplicate leaves it open even
    // with DUPLICATE_CLOSE_SOURCE. The status of this close is ignored.
    if (options & DUPLICATE_CLOSE_SOURCE) ObpCloseHandle(sourceHandle);
    return TRUE;
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name) {
    if (name) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto* event = static_cast<PKEVENT>(ObpCreateObject(ObpEventType, sizeof(KEVENT)));
    // manualReset picks a NotificationEvent, which stays signalled until ResetEvent; otherwise a
    // SynchronizationEvent.
    KeInitializeEvent(event, manualReset ? NotificationEvent : SynchronizationEvent, initialState ? TRUE : FALSE);
    HANDLE h = nullptr;
    const NTSTATUS s = ObpInsertHandle(event, EVENT_ALL_ACCESS, &h);
    // Drops the reference held since the event was created, whether or not the insert succeeded.
    // On success the event lives on through its handle.
    ObDereferenceObject(event);
    if (!NT_SUCCESS(s)) {
        Fail(s);
        return nullptr;
    }
    // A successful create clears any earlier last error.
    SetLastError(ERROR_SUCCESS);
    return h;
}

namespace {
// The object must be an event, and the handle must grant access; on failure *event is left
// unchanged.
NTSTATUS ReferenceEvent(HANDLE h, ACCESS_MASK access, PKEVENT* event) {
    PVOID body;
    // A user-mode call: the handle must grant what the call does.
    const NTSTATUS s = ObReferenceObjectByHandle(h, access, *ExEventObjectType, UserMode, &body, nullptr);
    if (NT_SUCCESS(s)) *event = static_cast<PKEVENT>(body);
    return s;
}
}  // namespace

BOOL SetEvent(HANDLE event) {
    PKEVENT e;
    const NTSTATUS s = ReferenceEvent(event, EVENT_MODIFY_STATE, &e);
    if (!NT_SUCCESS(s)) return Fail(s);
    KeSetEvent(e, IO_NO_INCREMENT, FALSE);
    ObDereferenceObject(e);
    return TRUE;
}

BOOL ResetEvent(HANDLE event) {
    PKEVENT e;
    const NTSTATUS s = ReferenceEvent(event, EVENT_MODIFY_STATE, &e);
    if (!NT_SUCCESS(s)) return Fail(s);
    KeResetEvent(e);
    ObDereferenceObject(e);
    return TRUE;
}

// Any handle that is neither an event nor a thread fails with ERROR_INVALID_HANDLE. WAIT_ABANDONED
// is never returned.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    CheckPassive("WaitForSingleObject");
    PVOID body;
    ACCESS_MASK granted;
    NTSTATUS s = ObpReferenceByHandle(handle, nullptr, &body, &granted);
    if (!NT_SUCCESS(s)) {
        Fail(s);
        return WAIT_FAILED;
    }
    const POBJECT_TYPE type = ObpTypeOf(body);
    if (type != ObpEventType && type != ObpThreadType) {
        ObDereferenceObject(body);
        Fail(STATUS_OBJECT_TYPE_MISMATCH);
        return WAIT_FAILED;
    }
    // A handle without SYNCHRONIZE, such as a duplicate narrowed to EVENT_MODIFY_STATE, fails with
    // ERROR_ACCESS_DENIED.
    if (!(granted & SYNCHRONIZE)) {
        ObDereferenceObject(body);
        Fail(STATUS_ACCESS_DENIED);
        return WAIT_FAILED;
    }
    // The reference keeps the object alive through the wait, even if another
    // thread closes the handle meanwhile.
    s = KiWaitMs(body, milliseconds == INFINITE ? -1 : static_cast<long long>(milliseconds));
    ObDereferenceObject(body);
    // Any status other than STATUS_SUCCESS from the wait is reported as WAIT_TIMEOUT, and the last
    // error is left as it was.
    return s == STATUS_SUCCESS ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

void Sleep(DWORD milliseconds) {
    CheckPassive("Sleep");
    // A zero wait yields the rest of the time slice rather than sleeping.
    if (milliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE startAddress,
                    LPVOID parameter, DWORD creationFlags, LPDWORD threadId) {
    // A null start routine gives ERROR_INVALID_PARAMETER. CREATE_SUSPENDED gives
    // ERROR_NOT_SUPPORTED. stackSize and attributes are not used.
    if (!startAddress || (creationFlags & CREATE_SUSPENDED)) {
        SetLastError(startAddress ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The lambda captures the routine and its parameter by value, so the caller's variables may go
    // out of scope once this returns.
    KTHREAD_OBJECT* t = PspCreateThread([startAddress, parameter] { return startAddress(parameter); });
    HANDLE h = nullptr;
    const NTSTATUS s = ObpInsertHandle(t, THREAD_ALL_ACCESS, &h);
    ObDereferenceObject(t);
    if (!NT_SUCCESS(s)) {
        Fail(s);
        return nullptr;
    }
    // An id is taken only once the handle exists, so a failed create uses none.
    if (threadId) *threadId = g_nextThreadId.fetch_add(4);
    return h;
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
    PVOID body;
    const NTSTATUS s = ObpReferenceByHandle(thread, ObpThreadType, &body, nullptr);
    if (!NT_SUCCESS(s)) return Fail(s);
    // The thread is already referenced here, so the null check must drop that reference before
    // failing.
    if (!exitCode) {
        ObDereferenceObject(body);
        return Fail(STATUS_INVALID_PARAMETER);
    }
    auto* t = static_cast<KTHREAD_OBJECT*>(body);
    {
        // Reads Finished and ExitCode together under the dispatcher lock. A running thread reports
        // STILL_ACTIVE (259), which a thread that returned 259 itself also reports.
        std::lock_guard lock(KiDispatcherLock());
        *exitCode = t->Finished ? t->ExitCode : STILL_ACTIVE;
    }
    ObDereferenceObject(body);
    return TRUE;
}
