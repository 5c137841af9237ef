// Output bindings for tests: sinks that keep or count what a card's or the
// box's engine wrote, and let a test wait for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "machine/port_binding.h"

namespace machine {

// A sink that keeps every byte, for tests and in-process checks. Write runs on
// the engine thread; the other calls on any thread.
class MemoryOutput : public OutputBinding {
public:
    void Write(const uint8_t* data, size_t n) override;
    size_t Size();
    std::vector<uint8_t> Bytes();
    // Waits (real time, bounded) until at least n bytes were written.
    bool WaitBytes(size_t n, std::chrono::milliseconds timeout);

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<uint8_t> m_bytes;
};

// A sink that counts and drops, with the same wait.
class CountingOutput : public OutputBinding {
public:
    void Write(const uint8_t* data, size_t n) override;
    uint64_t Count();
    bool WaitBytes(uint64_t n, std::chrono::milliseconds timeout);

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    uint64_t m_count = 0;
};

}  // namespace machine
