#include "machine/device_bindings.h"

#include "machine/machine_log.h"

namespace machine {

DeviceBindings::DeviceBindings(std::string device, std::optional<ParsedInputBinding> input,
                               std::optional<ParsedOutputBinding> output)
    : m_device(std::move(device)), m_input(std::move(input)), m_output(std::move(output)) {}

std::optional<DeviceBindings::Opened> DeviceBindings::Open() const {
    Opened opened;
    try {
        // Every claim first: nothing is opened (no file emptied, no socket
        // bound) while a binding of the device is another's.
        auto claim = [&](const std::optional<std::string>& name, const std::string& text) {
            if (name) opened.claims.push_back(BindingClaim::Take(*name, text));
        };
        if (m_input) claim(ClaimName(*m_input), m_input->text);
        if (m_output) claim(ClaimName(*m_output), m_output->text);
        if (m_input) opened.input = OpenInput(*m_input);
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
        auto name = ClaimName(*binding);
        if (!name) return std::nullopt;
        auto holder = BindingHolderElsewhere(*name);
        if (holder && holder->binding.empty()) holder->binding = binding->text;
        return holder;
    };
    if (auto h = look(m_input)) return h;
    return look(m_output);
}

}  // namespace machine
