// DbgPrint's Windows format sizes and the debug log.
#include <gtest/gtest.h>

#include "platform/kernel/dbg.h"
#include "platform/kernel/kernel_test.h"
#include "platform/kernel/rtl.h"

namespace {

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
    EXPECT_EQ(Printed([] { DbgPrint("%p", reinterpret_cast<void*>(0x1F)); }).size(), 2 * sizeof(void*));
}

TEST(DbgPrint, FragmentsJoinVerbatimAndBreakPointsAreLogged) {
    DbgLogClear();
    DbgPrint("Entering ");
    DbgPrint("StartIo, ");
    DbgPrint("IRP: Major=0x%x\n", 0xE);
    EXPECT_EQ(DbgLogRead(), "Entering StartIo, IRP: Major=0xe\n");
    DbgBreakPoint();
    EXPECT_NE(DbgLogRead().find("DbgBreakPoint"), std::string::npos);
    DbgLogClear();
    EXPECT_EQ(DbgLogRead(), "");
}

}  // namespace
