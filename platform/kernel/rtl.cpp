// Counted strings and the pool.
#include <atomic>
#include <cstdlib>
#include <new>

#include "platform/kernel/hal_internal.h"
#include "platform/kernel/rtl.h"
#include "platform/kernel/rtl_internal.h"

namespace {
// Zero turns fault injection off. Otherwise the allocation whose count reaches this value fails,
// and so does every one after it.
std::atomic<unsigned> g_poolFailAfter{0};  // 0 = never
// This counts allocations only while injection is on.
std::atomic<unsigned> g_poolCalls{0};

// Only ASCII a-z fold to upper case; other characters compare as they are.
char16_t Fold(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }
}  // namespace

void RtlpSetPoolFailAfter(unsigned n) {
    // The counter is reset before the limit is stored, so counting restarts from the new setting.
    g_poolCalls.store(0);
    g_poolFailAfter.store(n);
}

// The string points at source without copying, so source must outlive it. Lengths are in bytes and
// the maximum counts the terminator: u"abc" gives Length 6 and MaximumLength 8.
void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
    destination->Buffer = const_cast<PWSTR>(source);
    if (!source) {
        destination->Length = destination->MaximumLength = 0;
        return;
    }
    size_t n = 0;
    while (source[n]) ++n;
    destination->Length = static_cast<USHORT>(n * sizeof(WCHAR));
    destination->MaximumLength = static_cast<USHORT>(destination->Length + sizeof(WCHAR));
}

void RtlInitAnsiString(PANSI_STRING destination, PCSTR source) {
    destination->Buffer = const_cast<PCHAR>(source);
    // A null source gives an empty string with no room.
    const size_t n = source ? std::strlen(source) : 0;
    destination->Length = static_cast<USHORT>(n);
    destination->MaximumLength = static_cast<USHORT>(source ? n + 1 : 0);
}

BOOLEAN RtlCreateUnicodeStringFromAsciiz(PUNICODE_STRING destination, PCSTR source) {
    const size_t n = std::strlen(source);
    // (n + 1) * 2 bytes must fit a USHORT, so 32766 characters is the longest string accepted.
    if ((n + 1) * sizeof(WCHAR) > 0xFFFF) return FALSE;
    auto* buf = new (std::nothrow) WCHAR[n + 1];
    if (!buf) return FALSE;
    // Each byte, the terminator included, is zero-extended to one WCHAR.
    for (size_t i = 0; i <= n; ++i) buf[i] = static_cast<unsigned char>(source[i]);
    destination->Buffer = buf;
    destination->Length = static_cast<USHORT>(n * sizeof(WCHAR));
    destination->MaximumLength = static_cast<USHORT>((n + 1) * sizeof(WCHAR));
    return TRUE;
}

void RtlFreeUnicodeString(PUNICODE_STRING string) {
    // This pairs with the new[] of RtlCreateUnicodeStringFromAsciiz. The string is left empty, so
    // a second free deletes null.
    delete[] string->Buffer;
    string->Buffer = nullptr;
    string->Length = string->MaximumLength = 0;
}

void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
    if (!source) {
        destination->Length = 0;
        return;
    }
    // At most MaximumLength bytes are copied: a 10-byte source into an 8-byte destination keeps 8
    // bytes and gets no terminator.
    const USHORT n = source->Length < destination->MaximumLength ? source->Length : destination->MaximumLength;
    std::memcpy(destination->Buffer, source->Buffer, n);
    destination->Length = n;
    if (n + sizeof(WCHAR) <= destination->MaximumLength) destination->Buffer[n / sizeof(WCHAR)] = 0;
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
    if (!source || !source->Length) return STATUS_SUCCESS;
    // This fails without writing when the combined bytes exceed MaximumLength. memmove lets the
    // source overlap the destination.
    if (destination->Length + source->Length > destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    std::memmove(reinterpret_cast<char*>(destination->Buffer) + destination->Length, source->Buffer, source->Length);
    destination->Length = static_cast<USHORT>(destination->Length + source->Length);
    if (destination->Length + sizeof(WCHAR) <= destination->MaximumLength)
        destination->Buffer[destination->Length / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source) {
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, source);
    return RtlAppendUnicodeStringToString(destination, &s);
}

LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
    // Characters are compared up to the shorter length. A string that is a prefix of the other
    // sorts first, and the result is only -1, 0 or 1.
    const size_t na = a->Length / sizeof(WCHAR), nb = b->Length / sizeof(WCHAR);
    for (size_t i = 0; i < na && i < nb; ++i) {
        const char16_t ca = caseInsensitive ? Fold(a->Buffer[i]) : a->Buffer[i];
        const char16_t cb = caseInsensitive ? Fold(b->Buffer[i]) : b->Buffer[i];
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return na == nb ? 0 : (na < nb ? -1 : 1);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
    // Unequal lengths return false without comparing characters.
    return a->Length == b->Length && RtlCompareUnicodeString(a, b, caseInsensitive) == 0;
}

NTSTATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING string) {
    if (base == 0) base = 10;
    if (base != 2 && base != 8 && base != 10 && base != 16) return STATUS_INVALID_PARAMETER;
    char digits[40];
    int n = 0;
    // Digits come out least significant first and are reversed into the buffer; 32 binary digits
    // is the most, inside the 40 reserved. For example, 255 in base 16 gives FF.
    do {
        const ULONG d = value % base;
        digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10);
        value /= base;
    } while (value);
    // This fails only when the digits themselves don't fit; the terminator is added only if there
    // is room.
    if ((n + 0u) * sizeof(WCHAR) > string->MaximumLength) return STATUS_BUFFER_OVERFLOW;
    for (int i = 0; i < n; ++i) string->Buffer[i] = static_cast<WCHAR>(digits[n - 1 - i]);
    string->Length = static_cast<USHORT>(n * sizeof(WCHAR));
    if (string->Length + sizeof(WCHAR) <= string->MaximumLength) string->Buffer[n] = 0;
    return STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING string, ULONG base, PULONG value) {
    size_t i = 0;
    const size_t n = string->Length / sizeof(WCHAR);
    while (i < n && string->Buffer[i] == u' ') ++i;
    bool negative = false;
    // Leading spaces and then one sign are skipped before any prefix.
    if (i < n && (string->Buffer[i] == u'-' || string->Buffer[i] == u'+')) negative = string->Buffer[i++] == u'-';
    if (base == 0) {
        base = 10;
        // Prefixes are read only for base 0 and only in lower case: 0x, 0o, 0b.
        if (i + 1 < n && string->Buffer[i] == u'0') {
            const char16_t p = string->Buffer[i + 1];
            if (p == u'x') base = 16, i += 2;
            else if (p == u'o') base = 8, i += 2;
            else if (p == u'b') base = 2, i += 2;
        }
    }
    ULONG v = 0;
    for (; i < n; ++i) {
        const char16_t c = Fold(string->Buffer[i]);
        ULONG d;
        if (c >= u'0' && c <= u'9') d = c - u'0';
        else if (c >= u'A' && c <= u'F') d = c - u'A' + 10;
        else break;
        // Parsing stops at the first character that is not a digit of the base and still succeeds.
        // " -0x1A" with base 0 gives the two's complement of 26.
        if (d >= base) break;
        v = v * base + d;
    }
    *value = negative ? static_cast<ULONG>(-static_cast<LONG>(v)) : v;
    return STATUS_SUCCESS;
}

// A zero-byte request is served as one byte, so a success is still a distinct non-null pointer.
PVOID ExAllocatePoolWithTag(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag) {
    const KIRQL irql = KeGetCurrentIrql();
    // A bad level is only reported; the allocation goes on.
    if (poolType == PagedPool && irql >= DISPATCH_LEVEL)
        KiReport("PAGED_POOL_AT_DISPATCH_LEVEL", "ExAllocatePoolWithTag(PagedPool) at level %u", irql);
    else if (irql > DISPATCH_LEVEL)
        KiReport("IRQL_NOT_LESS_OR_EQUAL", "ExAllocatePoolWithTag at level %u", irql);
    const unsigned failAfter = g_poolFailAfter.load(std::memory_order_relaxed);
    // With a limit of 3, the first two calls succeed and the third and later ones return null.
    if (failAfter && g_poolCalls.fetch_add(1) + 1 >= failAfter) return nullptr;
    // Pool memory is aligned for any structure a driver keeps in it.
    return ::operator new(numberOfBytes ? numberOfBytes : 1, std::align_val_t(16), std::nothrow);
}

PVOID ExAllocatePool(POOL_TYPE poolType, SIZE_T numberOfBytes) {
    return ExAllocatePoolWithTag(poolType, numberOfBytes, 0);
}

void ExFreePoolWithTag(PVOID p, ULONG tag) {
    // This uses the aligned delete matching ExAllocatePoolWithTag's 16-byte aligned new; null is
    // ignored.
    if (p) ::operator delete(p, std::align_val_t(16));
}

void ExFreePool(PVOID p) { ExFreePoolWithTag(p, 0); }
