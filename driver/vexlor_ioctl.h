// The vexlor card's user interface, shared by the driver and the card
// client: the device interface class, the I/O control codes with their
// buffering and buffer words, the command sub-commands, and the card's
// register map as both sides name it. Plain words only, so that user mode
// includes it without any kernel header.
#pragma once

#include <cstdint>

namespace vexlor {

// {6BA5BF90-4A62-4233-9EAC-598C13C7F65A}: how user mode finds the cards.
struct InterfaceGuid {
    uint32_t data1;
    uint16_t data2, data3;
    uint8_t data4[8];
};
constexpr InterfaceGuid VEXLOR_INTERFACE_GUID = {
    0x6BA5BF90, 0x4A62, 0x4233, {0x9E, 0xAC, 0x59, 0x8C, 0x13, 0xC7, 0xF6, 0x5A}};

// ---- I/O control codes: device type 0x22, any access, functions 0x800.. ----
constexpr uint32_t IOCTL_DEVICE_TYPE = 0x22;
constexpr uint32_t IOCTL_METHOD_BUFFERED = 0;
constexpr uint32_t IOCTL_METHOD_IN_DIRECT = 1;
constexpr uint32_t IOCTL_METHOD_OUT_DIRECT = 2;
constexpr uint32_t VexlorCode(uint32_t function, uint32_t method) {
    return (IOCTL_DEVICE_TYPE << 16) | (function << 2) | method;
}

// Buffered requests share one system buffer for input and output; the
// Information of a success is the reply size below, in bytes.
constexpr uint32_t VEXLOR_IOCTL_DMAHEADADD = VexlorCode(0x800, IOCTL_METHOD_BUFFERED);           // in: value; reply 8
constexpr uint32_t VEXLOR_IOCTL_INTCSR = VexlorCode(0x801, IOCTL_METHOD_BUFFERED);               // RegCommand; reply 8
constexpr uint32_t VEXLOR_IOCTL_INDIRECT_WRITE_READ = VexlorCode(0x802, IOCTL_METHOD_BUFFERED);  // RegAccess; reply 12
constexpr uint32_t VEXLOR_IOCTL_SET_EVENT = VexlorCode(0x803, IOCTL_METHOD_BUFFERED);            // in: handle; reply 0
// Direct: the output buffer is the data (received by DMAREAD, sent by
// DMAWRITE); Information is its length.
constexpr uint32_t VEXLOR_IOCTL_DMAREAD = VexlorCode(0x804, IOCTL_METHOD_OUT_DIRECT);
constexpr uint32_t VEXLOR_IOCTL_DMAWRITE = VexlorCode(0x805, IOCTL_METHOD_IN_DIRECT);
constexpr uint32_t VEXLOR_IOCTL_INDIRECT_READ = VexlorCode(0x806, IOCTL_METHOD_BUFFERED);        // RegAccess; reply 12
constexpr uint32_t VEXLOR_IOCTL_INDIRECT_WRITE = VexlorCode(0x807, IOCTL_METHOD_BUFFERED);       // RegAccess; reply 12
constexpr uint32_t VEXLOR_IOCTL_SETFILEPOINTER = VexlorCode(0x808, IOCTL_METHOD_BUFFERED);       // in: position; reply 4
constexpr uint32_t VEXLOR_IOCTL_REG_WRITE = VexlorCode(0x809, IOCTL_METHOD_BUFFERED);            // RegAccess; reply 12
constexpr uint32_t VEXLOR_IOCTL_REG_READ = VexlorCode(0x80A, IOCTL_METHOD_BUFFERED);             // RegAccess; reply 12

static_assert(VEXLOR_IOCTL_DMAHEADADD == 0x222000);
static_assert(VEXLOR_IOCTL_INTCSR == 0x222004);
static_assert(VEXLOR_IOCTL_INDIRECT_WRITE_READ == 0x222008);
static_assert(VEXLOR_IOCTL_SET_EVENT == 0x22200C);
static_assert(VEXLOR_IOCTL_DMAREAD == 0x222012);
static_assert(VEXLOR_IOCTL_DMAWRITE == 0x222015);
static_assert(VEXLOR_IOCTL_INDIRECT_READ == 0x222018);
static_assert(VEXLOR_IOCTL_INDIRECT_WRITE == 0x22201C);
static_assert(VEXLOR_IOCTL_SETFILEPOINTER == 0x222020);
static_assert(VEXLOR_IOCTL_REG_WRITE == 0x222024);
static_assert(VEXLOR_IOCTL_REG_READ == 0x222028);

// VEXLOR_IOCTL_INTCSR: {value, sub-command}; the reply's value word is 0.
struct RegCommand {
    uint32_t value;
    uint32_t subCommand;
};
static_assert(sizeof(RegCommand) == 8);

// The register and window requests: {offset or internal address, value or
// data (ignored by the reads), result}.
struct RegAccess {
    uint32_t address;
    uint32_t value;
    uint32_t result;
};
static_assert(sizeof(RegAccess) == 12);

// VEXLOR_IOCTL_SET_EVENT: the event handle as a 32-bit word; no output.
struct EventRegistration {
    uint32_t handle;
};
static_assert(sizeof(EventRegistration) == 4);

// VEXLOR_IOCTL_DMAHEADADD and VEXLOR_IOCTL_SETFILEPOINTER: one word.
struct OneWord {
    uint32_t value;
};
static_assert(sizeof(OneWord) == 4);

// Reply sizes (Information of a success).
constexpr uint32_t REPLY_DMAHEADADD = 8;
constexpr uint32_t REPLY_INTCSR = 8;
constexpr uint32_t REPLY_REG_ACCESS = 12;
constexpr uint32_t REPLY_SETFILEPOINTER = 4;

// ---- sub-commands of VEXLOR_IOCTL_INTCSR ----
constexpr uint32_t CARD_CMD_STROBE_OUT_RATE = 0;
constexpr uint32_t CARD_CMD_CYCLE_AUX_MASK = 1;
constexpr uint32_t CARD_CMD_INIT_SDRAM = 2;
constexpr uint32_t CARD_CMD_ARM_READ = 3;
// The value word is the block's length: a multiple of 4 up to
// DMA_BLOCK_SIZE, 0 for a whole block; any other length is refused.
constexpr uint32_t CARD_CMD_ARM_WRITE = 4;
constexpr uint32_t CARD_CMD_SET_RUN = 5;

// ---- the card's registers: byte offsets into its I/O port range ----
constexpr uint32_t REG_DELAY = 0x00;
constexpr uint32_t REG_INTCSR = 0x04;
constexpr uint32_t REG_DMA_ADDR = 0x08;
constexpr uint32_t REG_DMA_LEN = 0x0C;
constexpr uint32_t REG_DMA_START = 0x10;
constexpr uint32_t REG_DMA_COUNT = 0x14;  // read-only: the bytes the last block moved
constexpr uint32_t REG_WIN_ADDR = 0x20;
constexpr uint32_t REG_WIN_WDATA = 0x24;
constexpr uint32_t REG_WIN_RDATA = 0x28;
constexpr uint32_t REG_WIN_CMD = 0x2C;
constexpr uint32_t REG_AUX_MASK = 0x40;
constexpr uint32_t REG_XFER_SETUP = 0x44;
constexpr uint32_t REG_OUT_RATE = 0x48;
constexpr uint32_t REG_RUN = 0x4C;
constexpr uint32_t REG_HW_VERSION = 0x50;
constexpr uint32_t REG_IN_STATUS = 0x54;
constexpr uint32_t REG_RESET = 0x58;
constexpr uint32_t REG_DIRECTION = 0x5C;
// Read-only, low 32 bits, from the last reset: bytes the ASI output played,
// bytes its FIFO holds, bytes the line lacked because the FIFO ran dry.
constexpr uint32_t REG_OUT_COUNT = 0x60;
constexpr uint32_t REG_OUT_FILL = 0x64;
constexpr uint32_t REG_OUT_UNDERRUN = 0x68;
// A rate change at a byte: the rate (bytes per second), then the output
// count (low 32 bits) at which it takes effect, which arms it (a count
// already reached: at once). REG_OUT_RATE written directly drops it.
constexpr uint32_t REG_OUT_RATE_NEXT = 0x6C;
constexpr uint32_t REG_OUT_RATE_AT = 0x70;
constexpr uint32_t REG_SDRAM_CTRL = 0xA0;
constexpr uint32_t REG_SDRAM_READ_CFG = 0xA4;
constexpr uint32_t REG_SDRAM_WRITE_CFG = 0xA8;

// REG_INTCSR: 2 arms the completion interrupt, 0 acknowledges and disarms;
// bits 0 and 1 both set on a read: the card requests service.
constexpr uint32_t INTCSR_ARM = 2;
constexpr uint32_t INTCSR_SERVICE_MASK = 3;
// REG_DMA_START
constexpr uint32_t DMA_START_CARD_TO_HOST = 0x100;
constexpr uint32_t DMA_START_HOST_TO_CARD = 1;
// REG_WIN_CMD
constexpr uint32_t WIN_CMD_WRITE = 6;
constexpr uint32_t WIN_CMD_READ = 5;

// Sizes.
constexpr uint32_t DMA_BLOCK_SIZE = 0x80000;       // one armed block: 512 KiB
constexpr uint32_t COMMON_BUFFER_SIZE = 0x200000;  // the driver's host buffer: 2 MiB
constexpr uint32_t SETFILEPOINTER_MAX = 0x80000;

}  // namespace vexlor
