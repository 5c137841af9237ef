// Interrupt objects and the interrupt-delivery thread.
//
// Every line of the bus is level-sensitive and shareable. The bus wakes the
// delivery thread when a line goes up; while the line stays asserted the
// thread calls the ISRs connected to it in connection order until one claims
// the interrupt, then looks at the line again. A line that no ISR claims is
// masked and logged rather than delivered in a busy loop: it is unmasked
// when the line goes down and up again (a new assertion) or when an ISR
// connects to it. A line that ISRs keep claiming without it ever going down
// is an interrupt storm; it is masked the same way after STORM_LIMIT
// deliveries in a row.
//
// The bus reports an assertion after the raised level is visible, so the
// report may come after a pass of the ISRs that already served it. The bus's
// count of the line's assertions tells a served assertion from a new one: a
// declining ISR is asked once per assertion, as on a real shared line.
//
// Lock order: this module's mutex is never held while calling into the bus,
// because the bus calls the line listener from its own code.
#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/kernel/bus.h"
#include "platform/kernel/dbg.h"
#include "platform/kernel/hal_internal.h"
#include "platform/kernel/hal_test.h"

struct KINTERRUPT {
    PKSERVICE_ROUTINE serviceRoutine;
    PVOID serviceContext;
    PKSPIN_LOCK lock;  // the caller's, or ownLock
    KSPIN_LOCK ownLock;
    int line;
    KIRQL irql;
    KIRQL synchronizeIrql;
    KINTERRUPT_MODE mode;
    bool shared;
};

namespace {

constexpr int MAX_LINES = 64;
constexpr ULONG FIRST_VECTOR = 0x30;
// Levels above this one are the clock's and the system's own.
constexpr KIRQL MAX_DEVICE_LEVEL = 26;
constexpr unsigned STORM_LIMIT = 100000;

struct LineState {
    std::vector<KINTERRUPT*> connected;  // in connection order
    bool masked = false;
    bool pending = false;  // to be examined by the delivery thread
    // In the bus's count of the line's assertions: the last one a pass of
    // the ISRs began after (served by it), and the last one reported.
    ULONGLONG served = 0;
    ULONGLONG reported = 0;
};

struct InterruptTable {
    std::mutex mutex;
    std::condition_variable work;  // the delivery thread waits for pending lines
    std::condition_variable idle;  // disconnects wait for the running ISR
    std::array<LineState, MAX_LINES> lines;
    KINTERRUPT* running = nullptr;  // the object whose ISR is being called
    bool freeWhenReturned = false;  // `running` was disconnected by its own ISR
    bool examining = false;         // the delivery thread is on a line
    bool stopping = false;
    std::thread thread;
    std::thread::id threadId;
    NTSTATUS connectFailure = STATUS_SUCCESS;
};

InterruptTable& Table() {
    static InterruptTable t;
    return t;
}

bool ValidLine(int line) { return line >= 0 && line < MAX_LINES; }

// Called by the bus on the device's thread when a line goes up.
void OnLineAsserted(int line) {
    if (!ValidLine(line)) return;
    // Read before this module's mutex is taken (see the lock order above).
    const ULONGLONG assertions = bus::ReadLine(line).assertions;
    InterruptTable& t = Table();
    std::lock_guard lock(t.mutex);
    LineState& l = t.lines[line];
    l.reported = std::max(l.reported, assertions);
    // Served by a pass that began after it: asking the ISRs again would ask
    // a declining one twice for one assertion.
    if (l.reported <= l.served) return;
    l.masked = false;
    l.pending = true;
    t.work.notify_one();
}

enum class Outcome { Claimed, Unclaimed, Stop };

// One pass over the line's ISRs. Entered and left with the mutex held.
Outcome CallServiceRoutines(InterruptTable& t, std::unique_lock<std::mutex>& lock, int line) {
    const std::vector<KINTERRUPT*> snapshot = t.lines[line].connected;
    for (KINTERRUPT* candidate : snapshot) {
        if (t.stopping) return Outcome::Stop;
        auto& now = t.lines[line].connected;
        // Skip one disconnected since the snapshot (it may be freed by now;
        // only its address is compared).
        if (std::find(now.begin(), now.end(), candidate) == now.end()) continue;
        KINTERRUPT* obj = candidate;
        t.running = obj;
        lock.unlock();
        KiSetCurrentIrql(obj->synchronizeIrql);
        const bool locked = KiAcquireSpinLockRaw(obj->lock);
        const BOOLEAN claimed = obj->serviceRoutine(obj, obj->serviceContext);
        if (locked) KiReleaseSpinLockRaw(obj->lock);
        if (KeGetCurrentIrql() != obj->synchronizeIrql)
            KiReport("ISR_CHANGED_IRQL", "an ISR on line %d returned at level %u instead of %u", line,
                     KeGetCurrentIrql(), obj->synchronizeIrql);
        KiSetCurrentIrql(PASSIVE_LEVEL);
        lock.lock();
        t.running = nullptr;
        if (t.freeWhenReturned) {
            t.freeWhenReturned = false;
            delete obj;
        }
        t.idle.notify_all();
        if (claimed) return Outcome::Claimed;
    }
    return Outcome::Unclaimed;
}

// Delivers a line for as long as it stays asserted. Mutex held on entry and exit.
void ExamineLine(InterruptTable& t, std::unique_lock<std::mutex>& lock, int line) {
    unsigned inARow = 0;
    ULONGLONG runStart = 0;  // the assertion the current run of claims began on
    for (;;) {
        LineState& l = t.lines[line];
        if (t.stopping || l.masked) return;
        lock.unlock();
        const bus::LineStatus status = bus::ReadLine(line);
        lock.lock();
        if (!status.asserted) return;
        // The ISRs about to be called see every assertion counted so far.
        l.served = std::max(l.served, status.assertions);
        const Outcome outcome = CallServiceRoutines(t, lock, line);
        if (outcome == Outcome::Stop) return;
        if (outcome == Outcome::Claimed) {
            // A line that went down and up in between is busy, not stuck.
            if (inARow == 0 || status.assertions != runStart) {
                runStart = status.assertions;
                inARow = 0;
            }
            if (++inARow < STORM_LIMIT) continue;
        } else if (l.reported > l.served) {
            // A new assertion while the ISRs ran is a fresh interrupt, not
            // the one they declined: look again instead of masking it away.
            continue;
        }
        l.masked = true;
        const bool storm = outcome == Outcome::Claimed;
        lock.unlock();
        if (storm)
            DbgPrint("HAL: interrupt storm on line %d (claimed %u times without the line going down); line masked\n",
                     line, STORM_LIMIT);
        else
            DbgPrint("HAL: interrupt on line %d claimed by no service routine; line masked\n", line);
        lock.lock();
        return;
    }
}

void DeliveryThread() {
    InterruptTable& t = Table();
    std::unique_lock lock(t.mutex);
    while (!t.stopping) {
        int line = -1;
        for (int i = 0; i < MAX_LINES && line < 0; ++i)
            if (t.lines[i].pending) line = i;
        if (line < 0) {
            t.idle.notify_all();
            t.work.wait(lock);
            continue;
        }
        t.lines[line].pending = false;
        t.examining = true;
        ExamineLine(t, lock, line);
        t.examining = false;
    }
}

}  // namespace

