// Boot and shutdown of the kernel, and what start-up tells it: which driver
// serves which hardware id. For programs and tests, not for drivers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/kernel/io.h"

struct KernelConfig {
    // A driver module (shared object exporting extern "C" DriverEntry) loaded
    // with dlopen for the PCI functions of a hardware id.
    struct Module {
        std::string hardwareId;
        std::string path;         // absolute, or relative to the program's directory
        std::string serviceName;  // its service key: ...\Services\<serviceName>
    };
    // A driver linked into the program.
    struct InProcess {
        std::string hardwareId;
        PDRIVER_INITIALIZE entry = nullptr;
        std::string serviceName;
        // Also create one root-enumerated device of this hardware id at boot
        // (devices that no bus enumerates, e.g. the USB box's driver).
        bool rootDevice = false;
    };
    std::vector<Module> modules;
    std::vector<InProcess> drivers;
};

// Starts the HAL's threads, enumerates the PCI bus, loads the drivers the
// devices need (DriverEntry once per driver), runs AddDevice and the start
// request for each device, and listens for hot plug and surprise removal.
// A device whose driver cannot be loaded or started stays without one (the
// reason is in the debug log); the boot still succeeds. Fails only when the
// kernel is already running. Passive level, one thread at a time.
NTSTATUS KernelStart(const KernelConfig& config);
// Closes every handle still open, removes every device (remove requests),
// unloads the drivers, stops and joins the HAL's threads and forgets all
// state, so that KernelStart can run again in the same process.
void KernelStop();
bool KernelRunning();

// Adds a driver after boot, and a root-enumerated device served by it.
NTSTATUS KernelAddDriver(const KernelConfig::InProcess& driver);
// Creates and starts a root-enumerated device of the hardware id; returns
// its device node, or -1 when no driver serves that id.
int KernelAddRootDevice(const std::string& hardwareId);

// The registry path the kernel gives a driver: the service key.
std::string KernelServiceKeyPath(const std::string& serviceName);

// Registry seeding (for start-up and tests). Paths are full key names such
// as "\Registry\Machine\System\CurrentControlSet\Services\x\Parameters".
void RegistrySetDword(const std::string& keyPath, const std::string& valueName, uint32_t value);
void RegistryCreateKey(const std::string& keyPath);
void RegistryClear();
