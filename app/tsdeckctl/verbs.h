// The verbs of tsdeckctl, one unit each; their options and help are rows of
// the table in verbs.cpp. Each returns the process's exit code.
#pragma once

#include <string>

#include "app/tsdeckctl/command_line.h"

class File;

// measure.cpp: the player's measurement over plain files; never boots the platform.
int RunMeasure(const VerbArgs& args);
// Opens path as the player's Add opens a file: read-only, shared with
// everyone, a regular file only. "" when it opened, else the reason
// (measure.cpp).
std::string OpenAsThePlayer(File& file, const std::string& path);
// check.cpp: whether TS files will play cleanly, before going on air.
int RunCheck(const VerbArgs& args);
// devices.cpp: boots the platform and lists the cards and the USB box.
int RunDevices(const VerbArgs& args);
// play.cpp and record.cpp: the player's and the recorder's dialogs on the
// headless host with the real clock, worked only through the operator's
// calls (select, type, click), so a script meets exactly what an operator
// meets: the same refusals, the same texts, the same files.
int RunPlay(const VerbArgs& args);
int RunRecord(const VerbArgs& args);
