// The buses the kernel decodes, and what emulated hardware plugs into.
//
// The machine (emulated cards) attaches PCI functions here; the kernel's HAL
// reads and writes ports, watches interrupt lines and gives out DMA-reachable
// memory through the same interface; the PnP manager enumerates the functions
// and hears about arrivals and surprise removals. Nothing here knows a device
// by name. All functions are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bus {

// A PCI function's register decoder. Called on the accessing thread with the
// offset from the start of the function's port range (always inside it). The
// device's reaction to a write has happened when WritePort32 returns.
class PortDecoder {
public:
    virtual ~PortDecoder() = default;
    virtual uint32_t ReadPort32(uint32_t offset) = 0;
    virtual void WritePort32(uint32_t offset, uint32_t value) = 0;
    // The host opened its first handle to the function (see PciOpen): true
    // lets the open go on, false refuses it. LastClose: the host closed its
    // last. Called at passive level on the opening or closing thread, never
    // two at once for one function, never after the function was unplugged.
    virtual bool FirstOpen() { return true; }
    virtual void LastClose() {}
};

// What a PCI function asks of the bus. The bus assigns the addresses.
struct PciFunctionDesc {
    std::string hardwareId;       // the PnP manager finds the function's driver by it
    PortDecoder* ports = nullptr; // not owned; must outlive the attachment
    uint32_t portLength = 0;      // bytes of I/O port space (0 = none)
    uint32_t memoryLength = 0;    // bytes of memory space (0 = none)
    bool hasInterrupt = false;    // one level-sensitive, shareable line
};

// What the bus assigned (the "raw" resources; the HAL translates them).
struct PciResources {
    uint32_t portBase = 0;     // first port of the range; 0 with no port range
    uint32_t portLength = 0;
    uint64_t memoryBase = 0;   // bus address of the memory range; 0 with none
    uint32_t memoryLength = 0;
    int interruptLine = -1;    // -1: no interrupt
};

using PciSlot = int;

// Plugs a function into the bus and returns its slot (0, 1, ...). Port ranges
// never overlap; functions may share an interrupt line.
PciSlot PciAttach(const PciFunctionDesc& desc);

// Surprise removal: from now on the function's ports read 0xFFFFFFFF and
// ignore writes, its line is deasserted, and the PnP listener is told. After
// this returns no call reaches the function's PortDecoder any more.
void PciUnplug(PciSlot slot);

// Detaches every function and drops every listener and region: the bus is
// empty again (between tests, and at shutdown).
void Reset();

struct PciFunctionInfo {
    PciSlot slot;
    std::string hardwareId;
    PciResources resources;
    bool present;  // false after PciUnplug
};
std::vector<PciFunctionInfo> PciEnumerate();

// ---- the host's handles (the I/O manager's side) ----
// A handle to the function's device stack opens: the first one asks the
// function (FirstOpen). False when the function refused; then nothing was
// counted and the open must fail. A slot with no present function is not
// counted and does not refuse (the driver answers for it).
bool PciOpen(PciSlot slot);
// A handle counted by PciOpen closed: the last one tells the function
// (LastClose), unless it has been unplugged meanwhile.
void PciClose(PciSlot slot);

enum class PnpEvent { Arrived, Unplugged };
// The PnP manager's ear. Called on the thread that attached or unplugged.
void SetPnpListener(std::function<void(PciSlot, PnpEvent)> listener);

// ---- ports (HAL side) ----
// A 32-bit access to an absolute port address. A port that no present
// function owns reads 0xFFFFFFFF (as a removed card does); writes to it vanish.
uint32_t PortRead32(uint32_t port);
void PortWrite32(uint32_t port, uint32_t value);
// Accesses (reads and writes) since the last Reset to ports that lie in no
// function's assigned range, present or unplugged: a driver that reaches
// them has lost track of its card's range. An unplugged card's own range is
// not counted (a driver learns of the removal only after it happened).
uint64_t UnownedPortAccesses();

// ---- interrupt lines ----
// Level-sensitive lines: a device asserts its line and keeps it asserted
// until it is serviced. SetLineLevel is the device side.
void SetLineLevel(int line, bool asserted);
bool LineAsserted(int line);
// The level and the count of the line's rising edges (since the bus came up,
// not reset by Reset), read together: a service routine called after this
// read sees the device state behind each of those assertions.
struct LineStatus {
    bool asserted = false;
    uint64_t assertions = 0;
};
LineStatus ReadLine(int line);
// The HAL's interrupt-delivery thread is woken through this, called whenever
// a line goes from deasserted to asserted (on the device's thread).
void SetLineListener(std::function<void(int line)> listener);

// ---- bus-master DMA ----
// The HAL registers every piece of memory it gives out for DMA (common
// buffers, mapped transfers) with a bus address below 4 GiB; a device reaches
// host memory only through these regions.
uint64_t AllocateBusAddress(size_t length);  // a fresh range below 4 GiB, page aligned
void RegisterDmaRegion(uint64_t busAddress, void* host, size_t length);
void UnregisterDmaRegion(uint64_t busAddress);

// Device side. True when [busAddress, busAddress + length) lies inside one
// registered region and the bytes were moved; false (nothing moved) otherwise.
bool DmaToHost(uint64_t busAddress, const void* src, size_t length);
bool DmaFromHost(uint64_t busAddress, void* dst, size_t length);

}  // namespace bus
