// tsdeck: boots the platform, then runs the operator's dialogs (on the
// display, or with --web in browsers).
#include <QtGlobal>
#include <cstdio>
#include <cstring>

#include "app/build_info.h"
#include "app/tsdeck_program.h"
#ifdef TSDECK_HAVE_WEB
#include "app/tsdeck_web.h"
#endif

namespace {

// Printed to stdout by --help, which then exits with 0.
constexpr const char* USAGE =
    "usage: tsdeck [--metrics [ADDR:]PORT]\n"
    "       tsdeck --web [ADDR:]PORT [--web-root DIR] [--web-token-file FILE] [--web-origin ORIGIN]...\n"
    "              [--web-cert FILE --web-key FILE] [--metrics [ADDR:]PORT]\n"
    "\n"
    "Records the ASI input of a card into a file, or plays a playlist of transport stream\n"
    "files to a card or the USB output box, in one dialog: on the display, or with --web\n"
    "in browsers (for a machine without a display; see docs/web.md).\n"
    "\n"
    "  --metrics [ADDR:]PORT   serve Prometheus metrics over HTTP (default address 127.0.0.1)\n"
    "  --web [ADDR:]PORT       serve the dialogs to browsers instead of the display\n"
    "  --web-root DIR          keep the files the pages may use in DIR\n"
    "  --web-token-file FILE   read the access token from FILE instead of making one\n"
    "  --web-origin ORIGIN     an origin allowed besides the address itself (a reverse proxy)\n"
    "  --web-cert FILE, --web-key FILE\n"
    "                          serve HTTPS with this certificate and key\n"
    "  --help                  this text\n"
    "  --version               the version, the build's commit and the Qt it runs on\n"
    "\n"
    "The machine is read from $TSDECK_MACHINE, else machine.toml beside the program, else\n"
    "~/.config/tsdeck/machine.toml, else /etc/tsdeck/machine.toml, else the built-in one.\n"
    "Exit: 0 after Exit, 1 when it could not start, 2 usage.\n";

}  // namespace

int main(int argc, char** argv) {
    // --help and --version are looked for anywhere on the line before any other option is parsed,
    // so they win even beside a bad option. Whichever of the two comes first decides.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            // Shows the Qt loaded at run time (qVersion) beside the headers the program was
            // compiled against (QT_VERSION_STR); the two can differ.
            std::printf("%s\nQt %s (built with %s)\n", VersionLine("tsdeck").c_str(), qVersion(), QT_VERSION_STR);
            return 0;
        }
    }
#ifdef TSDECK_HAVE_WEB
    // Any argument starting with --web (--web-root and the others too) hands the whole command
    // line to the web program, which then requires --web itself. Without web support, such
    // arguments reach TsDeckProgramMain and are refused there as unknown options.
    if (WantsWebHost(argc, argv)) return TsDeckWebProgram(argc, argv, stdout, stderr);
#endif
    // Otherwise the display program parses the options itself, and --metrics is the only one it
    // takes.
    return TsDeckProgramMain(argc, argv, stdout, stderr);
}
