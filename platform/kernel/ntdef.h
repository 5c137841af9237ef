// Basic kernel types and status codes, shared by every part of the kernel,
// the drivers and the user-mode layer. Sizes follow the 32-bit Windows model
// the drivers were written for: ULONG and LONG are 32 bits everywhere.
#pragma once

#include <cstddef>
#include <cstdint>

using UCHAR = uint8_t;
using CHAR = char;
using CCHAR = int8_t;
using USHORT = uint16_t;
using SHORT = int16_t;
using ULONG = uint32_t;
using LONG = int32_t;
using ULONGLONG = uint64_t;
using LONGLONG = int64_t;
using ULONG_PTR = uintptr_t;
using LONG_PTR = intptr_t;
using SIZE_T = size_t;
using BOOLEAN = uint8_t;
using PVOID = void*;
using HANDLE = void*;
using NTSTATUS = int32_t;
using KIRQL = uint8_t;
using KPRIORITY = LONG;
using ACCESS_MASK = ULONG;
using WCHAR = char16_t;

#ifndef TRUE
// Defined only when absent, so an earlier definition from a system header stays in force.
#define TRUE 1
#define FALSE 0
#endif

// QuadPart and the LowPart/HighPart pair share the same 8 bytes. LowPart overlays the low-order
// half only on a little-endian host.
union LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
using PHYSICAL_ADDRESS = LARGE_INTEGER;

// Success and informational codes are non-negative, while warnings (0x8...) and errors (0xC...)
// have the top bit set and so become negative as int32_t. For example, STATUS_PENDING (0x103)
// passes this test but STATUS_BUFFER_OVERFLOW (0x80000005) fails it.
constexpr bool NT_SUCCESS(NTSTATUS s) { return s >= 0; }

// Status codes (the values of the real system; callers compare against them).
constexpr NTSTATUS STATUS_SUCCESS = 0x00000000;
// It has the same value as STATUS_SUCCESS, so a satisfied wait compares equal to either.
constexpr NTSTATUS STATUS_WAIT_0 = 0x00000000;
constexpr NTSTATUS STATUS_TIMEOUT = 0x00000102;
constexpr NTSTATUS STATUS_PENDING = 0x00000103;
constexpr NTSTATUS STATUS_REPARSE = 0x00000104;
// These values exceed INT32_MAX, so the cast is needed to wrap them into negative NTSTATUS values;
// without it the constant would not fit the type.
constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = static_cast<NTSTATUS>(0x80000005);
constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = static_cast<NTSTATUS>(0x8000001A);
constexpr NTSTATUS STATUS_DEVICE_BUSY = static_cast<NTSTATUS>(0x80000011);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001);
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = static_cast<NTSTATUS>(0xC0000002);
constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = static_cast<NTSTATUS>(0xC000000E);
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = static_cast<NTSTATUS>(0xC0000010);
constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = static_cast<NTSTATUS>(0xC0000016);
constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023);
constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = static_cast<NTSTATUS>(0xC0000024);
constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = static_cast<NTSTATUS>(0xC0000033);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = static_cast<NTSTATUS>(0xC0000035);
constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = static_cast<NTSTATUS>(0xC000003A);
constexpr NTSTATUS STATUS_DELETE_PENDING = static_cast<NTSTATUS>(0xC0000056);
constexpr NTSTATUS STATUS_RESOURCE_TYPE_NOT_FOUND = static_cast<NTSTATUS>(0xC000008A);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = static_cast<NTSTATUS>(0xC000009A);
constexpr NTSTATUS STATUS_DEVICE_NOT_CONNECTED = static_cast<NTSTATUS>(0xC000009D);
constexpr NTSTATUS STATUS_IO_TIMEOUT = static_cast<NTSTATUS>(0xC00000B5);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = static_cast<NTSTATUS>(0xC00000BB);
constexpr NTSTATUS STATUS_CANCELLED = static_cast<NTSTATUS>(0xC0000120);
constexpr NTSTATUS STATUS_DEVICE_REMOVED = static_cast<NTSTATUS>(0xC00002B6);

// Interrupt request levels.
constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;
constexpr KIRQL DEVICE_LEVEL_BASE = 3;  // device interrupt levels start here
constexpr KIRQL HIGH_LEVEL = 31;

// The CCHAR base keeps the mode one byte wide.
enum KPROCESSOR_MODE : CCHAR { KernelMode = 0, UserMode = 1 };

// Forward declarations of the I/O manager's objects, so that every kernel
// header can name them. The structures are defined in the I/O manager's
// header; each is declared C-style as struct _X with typedefs X and PX.
struct _DEVICE_OBJECT;
struct _DRIVER_OBJECT;
struct _FILE_OBJECT;
struct _IRP;
struct _MDL;
// Pointers to these incomplete types can be passed and stored by any header before the structures
// are defined.
typedef struct _DEVICE_OBJECT DEVICE_OBJECT, *PDEVICE_OBJECT;
typedef struct _DRIVER_OBJECT DRIVER_OBJECT, *PDRIVER_OBJECT;
typedef struct _FILE_OBJECT FILE_OBJECT, *PFILE_OBJECT;
typedef struct _IRP IRP, *PIRP;
typedef struct _MDL MDL, *PMDL;

