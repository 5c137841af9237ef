// The application clock and the program's own path.
#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/ui/ui_types.h"
#include "platform/user/clock.h"
#include "platform/user/module_path.h"

// While a ScopedClock is in place, TickMs counts from 0 at install and SystemSeconds is the start
// value plus whole elapsed seconds. Advancing 3,600,999 ms adds 3600 seconds, and the extra 999 ms
// adds none.
TEST(ClockTest, VirtualClockDrivesApplicationTimeOnlyWhileInstalled) {
    platform::VirtualClock clock(1767225600);  // 2026-01-01 00:00:00 UTC
    {
        platform::ScopedClock installed(clock);
        EXPECT_EQ(platform::TickMs(), 0u);
        EXPECT_EQ(platform::SystemSeconds(), 1767225600);
        clock.Advance(3'600'000 + 999);
        EXPECT_EQ(platform::TickMs(), 3'600'999u);
        EXPECT_EQ(platform::SystemSeconds(), 1767225600 + 3600);
        // Asking for a tick earlier than the current one leaves the clock unchanged.
        clock.AdvanceTo(10);  // never backwards
        EXPECT_EQ(platform::TickMs(), 3'600'999u);
        ui::PickerTime t = ui::PickerTimeFromUtc(platform::SystemSeconds());
        EXPECT_EQ((std::array<int, 6>{t.year, t.month, t.day, t.hour, t.minute, t.second}),
                  (std::array<int, 6>{2026, 1, 1, 1, 0, 0}));
    }
    // The real clock is back: today, not 2026-01-01 01:00.
    EXPECT_NE(platform::SystemSeconds(), 1767225600 + 3600);
}

// The executable must be named ui_tests and be executable. PathNextToModule joins a name onto the
// directory that holds it.
TEST(ModulePathTest, NamesThisExecutable) {
    std::string path = platform::ModulePath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), '/');
    EXPECT_EQ(platform::ModuleStem(), "ui_tests");
    EXPECT_EQ(platform::ModuleDirectory() + "/ui_tests", path);
    EXPECT_EQ(platform::PathNextToModule("pciconfig.db"), platform::ModuleDirectory() + "/pciconfig.db");
    EXPECT_EQ(::access(path.c_str(), X_OK), 0);
}
