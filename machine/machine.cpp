#include "machine/machine.h"

namespace machine {

Machine::Machine(const MachineConfig& config) : m_config(config) {
    if (config.cards.size() > MACHINE_MAX_CARDS)
        throw MachineConfigError(config.source + ": at most " + std::to_string(MACHINE_MAX_CARDS) + " cards");
    // Say where the binding was written, as the parser does.
    auto fail = [&](size_t i, int line, const char* key, const BindingError& e) {
        std::string where = config.source + (line ? ":" + std::to_string(line) : "");
        throw MachineConfigError(where + ": key \"card[" + std::to_string(i) + "]." + key + "\": " + e.what());
    };
    // A binding that reaches outside the process (a file, a socket) is
    // only checked here and opened when a process opens the device: other
    // processes may be using it now (see DeviceBindings). The card's own
    // (null, the generator) open now. Every input first, as a bad input
    // must fail the machine before anything else is touched.
    auto input = [](const ParsedInputBinding& b) {
        if (IsOutside(b)) CheckInput(b);
        return IsOutside(b) ? nullptr : OpenInput(b);
    };
    auto output = [](const ParsedOutputBinding& b) {
        if (IsOutside(b)) CheckOutput(b);
        return IsOutside(b) ? nullptr : OpenOutput(b);
    };
    std::vector<std::unique_ptr<InputBinding>> inputs;
    for (size_t i = 0; i < config.cards.size(); ++i) {
        try {
            inputs.push_back(input(config.cards[i].input));
        } catch (const BindingError& e) {
            fail(i, config.cards[i].inputLine, "asi_in", e);
        }
    }
    std::vector<std::unique_ptr<AsiCard>> built;
    for (size_t i = 0; i < config.cards.size(); ++i) {
        const CardConfig& c = config.cards[i];
        CardOptions o;
        o.hwVersion = c.hwVersion;
        o.pace = config.pace;
        o.logBlocks = false;
        o.input = std::move(inputs[i]);
        try {
            o.output = output(c.output);
        } catch (const BindingError& e) {
            fail(i, c.outputLine, "asi_out", e);
        }
        auto deferredIn = IsOutside(c.input) ? std::optional(c.input) : std::nullopt;
        auto deferredOut = IsOutside(c.output) ? std::optional(c.output) : std::nullopt;
        if (deferredIn || deferredOut)
            o.bindings = DeviceBindings("card " + std::to_string(i + 1), deferredIn, deferredOut);
        built.push_back(std::make_unique<AsiCard>(std::move(o)));
    }
    std::unique_ptr<UsbBox> usb;
    if (config.usb.present) {
        UsbBoxOptions o;
        o.pace = config.pace;
        try {
            o.output = output(config.usb.out);
        } catch (const BindingError& e) {
            throw MachineConfigError(config.source + ": key \"usb.out\": " + e.what());
        }
        if (IsOutside(config.usb.out)) o.bindings = DeviceBindings("USB box", std::nullopt, config.usb.out);
        usb = std::make_unique<UsbBox>(std::move(o));
    }
    for (auto& card : built) {
        card->Attach();
        m_cards.push_back(std::move(card));
    }
    if (usb) {
        usb->Attach();
        m_usb = std::move(usb);
    }
}

Machine::~Machine() {
    m_usb.reset();  // unplugged first: it arrived last
    // Last card first: slots come off the bus in the reverse of their arrival.
    while (!m_cards.empty()) {
        m_cards.back()->Detach();
        m_cards.pop_back();
    }
}

AsiCard& Machine::AddCard(CardOptions options) {
    if (m_cards.size() >= MACHINE_MAX_CARDS)
        throw MachineConfigError("at most " + std::to_string(MACHINE_MAX_CARDS) + " cards");
    m_cards.push_back(std::make_unique<AsiCard>(std::move(options)));
    m_cards.back()->Attach();
    return *m_cards.back();
}

}  // namespace machine
