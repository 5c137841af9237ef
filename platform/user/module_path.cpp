#include "platform/user/module_path.h"

#include <unistd.h>

#include <vector>

namespace platform {

std::string ModulePath() {
    // readlink does not terminate and truncates silently: grow until the
    // result fits with room to spare, so a long path is never cut.
    std::vector<char> buffer(256);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return {};
        if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
        if (buffer.size() >= (1u << 20)) return {};
        buffer.resize(buffer.size() * 2);
    }
}

std::string ModuleDirectory() {
    std::string path = ModulePath();
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string ModuleStem() {
    std::string path = ModulePath();
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    // A leading dot is part of the name, not an extension.
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return name;
}

std::string PathNextToModule(const std::string& fileName) {
    std::string dir = ModuleDirectory();
    if (dir.empty()) return fileName;
    if (dir == "/") return "/" + fileName;
    return dir + "/" + fileName;
}

}  // namespace platform
