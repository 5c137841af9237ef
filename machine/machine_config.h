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

// Which place of the lookup (LoadMachineConfig, below) a machine came from.
enum class MachineFileOrigin { Environment, ProgramDirectory, User, System, BuiltIn };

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
    MachineFileOrigin origin = MachineFileOrigin::BuiltIn;  // where the lookup found it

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

// Where the machine file is looked for, in this order; the first that is
// set or exists is used, whatever it holds:
//   $TSDECK_MACHINE (even a missing file: an error to report, not a reason
//     to fall back), then machine.toml in `exeDir` (a build tree, or a tree
//     unpacked anywhere, keeps its own machine beside its programs), then
//   $XDG_CONFIG_HOME/tsdeck/machine.toml ($HOME/.config when the variable is
//     unset or not absolute; skipped when neither is known), then
//   machine.toml in `systemDir` (/etc/tsdeck), else none: the built-in default.
struct MachineFileChoice {
    std::optional<std::filesystem::path> path;  // none: the built-in default
    MachineFileOrigin origin = MachineFileOrigin::BuiltIn;
};
constexpr const char* MACHINE_SYSTEM_DIR = "/etc/tsdeck";
MachineFileChoice FindMachineFile(const std::filesystem::path& exeDir,
                                  const std::filesystem::path& systemDir = MACHINE_SYSTEM_DIR);
// How `devices` names the place: "$TSDECK_MACHINE", "beside the program", ...
const char* MachineFileOriginText(MachineFileOrigin origin);
// FindMachineFile, then load it or take the default; `source` and `origin`
// of the result say which. Throws MachineConfigError.
MachineConfig LoadMachineConfig(const std::filesystem::path& exeDir,
                                const std::filesystem::path& systemDir = MACHINE_SYSTEM_DIR);

}  // namespace machine