// ---- more basic types (kernel and user mode share them) ----
using PULONG = ULONG*;
using PUSHORT = USHORT*;
using PUCHAR = UCHAR*;
using PCHAR = CHAR*;
using PLONG = LONG*;
using PBOOLEAN = BOOLEAN*;
using PWCHAR = WCHAR*;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using PSTR = char*;
using PCSTR = const char*;
using PSIZE_T = SIZE_T*;
using PHANDLE = HANDLE*;
using PKIRQL = KIRQL*;
using PLARGE_INTEGER = LARGE_INTEGER*;
using PPHYSICAL_ADDRESS = PHYSICAL_ADDRESS*;

#ifndef NULL
#define NULL nullptr
#endif

// A doubly linked list head or entry, walked with CONTAINING_RECORD.
struct LIST_ENTRY {
    LIST_ENTRY* Flink;
    LIST_ENTRY* Blink;
};
using PLIST_ENTRY = LIST_ENTRY*;

// Subtracts the member's offset from the member's address to reach the enclosing structure. For
// example, if field is at offset 16 and address is 0x1010, the result is the record at 0x1000.
#define CONTAINING_RECORD(address, type, field) \
    (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))

// An empty list is a head whose two links both point back to itself. IsListEmpty relies on this
// and checks Flink alone.
inline void InitializeListHead(PLIST_ENTRY head) { head->Flink = head->Blink = head; }
inline BOOLEAN IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }
// Links the entry between the last entry (head->Blink) and the head. The old last entry's Flink
// must be updated before head->Blink is overwritten, or it would be lost.
inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    entry->Flink = head;
    entry->Blink = head->Blink;
    head->Blink->Flink = entry;
    head->Blink = entry;
}
// Mirror of InsertTailList. head->Flink->Blink is rewritten before head->Flink changes, for the
// same reason.
inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    entry->Flink = head->Flink;
    entry->Blink = head;
    head->Flink->Blink = entry;
    head->Flink = entry;
}
// After unlinking, next equals prev only when both are the head, so the result is true exactly
// when the list has become empty. The removed entry's own links are left stale.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY entry) {
    PLIST_ENTRY next = entry->Flink;
    PLIST_ENTRY prev = entry->Blink;
    prev->Flink = next;
    next->Blink = prev;
    return next == prev;
}
// On an empty list this returns the head itself and changes nothing, so callers test IsListEmpty
// first.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
    PLIST_ENTRY entry = head->Flink;
    RemoveEntryList(entry);
    return entry;
}

// Counted strings. Lengths are in bytes, as on the real system; the buffer
// need not be terminated.
struct UNICODE_STRING {
    // Length counts bytes without any terminator, so characters = Length / 2. For example, "abc"
    // has Length 6, and MaximumLength is the buffer's capacity in bytes.
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;
// Here bytes and characters coincide, so Length is the character count.
struct ANSI_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
};
using PANSI_STRING = ANSI_STRING*;

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
using LPGUID = GUID*;
using LPCGUID = const GUID*;
// Compares member by member rather than as raw bytes.
inline bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}

using POBJECT_TYPE = struct _OBJECT_TYPE*;

// The value is positive, so NT_SUCCESS accepts it even though the name already existed. A caller
// that must tell it apart compares against it directly.
constexpr NTSTATUS STATUS_OBJECT_NAME_EXISTS = 0x40000000;
constexpr NTSTATUS STATUS_INFO_LENGTH_MISMATCH = static_cast<NTSTATUS>(0xC0000004);
constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = static_cast<NTSTATUS>(0xC0000184);
constexpr NTSTATUS STATUS_NO_MEMORY = static_cast<NTSTATUS>(0xC0000017);
constexpr NTSTATUS STATUS_INVALID_BUFFER_SIZE = static_cast<NTSTATUS>(0xC0000206);
constexpr NTSTATUS STATUS_NOT_FOUND = static_cast<NTSTATUS>(0xC0000225);
constexpr NTSTATUS STATUS_OBJECT_PATH_SYNTAX_BAD = static_cast<NTSTATUS>(0xC000003B);
// Both of these are positive too, so a wait result checked only with NT_SUCCESS reads as success.
constexpr NTSTATUS STATUS_ALERTED = 0x00000101;
constexpr NTSTATUS STATUS_USER_APC = 0x000000C0;
constexpr NTSTATUS STATUS_FILE_CLOSED = static_cast<NTSTATUS>(0xC0000128);
constexpr NTSTATUS STATUS_INVALID_DEVICE_OBJECT_PARAMETER = static_cast<NTSTATUS>(0xC0000369);
constexpr NTSTATUS STATUS_DEVICE_DOES_NOT_EXIST = static_cast<NTSTATUS>(0xC00000C0);
constexpr NTSTATUS STATUS_END_OF_FILE = static_cast<NTSTATUS>(0xC0000011);