ULONG HalLineToVector(int line) { return FIRST_VECTOR + static_cast<ULONG>(line); }

KIRQL HalLineToIrql(int line) { return static_cast<KIRQL>(std::min(DEVICE_LEVEL_BASE + line, int{MAX_DEVICE_LEVEL})); }

int HalVectorToLine(ULONG vector) {
    if (vector < FIRST_VECTOR || vector >= FIRST_VECTOR + MAX_LINES) return -1;
    return static_cast<int>(vector - FIRST_VECTOR);
}

NTSTATUS IoConnectInterrupt(PKINTERRUPT* interruptObject, PKSERVICE_ROUTINE serviceRoutine, PVOID serviceContext,
                            PKSPIN_LOCK spinLock, ULONG vector, KIRQL irql, KIRQL synchronizeIrql,
                            KINTERRUPT_MODE interruptMode, BOOLEAN shareVector, KAFFINITY processorEnableMask,
                            BOOLEAN floatingSave) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        KiReport("IRQL_NOT_LESS_OR_EQUAL", "IoConnectInterrupt at level %u", KeGetCurrentIrql());
    if (!interruptObject) return STATUS_INVALID_PARAMETER;
    *interruptObject = nullptr;
    const int line = HalVectorToLine(vector);
    if (!serviceRoutine || line < 0 || irql < DEVICE_LEVEL_BASE || synchronizeIrql < irql ||
        synchronizeIrql > HIGH_LEVEL)
        return STATUS_INVALID_PARAMETER;

    InterruptTable& t = Table();
    std::unique_lock lock(t.mutex);
    if (!NT_SUCCESS(t.connectFailure)) return t.connectFailure;
    LineState& l = t.lines[line];
    // Sharing needs the consent of everyone on the line.
    const bool conflict =
        !l.connected.empty() &&
        (!shareVector || std::any_of(l.connected.begin(), l.connected.end(), [](auto* o) { return !o->shared; }));
    if (conflict) return STATUS_INVALID_PARAMETER;

    // Every line here is level-sensitive; a Latched connection is served the
    // same way, which is what an edge would give for a level that goes up
    // and is serviced once.
    auto* obj = new KINTERRUPT{serviceRoutine, serviceContext, nullptr, 0, line, irql, synchronizeIrql,
                               interruptMode, shareVector != FALSE};
    obj->lock = spinLock ? spinLock : &obj->ownLock;
    l.connected.push_back(obj);
    // A line masked because nobody claimed it gets another chance with the
    // new ISR, and a line that was already up is delivered at once.
    l.masked = false;
    l.pending = true;
    t.work.notify_one();
    *interruptObject = obj;
    const bool delivering = t.thread.joinable() && !t.stopping;
    lock.unlock();
    // A bus reset since the start dropped the listener; the machine is set
    // up again before drivers connect, so connecting is when to be sure the
    // bus still wakes the delivery thread.
    if (delivering) bus::SetLineListener(OnLineAsserted);
    return STATUS_SUCCESS;
}

