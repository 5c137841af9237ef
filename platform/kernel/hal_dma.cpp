// DMA adapters for bus-master devices: common buffers, adapter channels with
// map registers, and mapped transfers.
//
// A device reaches host memory only through what this file registers with
// the bus: each common buffer for as long as it is allocated, and each
// mapped transfer from MapTransfer until FlushAdapterBuffers.
//
// Adapter channels are granted in request order. A grant that cannot happen
// inside AllocateAdapterChannel (channel or map registers busy, or the
// grant-later knob) happens on the DPC thread, through one DPC per adapter
// that is queued whenever something is given back.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/kernel/bus.h"
#include "platform/kernel/hal.h"
#include "platform/kernel/hal_internal.h"
#include "platform/kernel/hal_test.h"
#include "platform/kernel/io.h"

namespace {

struct AdapterObject;

struct Mapping {
    uint64_t busAddress;
    void* host;
    ULONG length;
};

// What a mapRegisterBase points at: one grant's map registers.
struct MapRegisterFile {
    AdapterObject* adapter;
    ULONG count;
    ULONGLONG grant;  // which grant of the adapter's channel it came with
    std::vector<Mapping> mapped;
};

struct ChannelRequest {
    PDEVICE_OBJECT device;
    ULONG mapRegisters;
    PDRIVER_CONTROL routine;
    PVOID context;
};

struct AdapterObject : DMA_ADAPTER {
    ULONG mapRegisters = 0;      // granted at IoGetDmaAdapter
    ULONG freeMapRegisters = 0;
    bool channelBusy = false;
    ULONGLONG grants = 0;                         // channel grants so far
    MapRegisterFile* channelRegisters = nullptr;  // held with the channel
    std::set<MapRegisterFile*> keptRegisters;     // kept without it (DeallocateObjectKeepRegisters)
    std::deque<ChannelRequest> waiting;
    KDPC grantDpc;
};

struct CommonBuffer {
    AdapterObject* adapter;
    uint64_t busAddress;
    ULONG length;
};

struct DmaState {
    std::mutex mutex;
    std::set<AdapterObject*> adapters;
    std::map<void*, CommonBuffer> commonBuffers;  // by host address
    bool noAdapter = false;
    bool commonBufferFailure = false;
    bool grantLater = false;
    std::function<void()> channelRequestHook;
};

DmaState& D() {
    static DmaState d;
    return d;
}

AdapterObject* Adapter(PDMA_ADAPTER a) { return static_cast<AdapterObject*>(a); }

// Under the mutex. Takes the registers' mappings away from the device.
void ReleaseRegisters(AdapterObject* adapter, MapRegisterFile* file) {
    for (const Mapping& m : file->mapped) bus::UnregisterDmaRegion(m.busAddress);
    adapter->freeMapRegisters += file->count;
    delete file;
}

// Under the mutex: someone waits and something was given back.
void WakeWaiters(AdapterObject* adapter) {
    if (!adapter->waiting.empty()) KeInsertQueueDpc(&adapter->grantDpc, nullptr, nullptr);
}

// Under the mutex: the next waiting request if the channel and its map
// registers are free, with the channel now taken for it.
bool TakeNextGrant(AdapterObject* adapter, ChannelRequest& request, MapRegisterFile*& file) {
    if (adapter->channelBusy || adapter->waiting.empty()) return false;
    if (adapter->waiting.front().mapRegisters > adapter->freeMapRegisters) return false;
    request = adapter->waiting.front();
    adapter->waiting.pop_front();
    adapter->channelBusy = true;
    adapter->freeMapRegisters -= request.mapRegisters;
    // The channel holds the registers from now on: the execution routine
    // maps transfers with them, and may see its channel freed (by its own
    // call or from another thread) before it even returns.
    file = new MapRegisterFile{adapter, request.mapRegisters, ++adapter->grants, {}};
    adapter->channelRegisters = file;
    return true;
}

// Dispatch level, with the mutex released: runs the execution routine and
// does what its result asks.
void RunGrant(AdapterObject* adapter, const ChannelRequest& request, MapRegisterFile* file) {
    const PIRP irp = request.device ? request.device->CurrentIrp : nullptr;
    const ULONGLONG grant = file->grant;
    const IO_ALLOCATION_ACTION action = request.routine(request.device, irp, file, request.context);
    DmaState& d = D();
    std::unique_lock lock(d.mutex);
    // Freed already (FreeAdapterChannel during the routine): nothing of this
    // grant is left to give back, and `file` may be gone.
    const bool stillHeld = adapter->channelBusy && adapter->channelRegisters &&
                           adapter->channelRegisters->grant == grant;
    if (!stillHeld) return;
    switch (action) {
    case KeepObject:
        return;
    case DeallocateObjectKeepRegisters:
        adapter->keptRegisters.insert(file);
        break;
    case DeallocateObject:
        ReleaseRegisters(adapter, file);
        break;
    default:
        lock.unlock();
        KiReport("INVALID_ALLOCATION_ACTION", "execution routine returned %d; channel kept", static_cast<int>(action));
        return;
    }
    adapter->channelRegisters = nullptr;
    adapter->channelBusy = false;
    WakeWaiters(adapter);
}

// DPC thread: grants for as long as requests wait and the channel is free.
void GrantDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* adapter = static_cast<AdapterObject*>(context);
    for (;;) {
        ChannelRequest request;
        MapRegisterFile* file;
        {
            std::lock_guard lock(D().mutex);
            if (!TakeNextGrant(adapter, request, file)) return;
        }
        RunGrant(adapter, request, file);
    }
}

