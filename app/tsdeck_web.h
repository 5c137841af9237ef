// tsdeck --web: the program with its dialogs served to browsers by the web
// host instead of drawn on a display.
#pragma once

#include <cstdio>
#include <functional>

namespace ui {
class WebHost;
}

// Whether the command line asks for the web host (any --web option).
bool WantsWebHost(int argc, char** argv);

// Runs tsdeck on the web host as the command line says:
//     --web [ADDR:]PORT        listen there (address 127.0.0.1 when not given)
//     --web-token-file PATH    the access token is read from PATH; when PATH
//                              does not exist a random one is written to it
//                              (a file of another user, or that others may
//                              read or write, is refused)
//     --web-root DIR           every path a page gives must lie inside DIR,
//                              which becomes the current directory
//     --web-origin URL         a page origin accepted besides the server's
//                              own (a reverse proxy's https://name); repeatable
//     --web-cert PEM --web-key PEM   serve over TLS
//     --metrics [ADDR:]PORT    also serve GET /metrics there, without a
//                              token (the host's own /metrics needs it)
// Prints one line with a URL to open on out (its one-time code lets one
// browser in), and another with a fresh one at each SIGUSR1; with
// --metrics, one before it saying where the metrics are. Exit codes as
// TsDeckProgram's, and 2 after one line on err for a bad command line.
// onHost, when given, sees the host before start-up runs.
int TsDeckWebProgram(int argc, char** argv, std::FILE* out, std::FILE* err,
                     const std::function<void(ui::WebHost&)>& onHost = nullptr);
