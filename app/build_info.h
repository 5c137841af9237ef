// What a build is: the program's version, the commit it was built from.
#pragma once

#include <string>

// The commit the build was configured from ("abc1234", with "+" when the
// tree had changes), or "unknown" outside a git checkout.
const char* BuildCommit();

// "NAME 1.11 (commit abc1234)": the first line of --version.
std::string VersionLine(const char* program);
