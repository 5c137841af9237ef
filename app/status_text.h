// Pieces of the one-line status a dialog gives its host (Dialog::SetStatusLine).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Bytes as decimal megabytes, as a person reads a file's size: "40.01 MB".
inline std::string DecimalMegabytesText(uint64_t bytes) {
    char text[32];
    const uint64_t hundredths = (bytes + 5000) / 10000;
    std::snprintf(text, sizeof text, "%llu.%02llu MB", static_cast<unsigned long long>(hundredths / 100),
                  static_cast<unsigned long long>(hundredths % 100));
    return text;
}

// The parts of a status line, between separators.
inline void AppendStatusPart(std::string& line, const std::string& part) {
    if (part.empty()) return;
    if (!line.empty()) line += " \u00b7 ";
    line += part;
}
