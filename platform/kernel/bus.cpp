// The bus the HAL decodes and the machine plugs into.
//
// One mutex guards the function table, the lines and the listeners; the DMA
// regions have their own reader/writer lock so that several cards can move
// blocks at once while the HAL registers or drops regions. Decoders and
// listeners are always called with no bus lock held: a decoder's reaction to
// a write (lowering its line, say) calls back into the bus, and a listener may
// read ports.
#include "platform/kernel/bus.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace bus {
namespace {

// Where the bus places what it assigns. Port ranges start above the legacy
// ISA range; memory windows sit above the DMA area so that they never overlap.
constexpr uint32_t PORT_SPACE_START = 0xC000;
constexpr uint32_t PORT_ALIGN = 0x100;
constexpr uint64_t MEMORY_SPACE_START = 0xE0000000ull;
constexpr uint64_t MEMORY_ALIGN = 0x100000ull;  // 1 MiB
constexpr uint64_t DMA_SPACE_START = 0x10000000ull;
constexpr uint64_t DMA_SPACE_END = MEMORY_SPACE_START;  // below 4 GiB
constexpr uint64_t PAGE = 0x1000;
constexpr int FIRST_LINE = 16;  // lines below belong to legacy devices
constexpr int LINE_COUNT = 64;

uint64_t AlignUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

struct Function {
    PciSlot slot = 0;
    PciFunctionDesc desc;
    PciResources res;
    bool present = true;
    int inFlight = 0;  // decoder calls under way (guarded by State::mutex)
    int opens = 0;     // the host's handles (guarded by State::openMutex)
};

struct State {
    // Held across a FirstOpen or LastClose call, which may take a while (it
    // opens files and sockets): opens and closes are counted and told in one
    // order. Taken before `mutex`, never inside it.
    std::mutex openMutex;
    std::mutex mutex;
    std::condition_variable idle;  // signalled when a decoder call returns
    std::vector<std::shared_ptr<Function>> functions;
    uint32_t nextPort = PORT_SPACE_START;
    uint64_t nextMemory = MEMORY_SPACE_START;
    bool lines[LINE_COUNT] = {};
    // Rising edges per line, never reset: the HAL tells an assertion it has
    // served from a later one by this count, across a bus reset too.
    uint64_t lineAssertions[LINE_COUNT] = {};
    std::shared_ptr<std::function<void(PciSlot, PnpEvent)>> pnpListener;
    std::shared_ptr<std::function<void(int)>> lineListener;

    std::atomic<uint64_t> unownedPortAccesses{0};

    std::shared_mutex dmaMutex;
    struct Region {
        void* host = nullptr;
        size_t length = 0;
    };
    std::map<uint64_t, Region> regions;      // registered, by bus address
    std::map<uint64_t, uint64_t> allocated;  // handed out: base -> length
};

State& S() {
    static State s;
    return s;
}

// Under S().mutex.
std::shared_ptr<Function> FindByPort(uint32_t port) {
    for (auto& f : S().functions) {
        if (f->present && f->res.portLength != 0 && port >= f->res.portBase &&
            port - f->res.portBase < f->res.portLength)
            return f;
    }
    return nullptr;
}

// Under S().mutex: counts an access that no present function decodes when
// the port was never assigned to any function at all.
void CountIfUnowned(uint32_t port) {
    for (auto& f : S().functions)
        if (f->res.portLength != 0 && port >= f->res.portBase && port - f->res.portBase < f->res.portLength) return;
    S().unownedPortAccesses.fetch_add(1, std::memory_order_relaxed);
}

// Under S().mutex: waits until no decoder call on f is under way.
void WaitIdle(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Function>& f) {
    S().idle.wait(lock, [&] { return f->inFlight == 0; });
}

// Counts a decoder call as under way until it returns (see PciUnplug).
struct CallGuard {
    std::shared_ptr<Function> f;
    ~CallGuard() {
        if (!f) return;
        std::lock_guard lock(S().mutex);
        if (--f->inFlight == 0) S().idle.notify_all();
    }
};

// Under S().mutex.
void LowerLineLocked(int line) {
    if (line >= 0 && line < LINE_COUNT) S().lines[line] = false;
}

}  // namespace

