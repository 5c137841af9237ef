// Kernel core: interrupt request levels, spin locks, interlocked operations,
// deferred procedure calls and interrupt objects. Driver-facing; Windows
// names and signatures.
#pragma once

#include "platform/kernel/ntdef.h"

// ---- IRQL (tracked per thread) ----
// Raising to a lower level or lowering to a higher one is reported to the
// verifier and leaves the level as it was.
KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL newIrql, KIRQL* oldIrql);
void KeLowerIrql(KIRQL newIrql);
KIRQL KeRaiseIrqlToDpcLevel();

// ---- spin locks ----
// Acquiring raises to DISPATCH_LEVEL (the AtDpcLevel forms require it
// already). A second acquire by the holder, or a release by a thread that
// does not hold the lock, is reported to the verifier and not carried out.
using KSPIN_LOCK = ULONG_PTR;
using PKSPIN_LOCK = KSPIN_LOCK*;
void KeInitializeSpinLock(PKSPIN_LOCK lock);
void KeAcquireSpinLock(PKSPIN_LOCK lock, KIRQL* oldIrql);
void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql);
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock);

// ---- interlocked operations (full barriers) ----
LONG InterlockedIncrement(volatile LONG* target);
LONG InterlockedDecrement(volatile LONG* target);
LONG InterlockedExchange(volatile LONG* target, LONG value);
LONG InterlockedCompareExchange(volatile LONG* target, LONG exchange, LONG comparand);
LONG InterlockedExchangeAdd(volatile LONG* target, LONG value);
PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value);
PVOID InterlockedCompareExchangePointer(PVOID volatile* target, PVOID exchange, PVOID comparand);

// Busy-waits the given number of microseconds (allowed at any level).
void KeStallExecutionProcessor(ULONG microseconds);

// ---- deferred procedure calls (one DPC thread, dispatch level) ----
struct KDPC;
using PKDPC = KDPC*;
using PKDEFERRED_ROUTINE = void (*)(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1, PVOID systemArgument2);
struct KDPC {
    PKDEFERRED_ROUTINE DeferredRoutine = nullptr;
    PVOID DeferredContext = nullptr;
    PVOID SystemArgument1 = nullptr;
    PVOID SystemArgument2 = nullptr;
    volatile LONG Inserted = 0;  // owned by the DPC queue
    KDPC* Next = nullptr;        // owned by the DPC queue
    ULONGLONG Sequence = 0;      // owned by the DPC queue: order of insertion
};
void KeInitializeDpc(PKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context);
// FALSE when the DPC was already queued (it then runs once).
BOOLEAN KeInsertQueueDpc(PKDPC dpc, PVOID systemArgument1, PVOID systemArgument2);
// TRUE when the DPC was queued and is now taken off the queue.
BOOLEAN KeRemoveQueueDpc(PKDPC dpc);
// Returns when every DPC queued before the call has run or been removed,
// including one whose routine is running. Passive level only.
void KeFlushQueuedDpcs();

// ---- interrupt objects ----
struct KINTERRUPT;
using PKINTERRUPT = KINTERRUPT*;
using PKSERVICE_ROUTINE = BOOLEAN (*)(PKINTERRUPT interrupt, PVOID serviceContext);
using PKSYNCHRONIZE_ROUTINE = BOOLEAN (*)(PVOID synchronizeContext);
using KAFFINITY = ULONG_PTR;
enum KINTERRUPT_MODE { LevelSensitive = 0, Latched = 1 };

// IoConnectInterrupt: the vector and level are the translated resource's;
// ShareVector lets other ISRs share the line (everyone on a line must agree
// to share). Passive level. STATUS_INVALID_PARAMETER for a vector that is no
// line's, a synchronize level below the line's level, or a sharing conflict.
//
// Delivery: ISRs run on the one interrupt-delivery thread, at their
// synchronize level, under their interrupt lock (the caller's spinLock when
// given, else the object's own). While a line stays asserted its ISRs are
// called in connection order until one returns TRUE, then the line is looked
// at again. A line that no ISR claims is masked and logged (DbgPrint) until it
// is deasserted and asserted again or an ISR connects to it; so is a line
// claimed over and over without ever going down (an interrupt storm).
// Latched connections are served like level-sensitive ones: every line of
// this bus is level-sensitive.
NTSTATUS IoConnectInterrupt(PKINTERRUPT* interruptObject, PKSERVICE_ROUTINE serviceRoutine, PVOID serviceContext,
                            PKSPIN_LOCK spinLock, ULONG vector, KIRQL irql, KIRQL synchronizeIrql,
                            KINTERRUPT_MODE interruptMode, BOOLEAN shareVector, KAFFINITY processorEnableMask,
                            BOOLEAN floatingSave);
// Waits for a running service routine of this object to return. Passive level.
void IoDisconnectInterrupt(PKINTERRUPT interruptObject);
// Runs the routine at the interrupt's synchronize level under its interrupt
// lock, so that it never overlaps the ISR. Any level up to that one.
BOOLEAN KeSynchronizeExecution(PKINTERRUPT interrupt, PKSYNCHRONIZE_ROUTINE routine, PVOID context);

// Translation between the bus's interrupt lines and the vectors and levels
// that appear in translated resource lists: vector = 0x30 + line; level =
// DEVICE_LEVEL_BASE + line, at most 26 (above are the clock's and the
// system's).
ULONG HalLineToVector(int line);
KIRQL HalLineToIrql(int line);
int HalVectorToLine(ULONG vector);  // -1 when the vector is no line's
