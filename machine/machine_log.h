// The machine's own log: what the emulated hardware noticed (blocks it
// refused, bindings that failed). Tests read it; every line also goes to
// stderr so that an operator sees it. Thread-safe.
#pragma once

#include <string>
#include <vector>

namespace machine {

void MachineLog(const std::string& line);       // one line, without "\n"
std::vector<std::string> MachineLogLines();     // everything logged so far
void MachineLogClear();
// Tests that provoke refusals on purpose turn the stderr copy off.
void MachineLogToStderr(bool on);

}  // namespace machine
