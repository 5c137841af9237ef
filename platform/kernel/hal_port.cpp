// Port I/O. A port is named by the integer value of the pointer, as x86
// drivers write it; the bus decodes it to the device that owns the port.
#include <cstdint>

#include "platform/kernel/bus.h"
#include "platform/kernel/hal.h"

namespace {

constexpr uint32_t ALL_ONES = 0xFFFFFFFF;

// Ports beyond 32 bits exist on no bus: they read as an absent device.
bool PortNumber(const void* port, uint32_t& number) {
    const auto value = reinterpret_cast<uintptr_t>(port);
    if (value > UINT32_MAX) return false;
    number = static_cast<uint32_t>(value);
    return true;
}

uint32_t ReadAligned(const void* port, unsigned& shift) {
    uint32_t number;
    if (!PortNumber(port, number)) return ALL_ONES;
    shift = (number & 3u) * 8;
    return bus::PortRead32(number & ~3u);
}

}  // namespace

ULONG READ_PORT_ULONG(PULONG port) {
    uint32_t number;
    return PortNumber(port, number) ? bus::PortRead32(number) : ALL_ONES;
}

void WRITE_PORT_ULONG(PULONG port, ULONG value) {
    uint32_t number;
    if (PortNumber(port, number)) bus::PortWrite32(number, value);
}

USHORT READ_PORT_USHORT(PUSHORT port) {
    unsigned shift = 0;
    const uint32_t word = ReadAligned(port, shift);
    // A halfword that straddles two registers takes its high byte from the
    // next one.
    if (shift == 24) {
        unsigned ignored;
        const uint32_t next = ReadAligned(reinterpret_cast<const char*>(port) + 1, ignored);
        return static_cast<USHORT>((word >> 24) | ((next & 0xFF) << 8));
    }
    return static_cast<USHORT>(word >> shift);
}

UCHAR READ_PORT_UCHAR(PUCHAR port) {
    unsigned shift = 0;
    const uint32_t word = ReadAligned(port, shift);
    return static_cast<UCHAR>(word >> shift);
}
