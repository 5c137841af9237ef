// Object manager and dispatcher objects: referenced objects, handles,
// events and waits. Driver-facing; Windows names and signatures.
#pragma once

#include "platform/kernel/ke.h"

// ---- dispatcher objects ----
// Every waitable object starts with this header. SignalState is changed and
// read only under the kernel's dispatcher lock.
struct DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Signalling;
    UCHAR Size;
    UCHAR Reserved;
    volatile LONG SignalState;
    LIST_ENTRY WaitListHead;
};

enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };

// A kernel event, in memory the caller provides (a device extension, a
// stack frame) or created for a user-mode handle.
struct KEVENT {
    DISPATCHER_HEADER Header;
};
using PKEVENT = KEVENT*;
using PRKEVENT = KEVENT*;

enum KWAIT_REASON { Executive = 0, UserRequest = 6 };
constexpr KPRIORITY IO_NO_INCREMENT = 0;
constexpr KPRIORITY EVENT_INCREMENT = 1;

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state);
// Returns the previous state. With wait = FALSE callable at or below
// DISPATCH_LEVEL; with wait = TRUE the caller goes on to wait at passive level.
LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);
LONG KeResetEvent(PRKEVENT event);
void KeClearEvent(PRKEVENT event);
LONG KeReadStateEvent(PRKEVENT event);

// Waits on any dispatcher object (event, thread). timeout: NULL = no limit;
// a negative value is relative in 100 ns units; 0 polls. Returns
// STATUS_SUCCESS (STATUS_WAIT_0) or STATUS_TIMEOUT. A wait with a nonzero
// time-out above APC_LEVEL is a verifier failure; on a mutex it is the rule
// BLOCKING_LOCK_AT_RAISED_IRQL, and the mutex is not taken (STATUS_TIMEOUT).
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON waitReason, KPROCESSOR_MODE waitMode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout);

// A mutex as drivers use it to serialise passive-level work (recursive for
// its owner, as the real dispatcher mutex is).
struct KMUTEX {
    DISPATCHER_HEADER Header;
    PVOID OwnerThread;
    ULONG Recursion;
};
using PKMUTEX = KMUTEX*;
using PRKMUTEX = KMUTEX*;
void KeInitializeMutex(PRKMUTEX mutex, ULONG level);
LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN wait);
LONG KeReadStateMutex(PRKMUTEX mutex);

// A fast mutex: not recursive; the owner runs at APC_LEVEL while holding it.
// Acquiring it above APC_LEVEL is the verifier rule
// BLOCKING_LOCK_AT_RAISED_IRQL (reported, not taken).
struct FAST_MUTEX {
    KEVENT Event;  // signalled while free
    PVOID Owner;
    KIRQL OldIrql;
};
using PFAST_MUTEX = FAST_MUTEX*;
void ExInitializeFastMutex(PFAST_MUTEX mutex);
void ExAcquireFastMutex(PFAST_MUTEX mutex);
void ExReleaseFastMutex(PFAST_MUTEX mutex);

// Sleeps the calling thread; interval as for KeWaitForSingleObject
// (negative: relative, 100 ns units). At most APC_LEVEL.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE waitMode, BOOLEAN alertable, PLARGE_INTEGER interval);
// System time in 100 ns units since 1601-01-01 (UTC).
void KeQuerySystemTime(PLARGE_INTEGER currentTime);

// ---- referenced objects ----
// Access rights.
constexpr ACCESS_MASK DELETE = 0x00010000;
constexpr ACCESS_MASK READ_CONTROL = 0x00020000;
constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
constexpr ACCESS_MASK STANDARD_RIGHTS_REQUIRED = 0x000F0000;
constexpr ACCESS_MASK GENERIC_READ = 0x80000000;
constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;
constexpr ACCESS_MASK GENERIC_EXECUTE = 0x20000000;
constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;
constexpr ACCESS_MASK EVENT_QUERY_STATE = 0x0001;
constexpr ACCESS_MASK EVENT_MODIFY_STATE = 0x0002;
constexpr ACCESS_MASK EVENT_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3;
constexpr ACCESS_MASK THREAD_QUERY_INFORMATION = 0x0040;
constexpr ACCESS_MASK THREAD_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF;
constexpr ACCESS_MASK FILE_READ_DATA = 0x0001;
constexpr ACCESS_MASK FILE_WRITE_DATA = 0x0002;
constexpr ACCESS_MASK FILE_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FF;
constexpr ACCESS_MASK KEY_QUERY_VALUE = 0x0001;
constexpr ACCESS_MASK KEY_SET_VALUE = 0x0002;
constexpr ACCESS_MASK KEY_READ = READ_CONTROL | 0x0019;
constexpr ACCESS_MASK KEY_ALL_ACCESS = 0xF003F;

// Object types, compared by pointer: *ExEventObjectType and so on.
extern POBJECT_TYPE* ExEventObjectType;
extern POBJECT_TYPE* IoFileObjectType;
extern POBJECT_TYPE* IoDeviceObjectType;
extern POBJECT_TYPE* PsThreadType;

struct OBJECT_HANDLE_INFORMATION {
    ULONG HandleAttributes;
    ACCESS_MASK GrantedAccess;
};
using POBJECT_HANDLE_INFORMATION = OBJECT_HANDLE_INFORMATION*;

// Resolves a handle of the process handle table. In UserMode the handle's
// granted access must include desiredAccess (else STATUS_ACCESS_DENIED); in
// KernelMode no access check is made. STATUS_INVALID_HANDLE for an unknown
// handle, STATUS_OBJECT_TYPE_MISMATCH when objectType is given and differs.
// On success the caller owns one reference (ObDereferenceObject).
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE objectType,
                                   KPROCESSOR_MODE accessMode, PVOID* object,
                                   POBJECT_HANDLE_INFORMATION handleInformation);
// Any level. The object goes away with its last reference.
void ObReferenceObject(PVOID object);
void ObDereferenceObject(PVOID object);
#define ObfReferenceObject ObReferenceObject
#define ObfDereferenceObject ObDereferenceObject

// Closes a handle of the table (kernel handles, e.g. registry keys).
NTSTATUS ZwClose(HANDLE handle);
