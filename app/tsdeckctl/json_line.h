// The JSON that tsdeckctl writes (check --json, record --log): one object a
// line, compact, its members in the order they were set, and always valid
// JSON, whatever bytes a path holds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

using Json = nlohmann::ordered_json;

// Sets object[name] to path. A path is bytes, not text: one that is not
// UTF-8 is written in name with each byte that is not part of a UTF-8
// character as U+FFFD, for people, and whole in name + "_hex", every byte
// as two lower-case hex digits, for scripts that must reach the file. A
// path that is UTF-8 has no "_hex" member.
void SetPath(Json& object, const std::string& name, const std::string& path);

// value rounded to decimals places: the figure the text output shows.
double Rounded(double value, int decimals);

// The object as one line with its line feed. Any text that is not UTF-8
// (a system message in another locale, say) has its stray bytes as U+FFFD.
std::string JsonLine(const Json& object);

// A --log file: one JsonLine a line, each with "t", the seconds since the
// log was opened, then the fields given. Write may be called from any thread.
class JsonLog {
public:
    JsonLog() = default;
    JsonLog(const JsonLog&) = delete;
    JsonLog& operator=(const JsonLog&) = delete;
    ~JsonLog();
    bool Open(const std::string& path);
    bool IsOpen() const { return m_file != nullptr; }
    void Write(const Json& fields);
    // The errno of the first line the file did not take (a full disk), 0
    // while every line went; the lines after it are lost with it.
    int WriteError() const { return m_writeError.load(); }

private:
    std::FILE* m_file = nullptr;
    std::atomic<int> m_writeError{0};
    std::chrono::steady_clock::time_point m_start;
    std::mutex m_mutex;
};
