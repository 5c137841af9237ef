// The record file as a target: what may be recorded into, and how a path is
// written on one line of a message or a summary.
#pragma once

#include <string>

#include "app/file_error_text.h"

// errno-like code for a target that exists but is no regular file (a FIFO,
// a device, a socket): nothing to record into, and opening it could wait
// for a peer.
constexpr int RECORD_TARGET_NOT_REGULAR = -1;

// Whether path can take a recording, judged without opening it: 0 when it
// is a regular file (exists set) or a new one in a directory this process
// may write (exists cleared); else the reason, an errno (ENOENT, ENOTDIR,
// EISDIR, EACCES, EROFS ...) or RECORD_TARGET_NOT_REGULAR.
int CheckRecordTarget(const std::string& path, bool& exists);

// The system's reason for such a code, in words.
std::string RecordTargetReason(int code);

// "PATH: reason", the line under a refusal's or a failure's own text.
std::string PathReasonLine(const std::string& path, int code);
