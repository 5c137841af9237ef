// The version that the main dialogs show in their titles (V1.11).
#pragma once

#include <cstdio>
#include <string>

constexpr int APP_VERSION_MAJOR = 1;
constexpr int APP_VERSION_MINOR = 11;

// "%s(V%d.%02d)" of name and the version: "ZO Vezeze(V1.11)".
inline std::string VersionedTitle(const std::string& name) {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, "%s(V%d.%02d)", name.c_str(), APP_VERSION_MAJOR, APP_VERSION_MINOR);
    return buffer;
}
