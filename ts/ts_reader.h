// The measurement's own buffered reader.
//
// The analysis reads one byte or one packet at a time and seeks by a packet
// or two between reads, forward at the start of a file and backward from its
// end. Going to the system for each of those costs a call per byte; this
// reader keeps one window of the file and serves reads and seeks from it,
// refilling it in the direction the caller walks. The file's own position is
// not used to track where the reader stands, only to fetch windows.
//
// Bytes looked at in place (PeekInPlace) come, where the source can give
// them so, from a mapping of the file instead of a copy: a walk over every
// packet header of a large file then touches only the headers, while a copy
// would move every byte of it through the processor's caches once more.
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
    // The bytes at position in place, where the source can show them without
    // a copy: a pointer to them, and in length how many of the count are
    // there (less only at the end). Null where it cannot, or at or past the
    // end: ReadAt serves then. The bytes stay readable until the next View or
    // the source's end; if the file is cut under them, reading a page past its
    // new end raises SIGBUS, which TsReader turns back into reads.
    virtual const uint8_t* View(uint64_t position, size_t count, size_t& length) {
        (void)position;
        (void)count;
        length = 0;
        return nullptr;
    }
};

// A platform file object opened for reading. A regular file is shown in
// place through a read-only mapping of the part asked for; anything else (a
// pipe, a device, a file opened without read access) only through reads.
class FileTsSource : public TsSource {
public:
    explicit FileTsSource(File& file) : m_file(file) {}
    ~FileTsSource() override;
    FileTsSource(const FileTsSource&) = delete;
    FileTsSource& operator=(const FileTsSource&) = delete;

    uint64_t Length() override;
    size_t ReadAt(uint64_t position, uint8_t* buffer, size_t count) override;
    const uint8_t* View(uint64_t position, size_t count, size_t& length) override;

private:
    void Unmap();

    File& m_file;
    void* m_map = nullptr;
    size_t m_mapLength = 0;
    bool m_noViews = false;  // the descriptor cannot be mapped: reads only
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
    // Bytes of the file shown in place at a time, at most: views start at
    // the window's size and double. The mapped pages count in the process's
    // resident size while mapped; past a few MiB a larger view saves nothing.
    static constexpr size_t DEFAULT_VIEW = size_t{16} << 20;

    explicit TsReader(TsSource& source, size_t window = DEFAULT_WINDOW, size_t view = DEFAULT_VIEW);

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
    // The bytes at the position without copying them or moving: calls
    // look(at, available, before) with a pointer to them, how many of the
    // count (at most the window's size) are there (less only at the end), and
    // how many bytes of the window lie before them, readable below at. The
    // pointer is good only inside look, which must not raise.
    // Returns false when the file was cut under a mapped window while look
    // read it: look stopped where it was, the reader fetches copies from then
    // on (which see the cut as reads that come up short), and the caller
    // takes its step again.
    template <typename Look>
    bool PeekInPlace(size_t count, Look&& look) {
        size_t available = 0;
        const uint8_t* at = Peek(count, available);
        const size_t before = WindowBefore();
        if (!m_mapped) {
            look(at, available, before);
            return true;
        }
        auto call = [&] { look(at, available, before); };
        return RunOnMapping([](void* c) { (*static_cast<decltype(call)*>(c))(); }, &call);
    }
    // Which way the caller walks: windows are filled ahead of it.
    void SetDirection(Direction direction) { m_direction = direction; }

    // Number of windows fetched from the source (for tests of the buffering).
    uint64_t Fetches() const { return m_fetches; }

private:
    void Fill(uint64_t position, size_t count, bool inPlace);
    const uint8_t* Peek(size_t count, size_t& available);
    size_t WindowBefore() const;
    bool RunOnMapping(void (*look)(void*), void* context);

    TsSource& m_source;
    std::vector<uint8_t> m_window;
    size_t m_windowSize;
    size_t m_viewSize;
    size_t m_nextView;                // the size of the next view, growing to m_viewSize
    const uint8_t* m_data = nullptr;  // the window: m_window's bytes or the source's view
    bool m_mapped = false;            // m_data is the source's view
    bool m_views = true;              // false once a view was cut under a walk
    uint64_t m_windowStart = 0;
    size_t m_windowLength = 0;
    uint64_t m_position = 0;
    Direction m_direction = forward;
    uint64_t m_fetches = 0;
};
