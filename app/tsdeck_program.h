// The tsdeck program from start to end: boot the platform, open the Qt host,
// run start-up, and stop everything again.
#pragma once

#include <cstdio>
#include <functional>

namespace ui {
class Host;
}

// Returns the process exit code: 0 after start-up ran (a main dialog closed
// or the mode choice was cancelled); 1 with one line on err when the machine
// file is bad (nothing is left started) or there is no display. SIGTERM,
// SIGINT and SIGHUP end the open dialogs as Exit does (a recording or play
// stops, its file and the card close) and the program ends as after Exit,
// with 0. When the display goes away under it, the dialogs are ended the same
// way, the platform stops and the process exits with 1 after one line on err.
// onHost, when given, sees the host before start-up runs (tests drive the
// dialogs from it). When it returns, every thread the program started has
// been joined.
int TsDeckProgram(std::FILE* err, const std::function<void(ui::Host&)>& onHost = nullptr);

// tsdeck on the display as its command line says: nothing, or
//     --metrics [ADDR:]PORT   serve GET /metrics there, without a token
//                             (address 127.0.0.1 when not given)
// The line saying where the metrics are goes to out. Exit codes as
// TsDeckProgram's; 2 after one line on err for a bad command line, 1 after
// one when the metrics cannot be served there (nothing is left started).
int TsDeckProgramMain(int argc, char** argv, std::FILE* out, std::FILE* err,
                      const std::function<void(ui::Host&)>& onHost = nullptr);
