/*
 * Two output sinks whose Write runs on one thread while other threads read or wait on the result.
 * MemoryOutput keeps every byte, and CountingOutput keeps only a running total. Each Write updates
 * its state under the mutex and then wakes every waiter.
 */
#include "tests/support/memory_output.h"

namespace machine {

void MemoryOutput::Write(const uint8_t* data, size_t n) {
    std::lock_guard lock(m_mutex);
    m_bytes.insert(m_bytes.end(), data, data + n);
    m_cv.notify_all();
}
size_t MemoryOutput::Size() {
    std::lock_guard lock(m_mutex);
    return m_bytes.size();
}
std::vector<uint8_t> MemoryOutput::Bytes() {
    std::lock_guard lock(m_mutex);
    return m_bytes;
}
bool MemoryOutput::WaitBytes(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    // The predicate is checked again on every wake, so spurious wakes are ignored. It returns
    // false when the timeout passed with fewer than n bytes.
    return m_cv.wait_for(lock, timeout, [&] { return m_bytes.size() >= n; });
}

void CountingOutput::Write(const uint8_t*, size_t n) {
    std::lock_guard lock(m_mutex);
    m_count += n;
    m_cv.notify_all();
}
uint64_t CountingOutput::Count() {
    std::lock_guard lock(m_mutex);
    return m_count;
}
bool CountingOutput::WaitBytes(uint64_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [&] { return m_count >= n; });
}

}  // namespace machine
