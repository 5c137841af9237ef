// A small WDM driver for the kernel's tests: a named device with a
// \DosDevices link and a device interface, buffered and direct requests, a
// held (pending) request, a StartIo queue with a cancel routine written the
// usual way, an event referenced by handle and set from a DPC, and requests
// that break verifier rules on purpose.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/kernel/io.h"
#include "platform/kernel/wdm.h"

// {5C0E2A51-0D39-4C7B-9F1E-3B7A2E6D4C10}
constexpr GUID KTEST_INTERFACE = {0x5C0E2A51, 0x0D39, 0x4C7B, {0x9F, 0x1E, 0x3B, 0x7A, 0x2E, 0x6D, 0x4C, 0x10}};
constexpr const char* KTEST_ROOT_ID = "ROOT\\KTEST";
constexpr const char* KTEST_PCI_ID = "PCI\\VEN_7E57&DEV_0001";

constexpr ULONG KTEST_FILL = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG KTEST_IN_DIRECT = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_IN_DIRECT, FILE_ANY_ACCESS);
constexpr ULONG KTEST_OUT_DIRECT = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x902, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
constexpr ULONG KTEST_HOLD = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x903, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG KTEST_QUEUE = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x904, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG KTEST_SET_EVENT = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x905, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG KTEST_SIGNAL_DPC = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x906, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Rule breakers.
constexpr ULONG KTEST_BAD_COMPLETE_TWICE = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x910, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG KTEST_BAD_CANCEL_ROUTINE = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x911, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG KTEST_BAD_PENDING_STATUS = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x912, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG KTEST_BAD_INFORMATION = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x913, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG KTEST_BAD_WAIT_AT_DISPATCH = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x914, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG KTEST_BAD_CANCEL_LOCK_LEVEL = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x915, METHOD_BUFFERED, FILE_ANY_ACCESS);

// KTEST_QUEUE input: {sequence, mode}.
enum KtestQueueMode : ULONG { QUEUE_COMPLETE_IN_STARTIO = 0, QUEUE_HOLD_AS_CURRENT = 1 };

// What the driver saw, for the tests to read (one device at a time).
struct KtestState {
    std::mutex mutex;
    std::vector<ULONG> startOrder;            // sequence numbers in StartIo order
    std::vector<PFILE_OBJECT> cleanups;       // file objects of clean-up requests
    std::vector<ULONG> fillSawSystemBuffer;   // 1 when KTEST_FILL had a system buffer
    std::vector<ULONG> directSawMdl;          // 1 when a direct request had an MDL
    std::atomic<int> startIoDepth{0};
    std::atomic<int> startIoMaxDepth{0};
    std::atomic<int> carriedOut{0};
    std::atomic<int> cancelled{0};
    std::atomic<bool> doubleHandled{false};
    PIRP heldAsCurrent = nullptr;  // QUEUE_HOLD_AS_CURRENT, under mutex
    std::vector<uint8_t> written;  // last write's bytes
    // Start request as seen.
    NTSTATUS lastStartStatus = STATUS_PENDING;
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> raw, translated;
    int surpriseRemovals = 0, removes = 0, queryRemoves = 0;
    ULONG registryValue = 0xFFFFFFFF;  // "Parameters\TestValue" read at DriverEntry
    int driverEntries = 0, unloads = 0;
};
KtestState& Ktest();
void KtestReset();

NTSTATUS KtestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
// Completes the request held by KTEST_HOLD (from any thread at passive level).
bool KtestCompleteHeld(NTSTATUS status, ULONG_PTR information);
// Completes the queue's current request held by QUEUE_HOLD_AS_CURRENT and starts the next.
bool KtestReleaseCurrent();
// Requests held by KTEST_HOLD right now.
size_t KtestHeldCount();
