// tsdeck: boots the platform, then runs the operator's dialogs (on the
// display, or with --web in browsers).
#include <cstdio>

#include "app/tsdeck_program.h"
#ifdef TSDECK_HAVE_WEB
#include "app/tsdeck_web.h"
#endif

int main(int argc, char** argv) {
#ifdef TSDECK_HAVE_WEB
    if (WantsWebHost(argc, argv)) return TsDeckWebProgram(argc, argv, stdout, stderr);
#endif
    return TsDeckProgramMain(argc, argv, stdout, stderr);
}
