// The driver class a driver derives from: DriverEntry glue (the dispatch
// table, AddDevice, StartIo and unload all lead to the driver's one
// instance and its PnpDevice objects), registry access, and the creation of
// device objects whose extension holds the device's class object.
#pragma once

#include <new>
#include <utility>

#include "driver/framework/pnp_device.h"
#include "driver/framework/trace_channel.h"

namespace fw {

class DriverClass {
public:
    virtual ~DriverClass() = default;

    // Call from the module's DriverEntry with a new instance (owned from
    // then on; deleted at unload, or at once when its entry fails).
    static NTSTATUS Entry(DriverClass* driver, PDRIVER_OBJECT object, PUNICODE_STRING registryPath);
    static DriverClass* Current() { return s_current; }

    virtual NTSTATUS DriverEntry(PUNICODE_STRING registryPath) = 0;
    virtual NTSTATUS AddDevice(PDEVICE_OBJECT physicalDevice) = 0;
    virtual void Unload() {}

    PDRIVER_OBJECT DriverObject() const { return m_object; }

    // Reads a REG_DWORD under the service key's subkey. Passive level.
    // STATUS_OBJECT_NAME_NOT_FOUND when the key or the value is missing.
    static NTSTATUS ReadRegistryDword(PUNICODE_STRING registryPath, const char* subkey, const char* valueName,
                                      ULONG* value);
    // "BreakOnEntry" from the "Parameters" key (0 when absent), traced when
    // the key opens; a set flag breaks into the debugger.
    static ULONG LoadBreakOnEntry(PUNICODE_STRING registryPath, TraceChannel& trace);

    // The extension size for a device whose class object is T.
    template <class T>
    static constexpr ULONG ExtensionSize() {
        return static_cast<ULONG>(EXTENSION_HEADER + sizeof(T));
    }
    // Constructs T in the extension of `device` (created with
    // ExtensionSize<T>()); the framework finds it there from then on.
    template <class T, class... A>
    static T* ConstructDevice(PDEVICE_OBJECT device, A&&... args) {
        void* place = static_cast<char*>(device->DeviceExtension) + EXTENSION_HEADER;
        T* object = new (place) T(std::forward<A>(args)...);
        *static_cast<PnpDevice**>(device->DeviceExtension) = object;
        return object;
    }

private:
    static constexpr size_t EXTENSION_HEADER = 16;  // the PnpDevice pointer, aligned for any object
    static NTSTATUS AddDeviceRoutine(PDRIVER_OBJECT object, PDEVICE_OBJECT physicalDevice);
    static void UnloadRoutine(PDRIVER_OBJECT object);

    static DriverClass* s_current;
    PDRIVER_OBJECT m_object = nullptr;
};

}  // namespace fw
