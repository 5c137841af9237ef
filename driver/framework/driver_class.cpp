/*
 * Connects the I/O manager to one driver instance. Entry records the instance in s_current, points
 * every major function, StartIo, unload and AddDevice at static routines that reach it, then runs
 * the instance's own DriverEntry. Unload clears s_current before it calls the instance's Unload
 * and deletes it. The registry helpers build a key path from the service key plus a subkey, open
 * that key and read one REG_DWORD, which LoadBreakOnEntry uses for a debugger break flag.
 */
#include "driver/framework/driver_class.h"

#include <string>
#include <vector>

namespace fw {

DriverClass* DriverClass::s_current = nullptr;

NTSTATUS DriverClass::Entry(DriverClass* driver, PDRIVER_OBJECT object, PUNICODE_STRING registryPath) {
    if (!driver) return STATUS_INSUFFICIENT_RESOURCES;
    // Set before DriverEntry runs, so the static routines find the instance as soon as the table
    // points at them; cleared again when the entry fails.
    s_current = driver;
    driver->m_object = object;
    for (auto& f : object->MajorFunction) f = PnpDevice::DispatchRoutine;
    object->DriverStartIo = PnpDevice::StartIoRoutine;
    object->DriverUnload = UnloadRoutine;
    object->DriverExtension->AddDevice = AddDeviceRoutine;
    const NTSTATUS status = driver->DriverEntry(registryPath);
    if (!NT_SUCCESS(status)) {
        s_current = nullptr;
        delete driver;
    }
    return status;
}

NTSTATUS DriverClass::AddDeviceRoutine(PDRIVER_OBJECT, PDEVICE_OBJECT physicalDevice) {
    // A device that arrives with no instance registered, after an unload or a failed entry, is
    // refused.
    return s_current ? s_current->AddDevice(physicalDevice) : STATUS_NO_SUCH_DEVICE;
}

void DriverClass::UnloadRoutine(PDRIVER_OBJECT) {
    DriverClass* driver = s_current;
    // Cleared first, so AddDeviceRoutine refuses a device rather than reach an instance that is
    // being torn down.
    s_current = nullptr;
    if (driver) {
        driver->Unload();
        delete driver;
    }
}

namespace {
std::vector<WCHAR> Wide(const std::string& s) {
    std::vector<WCHAR> w(s.begin(), s.end());
    w.push_back(0);
    return w;
}
}  // namespace

NTSTATUS DriverClass::ReadRegistryDword(PUNICODE_STRING registryPath, const char* subkey, const char* valueName,
                                        ULONG* value) {
    // Length counts bytes, hence the division: a 40-byte path gives 20 chars, each WCHAR narrowed
    // to one char.
    std::string path(registryPath->Buffer, registryPath->Buffer + registryPath->Length / sizeof(WCHAR));
    path += "\\";
    path += subkey;
    std::vector<WCHAR> wpath = Wide(path);
    UNICODE_STRING keyName;
    RtlInitUnicodeString(&keyName, wpath.data());
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key;
    NTSTATUS status = ZwOpenKey(&key, KEY_READ, &attributes);
    if (!NT_SUCCESS(status)) return status;
    std::vector<WCHAR> wvalue = Wide(valueName);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, wvalue.data());
    // Room for the header and exactly one ULONG of data; a longer value makes the query fail
    // instead of being cut short.
    alignas(8) UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
    ULONG length = 0;
    status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof buffer, &length);
    // Closed before the status is checked, so every path after the open releases the handle.
    ZwClose(key);
    if (!NT_SUCCESS(status)) return status;
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    // A value of another type or size is rejected rather than copied as a number.
    if (info->Type != REG_DWORD || info->DataLength != sizeof(ULONG)) return STATUS_OBJECT_TYPE_MISMATCH;
    RtlCopyMemory(value, info->Data, sizeof(ULONG));
    return STATUS_SUCCESS;
}

ULONG DriverClass::LoadBreakOnEntry(PUNICODE_STRING registryPath, TraceChannel& trace) {
    std::string path(registryPath->Buffer, registryPath->Buffer + registryPath->Length / sizeof(WCHAR));
    path += "\\Parameters";
    std::vector<WCHAR> wpath = Wide(path);
    UNICODE_STRING keyName;
    RtlInitUnicodeString(&keyName, wpath.data());
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key;
    // A missing key is no error: the flag stays 0 and nothing is traced.
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return 0;
    // Opened only to test that the key exists; ReadRegistryDword opens it again.
    ZwClose(key);
    ULONG flag = 0;
    // A missing or mistyped value counts as 0, and the trace still reports it.
    if (!NT_SUCCESS(ReadRegistryDword(registryPath, "Parameters", "BreakOnEntry", &flag))) flag = 0;
    trace.Trace(TRACE_LEVEL_INFO, "m_bBreakOnEntry loaded from registry, resulting value: [0x%08x]\n", flag);
    if (flag) DbgBreakPoint();
    return flag;
}

}  // namespace fw
