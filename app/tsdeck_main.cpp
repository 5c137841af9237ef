// tsdeck: boots the platform, then runs the operator's dialogs.
#include <cstdio>

#include "app/tsdeck_program.h"

int main() { return TsDeckProgram(stderr); }
