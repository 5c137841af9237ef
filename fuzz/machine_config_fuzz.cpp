// Parses arbitrary text as a machine file. A bad file must end in one
// MachineConfigError that names the file; anything else escaping, a crash or
// a sanitizer report is a fault. What parses keeps the machine's limits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "machine/machine_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const machine::MachineConfig config = machine::ParseMachineConfig(text, "fuzz.toml");
        if (config.cards.size() > machine::MACHINE_MAX_CARDS) {
            std::fprintf(stderr, "machine_config_fuzz: %zu cards accepted\n", config.cards.size());
            std::abort();
        }
    } catch (const machine::MachineConfigError& e) {
        if (std::string_view(e.what()).rfind("fuzz.toml", 0) != 0) {
            std::fprintf(stderr, "machine_config_fuzz: message without the file's name: %s\n", e.what());
            std::abort();
        }
    }
    return 0;
}
