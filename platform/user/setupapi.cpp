// Device-interface enumeration: a device information set is a snapshot of
// the enabled interfaces of one class, taken by SetupDiGetClassDevs.
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/kernel/io_internal.h"
#include "platform/user/setupapi.h"

namespace {

// The interface paths of one class, fixed when the set is made; later enabling or removal does not
// change them.
struct DeviceInfoSet {
    GUID classGuid;
    std::vector<std::string> paths;
};

// Live sets, so that a stale or foreign HDEVINFO is refused rather than used.
std::mutex g_setsMutex;
// Holds the address of every set not yet destroyed; each HDEVINFO is checked against it before
// use.
std::set<DeviceInfoSet*> g_sets;

// The handle is looked up under the mutex and never dereferenced unless found, so an unknown or
// destroyed handle yields nullptr.
DeviceInfoSet* Find(HDEVINFO h) {
    auto* s = static_cast<DeviceInfoSet*>(h);
    std::lock_guard lock(g_setsMutex);
    return g_sets.count(s) ? s : nullptr;
}

// Sets the thread's last error and returns FALSE, the failure convention of every call here.
BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

}  // namespace

HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, LPCSTR enumerator, HWND parent, DWORD flags) {
    // Only device-interface sets of one given class are built; without DIGCF_DEVICEINTERFACE or
    // without a class GUID the call fails.
    if (!(flags & DIGCF_DEVICEINTERFACE) || (!classGuid && !(flags & DIGCF_ALLCLASSES)) || !classGuid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto* set = new DeviceInfoSet{*classGuid, IopEnabledInterfaces(*classGuid)};
    // An enumerator narrows the set to interfaces of that bus.
    if (enumerator && *enumerator) {
        // Example: enumerator "PCI" gives the prefix \\?\pci#. The comparison is exact, so a path
        // matches only if it starts with that lower-case text.
        std::string prefix = std::string("\\\\?\\") + enumerator + "#";
        for (char& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::vector<std::string> kept;
        for (auto& p : set->paths)
            if (p.compare(0, prefix.size(), prefix) == 0) kept.push_back(p);
        set->paths.swap(kept);
    }
    std::lock_guard lock(g_setsMutex);
    g_sets.insert(set);
    SetLastError(ERROR_SUCCESS);
    return set;
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO deviceInfoSet, PSP_DEVINFO_DATA deviceInfoData, const GUID* interfaceClassGuid,
                                 DWORD memberIndex, PSP_DEVICE_INTERFACE_DATA deviceInterfaceData) {
    DeviceInfoSet* set = Find(deviceInfoSet);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    if (!interfaceClassGuid || !deviceInterfaceData) return Fail(ERROR_INVALID_PARAMETER);
    if (deviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return Fail(ERROR_INVALID_USER_BUFFER);
    // Past the last member, or for another class, this reports ERROR_NO_MORE_ITEMS, which ends a
    // caller's counting loop.
    if (!(*interfaceClassGuid == set->classGuid) || memberIndex >= set->paths.size())
        return Fail(ERROR_NO_MORE_ITEMS);
    deviceInterfaceData->InterfaceClassGuid = set->classGuid;
    deviceInterfaceData->Flags = SPINT_ACTIVE;
    // Reserved holds the index plus one, so 0 marks data that no enumeration filled; index 2
    // stores 3.
    deviceInterfaceData->Reserved = memberIndex + 1;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO deviceInfoSet, PSP_DEVICE_INTERFACE_DATA deviceInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A deviceInterfaceDetailData,
                                      DWORD deviceInterfaceDetailDataSize, PDWORD requiredSize,
                                      PSP_DEVINFO_DATA deviceInfoData) {
    DeviceInfoSet* set = Find(deviceInfoSet);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    if (!deviceInterfaceData || deviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return Fail(ERROR_INVALID_PARAMETER);
    const ULONG_PTR index = deviceInterfaceData->Reserved;
    if (index == 0 || index > set->paths.size()) return Fail(ERROR_INVALID_PARAMETER);
    const std::string& path = set->paths[index - 1];
    // Counts the header up to DevicePath plus the path and its terminator: a 20-character path
    // needs the offset plus 21.
    const DWORD needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
    if (!deviceInterfaceDetailData && deviceInterfaceDetailDataSize) return Fail(ERROR_INVALID_USER_BUFFER);
    if (deviceInterfaceDetailData && deviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A))
        return Fail(ERROR_INVALID_USER_BUFFER);
    if (requiredSize) *requiredSize = needed;
    // A first call with no buffer and size 0 learns requiredSize here and fails with
    // ERROR_INSUFFICIENT_BUFFER; a second call with that size succeeds.
    if (!deviceInterfaceDetailData || deviceInterfaceDetailDataSize < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(deviceInterfaceDetailData->DevicePath, path.c_str(), path.size() + 1);
    if (deviceInfoData && deviceInfoData->cbSize == sizeof(SP_DEVINFO_DATA)) {
        deviceInfoData->ClassGuid = set->classGuid;
        // DevInst is the one-based index of the path in this set.
        deviceInfoData->DevInst = static_cast<DWORD>(index);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO deviceInfoSet) {
    auto* set = static_cast<DeviceInfoSet*>(deviceInfoSet);
    {
        std::lock_guard lock(g_setsMutex);
        // The set leaves the registry before it is freed, so Find cannot return it afterwards; an
        // unknown handle is refused and not deleted.
        if (!g_sets.erase(set)) return Fail(ERROR_INVALID_HANDLE);
    }
    delete set;
    return TRUE;
}
