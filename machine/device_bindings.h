// The outside bindings of one device (a card's ASI input and output, the USB
// box's output): claimed and opened when the host opens its first handle to
// the device, closed and released when it closes its last, so that a device
// that a process does not use touches nothing outside it and another process
// may use it. See binding_claim.h for the claims.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "machine/binding_claim.h"
#include "machine/port_binding.h"

namespace machine {

// Runs a binding call with the device's lock dropped: busy is set meanwhile,
// so that whoever would replace the bindings (a first open, the last close)
// waits on idle until the call is back. Called with lock held.
template <class Call>
void RunBindingUnlocked(std::unique_lock<std::mutex>& lock, bool& busy, std::condition_variable& idle,
                        Call&& call) {
    busy = true;
    lock.unlock();
    call();
    lock.lock();
    busy = false;
    idle.notify_all();
}

class DeviceBindings {
public:
    DeviceBindings() = default;  // nothing to open
    // `device` names the device in messages ("card 2", "USB box").
    DeviceBindings(std::string device, std::optional<ParsedInputBinding> input,
                   std::optional<ParsedOutputBinding> output);

    bool Empty() const { return !m_input && !m_output; }
    bool HasInput() const { return m_input.has_value(); }
    bool HasOutput() const { return m_output.has_value(); }
    const std::string& Device() const { return m_device; }

    struct Opened {
        // Declared first, so released last: a binding is closed before
        // another process can claim it.
        std::vector<std::unique_ptr<BindingClaim>> claims;
        std::unique_ptr<InputBinding> input;    // set when HasInput()
        std::unique_ptr<OutputBinding> output;  // set when HasOutput()
    };
    // Claims every binding, then opens them. On failure: nullopt with nothing
    // left claimed or open, and one line in the machine log (so on stderr)
    // naming the device, the binding and, when another process holds it,
    // that process.
    std::optional<Opened> Open() const;

    // The first binding another process holds, as that process wrote it,
    // with the holder; nullopt when none is held elsewhere. Only looks.
    std::optional<BindingHolder> HeldElsewhere() const;

private:
    std::string m_device;
    std::optional<ParsedInputBinding> m_input;
    std::optional<ParsedOutputBinding> m_output;
};

}  // namespace machine
