// Start-up of the platform for the programs: the machine file, the emulated
// machine, and the kernel with the card's driver module. tsdeck and
// tsdeckctl hold one PlatformBoot for as long as they use a device.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "machine/machine.h"
#include "machine/machine_config.h"

// One message that says what failed (for a bad machine file: the file, the
// line and the key).
class PlatformBootError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class PlatformBoot {
public:
    // The machine file by the usual lookup ($TSDECK_MACHINE, else
    // machine.toml next to the program, else the built-in default).
    PlatformBoot();
    // A configuration the caller already has.
    explicit PlatformBoot(const machine::MachineConfig& config);
    // Closes the card if it is still open (its pump ends), stops the kernel
    // (every handle, device and driver), then the machine.
    ~PlatformBoot();
    PlatformBoot(const PlatformBoot&) = delete;
    PlatformBoot& operator=(const PlatformBoot&) = delete;

    // Either a started platform or a PlatformBootError with nothing left
    // running. One at a time in a process.
    static std::unique_ptr<PlatformBoot> Start(std::string* error);

    machine::Machine& Machine() { return *m_machine; }
    const machine::MachineConfig& Config() const { return m_machine->Config(); }

private:
    void Boot(const machine::MachineConfig& config);

    std::unique_ptr<machine::Machine> m_machine;
};

// True when a program waits for a device binding this process holds; a
// process that only looks (its claims give way) ends its look then.
bool DeviceClaimsWanted();