void RequirePassiveLevel(const char* what) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        KiReport("IRQL_NOT_LESS_OR_EQUAL", "%s at level %u", what, KeGetCurrentIrql());
}

void RequireDispatchLevel(const char* what) {
    if (KeGetCurrentIrql() != DISPATCH_LEVEL)
        KiReport("IRQL_NOT_DISPATCH_LEVEL", "%s at level %u", what, KeGetCurrentIrql());
}

// ---- DMA_OPERATIONS ----

void PutDmaAdapter(PDMA_ADAPTER dmaAdapter);

PVOID AllocateCommonBuffer(PDMA_ADAPTER dmaAdapter, ULONG length, PHYSICAL_ADDRESS* logicalAddress,
                           BOOLEAN cacheEnabled) {
    RequirePassiveLevel("AllocateCommonBuffer");
    if (logicalAddress) logicalAddress->QuadPart = 0;
    if (length == 0 || !logicalAddress) return nullptr;
    DmaState& d = D();
    std::lock_guard lock(d.mutex);
    if (d.commonBufferFailure) return nullptr;
    const size_t rounded = (size_t{length} + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE;
    void* host = std::aligned_alloc(PAGE_SIZE, rounded);
    if (!host) return nullptr;
    const uint64_t busAddress = bus::AllocateBusAddress(length);
    if (busAddress == 0) {
        std::free(host);
        return nullptr;
    }
    std::memset(host, 0, rounded);
    // Exactly the length asked for: the rounding up is not the device's.
    bus::RegisterDmaRegion(busAddress, host, length);
    d.commonBuffers.emplace(host, CommonBuffer{Adapter(dmaAdapter), busAddress, length});
    logicalAddress->QuadPart = static_cast<LONGLONG>(busAddress);
    return host;
}

void FreeCommonBuffer(PDMA_ADAPTER dmaAdapter, ULONG length, PHYSICAL_ADDRESS logicalAddress, PVOID virtualAddress,
                      BOOLEAN cacheEnabled) {
    RequirePassiveLevel("FreeCommonBuffer");
    DmaState& d = D();
    std::unique_lock lock(d.mutex);
    auto it = d.commonBuffers.find(virtualAddress);
    if (it == d.commonBuffers.end() || it->second.adapter != Adapter(dmaAdapter) ||
        it->second.busAddress != static_cast<uint64_t>(logicalAddress.QuadPart) || it->second.length != length) {
        lock.unlock();
        KiReport("FREE_OF_UNKNOWN_COMMON_BUFFER",
                 "FreeCommonBuffer of %p (length 0x%x) does not match a buffer of this adapter", virtualAddress,
                 length);
        return;
    }
    bus::UnregisterDmaRegion(it->second.busAddress);
    std::free(it->first);
    d.commonBuffers.erase(it);
}

NTSTATUS AllocateAdapterChannel(PDMA_ADAPTER dmaAdapter, PDEVICE_OBJECT deviceObject, ULONG numberOfMapRegisters,
                                PDRIVER_CONTROL executionRoutine, PVOID context) {
    RequireDispatchLevel("AllocateAdapterChannel");
    AdapterObject* adapter = Adapter(dmaAdapter);
    if (!executionRoutine) return STATUS_INVALID_PARAMETER;
    std::function<void()> hook;
    {
        std::lock_guard lock(D().mutex);
        hook = D().channelRequestHook;
    }
    if (hook) hook();
    ChannelRequest request;
    MapRegisterFile* file;
    {
        DmaState& d = D();
        std::lock_guard lock(d.mutex);
        // More than the adapter has would never be granted.
        if (numberOfMapRegisters > adapter->mapRegisters) return STATUS_INSUFFICIENT_RESOURCES;
        adapter->waiting.push_back({deviceObject, numberOfMapRegisters, executionRoutine, context});
        if (d.grantLater) {
            WakeWaiters(adapter);
            return STATUS_SUCCESS;
        }
        // Behind earlier waiters, or with the channel busy, the request
        // waits for the DPC that the next give-back queues.
        if (adapter->waiting.size() > 1 || !TakeNextGrant(adapter, request, file)) return STATUS_SUCCESS;
    }
    // The routine's contract is dispatch level, even for a caller that broke
    // its own (reported above).
    KIRQL old;
    const bool raise = KeGetCurrentIrql() < DISPATCH_LEVEL;
    if (raise) KeRaiseIrql(DISPATCH_LEVEL, &old);
    RunGrant(adapter, request, file);
    if (raise) KeLowerIrql(old);
    return STATUS_SUCCESS;
}

void FreeAdapterChannel(PDMA_ADAPTER dmaAdapter) {
    RequireDispatchLevel("FreeAdapterChannel");
    AdapterObject* adapter = Adapter(dmaAdapter);
    std::unique_lock lock(D().mutex);
    if (!adapter->channelBusy) {
        lock.unlock();
        KiReport("ADAPTER_CHANNEL_NOT_HELD", "FreeAdapterChannel of adapter %p whose channel is free",
                 static_cast<void*>(adapter));
        return;
    }
    if (adapter->channelRegisters) ReleaseRegisters(adapter, adapter->channelRegisters);
    adapter->channelRegisters = nullptr;
    adapter->channelBusy = false;
    WakeWaiters(adapter);
}

void FreeMapRegisters(PDMA_ADAPTER dmaAdapter, PVOID mapRegisterBase, ULONG numberOfMapRegisters) {
    RequireDispatchLevel("FreeMapRegisters");
    AdapterObject* adapter = Adapter(dmaAdapter);
    auto* file = static_cast<MapRegisterFile*>(mapRegisterBase);
    std::unique_lock lock(D().mutex);
    auto it = adapter->keptRegisters.find(file);
    if (it == adapter->keptRegisters.end() || file->count != numberOfMapRegisters) {
        lock.unlock();
        KiReport("MAP_REGISTERS_NOT_HELD", "FreeMapRegisters of %p (%u registers) that this adapter did not keep",
                 mapRegisterBase, numberOfMapRegisters);
        return;
    }
    adapter->keptRegisters.erase(it);
    ReleaseRegisters(adapter, file);
    WakeWaiters(adapter);
}

// Under the mutex: whether the base is a live grant of this adapter.
bool KnownRegisters(AdapterObject* adapter, MapRegisterFile* file) {
    return file && (file == adapter->channelRegisters || adapter->keptRegisters.count(file) != 0);
}

PHYSICAL_ADDRESS MapTransfer(PDMA_ADAPTER dmaAdapter, PMDL mdl, PVOID mapRegisterBase, PVOID currentVa, PULONG length,
                             BOOLEAN writeToDevice) {
    PHYSICAL_ADDRESS result{};
    AdapterObject* adapter = Adapter(dmaAdapter);
    auto* file = static_cast<MapRegisterFile*>(mapRegisterBase);
    std::unique_lock lock(D().mutex);
    if (!length || !currentVa || !KnownRegisters(adapter, file)) {
        if (length) *length = 0;
        lock.unlock();
        KiReport("MAP_TRANSFER_WITHOUT_REGISTERS", "MapTransfer with map register base %p not held", mapRegisterBase);
        return result;
    }
    // Each register maps one page; a buffer that starts inside a page uses
    // that page's register too.
    ULONG used = 0;
    for (const Mapping& m : file->mapped)
        used += static_cast<ULONG>((reinterpret_cast<uintptr_t>(m.host) % PAGE_SIZE + m.length + PAGE_SIZE - 1) /
                                   PAGE_SIZE);
    const uintptr_t offset = reinterpret_cast<uintptr_t>(currentVa) % PAGE_SIZE;
    const uint64_t reach = used >= file->count ? 0 : uint64_t{file->count - used} * PAGE_SIZE - offset;
    *length = static_cast<ULONG>(std::min<uint64_t>(*length, reach));
    if (*length == 0) return result;
    const uint64_t busAddress = bus::AllocateBusAddress(*length);
    if (busAddress == 0) {
        *length = 0;
        return result;
    }
    bus::RegisterDmaRegion(busAddress, currentVa, *length);
    file->mapped.push_back({busAddress, currentVa, *length});
    result.QuadPart = static_cast<LONGLONG>(busAddress);
    return result;
}

BOOLEAN FlushAdapterBuffers(PDMA_ADAPTER dmaAdapter, PMDL mdl, PVOID mapRegisterBase, PVOID currentVa, ULONG length,
                            BOOLEAN writeToDevice) {
    AdapterObject* adapter = Adapter(dmaAdapter);
    auto* file = static_cast<MapRegisterFile*>(mapRegisterBase);
    std::unique_lock lock(D().mutex);
    if (KnownRegisters(adapter, file)) {
        auto it = std::find_if(file->mapped.begin(), file->mapped.end(),
                               [&](const Mapping& m) { return m.host == currentVa; });
        if (it != file->mapped.end()) {
            bus::UnregisterDmaRegion(it->busAddress);
            file->mapped.erase(it);
            return TRUE;
        }
    }
    lock.unlock();
    KiReport("FLUSH_OF_UNMAPPED_TRANSFER", "FlushAdapterBuffers of %p, which is not mapped", currentVa);
    return FALSE;
}

ULONG GetDmaAlignment(PDMA_ADAPTER) { return 1; }
ULONG ReadDmaCounter(PDMA_ADAPTER) { return 0; }

NTSTATUS GetScatterGatherList(PDMA_ADAPTER, PDEVICE_OBJECT, PMDL, PVOID, ULONG, PDRIVER_LIST_CONTROL, PVOID, BOOLEAN) {
    return STATUS_NOT_SUPPORTED;
}
void PutScatterGatherList(PDMA_ADAPTER, PSCATTER_GATHER_LIST, BOOLEAN) {
    KiReport("PUT_OF_UNKNOWN_SCATTER_GATHER_LIST", "this HAL hands out no scatter/gather lists");
}

DMA_OPERATIONS g_operations = {
    sizeof(DMA_OPERATIONS), PutDmaAdapter,      AllocateCommonBuffer, FreeCommonBuffer, AllocateAdapterChannel,
    FlushAdapterBuffers,    FreeAdapterChannel, FreeMapRegisters,     MapTransfer,      GetDmaAlignment,
    ReadDmaCounter,         GetScatterGatherList, PutScatterGatherList,
};

// Under the mutex: everything the adapter still holds goes, so that the
// device can reach none of it.
void DestroyAdapter(DmaState& d, AdapterObject* adapter) {
    for (auto it = d.commonBuffers.begin(); it != d.commonBuffers.end();) {
        if (it->second.adapter != adapter) {
            ++it;
            continue;
        }
        bus::UnregisterDmaRegion(it->second.busAddress);
        std::free(it->first);
        it = d.commonBuffers.erase(it);
    }
    if (adapter->channelRegisters) ReleaseRegisters(adapter, adapter->channelRegisters);
    for (MapRegisterFile* file : adapter->keptRegisters) ReleaseRegisters(adapter, file);
    d.adapters.erase(adapter);
    delete adapter;
}

void PutDmaAdapter(PDMA_ADAPTER dmaAdapter) {
    RequirePassiveLevel("PutDmaAdapter");
    AdapterObject* adapter = Adapter(dmaAdapter);
    DmaState& d = D();
    {
        std::unique_lock lock(d.mutex);
        if (!d.adapters.count(adapter)) {
            lock.unlock();
            KiReport("PUT_OF_UNKNOWN_ADAPTER", "PutDmaAdapter of %p, which is not an adapter", dmaAdapter);
            return;
        }
        const bool busy = adapter->channelBusy || !adapter->waiting.empty() || !adapter->keptRegisters.empty();
        const bool buffers = std::any_of(d.commonBuffers.begin(), d.commonBuffers.end(),
                                         [&](const auto& b) { return b.second.adapter == adapter; });
        adapter->waiting.clear();
        if (busy || buffers) {
            lock.unlock();
            KiReport("ADAPTER_PUT_WHILE_IN_USE", "PutDmaAdapter of %p with %s still held", dmaAdapter,
                     buffers ? "common buffers" : "its channel or map registers");
        }
    }
    // Its grant DPC may be queued or running: it must be over before the
    // adapter goes.
    KeRemoveQueueDpc(&adapter->grantDpc);
    KeFlushQueuedDpcs();
    std::lock_guard lock(d.mutex);
    DestroyAdapter(d, adapter);
}

}  // namespace

