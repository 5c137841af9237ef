// The driver requests of the card client on a given device handle, for the
// client itself and for its pump threads, which hold the handle for their
// whole life (CardClose joins them before it closes the handle).
#pragma once

#include <cstdint>

#include "platform/user/win32.h"

// VEXLOR_IOCTL_INTCSR {value, subCommand}: the first word returned, or -1.
int CardDeviceCommand(HANDLE device, uint32_t subCommand, uint32_t value);
// VEXLOR_IOCTL_REG_READ / _REG_WRITE {offset, value, 0}: the third word, or -1.
int CardDeviceRegister(HANDLE device, uint32_t ioControlCode, uint32_t offset, uint32_t value);
