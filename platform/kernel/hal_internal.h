// What the kernel core and the HAL share between their own source files.
// Not for drivers.
#pragma once

#include "platform/kernel/ke.h"

// Reports a rule violation to the verifier with a printf-style detail.
void KiReport(const char* rule, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The lock word alone, without a change of IRQL (the interrupt-delivery
// thread sets its level itself). Acquire is false when the caller already
// holds the lock (reported, not taken).
bool KiAcquireSpinLockRaw(PKSPIN_LOCK lock);
void KiReleaseSpinLockRaw(PKSPIN_LOCK lock);

// The kernel's own threads set their level directly.
void KiSetCurrentIrql(KIRQL irql);

// Lifecycle of the pieces that HalStart and HalStop drive.
void KiDpcStart();
void KiDpcStop();
void KiInterruptStart();
void KiInterruptStop();
void HalDmaReset();
void HalMemoryReset();
