// DbgPrint's Windows format sizes and the debug log.
#include <gtest/gtest.h>

#include "platform/kernel/dbg.h"
#include "platform/kernel/kernel_test.h"
#include "platform/kernel/rtl.h"

namespace {

// Printed clears the log, runs one print and returns only what that print wrote.
std::string Printed(void (*print)()) {
    DbgLogClear();
    print();
    return DbgLogRead();
}

TEST(DbgPrint, FormatsWithWindowsSizes) {
    struct Case {
        const char* name;
        void (*print)();
        const char* expected;
    };
    // Static storage lets the capture-free lambdas below use these without capturing, so they
    // still convert to plain function pointers.
    static const WCHAR wide[] = u"VexlorDevice0";
    static UNICODE_STRING counted;
    RtlInitUnicodeString(&counted, wide);
    const Case cases[] = {
        {"%lx is 32 bits", [] { DbgPrint("0x%08lx|%lx", ULONG(0xC000009A), ULONG(1)); }, "0xc000009a|1"},
        {"%I64x is 64 bits", [] { DbgPrint("%I64x %llu", ULONGLONG(0x123456789AB), ULONGLONG(7)); }, "123456789ab 7"},
        {"signed and flags", [] { DbgPrint("[%d|%-4d|%+d|%04X]", -5, 7, 3, 0xAB); }, "[-5|7   |+3|00AB]"},
        {"strings and chars", [] { DbgPrint("%s=%c %.3s|%5s", "k", 'v', "abcdef", "ab"); }, "k=v abc|   ab"},
        {"wide strings", [] { DbgPrint("%S %ws %wZ", wide, wide, &counted); }, "VexlorDevice0 VexlorDevice0 VexlorDevice0"},
        {"short and char sizes", [] { DbgPrint("%hx %hhu", 0x12345, 0x1FF); }, "2345 255"},
        {"percent and unknown", [] { DbgPrint("100%% %y"); }, "100% %y"},
    };
    for (const Case& c : cases) EXPECT_EQ(Printed(c.print), c.expected) << c.name;
    // %p prints two hex digits per byte of a pointer, padded to full width, for example 16
    // characters with 8-byte pointers.
    EXPECT_EQ(Printed([] { DbgPrint("%p", reinterpret_cast<void*>(0x1F)); }).size(), 2 * sizeof(void*));
}

TEST(DbgPrint, FragmentsJoinVerbatimAndBreakPointsAreLogged) {
    DbgLogClear();
    // Prints with no newline are joined exactly as written, with nothing inserted between them.
    DbgPrint("Entering ");
    DbgPrint("StartIo, ");
    DbgPrint("IRP: Major=0x%x\n", 0xE);
    EXPECT_EQ(DbgLogRead(), "Entering StartIo, IRP: Major=0xe\n");
    DbgBreakPoint();
    // DbgBreakPoint writes to the log instead of stopping the program.
    EXPECT_NE(DbgLogRead().find("DbgBreakPoint"), std::string::npos);
    DbgLogClear();
    EXPECT_EQ(DbgLogRead(), "");
}

}  // namespace

#include "platform/kernel/kernel.h"
#include "platform/kernel/registry.h"

namespace {

TEST(Registry, QueryValueKeyAnswersAsTheRealCallDoes) {
    RegistryClear();
    const std::string key = KernelServiceKeyPath("regtest") + "\\Parameters";
    RegistrySetDword(key, "BreakOnEntry", 7);
    // Widening byte by byte is enough because the key path is plain ASCII.
    std::u16string wide(key.begin(), key.end());
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, wide.c_str());
    OBJECT_ATTRIBUTES attributes;
    // Names are case-insensitive.
    for (auto& c : wide) c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE h;
    ASSERT_EQ(ZwOpenKey(&h, KEY_READ, &attributes), STATUS_SUCCESS);
    UNICODE_STRING value;
    // The value was stored as BreakOnEntry and is asked for in lower case.
    RtlInitUnicodeString(&value, u"breakonentry");
    alignas(8) UCHAR buffer[32];
    // header is the size before Data, and the DWORD needs 4 more bytes, so a full answer takes
    // header + 4 bytes.
    const ULONG header = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    struct Case {
        const char* name;
        ULONG length;
        NTSTATUS status;
    };
    // Below the header nothing fits (too small); the header alone fits but not the data
    // (overflow); header + 4 succeeds. needed is header + 4 every time.
    const Case cases[] = {
        {"no room for the header", header - 1, STATUS_BUFFER_TOO_SMALL},
        {"header only", header, STATUS_BUFFER_OVERFLOW},
        {"exact", header + 4, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        ULONG needed = 0;
        EXPECT_EQ(ZwQueryValueKey(h, &value, KeyValuePartialInformation, buffer, c.length, &needed), c.status) << c.name;
        EXPECT_EQ(needed, header + 4) << c.name;
    }
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    // The buffer now holds the result of the last, exact-size case.
    EXPECT_EQ(info->Type, REG_DWORD);
    EXPECT_EQ(*reinterpret_cast<ULONG*>(info->Data), 7u);
    UNICODE_STRING missing;
    RtlInitUnicodeString(&missing, u"Absent");
    ULONG needed;
    EXPECT_EQ(ZwQueryValueKey(h, &missing, KeyValuePartialInformation, buffer, sizeof buffer, &needed),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    // attributes still points at name, so re-pointing name makes the next open look up the new
    // path.
    RtlInitUnicodeString(&name, u"\\Registry\\Machine\\Nowhere");
    EXPECT_EQ(ZwOpenKey(&h, KEY_READ, &attributes), STATUS_OBJECT_NAME_NOT_FOUND);
    // The registry is cleared again so that later tests do not see this key.
    RegistryClear();
}

}  // namespace
