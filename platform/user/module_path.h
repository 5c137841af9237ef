// The running program's own location, for files kept next to it
// ("pciconfig.db", machine.toml).
#pragma once

#include <string>

namespace platform {

// Absolute path of the executable (from /proc/self/exe); empty if unknown.
std::string ModulePath();
// Directory of the executable, without a trailing slash ("/" for the root).
std::string ModuleDirectory();
// The executable's file name without its directory and its last extension
// ("tsdeck" for /opt/bin/tsdeck or tsdeck.exe). Message boxes use it as caption.
std::string ModuleStem();
// A file name joined to the program's directory.
std::string PathNextToModule(const std::string& fileName);

}  // namespace platform