PciSlot PciAttach(const PciFunctionDesc& desc) {
    std::shared_ptr<std::function<void(PciSlot, PnpEvent)>> listener;
    PciSlot slot;
    {
        std::lock_guard lock(S().mutex);
        auto f = std::make_shared<Function>();
        slot = static_cast<PciSlot>(S().functions.size());
        f->slot = slot;
        f->desc = desc;
        if (desc.portLength != 0 && desc.ports != nullptr) {
            f->res.portBase = S().nextPort;
            f->res.portLength = desc.portLength;
            S().nextPort = static_cast<uint32_t>(AlignUp(uint64_t(S().nextPort) + desc.portLength, PORT_ALIGN));
        }
        if (desc.memoryLength != 0) {
            f->res.memoryBase = S().nextMemory;
            f->res.memoryLength = desc.memoryLength;
            S().nextMemory = AlignUp(S().nextMemory + desc.memoryLength, MEMORY_ALIGN);
        }
        // Each function gets a line of its own while there are enough; beyond
        // that they share, as level-sensitive PCI lines may.
        if (desc.hasInterrupt) f->res.interruptLine = FIRST_LINE + slot % (LINE_COUNT - FIRST_LINE);
        S().functions.push_back(f);
        listener = S().pnpListener;
    }
    if (listener && *listener) (*listener)(slot, PnpEvent::Arrived);
    return slot;
}

namespace {
// The present function in the slot with a decoder call counted (see
// CallGuard), or null.
std::shared_ptr<Function> EnterSlot(PciSlot slot) {
    std::lock_guard lock(S().mutex);
    if (slot < 0 || static_cast<size_t>(slot) >= S().functions.size()) return nullptr;
    auto f = S().functions[static_cast<size_t>(slot)];
    if (!f->present || !f->desc.ports) return nullptr;
    ++f->inFlight;
    return f;
}
}  // namespace

bool PciOpen(PciSlot slot) {
    std::lock_guard order(S().openMutex);
    CallGuard guard{EnterSlot(slot)};
    if (!guard.f) return true;
    if (guard.f->opens == 0 && !guard.f->desc.ports->FirstOpen()) return false;
    ++guard.f->opens;
    return true;
}

void PciClose(PciSlot slot) {
    std::lock_guard order(S().openMutex);
    std::shared_ptr<Function> f;
    {
        std::lock_guard lock(S().mutex);
        if (slot < 0 || static_cast<size_t>(slot) >= S().functions.size()) return;
        f = S().functions[static_cast<size_t>(slot)];
    }
    if (f->opens == 0 || --f->opens > 0) return;
    CallGuard guard{EnterSlot(slot)};
    // Unplugged meanwhile: the function let go of everything as it left.
    if (guard.f == f) f->desc.ports->LastClose();
}

void PciUnplug(PciSlot slot) {
    std::shared_ptr<std::function<void(PciSlot, PnpEvent)>> listener;
    {
        std::unique_lock lock(S().mutex);
        if (slot < 0 || static_cast<size_t>(slot) >= S().functions.size()) return;
        auto f = S().functions[static_cast<size_t>(slot)];
        if (!f->present) return;
        f->present = false;
        // A decoder call that began before the removal may still be running;
        // after we return none may, so that the device can go away.
        WaitIdle(lock, f);
        if (f->res.interruptLine >= 0) {
            // Only lower the line if no other present function shares it.
            bool shared = false;
            for (auto& g : S().functions)
                if (g->present && g->res.interruptLine == f->res.interruptLine) shared = true;
            if (!shared) LowerLineLocked(f->res.interruptLine);
        }
        listener = S().pnpListener;
    }
    if (listener && *listener) (*listener)(slot, PnpEvent::Unplugged);
}

void Reset() {
    std::unique_lock lock(S().mutex);
    for (auto& f : S().functions) {
        f->present = false;
        WaitIdle(lock, f);
    }
    S().functions.clear();
    S().unownedPortAccesses.store(0, std::memory_order_relaxed);
    S().nextPort = PORT_SPACE_START;
    S().nextMemory = MEMORY_SPACE_START;
    for (bool& l : S().lines) l = false;
    S().pnpListener.reset();
    S().lineListener.reset();
    lock.unlock();
    std::unique_lock dma(S().dmaMutex);
    S().regions.clear();
    S().allocated.clear();
}

std::vector<PciFunctionInfo> PciEnumerate() {
    std::lock_guard lock(S().mutex);
    std::vector<PciFunctionInfo> out;
    for (auto& f : S().functions) out.push_back({f->slot, f->desc.hardwareId, f->res, f->present});
    return out;
}

