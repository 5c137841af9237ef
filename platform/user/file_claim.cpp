#include "platform/user/file_claim.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The claim's bytes, far beyond the end of any file a stream could fill, so
// that the locks never touch a byte another program might lock for itself.
constexpr off_t CLAIM_BASE = off_t{1} << 62;
enum ClaimByte : off_t {
    WRITER = 0,       // open-file-description lock: the one writer
    READERS = 1,      // shared by readers; a writer's while it may truncate
    WRITER_NAME = 2,  // process locks: who holds the claims above
    READER_NAME = 3,
    GIVES_WAY = 4,    // process lock of a holder that only looks
    WANTED = 5,       // open-file-description lock of a claimant waiting for it
};

constexpr auto GIVE_WAY_POLL = std::chrono::milliseconds(10);

std::atomic<bool> g_giveWay{false};

struct flock Range(ClaimByte byte, short type) {
    struct flock l{};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = CLAIM_BASE + byte;
    l.l_len = 1;
    return l;
}

int SetLock(int fd, int cmd, ClaimByte byte, short type) {
    struct flock l = Range(byte, type);
    return ::fcntl(fd, cmd, &l) == 0 ? 0 : errno;
}

// Whether a lock of another description conflicts with taking type on byte.
bool OfdHeld(int fd, ClaimByte byte, short type) {
    struct flock l = Range(byte, type);
    return ::fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
}

// The process holding a process lock on byte (0: none that we can see).
long NameOn(int fd, ClaimByte byte) {
    struct flock l = Range(byte, F_WRLCK);
    if (::fcntl(fd, F_GETLK, &l) != 0 || l.l_type == F_UNLCK) return 0;
    return l.l_pid > 0 ? l.l_pid : 0;
}

bool Busy(int e) { return e == EAGAIN || e == EACCES; }

int Access(int fd) { return ::fcntl(fd, F_GETFL) & O_ACCMODE; }

// One try at the role's claim. On a conflict returns EBUSY and the byte that
// names whoever is in the way.
int TryClaim(int fd, FileClaimRole role, ClaimByte* nameByte) {
    if (role == FileClaimRole::Reader) {
        const int e = SetLock(fd, F_OFD_SETLK, READERS, F_RDLCK);
        if (Busy(e)) *nameByte = WRITER_NAME;  // a writer that may still truncate
        return Busy(e) ? EBUSY : e;
    }
    int e = SetLock(fd, F_OFD_SETLK, WRITER, F_WRLCK);
    if (Busy(e)) *nameByte = WRITER_NAME;
    if (e) return Busy(e) ? EBUSY : e;
    e = SetLock(fd, F_OFD_SETLK, READERS, F_WRLCK);
    if (e) {
        SetLock(fd, F_OFD_SETLK, WRITER, F_UNLCK);
        if (Busy(e)) *nameByte = READER_NAME;
        return Busy(e) ? EBUSY : e;
    }
    return 0;
}

std::string ReadLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

std::string ClaimHolder::Text() const {
    if (pid <= 0) return "another process";
    std::string t = (program.empty() ? std::string("a process") : program) + ", pid " + std::to_string(pid);
    if (!user.empty()) t += ", user " + user;
    return t;
}

ClaimHolder HolderOfPid(long pid) {
    ClaimHolder h;
    if (pid <= 0) return h;
    h.pid = pid;
    const std::string proc = "/proc/" + std::to_string(pid);
    h.program = ReadLine(proc + "/comm");
    struct stat st{};
    if (::stat(proc.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
        struct passwd pw{};
        struct passwd* found = nullptr;
        std::vector<char> buffer(4096);
        if (::getpwuid_r(st.st_uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found)
            h.user = found->pw_name;
        else
            h.user = "uid " + std::to_string(st.st_uid);
    }
    return h;
}

void SetClaimsGiveWay(bool giveWay) { g_giveWay.store(giveWay); }
bool ClaimsGiveWay() { return g_giveWay.load(); }

int ClaimFile(int fd, FileClaimRole role, ClaimHolder* holder) {
    const int access = Access(fd);
    const bool readable = access != O_WRONLY, writable = access != O_RDONLY;
    if (role == FileClaimRole::Writer && !writable) return EBADF;
    if (role == FileClaimRole::Reader && !readable) return EBADF;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CLAIM_GIVE_WAY_WAIT_MS);
    bool wanting = false;
    for (;;) {
        ClaimByte nameByte = WRITER_NAME;
        const int e = TryClaim(fd, role, &nameByte);
        if (e != EBUSY) {
            if (wanting) SetLock(fd, F_OFD_SETLK, WANTED, F_UNLCK);
            if (e) return e;
            // The names are best effort: without them a claimant says
            // "another process", the claim holds all the same.
            const short type = role == FileClaimRole::Writer ? F_WRLCK : F_RDLCK;
            SetLock(fd, F_SETLK, role == FileClaimRole::Writer ? WRITER_NAME : READER_NAME, type);
            if (ClaimsGiveWay()) SetLock(fd, F_SETLK, GIVES_WAY, type);
            return 0;
        }
        ClaimHolder h = HolderOfPid(NameOn(fd, nameByte));
        h.givesWay = NameOn(fd, GIVES_WAY) != 0;
        if (!h.givesWay || std::chrono::steady_clock::now() >= deadline) {
            if (wanting) SetLock(fd, F_OFD_SETLK, WANTED, F_UNLCK);
            if (holder) *holder = h;
            return EBUSY;
        }
        // A look holds it: say we want it, and wait for it to end.
        if (!wanting) wanting = SetLock(fd, F_OFD_SETLK, WANTED, readable ? F_RDLCK : F_WRLCK) == 0;
        std::this_thread::sleep_for(GIVE_WAY_POLL);
    }
}

void FileClaimTruncated(int fd) { SetLock(fd, F_OFD_SETLK, READERS, F_UNLCK); }

bool FileClaimWanted(int fd) { return OfdHeld(fd, WANTED, F_WRLCK); }

bool FileClaimHeld(const std::string& path, FileClaimRole role, ClaimHolder* holder) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st{};
    bool held = false;
    ClaimByte nameByte = WRITER_NAME;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (role == FileClaimRole::Reader) {
            held = OfdHeld(fd, READERS, F_RDLCK);
        } else if (OfdHeld(fd, WRITER, F_WRLCK)) {
            held = true;
        } else if (OfdHeld(fd, READERS, F_WRLCK)) {
            held = true;
            nameByte = READER_NAME;
        }
    }
    if (held && holder) {
        *holder = HolderOfPid(NameOn(fd, nameByte));
        holder->givesWay = NameOn(fd, GIVES_WAY) != 0;
    }
    ::close(fd);
    return held;
}
