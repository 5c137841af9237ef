// The object manager: reference-counted objects, the process handle table,
// and the dispatcher (events, mutexes, thread objects, waits).
//
// The dispatcher uses one lock and one condition variable for every waitable
// object, as the real dispatcher database does: signalling and waiting are
// then ordered by one mutex, which ThreadSanitizer sees, and an object has no
// per-object state that a driver's memory would need to construct.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <new>
#include <thread>
#include <vector>

#include "platform/kernel/dbg.h"
#include "platform/kernel/hal_internal.h"
#include "platform/kernel/kernel_test.h"
#include "platform/kernel/ob_internal.h"

namespace {

struct alignas(alignof(std::max_align_t)) ObjectHeader {
    std::atomic<LONG> refs;
    std::atomic<LONG> handles;
    POBJECT_TYPE type;
    ULONG magic;
};
constexpr ULONG OBJECT_MAGIC = 0x4F626A21;  // "Obj!"

ObjectHeader* HeaderOf(PVOID body) {
    auto* h = reinterpret_cast<ObjectHeader*>(static_cast<char*>(body) - sizeof(ObjectHeader));
    if (h->magic != OBJECT_MAGIC) KiReport("OBJECT_NOT_REFERENCED", "%p is not a kernel object", body);
    return h;
}
PVOID BodyOf(ObjectHeader* h) { return reinterpret_cast<char*>(h) + sizeof(ObjectHeader); }

_OBJECT_TYPE g_eventType{"Event", nullptr, nullptr};
_OBJECT_TYPE g_threadType{"Thread", nullptr, nullptr};
_OBJECT_TYPE g_keyType{"Key", nullptr, nullptr};
_OBJECT_TYPE g_driverType{"Driver", nullptr, nullptr};

struct HandleEntry {
    ObjectHeader* object = nullptr;
    ACCESS_MASK access = 0;
};
struct HandleTable {
    std::mutex mutex;
    std::vector<HandleEntry> entries;
    std::deque<size_t> freeSlots;  // reused oldest first, so a stale handle rarely names a new object at once
};
HandleTable& Table() {
    static HandleTable* t = new HandleTable;
    return *t;
}

// A handle is (index + 1) * 4: never 0, a multiple of 4 like the real ones,
// and well inside 32 bits so it survives a trip through a 4-byte word.
HANDLE HandleFromIndex(size_t i) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>((i + 1) * 4)); }
bool IndexFromHandle(HANDLE h, size_t* index) {
    const uintptr_t v = reinterpret_cast<uintptr_t>(h);
    if (v == 0 || v % 4 != 0 || v > 0xFFFFFFFFu) return false;
    *index = v / 4 - 1;
    return true;
}

std::mutex g_dispatcher;

// The threads waiting, by the object each waits on (under g_dispatcher): a
// signal wakes the threads that wait on that object only, so a thread that
// waits long for one event (a capture block) does not run at every other
// event set in the process. Kept beside the objects rather than in their
// headers, which drivers embed in memory of their own.
struct WaitBlock {
    std::condition_variable wake;
};
std::multimap<const DISPATCHER_HEADER*, WaitBlock*> g_waitBlocks;

thread_local char t_threadTag;
PVOID CurrentThreadToken() { return &t_threadTag; }

}  // namespace

POBJECT_TYPE ObpEventType = &g_eventType;
POBJECT_TYPE ObpThreadType = &g_threadType;
POBJECT_TYPE ObpKeyType = &g_keyType;
POBJECT_TYPE ObpDriverType = &g_driverType;
POBJECT_TYPE* ExEventObjectType = &ObpEventType;
POBJECT_TYPE* PsThreadType = &ObpThreadType;
std::atomic<bool> ObpFailHandleReference{false};

PVOID ObpCreateObject(POBJECT_TYPE type, size_t size) {
    void* raw = ::operator new(sizeof(ObjectHeader) + size, std::align_val_t(alignof(std::max_align_t)));
    std::memset(raw, 0, sizeof(ObjectHeader) + size);
    auto* h = new (raw) ObjectHeader;
    h->refs.store(1, std::memory_order_relaxed);
    h->handles.store(0, std::memory_order_relaxed);
    h->type = type;
    h->magic = OBJECT_MAGIC;
    return BodyOf(h);
}

