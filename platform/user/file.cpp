/*
 * Wraps one POSIX descriptor in File and turns every failed system call into a FileError, whose
 * cause CauseOf derives from errno and whose text Describe builds. Open alone reports failure
 * through its result and the optional FileError; every other call gets the descriptor through
 * CheckedFd and throws through Raise. The descriptor sits in an atomic so that IsOpen and position
 * queries can read it while another thread does I/O. Close and Abort swap it to -1 first, so a
 * second close does nothing. When sharing is asked, Open takes the file_claim claim before any
 * truncation.
 */
#include "platform/user/file.h"

#include "platform/user/file_claim.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Folds errno into the coarse causes callers test; any errno not listed, such as EBADF from
// CheckedFd, becomes generic.
FileError::Cause CauseOf(int err) {
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        return FileError::fileNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case EAGAIN:
        return FileError::accessDenied;
    case ENOSPC:
    case EFBIG:
    case EDQUOT:
        return FileError::diskFull;
    case EINVAL:
    case ESPIPE:
    case EOVERFLOW:
        return FileError::badSeek;
    default:
        return FileError::generic;
    }
}

// The text is the operation, the quoted path, then strerror's text, as in "open '/tmp/a': "
// followed by the ENOENT message; an error of 0 gives "file not open".
std::string Describe(int err, const std::string& path, const char* operation) {
    std::string text = operation;
    text += " '";
    text += path;
    text += "': ";
    text += err ? std::strerror(err) : "file not open";
    return text;
}

// Any other value gives -1, which lseek rejects with EINVAL, raised as badSeek.
int WhenceOf(File::SeekPosition from) {
    switch (from) {
    case File::begin:
        return SEEK_SET;
    case File::current:
        return SEEK_CUR;
    case File::end:
        return SEEK_END;
    }
    return -1;
}

}  // namespace

FileError::FileError(int systemError, std::string path, const char* operation)
    : std::runtime_error(Describe(systemError, path, operation)),
      m_systemError(systemError),
      m_cause(CauseOf(systemError)),
      m_path(std::move(path)) {}

File::~File() { Abort(); }

bool File::Open(const std::string& path, unsigned flags, FileError* error) {
    Abort();
    int oflags = O_CLOEXEC;
    // Only the low two bits choose access: 0 reads, 1 writes, 2 does both, and 3 falls to
    // read-only.
    switch (flags & 0x3) {
    case modeWrite:
        oflags |= O_WRONLY;
        break;
    case modeReadWrite:
        oflags |= O_RDWR;
        break;
    default:
        oflags |= O_RDONLY;
        break;
    }
    // A writer that shares only with readers empties the file after its
    // claim, never before: another's file is refused whole.
    const bool claimed = (flags & shareDenyWrite) != 0;
    // Example: modeWrite|modeCreate|shareDenyWrite (0x1021) sets truncate but not O_TRUNC, so
    // ftruncate empties the file only once the writer claim is held; 0x1001 lets open itself
    // truncate.
    const bool truncate = (flags & modeCreate) && !(flags & modeNoTruncate);
    if (flags & modeCreate) {
        oflags |= O_CREAT;
        if (truncate && !claimed) oflags |= O_TRUNC;
    }
    // Opened without waiting: a FIFO or a device would wait here for a peer.
    // The type is then checked on the descriptor itself, so nothing can be
    // swapped in between.
    const bool regularOnly = (flags & typeRegularOnly) != 0;
    if (regularOnly) oflags |= O_NONBLOCK | O_NOCTTY;
    int fd;
    do {
        fd = ::open(path.c_str(), oflags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (error) *error = FileError(errno, path, "open");
        return false;
    }
    // A directory opens read-only on this system but is no file to read.
    struct stat st;
    const bool known = ::fstat(fd, &st) == 0;
    if ((known && S_ISDIR(st.st_mode)) || (regularOnly && (!known || !S_ISREG(st.st_mode)))) {
        // A directory reports EISDIR, any other non-regular type ENODEV, and a failed fstat its
        // own errno.
        const int err = known && S_ISDIR(st.st_mode) ? EISDIR : known ? ENODEV : errno;
        ::close(fd);
        if (error) *error = FileError(err, path, "open");
        return false;
    }
    // Only regular files are claimed, so a pipe or device opened without typeRegularOnly ignores
    // shareDenyWrite; read-only access claims as reader, other modes as writer.
    if (claimed && known && S_ISREG(st.st_mode)) {
        const FileClaimRole role = (flags & 0x3) == modeRead ? FileClaimRole::Reader : FileClaimRole::Writer;
        ClaimHolder holder;
        int err = ClaimFile(fd, role, &holder);
        // The file is emptied while READERS is still held; FileClaimTruncated then frees that byte
        // so readers may join. It runs even if ftruncate failed, and the close below drops what
        // remains of the claim.
        if (!err && role == FileClaimRole::Writer && truncate) {
            err = ::ftruncate(fd, 0) == 0 ? 0 : errno;
            FileClaimTruncated(fd);
        }
        if (err) {
            ::close(fd);
            if (error) {
                *error = FileError(err, path, "open");
                if (err == EBUSY) error->setHolder(holder.Text());
            }
            return false;
        }
    }
    // Reads of a regular file wait for the disk as ever.
    if (regularOnly) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    m_path = path;
    // Stored last with release order, so a thread that sees the descriptor through an acquire load
    // also sees m_path.
    m_fd.store(fd, std::memory_order_release);
    return true;
}

void File::Close() {
    // The exchange hides the descriptor before it is closed, so a second Close or Abort finds -1
    // and returns.
    int fd = m_fd.exchange(-1, std::memory_order_acq_rel);
    if (fd < 0) return;
    // close() must not be retried on EINTR here: the descriptor is gone either way.
    if (::close(fd) != 0 && errno != EINTR) Raise(errno, "close");
}

void File::Abort() noexcept {
    int fd = m_fd.exchange(-1, std::memory_order_acq_rel);
    if (fd >= 0) ::close(fd);
}

int File::CheckedFd(const char* operation) const {
    int fd = m_fd.load(std::memory_order_acquire);
    if (fd < 0) Raise(EBADF, operation);
    return fd;
}

void File::Raise(int err, const char* operation) const { throw FileError(err, m_path, operation); }

uint32_t File::Read(void* buffer, uint32_t count) {
    int fd = CheckedFd("read");
    auto* p = static_cast<unsigned char*>(buffer);
    uint32_t done = 0;
    // A regular file returns short only at its end, but read() may still stop
    // early for large counts or signals; keep going until the end or the count.
    while (done < count) {
        // Example: count 100 with 60 bytes left reads 60, then 0 ends the loop and Read returns
        // 60.
        ssize_t n = ::read(fd, p + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            Raise(errno, "read");
        }
        if (n == 0) break;
        done += static_cast<uint32_t>(n);
    }
    return done;
}

void File::Write(const void* buffer, uint32_t count) {
    int fd = CheckedFd("write");
    auto* p = static_cast<const unsigned char*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = ::write(fd, p + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            Raise(errno, "write");
        }
        // A write that accepts nothing would loop forever; it raises ENOSPC, whose cause is
        // diskFull.
        if (n == 0) Raise(ENOSPC, "write");
        done += static_cast<uint32_t>(n);
    }
}

