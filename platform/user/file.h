// The platform's file object: a thin, exception-reporting wrapper over one
// system file descriptor, in the manner of the classic framework file class.
//
// The position is the system's own file pointer (no user-space buffering), so
// one thread may read or write through the object while another thread asks
// for GetPosition (the player's progress timer does exactly that). Open and
// Close must not race with any other call on the same object.
//
// Every failing system call raises FileError with the system error code
// (errno); Open reports failure by its result instead, like its model.
#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

class FileError : public std::runtime_error {
public:
    enum Cause { generic, fileNotFound, accessDenied, diskFull, badSeek, endOfFile };

    FileError(int systemError, std::string path, const char* operation);

    // errno of the failing system call (0 when the object itself refused).
    int systemError() const noexcept { return m_systemError; }
    // For a shared file refused (EBUSY): who holds it ("tsdeck, pid 12").
    const std::string& holder() const noexcept { return m_holder; }
    void setHolder(std::string holder) { m_holder = std::move(holder); }
    Cause cause() const noexcept { return m_cause; }
    const std::string& path() const noexcept { return m_path; }

private:
    int m_systemError;
    Cause m_cause;
    std::string m_path;
    std::string m_holder;
};

class File {
public:
    // Open flags; combine one access mode with the others.
    enum OpenFlags : unsigned {
        modeRead = 0x0000,
        modeWrite = 0x0001,
        modeReadWrite = 0x0002,
        // Sharing, across every process of the machine (see file_claim.h):
        // shareDenyWrite makes a writer the file's one writer, and a reader
        // one that no new writer may empty the file under (a writer that is
        // already writing stays: a recording may be played as it grows).
        // A refused open fails with EBUSY and names the holder.
        shareDenyWrite = 0x0020,
        shareDenyNone = 0x0040,
        modeCreate = 0x1000,      // create, truncating an existing file...
        modeNoTruncate = 0x2000,  // ...unless this is given too
        typeBinary = 0x8000,      // files are always binary here
        // Only a regular file opens: anything else (a FIFO, a device, a
        // directory) is refused at once, without waiting for a peer, with
        // ENODEV (EISDIR for a directory).
        typeRegularOnly = 0x10000,
    };
    enum SeekPosition { begin = 0, current = 1, end = 2 };

    File() = default;
    ~File();  // closes without raising
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Returns false on failure; when error is given it receives the file error.
    bool Open(const std::string& path, unsigned flags, FileError* error = nullptr);
    // Closes; raises when the system reports a failure (for example a deferred
    // write error). Closing a closed object does nothing.
    void Close();
    // Closes, ignoring every error.
    void Abort() noexcept;
    bool IsOpen() const noexcept { return m_fd.load(std::memory_order_acquire) >= 0; }
    const std::string& GetFilePath() const noexcept { return m_path; }
    // The system's descriptor (-1 when closed), for calls this object does
    // not make itself (mapping the file); it stays owned by this object.
    int Descriptor() const noexcept { return m_fd.load(std::memory_order_acquire); }

    // Reads up to count bytes; returns the number read (less only at the end).
    uint32_t Read(void* buffer, uint32_t count);
    // Writes all count bytes or raises (a full disk raises diskFull).
    void Write(const void* buffer, uint32_t count);
    void Flush();

    // 32-bit position interface: offsets are sign-extended, results are the
    // low 32 bits of the 64-bit value. A seek before the start raises badSeek.
    uint32_t Seek(int32_t offset, SeekPosition from);
    uint32_t GetPosition() const;
    uint32_t GetLength() const;

    // 64-bit position interface. The low/high split form serves callers that
    // hold a distance in two 32-bit halves.
    uint64_t Seek64(int64_t offset, SeekPosition from);
    uint64_t Seek64(uint32_t offsetLow, int32_t offsetHigh, SeekPosition from);
    uint64_t GetPosition64() const;
    uint64_t GetLength64() const;
    void SetLength(uint64_t length);

    // Advisory byte-range locks (non-blocking: a conflict raises).
    void LockRange(uint64_t position, uint64_t count);
    void UnlockRange(uint64_t position, uint64_t count);

private:
    int CheckedFd(const char* operation) const;
    [[noreturn]] void Raise(int err, const char* operation) const;

    std::atomic<int> m_fd{-1};
    std::string m_path;
};