POBJECT_TYPE ObpTypeOf(PVOID body) { return HeaderOf(body)->type; }
LONG ObpReferenceCount(PVOID body) { return HeaderOf(body)->refs.load(std::memory_order_acquire); }

void ObReferenceObject(PVOID object) {
    if (!object) return;
    HeaderOf(object)->refs.fetch_add(1, std::memory_order_relaxed);
}

void ObDereferenceObject(PVOID object) {
    if (!object) return;
    ObjectHeader* h = HeaderOf(object);
    // acq_rel: the thread that drops the last reference sees every write
    // made under the other references before it destroys the object.
    const LONG left = h->refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left > 0) return;
    if (left < 0) {
        KiReport("OBJECT_DEREFERENCED_TOO_OFTEN", "object %p (%s)", object, h->type->Name);
        return;
    }
    if (h->type->OnDelete) h->type->OnDelete(object);
    h->magic = 0;
    h->~ObjectHeader();
    ::operator delete(h, std::align_val_t(alignof(std::max_align_t)));
}

NTSTATUS ObpInsertHandle(PVOID body, ACCESS_MASK access, HANDLE* handle) {
    ObjectHeader* h = HeaderOf(body);
    h->refs.fetch_add(1, std::memory_order_relaxed);
    h->handles.fetch_add(1, std::memory_order_relaxed);
    HandleTable& t = Table();
    std::lock_guard lock(t.mutex);
    size_t index;
    if (!t.freeSlots.empty() && t.freeSlots.size() > 64) {
        index = t.freeSlots.front();
        t.freeSlots.pop_front();
    } else {
        if (t.entries.size() >= 0x3FFFFFFF) {
            h->handles.fetch_sub(1);
            h->refs.fetch_sub(1);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        index = t.entries.size();
        t.entries.emplace_back();
    }
    t.entries[index] = HandleEntry{h, access};
    *handle = HandleFromIndex(index);
    return STATUS_SUCCESS;
}

NTSTATUS ObpReferenceByHandle(HANDLE handle, POBJECT_TYPE type, PVOID* body, ACCESS_MASK* granted) {
    size_t index;
    if (!IndexFromHandle(handle, &index)) return STATUS_INVALID_HANDLE;
    HandleTable& t = Table();
    std::lock_guard lock(t.mutex);
    if (index >= t.entries.size() || !t.entries[index].object) return STATUS_INVALID_HANDLE;
    ObjectHeader* h = t.entries[index].object;
    if (type && h->type != type) return STATUS_OBJECT_TYPE_MISMATCH;
    h->refs.fetch_add(1, std::memory_order_relaxed);
    *body = BodyOf(h);
    if (granted) *granted = t.entries[index].access;
    return STATUS_SUCCESS;
}

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE objectType,
                                   KPROCESSOR_MODE accessMode, PVOID* object,
                                   POBJECT_HANDLE_INFORMATION handleInformation) {
    if (KeGetCurrentIrql() > APC_LEVEL)
        KiReport("IRQL_NOT_LESS_OR_EQUAL", "ObReferenceObjectByHandle at level %u", KeGetCurrentIrql());
    if (object) *object = nullptr;
    if (ObpFailHandleReference.load(std::memory_order_relaxed)) return STATUS_INVALID_HANDLE;
    if (!object) return STATUS_INVALID_PARAMETER;
    PVOID body;
    ACCESS_MASK granted;
    const NTSTATUS status = ObpReferenceByHandle(handle, objectType, &body, &granted);
    if (!NT_SUCCESS(status)) return status;
    // The requester's mode decides: a user-mode caller gets only what its
    // handle grants; the kernel itself is trusted.
    if (accessMode == UserMode && (granted & desiredAccess) != desiredAccess) {
        ObDereferenceObject(body);
        return STATUS_ACCESS_DENIED;
    }
    if (handleInformation) {
        handleInformation->HandleAttributes = 0;
        handleInformation->GrantedAccess = granted;
    }
    *object = body;
    return STATUS_SUCCESS;
}

