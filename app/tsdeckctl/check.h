// tsdeckctl check: whether TS files will play cleanly, before going on air.
#pragma once

#include <string>
#include <vector>

// tsdeckctl check [--json] FILE...: one report per file; 0 when every file is
// ok, 1 when any has a problem, 2 on a usage error.
int RunCheck(const std::vector<std::string>& args);
