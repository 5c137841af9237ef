// The HAL's start and stop: its two threads and the tables behind them.
#include "platform/kernel/hal.h"
#include "platform/kernel/hal_internal.h"

void HalStart() {
    KiDpcStart();
    KiInterruptStart();
}

void HalStop() {
    // Interrupts first: an ISR can queue DPCs, a DPC cannot raise an
    // interrupt by itself. DPCs queued before the stop still run; grants
    // that adapters owe happen among them, so the DMA tables go last.
    KiInterruptStop();
    KiDpcStop();
    HalDmaReset();
    HalMemoryReset();
}
