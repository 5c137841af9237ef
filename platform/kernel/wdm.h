// What a driver includes: the kernel's driver-facing declarations, named
// and shaped as on the real system.
#pragma once

#include "platform/kernel/dbg.h"
#include "platform/kernel/hal.h"
#include "platform/kernel/io.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/ntdef.h"
#include "platform/kernel/ob.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/rtl.h"
