// The USB bus: a table of ports, each with its device and a count of the
// host's calls under way. Device calls run with no bus lock held (a transfer
// may wait for seconds); detaching marks the port gone first, so no new call
// starts, then waits for the calls under way, which the device releases
// because it was told it is unplugged.
#include "platform/kernel/usb_bus.h"

#include <condition_variable>
#include <memory>

namespace usb {
namespace {

struct Port {
    UsbDevice* device = nullptr;
    UsbAddress address = 0;
    bool present = false;
    int inFlight = 0;  // guarded by State::mutex
    int opens = 0;     // the host's handles to this device (guarded by State::openMutex)
};

struct State {
    // Held across a FirstOpen or LastClose call: opens and closes are counted
    // and told in one order. Taken before `mutex`, never inside it.
    std::mutex openMutex;
    std::mutex mutex;
    std::condition_variable idle;  // a call returned
    std::vector<Port> ports;
    UsbAddress nextAddress = 1;
};

State& S() {
    static State s;
    return s;
}

// Takes a call slot on the device of that address, or null when it is not
// attached; *port is where it is.
UsbDevice* Enter(UsbAddress address, UsbPort* port) {
    std::lock_guard lock(S().mutex);
    for (size_t i = 0; address != 0 && i < S().ports.size(); ++i) {
        Port& p = S().ports[i];
        if (!p.present || p.address != address) continue;
        ++p.inFlight;
        *port = static_cast<UsbPort>(i);
        return p.device;
    }
    return nullptr;
}

void Leave(UsbPort port) {
    {
        std::lock_guard lock(S().mutex);
        --S().ports[static_cast<size_t>(port)].inFlight;
    }
    S().idle.notify_all();
}

}  // namespace

const char* UsbStatusText(UsbStatus status) {
    switch (status) {
    case UsbStatus::Ok: return "ok";
    case UsbStatus::Timeout: return "timed out";
    case UsbStatus::Unplugged: return "device unplugged";
    case UsbStatus::Cancelled: return "cancelled";
    case UsbStatus::Stall: return "stalled";
    case UsbStatus::NoDevice: return "no device";
    }
    return "?";
}

void UsbCancel::Cancel() {
    m_cancelled.store(true, std::memory_order_release);
    std::lock_guard lock(m_mutex);
    if (m_wake) m_wake();
}

void UsbCancel::Arm(std::function<void()> wake) {
    std::lock_guard lock(m_mutex);
    m_wake = std::move(wake);
}

void UsbCancel::Disarm() {
    std::lock_guard lock(m_mutex);
    m_wake = nullptr;
}

UsbPort UsbAttach(UsbDevice* device) {
    std::lock_guard lock(S().mutex);
    auto& ports = S().ports;
    size_t i = 0;
    // A port is reused only once the calls on its last device have drained.
    while (i < ports.size() && (ports[i].present || ports[i].inFlight > 0)) ++i;
    if (i == ports.size()) ports.emplace_back();
    ports[i].device = device;
    ports[i].address = S().nextAddress++;
    if (S().nextAddress == 0) S().nextAddress = 1;
    ports[i].present = true;
    ports[i].opens = 0;
    return static_cast<UsbPort>(i);
}

void UsbDetach(UsbPort port) {
    UsbDevice* device = nullptr;
    {
        std::lock_guard lock(S().mutex);
        if (port < 0 || static_cast<size_t>(port) >= S().ports.size()) return;
        Port& p = S().ports[static_cast<size_t>(port)];
        if (!p.present) return;
        p.present = false;
        device = p.device;
    }
    device->Unplugging();
    std::unique_lock lock(S().mutex);
    S().idle.wait(lock, [&] { return S().ports[static_cast<size_t>(port)].inFlight == 0; });
}

bool UsbPresent(UsbPort port) {
    std::lock_guard lock(S().mutex);
    return port >= 0 && static_cast<size_t>(port) < S().ports.size() && S().ports[static_cast<size_t>(port)].present;
}

std::vector<UsbPort> UsbPorts() {
    std::vector<UsbPort> out;
    std::lock_guard lock(S().mutex);
    for (size_t i = 0; i < S().ports.size(); ++i)
        if (S().ports[i].present) out.push_back(static_cast<UsbPort>(i));
    return out;
}

UsbAddress UsbAddressOf(UsbPort port) {
    std::lock_guard lock(S().mutex);
    if (port < 0 || static_cast<size_t>(port) >= S().ports.size()) return 0;
    const Port& p = S().ports[static_cast<size_t>(port)];
    return p.present ? p.address : 0;
}

namespace {
// The open count of the port's device, read or changed under the bus lock
// (the table may grow meanwhile); only UsbOpen and UsbClose use it, one at a
// time under openMutex.
int AddOpens(UsbPort port, int delta) {
    std::lock_guard lock(S().mutex);
    return S().ports[static_cast<size_t>(port)].opens += delta;
}
}  // namespace

bool UsbOpen(UsbAddress address) {
    std::lock_guard order(S().openMutex);
    UsbPort port = -1;
    UsbDevice* device = Enter(address, &port);
    if (!device) return true;
    const bool ok = AddOpens(port, 0) > 0 || device->FirstOpen();
    if (ok) AddOpens(port, 1);
    Leave(port);
    return ok;
}

void UsbClose(UsbAddress address) {
    std::lock_guard order(S().openMutex);
    UsbPort port = -1;
    UsbDevice* device = Enter(address, &port);
    if (!device) return;  // detached: it let go of everything as it left
    if (AddOpens(port, 0) > 0 && AddOpens(port, -1) == 0) device->LastClose();
    Leave(port);
}

UsbStatus UsbBulkOut(UsbAddress address, int pipe, const uint8_t* data, size_t length,
                     std::chrono::milliseconds timeout, UsbCancel& cancel) {
    UsbPort port = -1;
    UsbDevice* device = Enter(address, &port);
    if (!device) return UsbStatus::NoDevice;
    const UsbStatus s = device->BulkOut(pipe, data, length, timeout, cancel);
    Leave(port);
    return s;
}

UsbStatus UsbControl(UsbAddress address, const UsbSetup& setup, uint8_t* data, size_t* transferred) {
    if (transferred) *transferred = 0;
    UsbPort port = -1;
    UsbDevice* device = Enter(address, &port);
    if (!device) return UsbStatus::NoDevice;
    size_t n = 0;
    const UsbStatus s = device->Control(setup, data, &n);
    Leave(port);
    if (transferred) *transferred = n;
    return s;
}

void Reset() {
    for (UsbPort port : UsbPorts()) UsbDetach(port);
    std::lock_guard lock(S().mutex);
    // Ports still draining keep their entries; the others go.
    while (!S().ports.empty() && !S().ports.back().present && S().ports.back().inFlight == 0) S().ports.pop_back();
}

}  // namespace usb