PDMA_ADAPTER IoGetDmaAdapter(PDEVICE_OBJECT physicalDeviceObject, PDEVICE_DESCRIPTION deviceDescription,
                             PULONG numberOfMapRegisters) {
    RequirePassiveLevel("IoGetDmaAdapter");
    if (!deviceDescription || !numberOfMapRegisters) return nullptr;
    const DEVICE_DESCRIPTION& desc = *deviceDescription;
    // Only bus masters exist on this bus; system DMA channels do not.
    if (desc.Version > DEVICE_DESCRIPTION_VERSION2 || !desc.Master || desc.MaximumLength == 0) return nullptr;
    DmaState& d = D();
    std::lock_guard lock(d.mutex);
    if (d.noAdapter) return nullptr;
    // One register per page, plus one for a transfer that does not start on
    // a page boundary.
    const ULONG needed = desc.MaximumLength / PAGE_SIZE + 1;
    const ULONG asked = *numberOfMapRegisters;
    const ULONG granted = asked == 0 ? needed : std::min(asked, needed);
    auto* adapter = new AdapterObject;
    adapter->Version = 1;
    adapter->Size = sizeof(DMA_ADAPTER);
    adapter->DmaOperations = &g_operations;
    adapter->mapRegisters = granted;
    adapter->freeMapRegisters = granted;
    KeInitializeDpc(&adapter->grantDpc, GrantDpc, adapter);
    d.adapters.insert(adapter);
    *numberOfMapRegisters = granted;
    return adapter;
}

