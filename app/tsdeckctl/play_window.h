// play --start and --for: the part of each file a play takes. A place is a
// time on the file's own clock (its PCRs, counted from its first PCR) or a
// byte offset; the window starts on the packet of the first PCR at or after
// it, so a receiver locks at once, and ends on a whole packet once the
// stream has run for the length given.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/player/play_thread.h"
#include "ts/pcr_timeline.h"

// A place in a file, or a length of one, as given on the command line.
struct StreamPlace {
    enum class Kind { None, Ticks, Bytes, WallClock };
    Kind kind = Kind::None;
    int64_t ticks = 0;   // 27 MHz
    uint64_t bytes = 0;
    int64_t wallMs = 0;  // ms since the epoch: a recording's index finds the byte
};

// "90", "90.25" (seconds, up to three decimals), "01:30:00", "01:30:00.250"
// (HH:MM:SS[.mmm]) on the file's PCRs, or "188000B" (bytes); with wallClock
// also a date and time, "2026-12-14T20:15:00" (local, or with +HH:MM or Z);
// false when the text is none of them.
bool ParseStreamPlace(const std::string& text, StreamPlace& place, bool wallClock = false);

// The byte of a recording at which a wall-clock time begins, from its index
// (path + ".idx", written beside each file of record --segment): the line of
// that second, or the first after it. "" with offset set, or why not.
std::string FindInIndex(const std::string& path, int64_t wallMs, uint64_t& offset);

// The window of a file whose timeline is given (ScanPcrTimeline) for a start
// and a length (either may be Kind::None): "" with window set, or why not in
// an operator's words (a start past the end, a time in a file without PCRs).
std::string FindPlayWindow(const PcrTimeline& timeline, const StreamPlace& start, const StreamPlace& length,
                           PlayWindow& window);

struct VerbArgs;
struct Verb;

// The windows of the files for a start and a length, by the path the
// playlist's rows hold (Absolute): each file is read once for its PCRs. A
// file that cannot take them is a usage error, printed: EXIT_USAGE, else
// EXIT_OK (EXIT_FAILED when a file does not open).
int PlanPlayWindows(const Verb& verb, const std::vector<std::string>& files, const StreamPlace& start,
                    const StreamPlace& length, std::map<std::string, PlayWindow>& windows);
