/*
 * Turns an --at text into a moment in ms since the epoch and waits for it on the system clock.
 * ParseStartAt resolves a bare clock time against the local calendar day of nowMs and hands any
 * other text to ParseIsoTime. WaitUntil polls in 50 ms slices, so a caught signal ends the wait
 * within one slice.
 */
#include "app/tsdeckctl/start_at.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "app/recorder/record_segments.h"
#include "app/tsdeckctl/script_host.h"

namespace {

// The wait looks at the clock and the signals this often.
constexpr int64_t WAIT_SLICE_MS = 50;

}  // namespace

// The system clock rather than a steady one, so a change of the wall clock moves the moment
// WaitUntil waits for.
int64_t WallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Delegates to the recorder's index formatter, so messages show times in the same form as a
// segment index.
std::string WallTimeText(int64_t ms) { return IndexTimeText(ms); }

// Returns "" on success, else the usage message; atMs is only meaningful when "" comes back.
std::string ParseStartAt(const std::string& text, int64_t nowMs, int64_t& atMs) {
    int h = 0, m = 0, s = 0, used = 0;
    // %n records how many characters were read; requiring used and the size to be exactly 8 (or 5)
    // rejects trailing text and short fields such as "7:05". In the HH:MM branch, (s = 0) == 0
    // zeroes the seconds and is always true.
    const bool clock = (std::sscanf(text.c_str(), "%2d:%2d:%2d%n", &h, &m, &s, &used) == 3 && used == 8 &&
                        text.size() == 8) ||
                       (std::sscanf(text.c_str(), "%2d:%2d%n", &h, &m, &used) == 2 && used == 5 && text.size() == 5 &&
                        (s = 0) == 0);
    if (clock) {
        // %2d also accepts a sign or leading blanks, as in "+1:00:00", which fills all 8
        // characters; the digits-only test refuses these.
        if (h > 23 || m > 59 || s > 59 || text.find_first_not_of("0123456789:") != std::string::npos)
            return "--at needs HH:MM[:SS] or a date and time (2026-12-14T20:15:00), not '" + text + "'";
        // Today's, else tomorrow's: mktime takes the day after and a change
        // of daylight saving time in its stride.
        const time_t now = static_cast<time_t>(nowMs / 1000);
        std::tm tm{};
        localtime_r(&now, &tm);
        // Day 0 is today and day 1 tomorrow. Setting tm_isdst to -1 lets mktime decide daylight
        // saving time for that day, and mktime normalises a tm_mday past the month's end. Because
        // the test is strictly later, 20:15 asked at 20:15:00.400 falls on tomorrow.
        for (int day = 0; day < 2; ++day) {
            std::tm at = tm;
            at.tm_mday += day;
            at.tm_hour = h, at.tm_min = m, at.tm_sec = s;
            at.tm_isdst = -1;
            atMs = static_cast<int64_t>(std::mktime(&at)) * 1000;
            if (atMs > nowMs) return "";
        }
        // Reached when neither candidate lies after nowMs, which includes mktime returning -1 and
        // thus atMs -1000.
        return "--at " + text + " falls in no day ahead";
    }
    if (!ParseIsoTime(text, atMs))
        return "--at needs HH:MM[:SS] or a date and time (2026-12-14T20:15:00), not '" + text + "'";
    // An ISO time equal to now counts as past.
    if (atMs <= nowMs) return "--at " + text + " is in the past (now " + IndexTimeText(nowMs) + ")";
    return "";
}

bool WaitUntil(int64_t atMs, const SignalCatcher& signals) {
    for (;;) {
        // The signal is tested before the clock, so a caught signal returns false even when the
        // moment has already come.
        if (signals.Caught()) return false;
        // Recomputed from the wall clock on each pass. A clock set forward ends the wait on the
        // next slice, and a clock set back lengthens it.
        const int64_t left = atMs - WallMs();
        if (left <= 0) return true;
        // Sleeping the smaller of what is left and one slice avoids overshooting the moment by
        // more than the sleep's own lateness.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, WAIT_SLICE_MS)));
    }
}
