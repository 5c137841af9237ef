// Test control of the kernel core and the HAL: fault injection and the
// timing of adapter-channel grants. HalStop resets every knob.
#pragma once

#include <functional>

#include "platform/kernel/ntdef.h"

// IoConnectInterrupt fails with this status while it is a failure status
// (STATUS_SUCCESS: connects work again).
void HalTestSetConnectFailure(NTSTATUS status);
// MmMapIoSpace returns NULL while set.
void HalTestSetMapFailure(bool fail);
// IoGetDmaAdapter returns NULL while set.
void HalTestSetNoAdapter(bool fail);
// AllocateCommonBuffer returns NULL while set.
void HalTestSetCommonBufferFailure(bool fail);
// While set, AllocateAdapterChannel never runs the execution routine inside
// the call: it queues the request and the DPC thread grants it, as when the
// channel was busy.
void HalTestSetGrantLater(bool later);
// Called on the caller's thread as AllocateAdapterChannel begins, before the
// request is queued or granted and with no lock of the HAL held: a test holds
// the caller there (empty: none).
void HalTestSetChannelRequestHook(std::function<void()> hook);

// Returns when the interrupt-delivery thread has nothing left to examine
// (every asserted line delivered, claimed or masked), or is not running.
void HalTestWaitDeliveryIdle();
// True while the line is masked because no service routine claimed it.
bool HalTestLineMasked(int line);
// Number of mappings, adapters and common buffers currently outstanding.
size_t HalTestOutstandingMappings();
size_t HalTestOutstandingCommonBuffers();