NTSTATUS ObpCloseHandle(HANDLE handle) {
    size_t index;
    if (!IndexFromHandle(handle, &index)) return STATUS_INVALID_HANDLE;
    ObjectHeader* h;
    {
        HandleTable& t = Table();
        std::lock_guard lock(t.mutex);
        if (index >= t.entries.size() || !t.entries[index].object) return STATUS_INVALID_HANDLE;
        h = t.entries[index].object;
        t.entries[index] = HandleEntry{};
        t.freeSlots.push_back(index);
    }
    if (h->handles.fetch_sub(1, std::memory_order_acq_rel) == 1 && h->type->OnLastHandle)
        h->type->OnLastHandle(BodyOf(h));
    ObDereferenceObject(BodyOf(h));
    return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE handle) { return ObpCloseHandle(handle); }

NTSTATUS ObpDuplicateHandle(HANDLE source, ACCESS_MASK access, bool sameAccess, HANDLE* target) {
    PVOID body;
    ACCESS_MASK granted;
    const NTSTATUS status = ObpReferenceByHandle(source, nullptr, &body, &granted);
    if (!NT_SUCCESS(status)) return status;
    // A duplicate can only narrow what the source grants.
    const ACCESS_MASK newAccess = sameAccess ? granted : (access & granted);
    if (!sameAccess && (access & ~granted)) {
        ObDereferenceObject(body);
        return STATUS_ACCESS_DENIED;
    }
    const NTSTATUS s = ObpInsertHandle(body, newAccess, target);
    ObDereferenceObject(body);
    return s;
}

size_t KernelOpenHandles() {
    HandleTable& t = Table();
    std::lock_guard lock(t.mutex);
    size_t n = 0;
    for (const HandleEntry& e : t.entries)
        if (e.object) ++n;
    return n;
}

size_t ObpCloseAllHandles() {
    std::vector<HANDLE> open;
    {
        HandleTable& t = Table();
        std::lock_guard lock(t.mutex);
        for (size_t i = 0; i < t.entries.size(); ++i)
            if (t.entries[i].object) open.push_back(HandleFromIndex(i));
    }
    for (HANDLE h : open) ObpCloseHandle(h);
    return open.size();
}

// ---- dispatcher ----

std::mutex& KiDispatcherLock() { return g_dispatcher; }

void KiSignalWaiters(DISPATCHER_HEADER* header) {
    const auto [first, last] = g_waitBlocks.equal_range(header);
    for (auto it = first; it != last; ++it) it->second->wake.notify_one();
}

void KiSignalObject(DISPATCHER_HEADER* header) {
    std::lock_guard lock(g_dispatcher);
    header->SignalState = 1;
    KiSignalWaiters(header);
}

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
    std::lock_guard lock(g_dispatcher);
    event->Header.Type = type == NotificationEvent ? KOBJ_EVENT_NOTIFICATION : KOBJ_EVENT_SYNCHRONIZATION;
    event->Header.Size = sizeof(KEVENT) / sizeof(LONG);
    event->Header.SignalState = state ? 1 : 0;
    InitializeListHead(&event->Header.WaitListHead);
}

LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        KiReport("IRQL_NOT_LESS_OR_EQUAL", "KeSetEvent at level %u", KeGetCurrentIrql());
    std::lock_guard lock(g_dispatcher);
    const LONG previous = event->Header.SignalState;
    event->Header.SignalState = 1;
    KiSignalWaiters(&event->Header);
    return previous;
}

LONG KeResetEvent(PRKEVENT event) {
    std::lock_guard lock(g_dispatcher);
    const LONG previous = event->Header.SignalState;
    event->Header.SignalState = 0;
    return previous;
}

void KeClearEvent(PRKEVENT event) { KeResetEvent(event); }

LONG KeReadStateEvent(PRKEVENT event) {
    std::lock_guard lock(g_dispatcher);
    return event->Header.SignalState;
}

void KeInitializeMutex(PRKMUTEX mutex, ULONG level) {
    std::lock_guard lock(g_dispatcher);
    mutex->Header.Type = KOBJ_MUTANT;
    mutex->Header.SignalState = 1;
    InitializeListHead(&mutex->Header.WaitListHead);
    mutex->OwnerThread = nullptr;
    mutex->Recursion = 0;
}

LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN wait) {
    std::lock_guard lock(g_dispatcher);
    if (mutex->OwnerThread != CurrentThreadToken()) {
        KiReport("MUTEX_NOT_OWNED", "KeReleaseMutex %p by a thread that does not own it", static_cast<void*>(mutex));
        return mutex->Header.SignalState;
    }
    const LONG previous = mutex->Header.SignalState;
    if (--mutex->Recursion == 0) {
        mutex->OwnerThread = nullptr;
        mutex->Header.SignalState = 1;
        KiSignalWaiters(&mutex->Header);
    }
    return previous;
}

LONG KeReadStateMutex(PRKMUTEX mutex) {
    std::lock_guard lock(g_dispatcher);
    return mutex->Header.SignalState;
}

namespace {

// Under g_dispatcher: true when the wait is satisfied now (and consumes what
// the object's kind consumes).
bool TrySatisfy(DISPATCHER_HEADER* h) {
    if (h->Type == KOBJ_MUTANT) {
        auto* m = reinterpret_cast<KMUTEX*>(h);
        if (m->OwnerThread == CurrentThreadToken()) {
            ++m->Recursion;
            return true;
        }
        if (h->SignalState <= 0) return false;
        h->SignalState = 0;
        m->OwnerThread = CurrentThreadToken();
        m->Recursion = 1;
        return true;
    }
    if (h->SignalState <= 0) return false;
    if (h->Type == KOBJ_EVENT_SYNCHRONIZATION) h->SignalState = 0;
    return true;
}

NTSTATUS WaitUntil(DISPATCHER_HEADER* h, bool infinite, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(g_dispatcher);
    if (TrySatisfy(h)) return STATUS_SUCCESS;
    WaitBlock block;
    const auto waiting = g_waitBlocks.emplace(h, &block);  // a multimap's iterator outlives other changes
    NTSTATUS result = STATUS_TIMEOUT;
    for (;;) {
        if (infinite) {
            block.wake.wait(lock);
        } else if (block.wake.wait_until(lock, deadline) == std::cv_status::timeout) {
            if (TrySatisfy(h)) result = STATUS_SUCCESS;
            break;
        }
        if (TrySatisfy(h)) {
            result = STATUS_SUCCESS;
            break;
        }
    }
    g_waitBlocks.erase(waiting);
    return result;
}

}  // namespace

NTSTATUS KiWaitMs(PVOID object, long long timeoutMs) {
    auto* h = static_cast<DISPATCHER_HEADER*>(object);
    if (timeoutMs < 0) return WaitUntil(h, true, {});
    return WaitUntil(h, false, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs));
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON waitReason, KPROCESSOR_MODE waitMode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout) {
    auto* h = static_cast<DISPATCHER_HEADER*>(object);
    const bool poll = timeout && timeout->QuadPart == 0;
    if (!poll && KeGetCurrentIrql() > APC_LEVEL && h->Type == KOBJ_MUTANT) {
        // A mutex is a sleeping lock: at dispatch level or above the thread
        // cannot sleep, and on one processor the holder it waits for never
        // runs again. Reported; the mutex is not taken.
        KiReport("BLOCKING_LOCK_AT_RAISED_IRQL",
                 "mutex %p acquired at IRQL %u; a blocking lock may be taken only at PASSIVE_LEVEL or APC_LEVEL, "
                 "use a spin lock or interlocked operations at raised IRQL",
                 object, KeGetCurrentIrql());
        return STATUS_TIMEOUT;
    }
    if (!poll && KeGetCurrentIrql() > APC_LEVEL) {
        KiReport("WAIT_AT_RAISED_IRQL", "KeWaitForSingleObject with a time-out at level %u", KeGetCurrentIrql());
        // Reported: do not block the raised thread, only poll.
        std::lock_guard lock(g_dispatcher);
        return TrySatisfy(h) ? STATUS_SUCCESS : STATUS_TIMEOUT;
    }
    if (!timeout) return WaitUntil(h, true, {});
    LONGLONG ticks = timeout->QuadPart;  // 100 ns units
    if (ticks > 0) {
        // Absolute system time (100 ns since 1601): turn it into a span.
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        const LONGLONG nowTicks =
            std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100 + 116444736000000000LL;
        ticks = nowTicks - ticks;  // negative while in the future
        if (ticks > 0) ticks = 0;
    }
    const auto span = std::chrono::nanoseconds(-ticks * 100);
    return WaitUntil(h, false, std::chrono::steady_clock::now() + span);
}

