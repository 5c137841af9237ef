/*
 * Tests the player's playlist store against a headless dialog: rows and output settings saved to a
 * file and loaded back, the defaults taken when the file or its playlist is missing, how the
 * stored output byte picks a combo item, saves that are refused and leave the old file alone, and
 * the empty path. Each test starts with the playlist columns and three output items in the dialog,
 * a store path with no file behind it, and a reset global ThePlayerConfig, which the store
 * functions read and fill.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/player/playlist_store.h"
#include "platform/ui/dialog.h"
#include "platform/ui/headless_host.h"
#include "platform/user/file.h"
#include "platform/user/module_path.h"

namespace {

// The store functions find their controls by these IDs: the playlist list, the output combo, the
// IP address and the port edit.
ui::DialogTemplate StoreTemplate() {
    ui::DialogTemplate t;
    t.id = 131;
    t.title = "store";
    t.width = 346;
    t.height = 213;
    t.controls = {
        {IDC_PLAYLIST, ui::ControlKind::ListView, "", ui::STYLE_SINGLE_SEL, {}},
        {IDC_OUTPUT_INTERFACE, ui::ControlKind::ComboBox, "", 0, {}},
        {IDC_IP_ADDRESS, ui::ControlKind::IpAddress, "", 0, {}},
        {IDC_PORT, ui::ControlKind::Edit, "", ui::STYLE_NUMBER, {}},
    };
    return t;
}

class StoreDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        host.Open(dialog);
        for (int c = 0; c < PLAYLIST_COLUMNS; ++c)
            dialog.ListInsertColumn(IDC_PLAYLIST, c, ui::ListColumn{PLAYLIST_COLUMN_HEADERS[c]});
        for (const char* item : {"01 PCI", "02 USB", "03 RJ45"}) dialog.ComboAdd(IDC_OUTPUT_INTERFACE, item);
        // mkstemp reserves a unique name and the file is removed at once, so each test begins with
        // no store file, which is itself a case under test.
        char tmpl[] = "/tmp/tsdeck_store_dialog_XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        path = tmpl;
        std::remove(path.c_str());
        // ThePlayerConfig is global; without this reset one test's settings would reach the next.
        ThePlayerConfig = PlayerConfig{};
    }
    void TearDown() override {
        host.Close(dialog);
        std::remove(path.c_str());
    }
    std::vector<std::string> Row(int row) {
        std::vector<std::string> texts;
        for (int c = 0; c < PLAYLIST_COLUMNS; ++c) texts.push_back(dialog.ListText(IDC_PLAYLIST, row, c));
        return texts;
    }
    // Every entry gets a 188-byte packet size, so the last column always reads "188".
    void Show(std::string_view path, uint64_t size, int rate, int index) {
        PlaylistEntry e;
        ASSERT_EQ(MakePlaylistEntry(path, size, rate, 188, e), PlaylistEntryResult::ok);
        PlaylistShowEntry(dialog, e, index);
    }

    ui::HeadlessHost host;
    ui::Dialog dialog{host, StoreTemplate()};
    std::string path;
};

TEST_F(StoreDialogTest, SaveThenLoadRestoresRowsAndSettings) {
    // The expected duration 02:03:04 is 7384 seconds, which is this size times 8 divided by the
    // rate times 1024.
    Show("/media/a.ts", 7384ull * 128 * 38050, 38050, 0);
    // A rate of 0 shows as "0.000" with duration 00:00:00 rather than failing.
    Show("/media/b.ts", 5000000000ull, 0, 1);
    Show("/media/c.ts", 1880000, 15040, 1);  // inserted: rows after it keep their old "ID"
    EXPECT_EQ(dialog.ListText(IDC_PLAYLIST, 2, COL_ID), "2");
    // This item data is set only to check, after the load, that it is not saved.
    dialog.ListSetData(IDC_PLAYLIST, 0, ENTRY_UNOPENABLE);
    ThePlayerConfig.outputInterface = OUTPUT_RJ45;
    ThePlayerConfig.ipAddress = 0xC0A8010A;
    ThePlayerConfig.port = 4000;
    ASSERT_TRUE(StoreSave(dialog, path));

    dialog.ListDeleteAll(IDC_PLAYLIST);
    dialog.ComboSelect(IDC_OUTPUT_INTERFACE, 0);
    ThePlayerConfig = PlayerConfig{};
    StoreLoad(dialog, path);
    // After the load the IDs follow the row order again: c.ts, inserted at row 1, reads "2" and
    // b.ts reads "3".
    ASSERT_EQ(dialog.ListRowCount(IDC_PLAYLIST), 3);
    EXPECT_EQ(Row(0), (std::vector<std::string>{"1", "/media/a.ts", std::to_string(7384ull * 128 * 38050),
                                                 "38.050", "02:03:04", "188"}));
    EXPECT_EQ(Row(1), (std::vector<std::string>{"2", "/media/c.ts", "1880000", "15.040", "00:00:00", "188"}));
    EXPECT_EQ(Row(2), (std::vector<std::string>{"3", "/media/b.ts", "5000000000", "0.000", "00:00:00", "188"}));
    EXPECT_EQ(dialog.ListData(IDC_PLAYLIST, 0), 0u);  // item data is not stored
    // OUTPUT_RJ45 comes back as combo item 2.
    EXPECT_EQ(dialog.ComboSelection(IDC_OUTPUT_INTERFACE), 2);
    uint32_t ip = 0;
    EXPECT_EQ(dialog.IpGet(IDC_IP_ADDRESS, ip), 4);
    EXPECT_EQ(ip, 0xC0A8010Au);
    EXPECT_EQ(dialog.ItemText(IDC_PORT), "4000");
    EXPECT_EQ(ThePlayerConfig.port, 4000u);

    // Read back from the rows: the sizes and rates the texts stand for.
    PlaylistEntry e{};
    ASSERT_TRUE(PlaylistReadEntry(dialog, 2, e));
    EXPECT_EQ(e.fileSize, 5000000000);
    PlaylistEntry untouched{};
    untouched.rate = 77;
    // Row 3 (one past the end) and row -1 both return false and leave the entry as it was.
    EXPECT_FALSE(PlaylistReadEntry(dialog, 3, untouched));
    EXPECT_FALSE(PlaylistReadEntry(dialog, -1, untouched));
    EXPECT_EQ(untouched.rate, 77u);
    // A negative index adds no row.
    PlaylistShowEntry(dialog, e, -1);
    EXPECT_EQ(dialog.ListRowCount(IDC_PLAYLIST), 3);
}

TEST_F(StoreDialogTest, LoadWithoutAFileOrWithoutAPlaylistKeepsRowsAndTakesDefaults) {
    Show("/media/a.ts", 1, 1, 0);
    ThePlayerConfig.outputInterface = OUTPUT_USB;
    ThePlayerConfig.port = 9;
    uint32_t port = 0;
    // The third argument receives the port that was loaded, here the default.
    StoreLoad(dialog, path, &port);  // missing file
    EXPECT_EQ(dialog.ListRowCount(IDC_PLAYLIST), 1);
    // With no file, the output goes to item 0 even though the config held USB.
    EXPECT_EQ(dialog.ComboSelection(IDC_OUTPUT_INTERFACE), 0);
    uint32_t ip = 0;
    dialog.IpGet(IDC_IP_ADDRESS, ip);
    EXPECT_EQ(ip, DefaultIpAddress());
    EXPECT_EQ(port, DEFAULT_PORT);

    // Settings only, no playlist tag: rows stay, settings take their defaults.
    std::vector<uint8_t> settingsOnly = {'P', 'L', 'A', 'Y', 'C', 'O', 'N', 'F', 'I', 'G', '_', 'I', 'N', 'F', 'O', '\t', '\n'};
    // A 17-byte tag and a 140-byte settings block whose first byte is 1, which would select USB;
    // since there is no playlist tag the settings are not taken and the combo stays on item 0.
    settingsOnly.resize(17 + 140, 0);
    settingsOnly[17] = 1;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(settingsOnly.data()),
                                                static_cast<std::streamsize>(settingsOnly.size()));
    StoreLoad(dialog, path);
    EXPECT_EQ(dialog.ListRowCount(IDC_PLAYLIST), 1);
    EXPECT_EQ(dialog.ComboSelection(IDC_OUTPUT_INTERFACE), 0);
}

TEST_F(StoreDialogTest, SettingsByteOneSelectsUsbAndOutOfRangeSelectsNothing) {
    // 1 is the second item ("02 USB"); 7 lies beyond the three items, so the combo is left with no
    // selection (-1).
    for (uint8_t output : {uint8_t{1}, uint8_t{7}}) {
        SCOPED_TRACE(int{output});
        PlayerConfig config{};
        config.outputInterface = output;
        auto bytes = EncodePlayerStore({}, config);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        StoreLoad(dialog, path);
        EXPECT_EQ(dialog.ComboSelection(IDC_OUTPUT_INTERFACE), output == 1 ? 1 : -1);
        if (output == 1) {
            EXPECT_EQ(dialog.ComboItem(IDC_OUTPUT_INTERFACE, dialog.ComboSelection(IDC_OUTPUT_INTERFACE)), "02 USB");
        }
    }
}

TEST_F(StoreDialogTest, ARowThatDoesNotFitKeepsTheOldFile) {
    Show("/media/a.ts", 1, 1, 0);
    ASSERT_TRUE(StoreSave(dialog, path));
    std::ifstream before(path, std::ios::binary);
    std::vector<char> old{std::istreambuf_iterator<char>(before), {}};
    // A 300-character path does not fit in a stored entry, so the save fails and the bytes on disk
    // must stay as before.
    dialog.ListSetText(IDC_PLAYLIST, 0, COL_PATH, std::string(300, 'x'));
    EXPECT_FALSE(StoreSave(dialog, path));
    std::ifstream after(path, std::ios::binary);
    EXPECT_EQ(std::vector<char>(std::istreambuf_iterator<char>(after), {}), old);
}

TEST_F(StoreDialogTest, EmptyPathIsTheFileNextToTheProgramWhateverTheCurrentDirectory) {
    const std::string store = platform::PathNextToModule(STORE_FILE_NAME);
    std::ifstream existing(store, std::ios::binary);
    // The store next to the program may be real, so the test skips rather than overwrite it.
    if (existing) GTEST_SKIP() << store << " exists already; not touching it";
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // Working from /tmp shows that the empty path does not resolve against the current directory.
    ASSERT_EQ(chdir("/tmp"), 0);
    Show("/media/next.ts", 1, 1, 0);
    bool saved = StoreSave(dialog, "");
    dialog.ListDeleteAll(IDC_PLAYLIST);
    StoreLoad(dialog, "");
    // The directory and the file are restored before the checks, so a failing check leaves neither
    // behind.
    ASSERT_EQ(chdir(cwd), 0);
    std::remove(store.c_str());
    EXPECT_TRUE(saved);
    ASSERT_EQ(dialog.ListRowCount(IDC_PLAYLIST), 1);
    EXPECT_EQ(dialog.ListText(IDC_PLAYLIST, 0, COL_PATH), "/media/next.ts");
}

// A store whose read fails partway: the rows before the failure show, and
// the next save (an Add, a Delete) does not drop the rows after it.
TEST_F(StoreDialogTest, AStoreThatFailedToReadIsNotSavedOver) {
    for (int i = 0; i < 3; ++i) Show("/media/" + std::to_string(i) + ".ts", 1, 1, i);
    ASSERT_TRUE(StoreSave(dialog, path));
    std::ifstream before(path, std::ios::binary);
    const std::vector<char> full{std::istreambuf_iterator<char>(before), {}};

    // Reads stop 10 bytes into the third entry, so only two rows can load.
    const uint32_t good = static_cast<uint32_t>(PLAYLIST_TAG_SIZE + 2 * PLAYLIST_ENTRY_SIZE + 10);
    // The hook serves bytes only up to `good` and throws an EIO FileError at or past it.
    SetStoreFileReaderForTests([good](File& file, void* buffer, uint32_t count) -> uint32_t {
        if (file.GetPosition() >= good) throw FileError(EIO, file.GetFilePath(), "read");
        return file.Read(buffer, std::min(count, good - file.GetPosition()));
    });
    StoreLoad(dialog, path);
    // The hook is cleared here so that the later loads read the whole file.
    SetStoreFileReaderForTests(nullptr);
    ASSERT_EQ(dialog.ListRowCount(IDC_PLAYLIST), 2);
    EXPECT_EQ(dialog.ListText(IDC_PLAYLIST, 1, COL_PATH), "/media/1.ts");

    Show("/media/added.ts", 1, 1, 2);
    // After a partial read the save is refused and the file keeps all three entries.
    EXPECT_FALSE(StoreSave(dialog, path));
    std::ifstream after(path, std::ios::binary);
    EXPECT_EQ(std::vector<char>(std::istreambuf_iterator<char>(after), {}), full);

    // Read whole again, the store is saved as usual.
    StoreLoad(dialog, path);
    ASSERT_EQ(dialog.ListRowCount(IDC_PLAYLIST), 3);
    EXPECT_TRUE(StoreSave(dialog, path));
}

}  // namespace
