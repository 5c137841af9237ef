// Port I/O and mapped device memory.
#include "tests/hal/hal_fixture.h"

namespace {

// PortTest adds nothing to HalFixture and only names the suite.
class PortTest : public HalFixture {};

// The port calls take a pointer, so a port number travels as a pointer value; uintptr_t widens the
// 32-bit port to pointer width first.
PULONG PortAt(uint32_t port) { return reinterpret_cast<PULONG>(static_cast<uintptr_t>(port)); }

TEST_F(PortTest, ReachesTheOwningDeviceAndNothingOutsideItsRange) {
    RegisterDevice a(false), b(false);
    const uint32_t baseA = a.resources.portBase, baseB = b.resources.portBase;
    ASSERT_NE(baseA, 0u);
    ASSERT_NE(baseB, 0u);
    WRITE_PORT_ULONG(PortAt(baseA + 0x08), 0x11111111);
    // LENGTH - 4 is the last whole 32-bit register inside the device's range.
    WRITE_PORT_ULONG(PortAt(baseA + RegisterDevice::LENGTH - 4), 0x22222222);
    WRITE_PORT_ULONG(PortAt(baseB + 0x08), 0x33333333);
    EXPECT_EQ(a.ReadPort32(0x08), 0x11111111u);
    EXPECT_EQ(a.ReadPort32(RegisterDevice::LENGTH - 4), 0x22222222u);
    EXPECT_EQ(b.ReadPort32(0x08), 0x33333333u);

    struct Case {
        const char* name;
        uint32_t port;
        uint32_t expected;
    };
    // Reads inside an owned range return the register (0 for one never written); reads outside
    // every range return all ones.
    const Case cases[] = {
        {"first register of a", baseA, 0},
        {"a register of a", baseA + 0x08, 0x11111111},
        {"last register of a", baseA + RegisterDevice::LENGTH - 4, 0x22222222},
        {"just past a", baseA + RegisterDevice::LENGTH, 0xFFFFFFFF},
        {"just below a", baseA - 4, 0xFFFFFFFF},
        {"a register of b", baseB + 0x08, 0x33333333},
        {"port 0", 0, 0xFFFFFFFF},
    };
    const uint64_t unownedBefore = bus::UnownedPortAccesses();
    for (const Case& c : cases) EXPECT_EQ(READ_PORT_ULONG(PortAt(c.port)), c.expected) << c.name;
    // A port at bit 40 does not fit in 32 bits; it reads all ones and, as the comment below says,
    // is not counted.
    EXPECT_EQ(READ_PORT_ULONG(reinterpret_cast<PULONG>(uintptr_t{1} << 40)), 0xFFFFFFFFu);
    // The three reads outside both ranges are counted (the one beyond 32 bits
    // never reaches the bus).
    EXPECT_EQ(bus::UnownedPortAccesses() - unownedBefore, 3u);

    // Writes outside every range vanish: neither device changes.
    WRITE_PORT_ULONG(PortAt(baseA + RegisterDevice::LENGTH), 0x44444444);
    WRITE_PORT_ULONG(PortAt(baseA - 4), 0x44444444);
    // The two stray writes raise the count from 3 to 5.
    EXPECT_EQ(bus::UnownedPortAccesses() - unownedBefore, 5u);
    // Every 32-bit register of both devices is checked, so a stray write landing anywhere in
    // either range would fail.
    for (uint32_t offset = 0; offset < RegisterDevice::LENGTH; offset += 4) {
        EXPECT_NE(a.ReadPort32(offset), 0x44444444u) << offset;
        EXPECT_NE(b.ReadPort32(offset), 0x44444444u) << offset;
    }
}

TEST_F(PortTest, NarrowReadsTakeTheirBytesFromTheRegister) {
    RegisterDevice a(false);
    const uint32_t base = a.resources.portBase;
    WRITE_PORT_ULONG(PortAt(base + 0x08), 0x44332211);
    WRITE_PORT_ULONG(PortAt(base + 0x0C), 0x88776655);
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(READ_PORT_UCHAR(reinterpret_cast<PUCHAR>(uintptr_t{base} + 0x08 + i)), 0x11 * (i + 1)) << i;
    EXPECT_EQ(READ_PORT_USHORT(reinterpret_cast<PUSHORT>(uintptr_t{base} + 0x08)), 0x2211);
    // Offset 0x0A is the upper half of the register at 0x08: bytes 0x33 and 0x44, giving 0x4433.
    EXPECT_EQ(READ_PORT_USHORT(reinterpret_cast<PUSHORT>(uintptr_t{base} + 0x0A)), 0x4433);
    // Offset 0x0B straddles two registers: byte 0x44 from the one at 0x08 and byte 0x55 from the
    // one at 0x0C, giving 0x5544.
    EXPECT_EQ(READ_PORT_USHORT(reinterpret_cast<PUSHORT>(uintptr_t{base} + 0x0B)), 0x5544);
}

TEST_F(PortTest, UnpluggedDeviceReadsAllOnes) {
    // A unique_ptr lets the device be destroyed in the middle of the test.
    auto device = std::make_unique<RegisterDevice>(false);
    const uint32_t base = device->resources.portBase;
    WRITE_PORT_ULONG(PortAt(base), 5);
    ASSERT_EQ(READ_PORT_ULONG(PortAt(base)), 5u);
    device.reset();  // unplugs
    const uint64_t unownedBefore = bus::UnownedPortAccesses();
    // Once the device is gone, its old range reads all ones, like an unowned port.
    EXPECT_EQ(READ_PORT_ULONG(PortAt(base)), 0xFFFFFFFFu);
    WRITE_PORT_ULONG(PortAt(base), 6);
    // The range is still the removed device's: no stray access.
    EXPECT_EQ(bus::UnownedPortAccesses(), unownedBefore);
}

TEST_F(PortTest, MappedRangeIsZeroedWritableMemoryUntilUnmapped) {
    PHYSICAL_ADDRESS address;
    address.QuadPart = 0xE0000000;
    auto* p = static_cast<unsigned char*>(MmMapIoSpace(address, 0x10000, MmNonCached));
    ASSERT_NE(p, nullptr);
    // The mapping starts on a page boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % PAGE_SIZE, 0u);
    EXPECT_EQ(p[0], 0);
    // Both the first byte and the last byte (0xFFFF of a 0x10000-byte range) start at zero.
    EXPECT_EQ(p[0xFFFF], 0);
    p[0xFFFF] = 0xAB;
    EXPECT_EQ(HalTestOutstandingMappings(), 1u);
    MmUnmapIoSpace(p, 0x10000);
    EXPECT_EQ(HalTestOutstandingMappings(), 0u);

    // A zero-length request yields null instead of a mapping.
    EXPECT_EQ(MmMapIoSpace(address, 0, MmNonCached), nullptr);
    // The forced failure must be turned off again before the next call, or that call would fail
    // too.
    HalTestSetMapFailure(true);
    EXPECT_EQ(MmMapIoSpace(address, 0x1000, MmNonCached), nullptr);
    HalTestSetMapFailure(false);
    void* again = MmMapIoSpace(address, 0x1000, MmNonCached);
    EXPECT_NE(again, nullptr);
    // Left mapped on purpose: a stop takes back what a driver left behind.
    HalStop();
    EXPECT_EQ(HalTestOutstandingMappings(), 0u);
    // HalStart brings the HAL back up so that the fixture's teardown and later tests find it
    // running.
    HalStart();
}

}  // namespace
