// The USB bus the kernel decodes, and what an emulated USB device plugs into.
//
// A device model implements UsbDevice and attaches itself; it gets a port
// (0, 1, ...) and, as on a real bus, an address of its own that no later
// attachment reuses. The generic USB driver learns the address of the device
// on a port and reaches it by that address through the calls below, which
// keep the device alive for the length of each call: once UsbDetach returns,
// no call reaches the device any more, and a device plugged in afterwards is
// not reached through the old address. Nothing here
// knows a device by name. All functions are thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace usb {

using UsbPort = int;
using UsbAddress = uint32_t;  // 0: none

enum class UsbStatus {
    Ok,
    Timeout,    // the device had no room within the time allowed
    Unplugged,  // the device left the bus (before or during the transfer)
    Cancelled,  // the host cancelled the transfer
    Stall,      // the device refused the request (unknown pipe, request or length)
    NoDevice,   // nothing on that port
};
const char* UsbStatusText(UsbStatus status);

// A host-side cancel for one waiting transfer. The device that waits arms it
// with how to wake itself; Cancel (any thread) sets the flag and wakes it.
class UsbCancel {
public:
    void Cancel();
    bool Cancelled() const { return m_cancelled.load(std::memory_order_acquire); }
    // Device side, with none of the device's own locks held: from Arm on, a
    // Cancel calls wake (at once if it came earlier); Disarm waits for a wake
    // under way and drops it.
    void Arm(std::function<void()> wake);
    void Disarm();

private:
    std::mutex m_mutex;
    std::function<void()> m_wake;
    std::atomic<bool> m_cancelled{false};
};

// A control request's setup stage, as on the wire.
struct UsbSetup {
    uint8_t requestType = 0;  // bmRequestType: bit 7 direction (1 = IN), bits 6..5 type, 4..0 recipient
    uint8_t request = 0;      // bRequest
    uint16_t value = 0;       // wValue
    uint16_t index = 0;       // wIndex
    uint16_t length = 0;      // wLength: bytes of the data stage
};
constexpr uint8_t USB_DIR_IN = 0x80;
constexpr uint8_t USB_TYPE_CLASS = 1 << 5;
constexpr uint8_t USB_TYPE_VENDOR = 2 << 5;

// What an emulated USB device implements. Calls arrive on the host's
// requesting threads, possibly several at once, never after the device has
// been told it is unplugged and UsbDetach has returned.
class UsbDevice {
public:
    virtual ~UsbDevice() = default;
    // A bulk OUT transfer on `pipe`: takes all `length` bytes or none. Waits
    // at most `timeout` for room; returns early with Cancelled when `cancel`
    // fires and with Unplugged when the device leaves the bus meanwhile.
    virtual UsbStatus BulkOut(int pipe, const uint8_t* data, size_t length, std::chrono::milliseconds timeout,
                              UsbCancel& cancel) = 0;
    // A control transfer. IN: the device writes at most setup.length bytes
    // to `data` and sets *transferred. OUT: `data` holds setup.length bytes.
    virtual UsbStatus Control(const UsbSetup& setup, uint8_t* data, size_t* transferred) = 0;
    // The bus tells the device it is leaving: every waiting transfer must
    // return (Unplugged) and new ones fail at once.
    virtual void Unplugging() = 0;
    // The host opened its first handle to the device (see UsbOpen): true
    // lets the open go on, false refuses it. LastClose: the host closed its
    // last. Never two at once for one device, never after UsbDetach returned.
    virtual bool FirstOpen() { return true; }
    virtual void LastClose() {}
};

// Plugs a device into the first free port and returns the port.
UsbPort UsbAttach(UsbDevice* device);
// Surprise removal: the device is told (Unplugging), then this waits for the
// calls under way to return. Unknown or already detached ports are ignored.
void UsbDetach(UsbPort port);
// True while a device is attached on the port.
bool UsbPresent(UsbPort port);
std::vector<UsbPort> UsbPorts();
// The address of the device attached on the port now, or 0.
UsbAddress UsbAddressOf(UsbPort port);

// Host side (the generic USB driver): a handle to the device of that
// address opens; the first asks the device (FirstOpen). False when the
// device refused; then nothing was counted and the open must fail. An
// address no longer attached is not counted and does not refuse.
bool UsbOpen(UsbAddress address);
// A handle counted by UsbOpen closed: the last tells the device (LastClose)
// while it is still attached.
void UsbClose(UsbAddress address);

// Host side (the generic USB driver). NoDevice when the device of that
// address is no longer attached.
UsbStatus UsbBulkOut(UsbAddress address, int pipe, const uint8_t* data, size_t length,
                     std::chrono::milliseconds timeout, UsbCancel& cancel);
UsbStatus UsbControl(UsbAddress address, const UsbSetup& setup, uint8_t* data, size_t* transferred);

// Detaches every device (each told it is unplugged): an empty bus again,
// between tests.
void Reset();

}  // namespace usb
