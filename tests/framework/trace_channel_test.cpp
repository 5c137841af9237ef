// The trace channel: prefix and line continuation, cutting, "%" doubling,
// and the four shared buffers.
#include <gtest/gtest.h>

#include <string>

#include "driver/framework/trace_channel.h"
#include "platform/kernel/kernel_test.h"

namespace {

using fw::TraceChannel;

class TraceChannelTest : public ::testing::Test {
protected:
    void SetUp() override { DbgLogClear(); }
    // The channel sends its text to the debug print with TRACE_DOUBLE_PERCENT set, so a "%" that
    // reaches the output has been doubled on the way and printed back as one.
    TraceChannel trace{"Vexlor", fw::TRACE_TO_DEBUG_PRINT | fw::TRACE_DOUBLE_PERCENT, 0, fw::TRACE_LEVEL_OFF};
};

TEST_F(TraceChannelTest, PrefixStartsALineAndAnUnfinishedLineContinues) {
    trace.Trace(2, "Entering %s, ", "X");
    trace.Trace(2, "IRP: Major=0x%x", 14);
    trace.Trace(2, " Minor=0x%x\n", 0);
    trace.Trace(2, "next %d\n", 2);
    // A message at TRACE_LEVEL_OFF prints nothing, so the expected log ends with "next 2".
    trace.Trace(fw::TRACE_LEVEL_OFF, "never\n");
    // Only the fragment that starts a line gets the prefix; the fragments before "\n" run on the
    // same line, and 14 prints as 0xe.
    EXPECT_EQ(DbgLogRead(), "Vexlor: Entering X, IRP: Major=0xe Minor=0x0\nVexlor: next 2\n");
}

TEST_F(TraceChannelTest, PercentSignsSurviveTheDebugPrint) {
    // The "%%" in the format gives one "%", and the "%d" inside the argument stays as text instead
    // of being expanded again.
    trace.Trace(2, "100%% of %s\n", "50%d");
    EXPECT_EQ(DbgLogRead(), "Vexlor: 100% of 50%d\n");
}

TEST_F(TraceChannelTest, AMessageIsCutAtTheBufferEnd) {
    const std::string prefix = "Vexlor: ";
    const std::string text(400, '%');
    trace.Trace(2, "%s", text.c_str());
    // The 400 signs are cut so that prefix and text fill TRACE_BUFFER_SIZE - 1 characters of
    // output, the prefix taking 8 of them.
    EXPECT_EQ(DbgLogRead(), prefix + std::string(fw::TRACE_BUFFER_SIZE - 1 - prefix.size(), '%'));
}

TEST_F(TraceChannelTest, AFifthMessageWhileFourAreFormattedIsDropped) {
    // With all four buffers held, the next message finds none and a fixed drop notice is printed
    // in its place.
    ASSERT_EQ(trace.HoldBuffersForTest(4), 4u);
    trace.Trace(2, "lost\n");
    EXPECT_EQ(DbgLogRead(), "KTrace: Dropping a trace message due to lack of buffer space\n");
    trace.ReleaseBuffersForTest(1);
    DbgLogClear();
    trace.Trace(2, "kept\n");
    EXPECT_EQ(DbgLogRead(), "Vexlor: kept\n");
    trace.ReleaseBuffersForTest(3);
    // Asking for five holds only the four that exist.
    EXPECT_EQ(trace.HoldBuffersForTest(5), 4u);
    trace.ReleaseBuffersForTest(4);
}

}  // namespace
