// The second line under a dialog's or a verb's own message for a path it
// could not use ("File path or name error!", "Open file failed"): the path,
// then the reason. Every program and host shows the same two lines.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

// path on one line: as it is when it holds no control character, else
// quoted as a shell reads it back ($'...' with \n, \t, \\, \' and \xHH).
inline std::string PathOnOneLine(const std::string& path) {
    bool plain = true;
    for (unsigned char c : path) plain = plain && c >= 0x20 && c != 0x7f;
    if (plain) return path;
    std::string text = "$'";
    for (unsigned char c : path) {
        switch (c) {
        case '\n': text += "\\n"; break;
        case '\t': text += "\\t"; break;
        case '\r': text += "\\r"; break;
        case '\\': text += "\\\\"; break;
        case '\'': text += "\\'"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                text += hex;
            } else {
                text += static_cast<char>(c);
            }
        }
    }
    return text + "'";
}

// "PATH: reason", the line under a message's own text.
inline std::string PathAndReason(const std::string& path, const std::string& reason) {
    return PathOnOneLine(path) + ": " + reason;
}

// "PATH: the system's words for systemError", as strerror has them.
inline std::string PathAndSystemReason(const std::string& path, int systemError) {
    return PathAndReason(path, std::strerror(systemError));
}

// The reason an open of a file to read failed: ENODEV is the file layer's
// refusal of what is no regular file.
inline std::string FileOpenReason(int systemError) {
    if (systemError == ENODEV) return "not a regular file (a FIFO, a device or a socket)";
    return std::strerror(systemError);
}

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
