// Mapped device memory. The card's memory range is not something the host
// can reach on this bus, so a mapping is host memory standing for it: the
// driver gets a valid, writable address of the right size, and the device
// never sees what is written there.
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/kernel/hal.h"
#include "platform/kernel/hal_internal.h"
#include "platform/kernel/hal_test.h"

namespace {

struct Mappings {
    std::mutex mutex;
    std::map<void*, SIZE_T> ranges;  // base -> length
    bool failMapping = false;
};

Mappings& M() {
    static Mappings m;
    return m;
}

}  // namespace

PVOID MmMapIoSpace(PHYSICAL_ADDRESS physicalAddress, SIZE_T numberOfBytes, MEMORY_CACHING_TYPE cacheType) {
    if (numberOfBytes == 0) return nullptr;
    Mappings& m = M();
    std::lock_guard lock(m.mutex);
    if (m.failMapping) return nullptr;
    const SIZE_T rounded = (numberOfBytes + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE;
    void* base = std::aligned_alloc(PAGE_SIZE, rounded);
    if (!base) return nullptr;
    std::memset(base, 0, rounded);
    m.ranges.emplace(base, numberOfBytes);
    return base;
}

void MmUnmapIoSpace(PVOID baseAddress, SIZE_T numberOfBytes) {
    Mappings& m = M();
    std::unique_lock lock(m.mutex);
    auto it = m.ranges.find(baseAddress);
    if (it == m.ranges.end() || it->second != numberOfBytes) {
        const bool known = it != m.ranges.end();
        lock.unlock();
        KiReport("UNMAP_OF_UNMAPPED_RANGE", known ? "MmUnmapIoSpace of %p with a length other than mapped"
                                                  : "MmUnmapIoSpace of %p, which is not mapped",
                 baseAddress);
        return;
    }
    std::free(it->first);
    m.ranges.erase(it);
}

void HalTestSetMapFailure(bool fail) {
    Mappings& m = M();
    std::lock_guard lock(m.mutex);
    m.failMapping = fail;
}

size_t HalTestOutstandingMappings() {
    Mappings& m = M();
    std::lock_guard lock(m.mutex);
    return m.ranges.size();
}

void HalMemoryReset() {
    Mappings& m = M();
    std::lock_guard lock(m.mutex);
    for (auto& [base, length] : m.ranges) std::free(base);
    m.ranges.clear();
    m.failMapping = false;
}
