// The measurement's own buffered reader.
//
// The analysis reads one byte or one packet at a time and seeks by a packet
// or two between reads, forward at the start of a file and backward from its
// end. Going to the system for each of those costs a call per byte; this
// reader keeps one window of the file and serves reads and seeks from it,
// refilling it in the direction the caller walks. The file's own position is
// not used to track where the reader stands, only to fetch windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class File;

// Random access to the bytes being measured.
class TsSource {
public:
    virtual ~TsSource() = default;
    // Current length in bytes.
    virtual uint64_t Length() = 0;
    // Reads up to count bytes at position; returns the number read (less only
    // at the end). Raises FileError on a failing system call.
    virtual size_t ReadAt(uint64_t position, uint8_t* buffer, size_t count) = 0;
};

// A platform file object opened for reading.
class FileTsSource : public TsSource {
public:
    explicit FileTsSource(File& file) : m_file(file) {}
    uint64_t Length() override;
    size_t ReadAt(uint64_t position, uint8_t* buffer, size_t count) override;

private:
    File& m_file;
};

// Bytes in memory (tests, fuzzing).
class MemoryTsSource : public TsSource {
public:
    MemoryTsSource(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    uint64_t Length() override { return m_size; }
    size_t ReadAt(uint64_t position, uint8_t* buffer, size_t count) override;

private:
    const uint8_t* m_data;
    size_t m_size;
};

// Raised by TsReader when a step cannot go on; the analysis turns it into a code.
struct TsReadAbort {
    enum Reason { seekBeforeStart, fileError } reason;
    int systemError = 0;
};

// Windows smaller than this would not hold two packets.
constexpr size_t TS_READER_MIN_WINDOW = 512;

class TsReader {
public:
    enum Origin { begin, current, end };
    enum Direction { forward, backward };
    static constexpr size_t DEFAULT_WINDOW = 1 << 20;

    explicit TsReader(TsSource& source, size_t window = DEFAULT_WINDOW);

    // Length of the source, asked afresh (raises TsReadAbort on a file error).
    uint64_t Length();
    uint64_t Position() const { return m_position; }
    // Moves the position; a position before the start raises TsReadAbort
    // (seekBeforeStart) and leaves the position as it was. Past the end is
    // allowed: reads there return nothing.
    uint64_t Seek(int64_t offset, Origin from);
    // Reads up to count bytes at the position and advances past them.
    size_t Read(uint8_t* buffer, size_t count);
    // One byte, or -1 at the end.
    int ReadByte();
    // The bytes at the position without copying them or moving: a pointer
    // into the window, valid until the next call, and in available how many
    // of the count (at most the window's size) are there (less only at the end).
    const uint8_t* Peek(size_t count, size_t& available);
    // Bytes of the window before the position (0 when the position is outside
    // it): after a Peek they can be read in place below its pointer.
    size_t WindowBefore() const;
    // Which way the caller walks: windows are filled ahead of it.
    void SetDirection(Direction direction) { m_direction = direction; }

    // Number of windows fetched from the source (for tests of the buffering).
    uint64_t Fetches() const { return m_fetches; }

private:
    void Fill(uint64_t position, size_t count);

    TsSource& m_source;
    std::vector<uint8_t> m_window;
    size_t m_windowSize;
    uint64_t m_windowStart = 0;
    size_t m_windowLength = 0;
    uint64_t m_position = 0;
    Direction m_direction = forward;
    uint64_t m_fetches = 0;
};
