// The published interface of the generic EZ-USB device driver: the device
// path, the two I/O control codes the USB output library uses, and their
// control structures, byte for byte. Shared by the driver and its callers;
// plain C++ so that user mode includes it without the kernel's headers.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little, "the control structures are little-endian on the wire");

// The first device; the N-th box is "\\.\EZUSB-N".
constexpr const char* EZUSB_DEVICE_PATH = "\\\\.\\EZUSB-0";

// Both are METHOD_IN_DIRECT, any access, device type FILE_DEVICE_UNKNOWN
// (0x22): the input buffer carries the control structure; the output
// buffer carries the bytes to send (bulk write) or receives the reply
// (device-to-host vendor or class request).
constexpr uint32_t IOCTL_EZUSB_BULK_WRITE = 0x222051;               // function 0x814
constexpr uint32_t IOCTL_EZUSB_VENDOR_OR_CLASS_REQUEST = 0x222059;  // function 0x816

// Input of IOCTL_EZUSB_BULK_WRITE: the pipe, little-endian 32 bits.
struct BULK_TRANSFER_CONTROL {
    uint32_t pipeNum;
};
static_assert(sizeof(BULK_TRANSFER_CONTROL) == 4);

// Input of IOCTL_EZUSB_VENDOR_OR_CLASS_REQUEST, 10 bytes.
struct VENDOR_OR_CLASS_REQUEST_CONTROL {
    uint8_t direction;                // 0 host to device, 1 device to host
    uint8_t requestType;              // 1 class, 2 vendor
    uint8_t recipient;                // 0 device, 1 interface, 2 endpoint, 3 other
    uint8_t requestTypeReservedBits;  // the host stack's; not sent to the device
    uint8_t request;                  // bRequest
    uint8_t alignment;                // pads value to its natural place; never looked at
    uint16_t value;                   // wValue
    uint16_t index;                   // wIndex
};
static_assert(sizeof(VENDOR_OR_CLASS_REQUEST_CONTROL) == 10);
static_assert(offsetof(VENDOR_OR_CLASS_REQUEST_CONTROL, request) == 4);
static_assert(offsetof(VENDOR_OR_CLASS_REQUEST_CONTROL, value) == 6);
static_assert(offsetof(VENDOR_OR_CLASS_REQUEST_CONTROL, index) == 8);

constexpr uint8_t EZUSB_DIRECTION_OUT = 0;
constexpr uint8_t EZUSB_DIRECTION_IN = 1;
constexpr uint8_t EZUSB_TYPE_CLASS = 1;
constexpr uint8_t EZUSB_TYPE_VENDOR = 2;
constexpr uint8_t EZUSB_RECIPIENT_OTHER = 3;
