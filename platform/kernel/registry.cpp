// The registry: an in-memory tree of keys (case-insensitive paths) with
// typed values. Tests and start-up seed it; drivers read it.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/hal_internal.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/ob_internal.h"
#include "platform/kernel/registry.h"

namespace {

// A value keeps the type its writer gave and a private copy of the bytes; queries report the type
// back without checking it against the data.
struct Value {
    ULONG type;
    std::vector<UCHAR> data;
};
struct Registry {
    std::mutex mutex;
    // Normalised key path -> values by lower-case name. A key exists when
    // it is in the map.
    std::map<std::string, std::map<std::string, Value>> keys;
};
// The registry is made on first use and reached only through this pointer, which is never deleted,
// so it stays valid during static destruction.
Registry& R() {
    static Registry* r = new Registry;
    return *r;
}

// A key handle holds only the normalised path, not a pointer into the map, so each call looks the
// path up again and a handle outlives its key's removal.
struct KeyBody {
    char path[512];
};

// The cast to unsigned char keeps bytes above 0x7F from reaching tolower as negative values.
std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string Normalise(std::string path) {
    std::string l = Lower(std::move(path));
    while (!l.empty() && l.back() == '\\') l.pop_back();
    return l;
}

// Length is in bytes, so it is halved for the character count. Each character at or above 0x80
// becomes '?', so names that differ only there share a key. A null string or buffer gives an empty
// name.
std::string Narrow(PCUNICODE_STRING u) {
    std::string out;
    if (!u || !u->Buffer) return out;
    for (USHORT i = 0; i < u->Length / sizeof(WCHAR); ++i)
        out += u->Buffer[i] < 0x80 ? static_cast<char>(u->Buffer[i]) : '?';
    return out;
}

// Every ancestor of a key exists with it.
void CreatePath(Registry& r, const std::string& path) {
    // Adds each prefix that ends before a backslash, starting with the one-character root, so \a\b
    // adds \, \a and then \a\b. try_emplace leaves existing keys and their values untouched.
    for (size_t pos = 1; pos != std::string::npos; pos = path.find('\\', pos + 1))
        r.keys.try_emplace(path.substr(0, pos));
    r.keys.try_emplace(path);
}

// With RootDirectory the name is appended to that key's stored path, so root \registry\machine and
// name Sub give \registry\machine\sub. Without one, the name must start with a backslash.
NTSTATUS FullPath(POBJECT_ATTRIBUTES attributes, std::string* path) {
    if (!attributes || !attributes->ObjectName) return STATUS_INVALID_PARAMETER;
    std::string name = Narrow(attributes->ObjectName);
    if (attributes->RootDirectory) {
        PVOID body;
        const NTSTATUS s = ObpReferenceByHandle(attributes->RootDirectory, ObpKeyType, &body, nullptr);
        if (!NT_SUCCESS(s)) return s;
        name = std::string(static_cast<KeyBody*>(body)->path) + "\\" + name;
        ObDereferenceObject(body);
    } else if (name.empty() || name[0] != '\\') {
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    }
    *path = Normalise(name);
    // The limit leaves room for the terminator in KeyBody::path, so OpenHandle's copy never
    // truncates; 511 characters is the longest path accepted.
    if (path->size() >= sizeof(KeyBody::path)) return STATUS_OBJECT_NAME_INVALID;
    return STATUS_SUCCESS;
}

NTSTATUS OpenHandle(const std::string& path, ACCESS_MASK access, PHANDLE keyHandle) {
    // The creation reference is dropped once insertion is tried, whether or not it succeeded.
    auto* key = static_cast<KeyBody*>(ObpCreateObject(ObpKeyType, sizeof(KeyBody)));
    std::snprintf(key->path, sizeof key->path, "%s", path.c_str());
    const NTSTATUS s = ObpInsertHandle(key, access, keyHandle);
    ObDereferenceObject(key);
    return s;
}

NTSTATUS KeyPath(HANDLE keyHandle, std::string* path) {
    PVOID body;
    const NTSTATUS s = ObpReferenceByHandle(keyHandle, ObpKeyType, &body, nullptr);
    if (!NT_SUCCESS(s)) return s;
    *path = static_cast<KeyBody*>(body)->path;
    ObDereferenceObject(body);
    return STATUS_SUCCESS;
}

void Blocking(const char* call) {
    // Above PASSIVE_LEVEL this only reports; the call still goes on.
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) KiReport("IRQL_NOT_LESS_OR_EQUAL", "%s at level %u", call, KeGetCurrentIrql());
}

}  // namespace

