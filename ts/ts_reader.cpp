#include "ts/ts_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/user/file.h"

uint64_t FileTsSource::Length() { return m_file.GetLength64(); }

size_t FileTsSource::ReadAt(uint64_t position, uint8_t* buffer, size_t count) {
    if (position > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return 0;
    m_file.Seek64(static_cast<int64_t>(position), File::begin);
    size_t done = 0;
    while (done < count) {
        uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(count - done, 1u << 30));
        uint32_t n = m_file.Read(buffer + done, chunk);
        done += n;
        if (n < chunk) break;
    }
    return done;
}

size_t MemoryTsSource::ReadAt(uint64_t position, uint8_t* buffer, size_t count) {
    if (position >= m_size) return 0;
    size_t n = static_cast<size_t>(std::min<uint64_t>(count, m_size - position));
    std::memcpy(buffer, m_data + position, n);
    return n;
}

TsReader::TsReader(TsSource& source, size_t window)
    : m_source(source), m_windowSize(std::max<size_t>(window, TS_READER_MIN_WINDOW)) {}

uint64_t TsReader::Length() {
    try {
        return m_source.Length();
    } catch (const FileError& e) {
        throw TsReadAbort{TsReadAbort::fileError, e.systemError()};
    }
}

uint64_t TsReader::Seek(int64_t offset, Origin from) {
    int64_t base = 0;
    if (from == current) base = static_cast<int64_t>(m_position);
    else if (from == end) base = static_cast<int64_t>(Length());
    // Positions stay far below 2^63 for any real file; a wrap here would be a
    // caller's bug, so treat it as a seek before the start as well.
    int64_t target;
    if (__builtin_add_overflow(base, offset, &target) || target < 0)
        throw TsReadAbort{TsReadAbort::seekBeforeStart, 0};
    m_position = static_cast<uint64_t>(target);
    return m_position;
}

void TsReader::Fill(uint64_t position, size_t count) {
    // Walking backward, put the wanted bytes at the end of the window so the
    // following reads (one or two packets earlier each) hit it too.
    uint64_t start = position;
    if (m_direction == backward) {
        uint64_t wantedEnd = position + count;
        start = wantedEnd > m_windowSize ? wantedEnd - m_windowSize : 0;
    }
    if (m_window.size() < m_windowSize) m_window.resize(m_windowSize);
    size_t n;
    try {
        n = m_source.ReadAt(start, m_window.data(), m_windowSize);
    } catch (const FileError& e) {
        m_windowLength = 0;
        throw TsReadAbort{TsReadAbort::fileError, e.systemError()};
    }
    ++m_fetches;
    m_windowStart = start;
    m_windowLength = n;
}

size_t TsReader::Read(uint8_t* buffer, size_t count) {
    size_t done = 0;
    while (done < count) {
        size_t want = std::min(count - done, m_windowSize);
        bool inside = m_position >= m_windowStart && m_position + want <= m_windowStart + m_windowLength;
        if (!inside) Fill(m_position, want);
        if (m_position < m_windowStart || m_position >= m_windowStart + m_windowLength) break;
        size_t offset = static_cast<size_t>(m_position - m_windowStart);
        size_t n = std::min(want, m_windowLength - offset);
        std::memcpy(buffer + done, m_window.data() + offset, n);
        m_position += n;
        done += n;
        if (n < want) break;  // the source ended
    }
    return done;
}

const uint8_t* TsReader::Peek(size_t count, size_t& available) {
    count = std::min(count, m_windowSize);
    bool inside = m_position >= m_windowStart && m_position + count <= m_windowStart + m_windowLength;
    if (!inside) Fill(m_position, count);
    available = 0;
    if (m_position < m_windowStart || m_position >= m_windowStart + m_windowLength) return nullptr;
    size_t offset = static_cast<size_t>(m_position - m_windowStart);
    available = std::min(count, m_windowLength - offset);
    return m_window.data() + offset;
}

size_t TsReader::WindowBefore() const {
    if (m_position < m_windowStart || m_position >= m_windowStart + m_windowLength) return 0;
    return static_cast<size_t>(m_position - m_windowStart);
}

int TsReader::ReadByte() {
    uint8_t b;
    return Read(&b, 1) == 1 ? b : -1;
}
