// play --at and record --at: the program waits for a wall-clock time, then
// starts. A one-off start; a repeating schedule belongs to a systemd timer
// (docs/tsdeckctl.md).
#pragma once

#include <cstdint>
#include <string>

class SignalCatcher;

// "20:15" or "20:15:30": the next such time of the local clock (today, or
// tomorrow once it has passed); "2026-12-14T20:15:00" (local, or with +HH:MM
// or Z): that time, which must lie ahead. "" with atMs set (ms since the
// epoch), else why not, for a usage error.
std::string ParseStartAt(const std::string& text, int64_t nowMs, int64_t& atMs);

// Waits until the system clock reaches atMs (a change of the clock is
// followed), or a signal comes: false then.
bool WaitUntil(int64_t atMs, const SignalCatcher& signals);

// The system clock, ms since the epoch.
int64_t WallMs();
// ms as the local time with its UTC offset, "2026-12-14T20:15:00+01:00".
std::string WallTimeText(int64_t ms);
