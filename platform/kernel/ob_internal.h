// What the kernel's own source files share about objects, handles and the
// dispatcher. Not for drivers.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "platform/kernel/ob.h"

struct _OBJECT_TYPE {
    const char* Name;
    // The last handle to an object of this type was closed (file: clean-up).
    void (*OnLastHandle)(PVOID body);
    // The last reference went; the body is destroyed after this returns.
    void (*OnDelete)(PVOID body);
};

// Object types of this kernel (the Ex/Io/Ps pointers point at these).
extern POBJECT_TYPE ObpEventType;
extern POBJECT_TYPE ObpFileType;
extern POBJECT_TYPE ObpDeviceType;
extern POBJECT_TYPE ObpThreadType;
extern POBJECT_TYPE ObpKeyType;
extern POBJECT_TYPE ObpDriverType;

// Allocates a zeroed object body of `size` bytes (aligned for any C++ type)
// with one reference held by the caller.
PVOID ObpCreateObject(POBJECT_TYPE type, size_t size);
POBJECT_TYPE ObpTypeOf(PVOID body);
LONG ObpReferenceCount(PVOID body);

// The process handle table. Insert takes its own reference on the object.
NTSTATUS ObpInsertHandle(PVOID body, ACCESS_MASK access, HANDLE* handle);
// Resolves and references without an access check; type may be NULL.
NTSTATUS ObpReferenceByHandle(HANDLE handle, POBJECT_TYPE type, PVOID* body, ACCESS_MASK* granted);
NTSTATUS ObpCloseHandle(HANDLE handle);
NTSTATUS ObpDuplicateHandle(HANDLE source, ACCESS_MASK access, bool sameAccess, HANDLE* target);
// Closes every handle left in the table (shutdown). Returns how many.
size_t ObpCloseAllHandles();

// The dispatcher lock: every SignalState changes and is read under it.
std::mutex& KiDispatcherLock();
// Wakes the threads waiting on `header` after its signal state went up
// (caller holds the lock).
void KiSignalWaiters(DISPATCHER_HEADER* header);
// Signals a thread-like object: SignalState = 1 and wakes waiters.
void KiSignalObject(DISPATCHER_HEADER* header);
// Waits with a time-out in milliseconds (-1 = none). STATUS_SUCCESS or STATUS_TIMEOUT.
NTSTATUS KiWaitMs(PVOID object, long long timeoutMs);

// Dispatcher object type codes.
constexpr UCHAR KOBJ_EVENT_NOTIFICATION = 0;
constexpr UCHAR KOBJ_EVENT_SYNCHRONIZATION = 1;
constexpr UCHAR KOBJ_MUTANT = 2;
constexpr UCHAR KOBJ_THREAD = 6;

// User-mode threads as kernel objects (a waitable handle, an exit code).
struct KTHREAD_OBJECT {
    DISPATCHER_HEADER Header;
    ULONG ExitCode;
    bool Finished;
};
// Starts a thread that runs routine(parameter) and signals its object when it
// ends. Returns the thread object with one reference for the caller.
KTHREAD_OBJECT* PspCreateThread(std::function<ULONG()> body);
// Joins threads that ended while nobody could join them. Safe any time at
// passive level.
void PspReapThreads();

// Fault injection shared with the test control.
extern std::atomic<bool> ObpFailHandleReference;
