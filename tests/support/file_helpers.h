// Files as tests look at them: whole-file reads, sizes, a bounded wait for a
// growing file, and the checksum the emulated card logs for each block.
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "machine/asi_card.h"

namespace testsupport {

// The whole file; empty when it cannot be read.
inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline std::string ReadFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The file's size; 0 when it does not exist.
inline uint64_t FileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Waits until the file holds at least `bytes`, woken by the file system's
// change notices; false when `within` ran out first.
inline bool WaitFileSize(const std::string& path, uint64_t bytes, std::chrono::seconds within) {
    const int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0) return false;
    const std::string dir = std::filesystem::path(path).parent_path();
    inotify_add_watch(fd, dir.c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE);
    const auto deadline = std::chrono::steady_clock::now() + within;
    bool reached = false;
    while (!(reached = FileSize(path) >= bytes) && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) > 0) {
            char events[4096];
            (void)::read(fd, events, sizeof events);
        }
    }
    ::close(fd);
    return reached;
}

// The card's block log checksum.
using machine::BlockChecksum;

}  // namespace testsupport
