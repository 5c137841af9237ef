/*
 * Reports which build runs. TSDECK_BUILD_COMMIT is fixed when this file compiles, and VersionLine
 * joins it with the version numbers.
 */
#include "app/build_info.h"

#include <cstdio>

#include "app/app_version.h"

#ifndef TSDECK_BUILD_COMMIT
// A build that does not define it reads "unknown".
#define TSDECK_BUILD_COMMIT "unknown"
#endif

const char* BuildCommit() { return TSDECK_BUILD_COMMIT; }

std::string VersionLine(const char* program) {
    char line[256];
    std::snprintf(line, sizeof line, "%s %d.%02d (commit %s)", program, APP_VERSION_MAJOR, APP_VERSION_MINOR,
                  BuildCommit());
    return line;
}
