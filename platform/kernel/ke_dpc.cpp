// Deferred procedure calls: one queue, one DPC thread at DISPATCH_LEVEL.
//
// Interrupt service routines queue DPCs from the interrupt-delivery thread
// and drivers from any thread, so insertion takes the queue's mutex; that
// mutex is also what orders an ISR's writes before its DPC's reads for
// ThreadSanitizer. Routines run with the mutex released: a DPC may queue
// itself or another one again.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/kernel/hal_internal.h"

namespace {

struct DpcQueue {
    std::mutex mutex;
    std::condition_variable work;  // the DPC thread waits for insertions
    std::condition_variable done;  // flushers wait for routines to end
    KDPC* head = nullptr;
    KDPC* tail = nullptr;
    ULONGLONG nextSequence = 1;
    ULONGLONG runningSequence = 0;  // 0: no routine is running
    bool running = false;           // the DPC thread is up
    bool stopping = false;
    ULONGLONG lastBeforeStop = 0;   // DPCs up to this one still run at a stop
    std::thread thread;
    std::thread::id threadId;
};

DpcQueue& Queue() {
    static DpcQueue q;
    return q;
}

// Under the mutex.
void Unlink(DpcQueue& q, KDPC* dpc) {
    KDPC* prev = nullptr;
    for (KDPC* p = q.head; p; prev = p, p = p->Next) {
        if (p != dpc) continue;
        (prev ? prev->Next : q.head) = p->Next;
        if (q.tail == p) q.tail = prev;
        p->Next = nullptr;
        p->Inserted = 0;
        return;
    }
}

void DpcThread() {
    DpcQueue& q = Queue();
    std::unique_lock lock(q.mutex);
    for (;;) {
        q.work.wait(lock, [&] { return q.head != nullptr || q.stopping; });
        KDPC* dpc = q.head;
        // At a stop, what was queued before it still runs (nothing queued is
        // lost); what those routines queue again is dropped, or a DPC that
        // requeues itself would keep the stop from ever ending.
        if (!dpc || (q.stopping && dpc->Sequence > q.lastBeforeStop)) break;
        Unlink(q, dpc);
        q.runningSequence = dpc->Sequence;
        const PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
        void* const context = dpc->DeferredContext;
        void* const argument1 = dpc->SystemArgument1;
        void* const argument2 = dpc->SystemArgument2;
        lock.unlock();
        // The routine may free its own KDPC: nothing touches it afterwards.
        KiSetCurrentIrql(DISPATCH_LEVEL);
        if (routine) routine(dpc, context, argument1, argument2);
        if (KeGetCurrentIrql() != DISPATCH_LEVEL) {
            KiReport("IRQL_NOT_DISPATCH_LEVEL", "a DPC routine returned at level %u", KeGetCurrentIrql());
            KiSetCurrentIrql(DISPATCH_LEVEL);
        }
        lock.lock();
        q.runningSequence = 0;
        q.done.notify_all();
    }
    while (KDPC* dpc = q.head) Unlink(q, dpc);
    q.running = false;
    q.done.notify_all();
}

}  // namespace

void KeInitializeDpc(PKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context) {
    dpc->DeferredRoutine = routine;
    dpc->DeferredContext = context;
    dpc->SystemArgument1 = nullptr;
    dpc->SystemArgument2 = nullptr;
    dpc->Inserted = 0;
    dpc->Next = nullptr;
    dpc->Sequence = 0;
}

BOOLEAN KeInsertQueueDpc(PKDPC dpc, PVOID systemArgument1, PVOID systemArgument2) {
    DpcQueue& q = Queue();
    std::lock_guard lock(q.mutex);
    if (dpc->Inserted) return FALSE;  // it runs once, with the first arguments
    dpc->Inserted = 1;
    dpc->SystemArgument1 = systemArgument1;
    dpc->SystemArgument2 = systemArgument2;
    dpc->Sequence = q.nextSequence++;
    dpc->Next = nullptr;
    (q.tail ? q.tail->Next : q.head) = dpc;
    q.tail = dpc;
    q.work.notify_one();
    return TRUE;
}

BOOLEAN KeRemoveQueueDpc(PKDPC dpc) {
    DpcQueue& q = Queue();
    std::lock_guard lock(q.mutex);
    if (!dpc->Inserted) return FALSE;
    Unlink(q, dpc);
    q.done.notify_all();
    return TRUE;
}

void KeFlushQueuedDpcs() {
    DpcQueue& q = Queue();
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        KiReport("WAIT_AT_RAISED_IRQL", "KeFlushQueuedDpcs at level %u", KeGetCurrentIrql());
        return;  // waiting here could wait for the caller's own DPC
    }
    std::unique_lock lock(q.mutex);
    const ULONGLONG last = q.nextSequence - 1;
    // The queue is in insertion order, so its head tells whether anything
    // queued up to `last` is still waiting. Without a DPC thread nothing
    // would ever end the wait; the queue then runs at the next start.
    q.done.wait(lock, [&] {
        if (!q.running) return true;
        const bool runningOld = q.runningSequence != 0 && q.runningSequence <= last;
        const bool queuedOld = q.head != nullptr && q.head->Sequence <= last;
        return !runningOld && !queuedOld;
    });
}

void KiDpcStart() {
    DpcQueue& q = Queue();
    std::lock_guard lock(q.mutex);
    if (q.running) return;
    q.stopping = false;
    q.running = true;
    q.thread = std::thread(DpcThread);
    q.threadId = q.thread.get_id();
}

void KiDpcStop() {
    DpcQueue& q = Queue();
    std::thread thread;
    {
        std::lock_guard lock(q.mutex);
        if (!q.thread.joinable()) {
            // Never started: a stop still leaves the queue empty.
            while (KDPC* dpc = q.head) Unlink(q, dpc);
            return;
        }
        q.stopping = true;
        q.lastBeforeStop = q.nextSequence - 1;
        q.work.notify_one();
        thread = std::move(q.thread);
    }
    thread.join();
    std::lock_guard lock(q.mutex);
    q.stopping = false;
    q.threadId = {};
}
