#include "machine/device_bindings.h"

#include "machine/machine_log.h"

#include <cerrno>
#include <cstring>

namespace machine {
namespace {

// The system refuses a UDP port that another address's claim already has
// (0.0.0.0:P beside 127.0.0.1:P): the refusal names that claim's holder,
// as a refused claim does.
std::unique_ptr<InputBinding> OpenInputNamingHolder(const ParsedInputBinding& input) {
    try {
        return OpenInput(input);
    } catch (const BindingError& e) {
        if (input.kind != ParsedInputBinding::Kind::Udp || !std::string(e.what()).ends_with(std::strerror(EADDRINUSE)))
            throw;
        auto holder = UdpInputHolderOnPort(input.port);
        if (!holder) throw;
        holder->binding = input.text;
        throw BindingHeld(input.text, *holder);
    }
}

}  // namespace

DeviceBindings::DeviceBindings(std::string device, std::optional<ParsedInputBinding> input,
                               std::optional<ParsedOutputBinding> output)
    : m_device(std::move(device)), m_input(std::move(input)), m_output(std::move(output)) {}

std::optional<DeviceBindings::Opened> DeviceBindings::Open() const {
    Opened opened;
    try {
        // Every claim first: nothing is opened (no file emptied, no socket
        // bound) while a binding of the device is another's.
        auto claim = [&](const std::optional<ClaimKey>& key, const std::string& text) {
            if (key) opened.claims.push_back(BindingClaim::Take(*key, text));
        };
        if (m_input) claim(ClaimKeyOf(*m_input), m_input->text);
        if (m_output) claim(ClaimKeyOf(*m_output), m_output->text);
        if (m_input) opened.input = OpenInputNamingHolder(*m_input);
        if (m_output) opened.output = OpenOutput(*m_output);
    } catch (const BindingError& e) {
        MachineLog(m_device + ": " + e.what());
        return std::nullopt;
    }
    return opened;
}

std::optional<BindingHolder> DeviceBindings::HeldElsewhere() const {
    auto look = [](const auto& binding) -> std::optional<BindingHolder> {
        if (!binding) return std::nullopt;
        auto key = ClaimKeyOf(*binding);
        if (!key) return std::nullopt;
        auto holder = BindingHolderElsewhere(*key);
        if (holder && holder->binding.empty()) holder->binding = binding->text;
        return holder;
    };
    if (auto h = look(m_input)) return h;
    return look(m_output);
}

}  // namespace machine