void ExInitializeFastMutex(PFAST_MUTEX mutex) {
    KeInitializeEvent(&mutex->Event, SynchronizationEvent, TRUE);
    mutex->Owner = nullptr;
    mutex->OldIrql = PASSIVE_LEVEL;
}

void ExAcquireFastMutex(PFAST_MUTEX mutex) {
    if (KeGetCurrentIrql() > APC_LEVEL) {
        // As for a mutex (see KeWaitForSingleObject): reported, not taken.
        KiReport("BLOCKING_LOCK_AT_RAISED_IRQL",
                 "fast mutex %p acquired at IRQL %u; a blocking lock may be taken only at PASSIVE_LEVEL or APC_LEVEL, "
                 "use a spin lock or interlocked operations at raised IRQL",
                 static_cast<void*>(mutex), KeGetCurrentIrql());
        return;
    }
    if (mutex->Owner == CurrentThreadToken()) {
        // It is not recursive: waiting here would never end.
        KiReport("FAST_MUTEX_ALREADY_OWNED", "ExAcquireFastMutex %p by its owner", static_cast<void*>(mutex));
        return;
    }
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    KeWaitForSingleObject(&mutex->Event, Executive, KernelMode, FALSE, nullptr);
    mutex->Owner = CurrentThreadToken();
    mutex->OldIrql = old;
}

void ExReleaseFastMutex(PFAST_MUTEX mutex) {
    if (mutex->Owner != CurrentThreadToken()) {
        KiReport("FAST_MUTEX_NOT_OWNED", "ExReleaseFastMutex %p by a thread that does not own it",
                 static_cast<void*>(mutex));
        return;
    }
    const KIRQL old = mutex->OldIrql;
    mutex->Owner = nullptr;
    KeSetEvent(&mutex->Event, IO_NO_INCREMENT, FALSE);
    KeLowerIrql(old);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE waitMode, BOOLEAN alertable, PLARGE_INTEGER interval) {
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    KeWaitForSingleObject(&never, Executive, waitMode, alertable, interval);
    return STATUS_SUCCESS;
}

void KeQuerySystemTime(PLARGE_INTEGER currentTime) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    currentTime->QuadPart =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100 + 116444736000000000LL;
}

// ---- thread objects ----

namespace {

struct ThreadRecord {
    KTHREAD_OBJECT* object;  // the record's own reference, dropped once joined
    std::thread thread;
};
struct ThreadList {
    std::mutex mutex;
    std::vector<ThreadRecord> threads;  // started, not yet joined
    ~ThreadList() {
        // At process exit: join what has ended; a thread still running is
        // its owner's fault and is left alone rather than terminating.
        PspReapThreads();
        for (auto& r : threads) r.thread.detach();
    }
};
ThreadList g_threadList;

}  // namespace

KTHREAD_OBJECT* PspCreateThread(std::function<ULONG()> body) {
    PspReapThreads();
    auto* t = static_cast<KTHREAD_OBJECT*>(ObpCreateObject(ObpThreadType, sizeof(KTHREAD_OBJECT)));
    {
        std::lock_guard lock(g_dispatcher);
        t->Header.Type = KOBJ_THREAD;
        t->Header.SignalState = 0;
        InitializeListHead(&t->Header.WaitListHead);
    }
    ObReferenceObject(t);  // the record's
    std::lock_guard lock(g_threadList.mutex);
    g_threadList.threads.push_back(ThreadRecord{t, std::thread([t, body = std::move(body)] {
                                                    const ULONG code = body();
                                                    std::lock_guard lock(g_dispatcher);
                                                    t->ExitCode = code;
                                                    t->Finished = true;
                                                    t->Header.SignalState = 1;
                                                    KiSignalWaiters(&t->Header);
                                                })});
    return t;
}

void PspReapThreads() {
    std::vector<ThreadRecord> done;
    {
        std::lock_guard lock(g_threadList.mutex);
        auto& list = g_threadList.threads;
        for (auto it = list.begin(); it != list.end();) {
            bool finished;
            {
                std::lock_guard d(g_dispatcher);
                finished = it->object->Finished;
            }
            if (finished && it->thread.get_id() != std::this_thread::get_id()) {
                done.push_back(std::move(*it));
                it = list.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& r : done) {
        r.thread.join();
        ObDereferenceObject(r.object);
    }
}
