// The player and the recorder run from the command line: the real dialogs on
// the headless host with the real clock, worked only through the operator's
// calls (select, type, click), so a script meets exactly what an operator
// meets: the same refusals, the same texts, the same files.
//
//   tsdeckctl play [--mode single|single-loop|normal|loop] [--output pci|usb]
//                  [--device N] [--rate MBIT] [--start N] [--duration HH:MM:SS]
//                  [--store PATH] FILE...
//   tsdeckctl record FILE [--time HH:MM:SS | --size MB] [--device N]
//
// Both boot the platform themselves and return the process's exit code.
#pragma once

#include <string>
#include <vector>

// Exit codes of play: 0 the play ran to its end (or to --duration), 1 the
// output failed, 2 a usage error or a refusal, 130 stopped by a signal.
// record: 0 at the limit or on a signal, 1 refused or a write failure, 2 usage.
int RunScriptedPlay(const std::vector<std::string>& args);
int RunScriptedRecord(const std::vector<std::string>& args);

// Parses "HH:MM:SS" (hours 0..99, minutes and seconds 0..59) into seconds; -1
// when the text is not such a time.
int ParseDurationText(const std::string& text);
