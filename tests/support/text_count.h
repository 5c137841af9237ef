// How many times a text occurs in another (overlapping occurrences count),
// for tests that count trace lines, messages and output lines.
#pragma once

#include <cstddef>
#include <string>

namespace testsupport {

inline size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace testsupport
