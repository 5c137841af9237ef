// Debug output. DbgPrint formats with the Windows sizes (%lx is 32 bits) and
// appends the text verbatim to the kernel's debug log (fragments join one
// line until a "\n"); callable at any level.
#pragma once

#include "platform/kernel/ntdef.h"

ULONG DbgPrint(const char* format, ...);
// Without a debugger attached: logs the break and goes on.
void DbgBreakPoint();