void IoDisconnectInterrupt(PKINTERRUPT interruptObject) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        KiReport("IRQL_NOT_LESS_OR_EQUAL", "IoDisconnectInterrupt at level %u", KeGetCurrentIrql());
    if (!interruptObject) return;
    InterruptTable& t = Table();
    std::unique_lock lock(t.mutex);
    bool found = false;
    for (LineState& l : t.lines) {
        auto it = std::find(l.connected.begin(), l.connected.end(), interruptObject);
        if (it == l.connected.end()) continue;
        l.connected.erase(it);
        found = true;
        break;
    }
    if (!found) {
        lock.unlock();
        KiReport("INTERRUPT_NOT_CONNECTED", "IoDisconnectInterrupt of %p, which is not connected",
                 static_cast<void*>(interruptObject));
        return;
    }
    // From its own ISR (a level violation, reported above) the object is
    // still in use below us: the delivery thread frees it when the ISR returns.
    if (std::this_thread::get_id() == t.threadId && t.running == interruptObject) {
        t.freeWhenReturned = true;
        return;
    }
    // Its ISR may be running right now on the delivery thread; the caller
    // frees what the ISR touches as soon as this returns.
    t.idle.wait(lock, [&] { return t.running != interruptObject; });
    lock.unlock();
    delete interruptObject;
}

BOOLEAN KeSynchronizeExecution(PKINTERRUPT interrupt, PKSYNCHRONIZE_ROUTINE routine, PVOID context) {
    if (!interrupt || !routine) {
        KiReport("INVALID_PARAMETER", "KeSynchronizeExecution without %s", interrupt ? "a routine" : "an interrupt");
        return FALSE;
    }
    KIRQL old;
    KeRaiseIrql(interrupt->synchronizeIrql, &old);
    const bool locked = KiAcquireSpinLockRaw(interrupt->lock);
    const BOOLEAN result = routine(context);
    if (locked) KiReleaseSpinLockRaw(interrupt->lock);
    KeLowerIrql(old);
    return result;
}

void HalTestSetConnectFailure(NTSTATUS status) {
    InterruptTable& t = Table();
    std::lock_guard lock(t.mutex);
    t.connectFailure = status;
}

bool HalTestLineMasked(int line) {
    if (!ValidLine(line)) return false;
    InterruptTable& t = Table();
    std::lock_guard lock(t.mutex);
    return t.lines[line].masked;
}

void HalTestWaitDeliveryIdle() {
    InterruptTable& t = Table();
    std::unique_lock lock(t.mutex);
    t.idle.wait(lock, [&] {
        if (!t.thread.joinable() || t.stopping) return true;
        return !t.examining && std::none_of(t.lines.begin(), t.lines.end(), [](auto& l) { return l.pending; });
    });
}

void KiInterruptStart() {
    InterruptTable& t = Table();
    {
        std::lock_guard lock(t.mutex);
        if (t.thread.joinable()) return;
        t.stopping = false;
        t.thread = std::thread(DeliveryThread);
        t.threadId = t.thread.get_id();
    }
    bus::SetLineListener(OnLineAsserted);
    // Lines that went up before the listener was there.
    std::lock_guard lock(t.mutex);
    for (LineState& l : t.lines) l.pending = true;
    t.work.notify_one();
}

void KiInterruptStop() {
    InterruptTable& t = Table();
    bus::SetLineListener(nullptr);
    std::thread thread;
    {
        std::lock_guard lock(t.mutex);
        t.stopping = true;
        t.work.notify_one();
        thread = std::move(t.thread);
        t.idle.notify_all();
    }
    if (thread.joinable()) thread.join();
    std::lock_guard lock(t.mutex);
    // Objects a driver never disconnected go with the tables: the next boot
    // starts with no line connected.
    for (LineState& l : t.lines) {
        for (KINTERRUPT* obj : l.connected) delete obj;
        l = LineState{};
    }
    t.running = nullptr;
    t.freeWhenReturned = false;
    t.examining = false;
    t.threadId = {};
    t.connectFailure = STATUS_SUCCESS;
    t.stopping = false;
}
