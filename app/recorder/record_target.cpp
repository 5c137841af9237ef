/*
 * Decides, with stat and access and without opening, whether a path can take a recording, and
 * turns the resulting code into words.
 */
#include "app/recorder/record_target.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int CheckRecordTarget(const std::string& path, bool& exists) {
    exists = false;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return EISDIR;
        if (!S_ISREG(st.st_mode)) return RECORD_TARGET_NOT_REGULAR;
        exists = true;
        return ::access(path.c_str(), W_OK) == 0 ? 0 : errno;
    }
    if (errno != ENOENT) return errno;
    // A new file: its directory must be there and take it.
    const size_t slash = path.find_last_of('/');
    // "rec.ts" gives ".", "/rec.ts" gives "/", "a/b.ts" gives "a".
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (::stat(dir.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    // Creating an entry needs write and search permission on the directory.
    return ::access(dir.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

std::string RecordTargetReason(int code) {
    // This code is no errno, so strerror is not asked about it.
    if (code == RECORD_TARGET_NOT_REGULAR) return "not a regular file (a FIFO, a device or a socket)";
    return std::strerror(code);
}

std::string PathReasonLine(const std::string& path, int code) {
    return PathAndReason(path, RecordTargetReason(code));
}
