// Files of 4 GiB and more: sizes, play times, the progress scale and every
// byte handed over and played. Sparse files, listed in the store file as the
// player last saved them (measuring them would read every byte), played to
// a box that counts and drops.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "app/player/play_thread.h"
#include "tests/player/player_fixture.h"

namespace playertest {
namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool THREAD_SANITIZED = true;
#else
constexpr bool THREAD_SANITIZED = false;
#endif

TEST_F(PlayerTest, FilesOfFourGiBAndMorePlayWhole) {
    // Every byte of 8 GiB passes through instrumented copies and atomics:
    // over two minutes under TSan, against seconds here and under ASan.
    if (THREAD_SANITIZED) GTEST_SKIP() << "8 GiB take minutes under TSan";
    struct Big {
        uint64_t size;
        const char* sizeText;
        const char* playTime;  // at 1 Mbit/s: size / 128,000 bytes per second
    };
    const Big bigs[] = {{4ull << 30, "4294967296", "09:19:14"}, {(4ull << 30) + (1u << 20), "4296015872", "09:19:22"}};
    std::vector<PlaylistEntry> entries;
    uint64_t total = 0;
    for (int i = 0; i < 2; ++i) {
        // TS packets first, then zeros up to the size, stored as a hole.
        const std::string path = WriteFile("big" + std::to_string(i) + ".ts", MakeTs(188, 400, static_cast<uint8_t>(i + 1)));
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(bigs[i].size)), 0);
        PlaylistEntry entry{};
        ASSERT_EQ(MakePlaylistEntry(path, bigs[i].size, 15040, 188, entry), PlaylistEntryResult::ok);
        entries.push_back(entry);
        // The zeros end in a cut packet, left out.
        total += bigs[i].size / 188 * 188;
    }
    PlayerConfig config{};
    SetPlayerConfigDefaults(config);
    config.outputInterface = OUTPUT_USB;
    const std::vector<uint8_t> store = EncodePlayerStore(entries, config);
    std::ofstream(StorePath(), std::ios::binary).write(reinterpret_cast<const char*>(store.data()),
                                                      static_cast<std::streamsize>(store.size()));

    Boot(StackSetup{.counting = true});
    Open();
    ASSERT_EQ(D().ListRowCount(P::IDC_LIST), 2);
    ASSERT_EQ(D().ComboSelection(P::IDC_INTERFACE), OUTPUT_USB);
    for (int i = 0; i < 2; ++i) {
        // The play time comes from the 64-bit size, never from a 32-bit cut of it.
        ASSERT_TRUE(Op().ClickRow(P::IDC_LIST, i));
        ASSERT_TRUE(Op().Type(P::IDC_BITRATE, "1.000"));
        ASSERT_TRUE(Op().Click(P::IDC_SET_RATE));
        EXPECT_EQ(RowTexts(i)[COL_SIZE], bigs[i].sizeText);
        EXPECT_EQ(RowTexts(i)[COL_PLAY_TIME], bigs[i].playTime);
    }

    BlockGate& gate = Gate(0);
    ASSERT_TRUE(Op().ClickRow(P::IDC_LIST, 0));
    Play(P::IDC_NORMAL_PLAY);
    ASSERT_TRUE(WaitArrived(1));
    EXPECT_EQ(D().Item(P::IDC_PROGRESS).rangeMax, PROGRESS_STEPS);
    gate.Open();
    ASSERT_TRUE(D().WaitPlayThreadEnded(600'000));
    EXPECT_EQ(PlayedBytes.load(), total);
    ASSERT_TRUE(BoxCounter().WaitBytes(total, WAIT));
    EXPECT_EQ(BoxCounter().Count(), total);
    EXPECT_EQ(D().Item(P::IDC_PROGRESS).rangeMax, PROGRESS_STEPS);
    // The last file's 64-bit length, played to its end, fills the bar.
    EXPECT_EQ(D().ProgressPos(P::IDC_PROGRESS), PROGRESS_STEPS);
    Host().Advance(1000);
    EXPECT_EQ(D().ItemText(P::IDC_PLAYED), "Played:8192.1048392M");
    EXPECT_EQ(D().LeftOutBytes(), bigs[0].size % 188 + bigs[1].size % 188);
}

}  // namespace
}  // namespace playertest