NTSTATUS ZwOpenKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes) {
    Blocking("ZwOpenKey");
    // The handle is cleared before the other checks, so every later failure leaves the caller a
    // null handle.
    if (!keyHandle) return STATUS_INVALID_PARAMETER;
    *keyHandle = nullptr;
    std::string path;
    NTSTATUS s = FullPath(objectAttributes, &path);
    if (!NT_SUCCESS(s)) return s;
    {
        // The lock covers only the lookup. The handle is made after it is released, so the key may
        // be cleared in between; later calls on the handle then report not found.
        std::lock_guard lock(R().mutex);
        if (!R().keys.count(path)) return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    return OpenHandle(path, desiredAccess, keyHandle);
}

NTSTATUS ZwCreateKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                     ULONG titleIndex, PUNICODE_STRING className, ULONG createOptions, PULONG disposition) {
    Blocking("ZwCreateKey");
    if (!keyHandle) return STATUS_INVALID_PARAMETER;
    *keyHandle = nullptr;
    std::string path;
    NTSTATUS s = FullPath(objectAttributes, &path);
    if (!NT_SUCCESS(s)) return s;
    {
        std::lock_guard lock(R().mutex);
        // This is checked before CreatePath, which adds the key. Disposition 2 means an existing
        // key was opened, and 1 means a new one was created.
        const bool existed = R().keys.count(path) != 0;
        CreatePath(R(), path);
        if (disposition) *disposition = existed ? 2 /*REG_OPENED_EXISTING_KEY*/ : 1 /*REG_CREATED_NEW_KEY*/;
    }
    return OpenHandle(path, desiredAccess, keyHandle);
}

NTSTATUS ZwQueryValueKey(HANDLE keyHandle, PUNICODE_STRING valueName,
                         KEY_VALUE_INFORMATION_CLASS keyValueInformationClass, PVOID keyValueInformation, ULONG length,
                         PULONG resultLength) {
    Blocking("ZwQueryValueKey");
    // Only partial information is supported. resultLength is required because both buffer-size
    // failures report through it.
    if (keyValueInformationClass != KeyValuePartialInformation || !resultLength) return STATUS_INVALID_PARAMETER;
    std::string path;
    NTSTATUS s = KeyPath(keyHandle, &path);
    if (!NT_SUCCESS(s)) return s;
    std::lock_guard lock(R().mutex);
    auto key = R().keys.find(path);
    if (key == R().keys.end()) return STATUS_OBJECT_NAME_NOT_FOUND;  // deleted since it was opened
    auto value = key->second.find(Lower(Narrow(valueName)));
    if (value == key->second.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    // A DWORD value needs header plus 4 bytes, and resultLength gets that total even when the
    // buffer is too small.
    const ULONG header = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    const ULONG needed = header + static_cast<ULONG>(value->second.data.size());
    *resultLength = needed;
    // Below the header, nothing is written. From the header up to the full size, type and length
    // are filled in, so the caller can size a retry.
    if (length < header) return STATUS_BUFFER_TOO_SMALL;
    auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(keyValueInformation);
    info->TitleIndex = 0;
    info->Type = value->second.type;
    info->DataLength = static_cast<ULONG>(value->second.data.size());
    if (length < needed) return STATUS_BUFFER_OVERFLOW;
    if (!value->second.data.empty()) std::memcpy(info->Data, value->second.data.data(), value->second.data.size());
    return STATUS_SUCCESS;
}

NTSTATUS ZwSetValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, ULONG titleIndex, ULONG type, PVOID data,
                       ULONG dataSize) {
    Blocking("ZwSetValueKey");
    std::string path;
    NTSTATUS s = KeyPath(keyHandle, &path);
    if (!NT_SUCCESS(s)) return s;
    std::lock_guard lock(R().mutex);
    auto key = R().keys.find(path);
    if (key == R().keys.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    auto* bytes = static_cast<const UCHAR*>(data);
    // Names are stored lower-case. Any existing value of that name is replaced whatever its type,
    // and dataSize bytes are copied from data.
    key->second[Lower(Narrow(valueName))] = Value{type, std::vector<UCHAR>(bytes, bytes + dataSize)};
    return STATUS_SUCCESS;
}

// This seeding path needs no handle. It creates the key and its ancestors and stores the four
// bytes in host byte order as REG_DWORD.
void RegistrySetDword(const std::string& keyPath, const std::string& valueName, uint32_t value) {
    std::lock_guard lock(R().mutex);
    const std::string path = Normalise(keyPath);
    CreatePath(R(), path);
    Value v{REG_DWORD, std::vector<UCHAR>(4)};
    std::memcpy(v.data.data(), &value, 4);
    R().keys[path][Lower(valueName)] = std::move(v);
}

void RegistryCreateKey(const std::string& keyPath) {
    std::lock_guard lock(R().mutex);
    CreatePath(R(), Normalise(keyPath));
}

// Drops every key; handles already open then get STATUS_OBJECT_NAME_NOT_FOUND from value calls.
void RegistryClear() {
    std::lock_guard lock(R().mutex);
    R().keys.clear();
}