void File::Flush() {
    int fd = CheckedFd("flush");
    // EINVAL and EROFS mean the descriptor cannot be synced, as with a pipe or a read-only file
    // system, and are not failures.
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) Raise(errno, "flush");
}

uint64_t File::Seek64(int64_t offset, SeekPosition from) {
    int fd = CheckedFd("seek");
    off_t pos = ::lseek(fd, static_cast<off_t>(offset), WhenceOf(from));
    if (pos < 0) Raise(errno, "seek");
    return static_cast<uint64_t>(pos);
}

uint64_t File::Seek64(uint32_t offsetLow, int32_t offsetHigh, SeekPosition from) {
    // The halves join bit for bit: low 0x10 and high -1 give 0xFFFFFFFF00000010, which as a signed
    // value is -4294967280.
    int64_t offset = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(offsetHigh)) << 32) | offsetLow);
    return Seek64(offset, from);
}

uint32_t File::Seek(int32_t offset, SeekPosition from) {
    // Example: offset -1 stays -1, and a position of 0x100000005 returns 5.
    return static_cast<uint32_t>(Seek64(static_cast<int64_t>(offset), from));
}

uint64_t File::GetPosition64() const {
    int fd = CheckedFd("get position");
    off_t pos = ::lseek(fd, 0, SEEK_CUR);
    if (pos < 0) Raise(errno, "get position");
    return static_cast<uint64_t>(pos);
}

uint32_t File::GetPosition() const { return static_cast<uint32_t>(GetPosition64()); }

uint64_t File::GetLength64() const {
    int fd = CheckedFd("get length");
    // fstat, not a seek to the end and back: another thread may be reading
    // through the same file pointer.
    struct stat st;
    if (::fstat(fd, &st) != 0) Raise(errno, "get length");
    return static_cast<uint64_t>(st.st_size);
}

uint32_t File::GetLength() const { return static_cast<uint32_t>(GetLength64()); }

void File::SetLength(uint64_t length) {
    int fd = CheckedFd("set length");
    // off_t is signed, so a larger length would turn negative.
    if (length > static_cast<uint64_t>(INT64_MAX)) Raise(EINVAL, "set length");
    int rc;
    do {
        rc = ::ftruncate(fd, static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) Raise(errno, "set length");
}

namespace {
// F_SETLK fails at once on a conflict instead of waiting; a count of 0 reaches to the file's end
// however it grows.
bool RangeLock(int fd, short type, uint64_t position, uint64_t count) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(position);
    fl.l_len = static_cast<off_t>(count);
    return ::fcntl(fd, F_SETLK, &fl) == 0;
}
}  // namespace

void File::LockRange(uint64_t position, uint64_t count) {
    int fd = CheckedFd("lock");
    if (position > INT64_MAX || count > INT64_MAX) Raise(EINVAL, "lock");
    // A read-only descriptor can only take a shared lock.
    int access = ::fcntl(fd, F_GETFL) & O_ACCMODE;
    // F_WRLCK needs write access, so a read-only open takes F_RDLCK; a conflict raises EACCES or
    // EAGAIN, cause accessDenied.
    short type = access == O_RDONLY ? F_RDLCK : F_WRLCK;
    if (!RangeLock(fd, type, position, count)) Raise(errno, "lock");
}

void File::UnlockRange(uint64_t position, uint64_t count) {
    int fd = CheckedFd("unlock");
    if (position > INT64_MAX || count > INT64_MAX) Raise(EINVAL, "unlock");
    if (!RangeLock(fd, F_UNLCK, position, count)) Raise(errno, "unlock");
}
