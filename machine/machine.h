// The emulated machine: the ASI cards of a MachineConfig (or added in code)
// plugged into the PCI bus, and the USB box of its [usb] section plugged into
// the USB bus. Destroying it stops every engine thread and takes every card
// and the box off their buses.
#pragma once

#include <memory>
#include <vector>

#include "machine/asi_card.h"
#include "machine/machine_config.h"
#include "machine/usb_box.h"

namespace machine {

class Machine {
public:
    Machine() = default;
    // Checks every binding first and only then plugs the cards in, so that
    // a binding that fails leaves nothing running. Throws MachineConfigError.
    // The bindings that reach outside the process (files, UDP) open only
    // while a process has their device open: several processes share one
    // machine file as they would share the hardware.
    explicit Machine(const MachineConfig& config);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Adds and attaches a card built in code (tests); at most four in all.
    AsiCard& AddCard(CardOptions options);

    size_t CardCount() const { return m_cards.size(); }
    AsiCard& Card(size_t i) { return *m_cards.at(i); }
    const MachineConfig& Config() const { return m_config; }
    // The USB box, or null when the configuration has none.
    UsbBox* Usb() { return m_usb.get(); }

private:
    MachineConfig m_config;
    std::vector<std::unique_ptr<AsiCard>> m_cards;
    std::unique_ptr<UsbBox> m_usb;
};

}  // namespace machine
