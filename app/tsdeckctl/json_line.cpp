/*
 * Turns JSON objects into compact single lines, keeping paths that are not valid UTF-8 both
 * readable and recoverable through a hex copy. JsonLog puts "t", the seconds since Open, in front
 * of each object's fields. It writes each line under a mutex, flushes it, and keeps only the first
 * failing errno.
 */
#include "app/tsdeckctl/json_line.h"

#include <cerrno>
#include <cmath>

namespace {

// Uses the strict default dump, which throws type_error on invalid UTF-8.
bool IsUtf8(const std::string& text) {
    // The library's own check, the one its strict dump makes.
    try {
        (void)Json(text).dump();
        return true;
    } catch (const Json::type_error&) {
        return false;
    }
}

std::string Hex(const std::string& bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        // The high nibble comes first, so byte 0xC3 gives "c3".
        out += DIGITS[b >> 4];
        out += DIGITS[b & 15];
    }
    return out;
}

}  // namespace

void SetPath(Json& object, const std::string& name, const std::string& path) {
    object[name] = path;  // the stray bytes become U+FFFD when the line is written
    if (!IsUtf8(path)) object[name + "_hex"] = Hex(path);
}

double Rounded(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    // Rounded(1.23456, 3) turns 1234.56 into 1235, which becomes 1.235.
    return std::round(value * scale) / scale;
}

std::string JsonLine(const Json& object) {
    return object.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

JsonLog::~JsonLog() {
    if (m_file) std::fclose(m_file);
}

bool JsonLog::Open(const std::string& path) {
    m_file = std::fopen(path.c_str(), "w");
    m_start = std::chrono::steady_clock::now();
    return m_file != nullptr;
}

void JsonLog::Write(const Json& fields) {
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    Json line = {{"t", Rounded(t, 3)}};
    line.update(fields);
    // The line is serialized before locking, so the mutex covers only the file write.
    const std::string text = JsonLine(line);
    std::lock_guard lock(m_mutex);
    if (!m_file) return;
    if (std::fputs(text.c_str(), m_file) < 0 || std::fflush(m_file) != 0) {
        int expected = 0;
        // fputs may fail with errno 0; EIO keeps WriteError nonzero.
        m_writeError.compare_exchange_strong(expected, errno ? errno : EIO);
    }
}
