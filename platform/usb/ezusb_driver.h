// The generic EZ-USB device driver: a WDM driver for root-enumerated devices,
// each serving the USB device on one port of the kernel's USB bus as
// "\\.\EZUSB-N" (N = the port, 0 for the first device). The requests and
// their layouts are in ezusb_ioctl.h.
//
// Programs register it at boot (or later with KernelAddDriver) as an
// in-process driver with one root device:
//     KernelConfig config;
//     config.drivers.push_back(EzusbDriverConfig());
// The device exists whether or not a box is plugged in; opening it fails
// (ERROR_FILE_NOT_FOUND) while nothing is attached to its port, and a box
// plugged in later is opened without any further step.
#pragma once

#include <chrono>

#include "platform/kernel/kernel.h"

constexpr const char* EZUSB_HARDWARE_ID = "ROOT\\EZUSB";
constexpr const char* EZUSB_SERVICE_NAME = "Ezusb";
// The longest a bulk write waits for the device to take its bytes.
constexpr std::chrono::milliseconds EZUSB_BULK_TIMEOUT{5000};

NTSTATUS EzusbDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

// The in-process registration above, with rootDevice set.
KernelConfig::InProcess EzusbDriverConfig();
