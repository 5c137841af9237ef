/*
 * Tests the File wrapper against the real file system. They cover failed opens and what FileError
 * records, truncation on create, reads, seeks and positions, errors raised as FileError, lengths
 * and positions beyond 32 bits, and reading the position from one thread while another reads. Each
 * test gets its file, holding the given bytes, from TempFile.
 */
#include "platform/user/file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "tests/ts/ts_fixture.h"

using tstest::TempFile;

namespace {

TEST(File, OpenFailuresReportTheSystemError) {
    struct Row {
        const char* path;
        unsigned flags;
        int err;
        FileError::Cause cause;
    };
    // Each row pairs a path and open mode with the expected errno and cause. A missing parent
    // gives ENOENT even when creating, and opening a directory gives EISDIR, mapped to
    // accessDenied.
    for (Row r : {Row{"/nonexistent-dir/x.ts", File::modeRead, ENOENT, FileError::fileNotFound},
                  Row{"/nonexistent-dir/x.ts", File::modeWrite | File::modeCreate, ENOENT, FileError::fileNotFound},
                  Row{"/tmp", File::modeRead, EISDIR, FileError::accessDenied}}) {
        SCOPED_TRACE(r.path);
        File f;
        // The error starts empty, so the checks below show that Open filled in each field.
        FileError error(0, "", "none");
        EXPECT_FALSE(f.Open(r.path, r.flags, &error));
        EXPECT_FALSE(f.IsOpen());
        EXPECT_EQ(error.systemError(), r.err);
        EXPECT_EQ(error.cause(), r.cause);
        EXPECT_EQ(error.path(), r.path);
    }
}

TEST(File, CreateTruncatesWriteReadSeekAndPositions) {
    TempFile tf(std::vector<uint8_t>(1000, 0xAA));
    File w;
    ASSERT_TRUE(w.Open(tf.path(), File::modeCreate | File::modeWrite | File::shareDenyNone));
    EXPECT_EQ(w.GetLength(), 0u);  // truncated
    const char text[] = "0123456789";
    w.Write(text, 10);
    EXPECT_EQ(w.GetPosition(), 10u);
    w.Close();
    w.Close();  // closing twice is harmless

    File r;
    ASSERT_TRUE(r.Open(tf.path(), File::modeRead | File::shareDenyNone));
    EXPECT_EQ(r.GetLength(), 10u);
    EXPECT_EQ(r.GetLength64(), 10u);
    char buf[16] = {};
    EXPECT_EQ(r.Seek(3, File::begin), 3u);
    EXPECT_EQ(r.Read(buf, 4), 4u);
    EXPECT_EQ(std::string(buf, 4), "3456");
    // After seeking to 3 and reading 4 bytes the position is 7, and minus 2 gives 5. Then 1 before
    // the end of 10 bytes is 9, which leaves one byte to read.
    EXPECT_EQ(r.Seek(-2, File::current), 5u);
    EXPECT_EQ(r.Seek64(-1, File::end), 9u);
    EXPECT_EQ(r.Read(buf, 16), 1u);  // short only at the end
    EXPECT_EQ(r.Read(buf, 16), 0u);
    EXPECT_EQ(r.GetPosition64(), 10u);
    // The split form: high half 0, low half 2 from the start.
    EXPECT_EQ(r.Seek64(2u, 0, File::begin), 2u);
}

TEST(File, ErrorsRaiseFileError) {
    TempFile tf(std::vector<uint8_t>(10, 0));
    File f;
    ASSERT_TRUE(f.Open(tf.path(), File::modeRead));
    try {
        // Minus 11 from the end of a 10-byte file would be position -1, before the start.
        f.Seek(-11, File::end);
        FAIL() << "seek before the start did not raise";
    } catch (const FileError& e) {
        EXPECT_EQ(e.systemError(), EINVAL);
        EXPECT_EQ(e.cause(), FileError::badSeek);
    }
    EXPECT_EQ(f.GetPosition(), 0u);  // the position did not move
    char c = 0;
    EXPECT_THROW(f.Write(&c, 1), FileError);  // read-only
    f.Close();
    try {
        f.Read(&c, 1);
        FAIL() << "read on a closed file did not raise";
    } catch (const FileError& e) {
        EXPECT_EQ(e.systemError(), EBADF);
    }
}

TEST(File, SixtyFourBitPositionsAndLength) {
    TempFile tf({});
    File f;
    ASSERT_TRUE(f.Open(tf.path(), File::modeReadWrite | File::modeCreate | File::modeNoTruncate));
    // Five GiB plus 7 needs more than 32 bits, so the 32-bit getters must give the low half, 1 GiB
    // plus 7.
    const uint64_t big = (5ull << 30) + 7;
    try {
        f.SetLength(big);
    } catch (const FileError&) {
        // Where SetLength to this size throws, the test is skipped rather than failed.
        GTEST_SKIP() << "no sparse files here";
    }
    EXPECT_EQ(f.GetLength64(), big);
    EXPECT_EQ(f.GetLength(), static_cast<uint32_t>(big));
    EXPECT_EQ(f.Seek64(-1, File::end), big - 1);
    EXPECT_EQ(f.GetPosition(), static_cast<uint32_t>(big - 1));
    const char z = 'z';
    f.Write(&z, 1);
    EXPECT_EQ(f.GetPosition64(), big);
    // Locks and unlocks the last byte, whose offset needs 64 bits.
    f.LockRange(big - 1, 1);
    f.UnlockRange(big - 1, 1);
    f.SetLength(0);
    EXPECT_EQ(f.GetLength64(), 0u);
}

TEST(File, PositionIsReadFromAnotherThreadWhileReading) {
    // The player's timer asks for the position while the play thread reads.
    std::vector<uint8_t> bytes(1 << 20, 1);
    TempFile tf(bytes);
    File f;
    ASSERT_TRUE(f.Open(tf.path(), File::modeRead | File::shareDenyNone));
    std::atomic<bool> done{false};
    uint64_t lastSeen = 0;
    bool monotonic = true;
    std::thread timer([&] {
        while (!done.load(std::memory_order_acquire)) {
            // Until the join only this thread writes lastSeen and monotonic, so they need not be
            // atomic.
            uint64_t p = f.GetPosition64();
            if (p < lastSeen) monotonic = false;
            lastSeen = p;
        }
    });
    std::vector<uint8_t> buf(4096);
    uint64_t total = 0;
    while (uint32_t n = f.Read(buf.data(), static_cast<uint32_t>(buf.size()))) total += n;
    // The release pairs with the acquire load, so the timer stops soon after reading ends.
    done.store(true, std::memory_order_release);
    timer.join();
    EXPECT_EQ(total, bytes.size());
    EXPECT_TRUE(monotonic);
    // lastSeen is read only after the join, which orders the timer's last write before this check.
    EXPECT_LE(lastSeen, bytes.size());
}

}  // namespace
