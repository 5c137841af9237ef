// Run-time library and executive support that drivers use: counted strings,
// memory helpers, pool allocation. Driver-facing; Windows names and signatures.
#pragma once

#include <cstring>

#include "platform/kernel/ntdef.h"

#define RtlZeroMemory(dst, len) std::memset((dst), 0, (len))
#define RtlFillMemory(dst, len, fill) std::memset((dst), (fill), (len))
#define RtlCopyMemory(dst, src, len) std::memcpy((dst), (src), (len))
#define RtlMoveMemory(dst, src, len) std::memmove((dst), (src), (len))
#define RtlEqualMemory(a, b, len) (std::memcmp((a), (b), (len)) == 0)

// Narrow-string literals of the wide kind: u"..." here, L"..." on the real system.
void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);
void RtlInitAnsiString(PANSI_STRING destination, PCSTR source);
// Allocates; free with RtlFreeUnicodeString.
BOOLEAN RtlCreateUnicodeStringFromAsciiz(PUNICODE_STRING destination, PCSTR source);
void RtlFreeUnicodeString(PUNICODE_STRING string);
void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source);
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source);
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source);
LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive);
// Base 0 means decimal here, as for the real call with no prefix wanted.
NTSTATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING string);
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING string, ULONG base, PULONG value);

// ---- pool ----
enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1, NonPagedPoolMustSucceed = 2, NonPagedPoolCacheAligned = 4, NonPagedPoolNx = 512 };
// NULL when the allocation fails (also when the test control makes it fail).
// Paged pool at DISPATCH_LEVEL or above is a verifier failure.
PVOID ExAllocatePoolWithTag(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag);
PVOID ExAllocatePool(POOL_TYPE poolType, SIZE_T numberOfBytes);
void ExFreePoolWithTag(PVOID p, ULONG tag);
void ExFreePool(PVOID p);
