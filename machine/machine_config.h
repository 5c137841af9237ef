// The machine file: which cards the emulated PCI bus holds, what their ASI
// ports are bound to, and the USB box. TOML:
//
//   pace = true                 # false: every port runs as fast as it can
//   [[card]]                    # zero to four
//   hw_version = 0x20090501     # what REG_HW_VERSION reads
//   asi_in  = "generator:38"    # null | generator[:MBIT] | file:PATH[@MBIT] | udp://ADDR:PORT
//   asi_out = "null"            # null | file:PATH | udp://ADDR:PORT
//   [usb]
//   present = true
//   out = "null"
//
// Every key is optional; a card table without asi_in gets the generator,
// without asi_out the null output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "machine/asi_card.h"
#include "machine/port_binding.h"

namespace machine {

constexpr size_t MACHINE_MAX_CARDS = 4;
constexpr const char* MACHINE_FILE_NAME = "machine.toml";
constexpr const char* MACHINE_FILE_ENV = "TSDECK_MACHINE";

struct CardConfig {
    uint32_t hwVersion = CARD_DEFAULT_HW_VERSION;
    ParsedInputBinding input = ParseInputBinding("generator");
    ParsedOutputBinding output = ParseOutputBinding("null");
    int inputLine = 0, outputLine = 0;  // where the file set them (for messages); 0: not from a file
};

struct UsbConfig {
    bool present = true;
    ParsedOutputBinding out = ParseOutputBinding("null");
};

struct MachineConfig {
    bool pace = true;
    std::vector<CardConfig> cards;
    UsbConfig usb;
    std::string source;  // the file it came from, or "built-in default"

    // One card with the generator on its input and the null output; a USB
    // box with the null output.
    static MachineConfig Default();
};

// One message that names the file, the line and the key.
class MachineConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// `sourceName` is what messages call the text (usually its path).
MachineConfig ParseMachineConfig(std::string_view text, const std::string& sourceName);
MachineConfig LoadMachineConfigFile(const std::filesystem::path& path);

// The machine file to use: $TSDECK_MACHINE when set (even if it names a
// missing file: that is an error to report, not a reason to fall back), else
// machine.toml in `exeDir` when it exists, else none (the built-in default).
std::optional<std::filesystem::path> FindMachineFile(const std::filesystem::path& exeDir);
// FindMachineFile, then load it or take the default. Throws MachineConfigError.
MachineConfig LoadMachineConfig(const std::filesystem::path& exeDir);

}  // namespace machine