void HalTestSetNoAdapter(bool fail) {
    std::lock_guard lock(D().mutex);
    D().noAdapter = fail;
}

void HalTestSetCommonBufferFailure(bool fail) {
    std::lock_guard lock(D().mutex);
    D().commonBufferFailure = fail;
}

void HalTestSetGrantLater(bool later) {
    std::lock_guard lock(D().mutex);
    D().grantLater = later;
}

void HalTestSetChannelRequestHook(std::function<void()> hook) {
    std::lock_guard lock(D().mutex);
    D().channelRequestHook = std::move(hook);
}

size_t HalTestOutstandingCommonBuffers() {
    std::lock_guard lock(D().mutex);
    return D().commonBuffers.size();
}

// After the DPC thread is gone: no grant DPC can run any more.
void HalDmaReset() {
    DmaState& d = D();
    std::lock_guard lock(d.mutex);
    while (!d.adapters.empty()) DestroyAdapter(d, *d.adapters.begin());
    for (auto& [host, buffer] : d.commonBuffers) {
        bus::UnregisterDmaRegion(buffer.busAddress);
        std::free(host);
    }
    d.commonBuffers.clear();
    d.noAdapter = false;
    d.commonBufferFailure = false;
    d.grantLater = false;
    d.channelRequestHook = nullptr;
}
