// The second line under a dialog's own message for a path it could not use
// ("File path or name error!"): the reason in the operator's words.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

// The reason for a failed open or create with this errno.
inline std::string FileErrorReason(int systemError) {
    switch (systemError) {
    case ENOENT: return "the directory does not exist";
    case ENOTDIR: return "a part of the path is not a directory";
    case EACCES:
    case EPERM: return "no permission to write there";
    case EISDIR: return "it is a directory";
    case EROFS: return "the file system is read-only";
    case ELOOP: return "too many symbolic links";
    case ENAMETOOLONG: return "the name is too long";
    case ENOSPC: return "the disk is full";
    default: return std::strerror(systemError);
    }
}

// The dialog's message with its reason on a second line.
inline std::string WithReason(const char* message, const std::string& reason) {
    return reason.empty() ? std::string(message) : std::string(message) + "\n" + reason;
}