void SetPnpListener(std::function<void(PciSlot, PnpEvent)> listener) {
    std::lock_guard lock(S().mutex);
    S().pnpListener = listener ? std::make_shared<std::function<void(PciSlot, PnpEvent)>>(std::move(listener))
                               : nullptr;
}

uint32_t PortRead32(uint32_t port) {
    CallGuard guard;
    uint32_t offset;
    {
        std::lock_guard lock(S().mutex);
        auto f = FindByPort(port);
        if (!f) {
            CountIfUnowned(port);
            return 0xFFFFFFFFu;
        }
        ++f->inFlight;
        guard.f = f;
        offset = port - f->res.portBase;
    }
    return guard.f->desc.ports->ReadPort32(offset);
}

void PortWrite32(uint32_t port, uint32_t value) {
    CallGuard guard;
    uint32_t offset;
    {
        std::lock_guard lock(S().mutex);
        auto f = FindByPort(port);
        if (!f) {
            CountIfUnowned(port);
            return;
        }
        ++f->inFlight;
        guard.f = f;
        offset = port - f->res.portBase;
    }
    guard.f->desc.ports->WritePort32(offset, value);
}

uint64_t UnownedPortAccesses() { return S().unownedPortAccesses.load(std::memory_order_relaxed); }

void SetLineLevel(int line, bool asserted) {
    std::shared_ptr<std::function<void(int)>> listener;
    {
        std::lock_guard lock(S().mutex);
        if (line < 0 || line >= LINE_COUNT) return;
        bool rising = asserted && !S().lines[line];
        S().lines[line] = asserted;
        if (rising) {
            ++S().lineAssertions[line];
            listener = S().lineListener;
        }
    }
    if (listener && *listener) (*listener)(line);
}

bool LineAsserted(int line) {
    std::lock_guard lock(S().mutex);
    return line >= 0 && line < LINE_COUNT && S().lines[line];
}

LineStatus ReadLine(int line) {
    std::lock_guard lock(S().mutex);
    if (line < 0 || line >= LINE_COUNT) return {};
    return {S().lines[line], S().lineAssertions[line]};
}

void SetLineListener(std::function<void(int line)> listener) {
    std::lock_guard lock(S().mutex);
    S().lineListener = listener ? std::make_shared<std::function<void(int)>>(std::move(listener)) : nullptr;
}

uint64_t AllocateBusAddress(size_t length) {
    uint64_t len = AlignUp(length == 0 ? 1 : length, PAGE);
    std::unique_lock lock(S().dmaMutex);
    // First fit between the ranges already handed out, so that freed ranges
    // are reused and a long run never exhausts the space below 4 GiB.
    uint64_t candidate = DMA_SPACE_START;
    for (auto& [base, l] : S().allocated) {
        if (candidate + len <= base) break;
        candidate = std::max(candidate, AlignUp(base + l, PAGE));
    }
    if (candidate + len > DMA_SPACE_END) return 0;
    S().allocated[candidate] = len;
    return candidate;
}

void RegisterDmaRegion(uint64_t busAddress, void* host, size_t length) {
    std::unique_lock lock(S().dmaMutex);
    S().regions[busAddress] = {host, length};
}

void UnregisterDmaRegion(uint64_t busAddress) {
    std::unique_lock lock(S().dmaMutex);
    S().regions.erase(busAddress);
    S().allocated.erase(busAddress);
}

namespace {
// Under dmaMutex (shared): the host address for the range, or null.
uint8_t* Translate(uint64_t busAddress, size_t length) {
    auto& regions = S().regions;
    auto it = regions.upper_bound(busAddress);
    if (it == regions.begin()) return nullptr;
    --it;
    uint64_t off = busAddress - it->first;
    if (off > it->second.length || length > it->second.length - off) return nullptr;
    return static_cast<uint8_t*>(it->second.host) + off;
}
}  // namespace

bool DmaToHost(uint64_t busAddress, const void* src, size_t length) {
    std::shared_lock lock(S().dmaMutex);
    uint8_t* p = Translate(busAddress, length);
    if (!p) return false;
    if (length) std::memcpy(p, src, length);
    return true;
}

bool DmaFromHost(uint64_t busAddress, void* dst, size_t length) {
    std::shared_lock lock(S().dmaMutex);
    uint8_t* p = Translate(busAddress, length);
    if (!p) return false;
    if (length) std::memcpy(dst, p, length);
    return true;
}

}  // namespace bus
