/*
 * Tests the playlist store end to end: the rate and play-time text helpers, the byte layout that
 * EncodePlayerStore writes and DecodePlayerStore reads back, the row texts shown for each entry,
 * and the file layer that saves and reads the store on disk. The layout checked here is a 15-byte
 * "PLAYLIST_INFO\t\n" tag, one 288-byte record per entry, an all-zero 288-byte end marker, a
 * 17-byte "PLAYCONFIG_INFO\t\n" tag and 140 bytes of settings. Decoding must survive cut, shifted
 * or random input. The file tests use a temporary directory, and a reader hook that TearDown
 * always resets.
 */
#include "app/player/playlist_store.h"
#include "platform/user/file.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

// Copies the text's bytes without a terminator, so tags compare byte for byte against encoder
// output.
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Fails the current test, rather than returning a half-filled entry unnoticed, when
// MakePlaylistEntry refuses its arguments.
PlaylistEntry Entry(std::string_view path, uint64_t size, int rate, int packetSize) {
    PlaylistEntry e;
    EXPECT_EQ(MakePlaylistEntry(path, size, rate, packetSize, e), PlaylistEntryResult::ok);
    return e;
}

PlayerConfig Config(uint8_t output, uint32_t ip, uint32_t port) {
    PlayerConfig c{};
    c.outputInterface = output;
    c.ipAddress = ip;
    c.port = port;
    return c;
}

// Rates are held as integer thousandths of the shown number.
TEST(PlaylistStore, ParseRateText) {
    struct Row {
        const char* text;
        int rate;
    };
    // The rows show the parsing rules: digits past the third decimal are dropped (38.123456 gives
    // 38123), a missing integer part gives 0, a leading space is accepted, and out-of-range values
    // clamp to INT_MAX or INT_MIN instead of wrapping.
    for (Row r : {Row{"38.5", 38500}, Row{"38.05", 38050}, Row{"38", 38000}, Row{"38.123456", 38123},
                  Row{".5", 0}, Row{"-1.5", -1500}, Row{"", 0}, Row{"abc", 0}, Row{"5.012", 5012},
                  Row{" 7.1", 7100}, Row{"15.040", 15040}, Row{"9999999", INT_MAX}, Row{"-9999999", INT_MIN},
                  Row{"99999999999.5", INT_MAX}, Row{"2147483.647", INT_MAX}, Row{"12.", 12000}}) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(ParseRateText(r.text), r.rate);
    }
}

// RateText always writes three decimals, so 5 becomes "0.005" and parsing it gives back exactly
// the same integer.
TEST(PlaylistStore, RateTextComesBackAsTheSameRate) {
    for (uint32_t rate : {0u, 1u, 999u, 1000u, 5012u, 38050u, 15040u, 2147483647u}) {
        SCOPED_TRACE(rate);
        EXPECT_EQ(ParseRateText(RateText(rate)), static_cast<int>(rate));
    }
    EXPECT_EQ(RateText(38050), "38.050");
    EXPECT_EQ(RateText(5), "0.005");
}

TEST(PlaylistStore, PlayTime) {
    struct Row {
        uint64_t size;
        int rate;
        uint64_t seconds;
        const char* text;
    };
    // Seconds are size / (rate * 128), and a rate of zero or less gives 0. For example, 7384 * 128
    // * 1000 bytes at rate 1000 is 7384 s, which is 2 h 3 min 4 s.
    for (Row r : {Row{1000000, 0, 0, "00:00:00"}, Row{1000000, -5, 0, "00:00:00"},
                  Row{7384ull * 128 * 1000, 1000, 7384, "02:03:04"}, Row{3725ull * 128, 1, 3725, "01:02:05"},
                  Row{360000ull * 128, 1, 360000, "100:00:00"},
                  // 8 GiB at 1 kbit/s: computed in 64 bits.
                  Row{8ull << 30, 1, 67108864, "18641:21:04"},
                  // Beyond five digits of hours the text is held so it fits its field.
                  Row{~0ull, 1, ~0ull / 128, "99999:59:59"}}) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(PlayTimeSeconds(r.size, r.rate), r.seconds);
        std::string text = PlayTimeText(r.seconds);
        EXPECT_EQ(text, r.text);
        // The text must be shorter than its field, so a terminator still fits.
        EXPECT_LT(text.size(), PLAY_TIME_FIELD);
    }
}

// The 460 bytes are 15 (tag) + 288 (end marker) + 17 (settings tag) + 140 (settings), and with
// OUTPUT_PCI and zero address and port they are all zero after the tags.
TEST(PlaylistStore, EmptyListIsTheTwoTagsAMarkerAndTheSettings) {
    PlayerConfig config = Config(OUTPUT_PCI, 0, 0);
    auto bytes = EncodePlayerStore({}, config);
    ASSERT_EQ(bytes.size(), 460u);
    std::vector<uint8_t> expected = Bytes("PLAYLIST_INFO\t\n");
    // Everything after the first tag, up to the end of the marker, is zero.
    expected.resize(15 + 288, 0);
    auto tag = Bytes("PLAYCONFIG_INFO\t\n");
    expected.insert(expected.end(), tag.begin(), tag.end());
    expected.resize(460, 0);
    EXPECT_EQ(bytes, expected);
}

TEST(PlaylistStore, GoldenRecordAndSettings) {
    PlaylistEntry news = Entry("/media/news.ts", 1880000, 15040, 188);
    news.fileTime = 0x61A2B3C4;  // the file's modification time
    auto bytes = EncodePlayerStore({news}, Config(OUTPUT_USB, 0xC0A8010A /* 192.168.1.10 */, 2345));
    // One record adds 288 bytes to the empty store's 460.
    ASSERT_EQ(bytes.size(), 460u + 288);
    std::vector<uint8_t> record(288, 0);
    std::memcpy(record.data(), "/media/news.ts", 14);
    const uint8_t size[] = {0xC0, 0xAF, 0x1C, 0, 0, 0, 0, 0};  // 1 880 000
    std::memcpy(&record[256], size, 8);
    const uint8_t rate[] = {0xC0, 0x3A, 0, 0};  // 15040
    std::memcpy(&record[264], rate, 4);
    std::memcpy(&record[268], "00:00:00", 8);  // 1 880 000 / (15040 * 128) is 0 s
    record[280] = 188;
    const uint8_t fileTime[] = {0xC4, 0xB3, 0xA2, 0x61};  // in what older stores wrote as zero
    std::memcpy(&record[284], fileTime, 4);
    // Record layout: path from offset 0, 8-byte little-endian size at 256, 4-byte rate at 264,
    // play-time text at 268, packet size at 280 and file time at 284, with every other byte zero.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 15, bytes.begin() + 15 + 288), record);
    PlayerConfig loaded{};
    const DecodedStore d = DecodePlayerStore(bytes, loaded);
    ASSERT_EQ(d.entries.size(), 1u);
    EXPECT_EQ(d.entries[0].fileTime, 0x61A2B3C4u);
    // An older store's record: the time is not known.
    std::memset(&bytes[15 + 284], 0, 4);
    EXPECT_EQ(DecodePlayerStore(bytes, loaded).entries.at(0).fileTime, 0u);

    std::vector<uint8_t> settings(140, 0);
    // Settings start with the output interface as 4 bytes, then the address and then the port
    // (0x0929 is 2345), all little-endian.
    const uint8_t head[] = {1, 0, 0, 0, 0x0A, 0x01, 0xA8, 0xC0, 0x29, 0x09, 0, 0};
    std::memcpy(settings.data(), head, sizeof head);
    EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 140, bytes.end()), settings);
}

// The three entries cover a plain path, a UTF-8 path with a size above 2 GiB, and a size above 4
// GiB with rate and packet size zero.
TEST(PlaylistStore, RowsAndSettingsRoundTrip) {
    std::vector<PlaylistEntry> entries = {
        Entry("/media/a.ts", 1880000, 38050, 188),
        Entry("/srv/ts/b \xC3\xA9t\xC3\xA9.ts", 3000000000ull, 5012, 204),  // 2..4 GiB
        Entry("/srv/ts/big.ts", 5000000000ull, 0, 0),                      // beyond 4 GiB, failed measurement
    };
    PlayerConfig config = Config(OUTPUT_RJ45, 0x0A000001, 1234);
    // A non-zero reserved byte proves the settings round-trip takes the whole struct, not just the
    // named fields.
    config.reserved2[5] = 0x5A;  // kept as held
    auto bytes = EncodePlayerStore(entries, config);

    PlayerConfig loaded{};
    // Decoding must overwrite these defaults with the stored settings.
    SetPlayerConfigDefaults(loaded);
    DecodedStore d = DecodePlayerStore(bytes, loaded);
    EXPECT_TRUE(d.playlistFound);
    EXPECT_TRUE(d.configFound);
    // The whole-struct memcmp means every byte, including the reserved ones, came back.
    EXPECT_EQ(std::memcmp(&loaded, &config, sizeof config), 0);
    ASSERT_EQ(d.entries.size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::memcmp(&d.entries[i], &entries[i], sizeof(PlaylistEntry)), 0);
        // Through the row texts and back: the same record.
        PlaylistRowTexts row = PlaylistEntryRowTexts(d.entries[i], static_cast<int>(i));
        EXPECT_EQ(row[COL_ID], std::to_string(i + 1));
        PlaylistEntry back;
        ASSERT_TRUE(PlaylistEntryFromRowTexts(row, back));
        EXPECT_EQ(std::memcmp(&back, &entries[i], sizeof(PlaylistEntry)), 0);
    }
    // Re-encoding what was decoded reproduces the file byte for byte.
    EXPECT_EQ(EncodePlayerStore(d.entries, loaded), bytes);
}

TEST(PlaylistStore, RowTexts) {
    PlaylistEntry e = Entry("/media/a.ts", 7384ull * 128 * 38050, 38050, 188);
    PlaylistRowTexts row = PlaylistEntryRowTexts(e, 4);
    // The ID column is one-based, so index 4 shows "5". The size is 7384 * 128 * 38050 at rate
    // 38050, giving 7384 s, shown as "02:03:04".
    EXPECT_EQ(row, (PlaylistRowTexts{"5", "/media/a.ts", std::to_string(7384ull * 128 * 38050), "38.050",
                                     "02:03:04", "188"}));
    row[COL_RATE] = "5.012";
    ASSERT_TRUE(PlaylistEntryFromRowTexts(row, e));
    EXPECT_EQ(e.rate, 5012u);

    // Older files hold 2..4 GiB sizes sign-extended: shown as their low 32 bits.
    e.fileSize = -1294967296;  // 3 000 000 000 read as a signed 32-bit number
    // Both the shown text and PlaylistEntrySize use the low 32 bits of such a value.
    EXPECT_EQ(PlaylistEntryRowTexts(e, 0)[COL_SIZE], "3000000000");
    EXPECT_EQ(PlaylistEntrySize(e), 3000000000u);
}

TEST(PlaylistStore, PathsThatDoNotFitAreRefusedNotCut) {
    PlaylistEntry e{};
    // The path field takes 255 bytes plus its terminator. Length is counted in bytes, which is why
    // 128 two-byte characters are refused.
    EXPECT_EQ(MakePlaylistEntry(std::string(255, 'a'), 1, 1, 188, e), PlaylistEntryResult::ok);
    EXPECT_EQ(MakePlaylistEntry(std::string(256, 'a'), 1, 1, 188, e), PlaylistEntryResult::pathTooLong);
    std::string accented;
    for (int i = 0; i < 128; ++i) accented += "\xC3\xA9";  // 128 characters, 256 bytes of UTF-8
    EXPECT_EQ(MakePlaylistEntry(accented, 1, 1, 188, e), PlaylistEntryResult::pathTooLong);

    PlaylistEntry kept = Entry("/kept.ts", 1, 1, 188);
    PlaylistRowTexts row = PlaylistEntryRowTexts(kept, 0);
    row[COL_PATH] = std::string(300, 'b');
    // A refused row leaves the target entry exactly as it was.
    EXPECT_FALSE(PlaylistEntryFromRowTexts(row, kept));
    EXPECT_STREQ(kept.path, "/kept.ts");
}

TEST(PlaylistStore, DecodeCases) {
    // Pulls out the single encoded record that follows the 15-byte tag.
    const auto entryBytes = [](const PlaylistEntry& e) {
        auto all = EncodePlayerStore({e}, PlayerConfig{});
        return std::vector<uint8_t>(all.begin() + 15, all.begin() + 15 + 288);
    };
    const auto a = entryBytes(Entry("/a.ts", 100, 1000, 188));
    const auto b = entryBytes(Entry("/b.ts", 200, 2000, 204));
    const auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const auto tag = Bytes("PLAYLIST_INFO\t\n");
    const auto ctag = Bytes("PLAYCONFIG_INFO\t\n");
    // The all-zero record that ends the entry list.
    const std::vector<uint8_t> marker(288, 0);
    std::vector<uint8_t> usbSettings(140, 0);
    usbSettings[0] = 1;
    // The port field starts at settings offset 8.
    usbSettings[8] = 7;  // port 7

    struct Row {
        const char* name;
        std::vector<uint8_t> bytes;
        bool playlistFound;
        size_t entries;
        bool configFound;
        uint8_t output;
        uint32_t port;
    };
    const uint32_t D = DEFAULT_PORT;
    // The rows show several rules. Settings count only after a playlist and its end marker. A
    // record cut short is dropped, so a settings tag that falls inside a record's 288 bytes is
    // swallowed. A tag counts only at the start of a line. Junk lines around the tags are skipped.
    // Short settings fill only the fields their bytes reach, so in "short_settings" the output
    // becomes 2 while the port keeps its default.
    const std::vector<Row> rows = {
        {"full", cat({tag, a, b, marker, ctag, usbSettings}), true, 2, true, 1, 7},
        {"settings_only", cat({ctag, usbSettings}), false, 0, false, 0, D},
        {"no_end_marker", cat({tag, a, b}), true, 2, false, 0, D},
        {"no_end_marker_settings_swallowed", cat({tag, a, ctag, usbSettings}), true, 1, false, 0, D},
        {"cut_last_record", cat({tag, a, std::vector<uint8_t>(b.begin(), b.begin() + 200)}), true, 1, false, 0, D},
        {"tag_not_at_line_start", cat({Bytes("x"), tag, a, marker, ctag, usbSettings}), false, 0, false, 0, D},
        // Lines are read 255 bytes at a time: a run of 255 bytes without a line
        // feed ends there, and the tag after it starts a line of its own...
        {"tag_after_a_255_byte_run", cat({std::vector<uint8_t>(255, 'x'), tag, a, marker, ctag, usbSettings}), true, 1,
         true, 1, 7},
        // ...while one byte less puts the cut inside the tag.
        {"tag_cut_by_a_254_byte_run", cat({std::vector<uint8_t>(254, 'x'), tag, a, marker, ctag, usbSettings}), false,
         0, false, 0, D},
        {"lines_before_tag", cat({Bytes("hello\nworld\n"), tag, a, marker, ctag, usbSettings}), true, 1, true, 1, 7},
        {"lines_between", cat({tag, marker, Bytes("junk\n"), ctag, usbSettings}), true, 0, true, 1, 7},
        {"short_settings", cat({tag, marker, ctag, {2, 0, 0, 0, 1}}), true, 0, true, 2, D},
        {"empty_file", {}, false, 0, false, 0, D},
        {"tag_only", tag, true, 0, false, 0, D},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        PlayerConfig config{};
        SetPlayerConfigDefaults(config);
        // Each row starts from the defaults, so the expected output and port show which settings
        // fields the decode overwrote.
        DecodedStore d = DecodePlayerStore(r.bytes, config);
        EXPECT_EQ(d.playlistFound, r.playlistFound);
        EXPECT_EQ(d.entries.size(), r.entries);
        EXPECT_EQ(d.configFound, r.configFound);
        EXPECT_EQ(config.outputInterface, r.output);
        EXPECT_EQ(config.port, r.port);
        if (!d.entries.empty()) {
            EXPECT_STREQ(d.entries[0].path, "/a.ts");
        }
    }
}

// A fixed seed keeps the 3000 inputs the same on every run.
TEST(PlaylistStore, RandomBytesNeverCrash) {
    std::mt19937 rng(12345);
    const auto tag = Bytes("PLAYLIST_INFO\t\n");
    const auto ctag = Bytes("PLAYCONFIG_INFO\t\n");
    for (int i = 0; i < 3000; ++i) {
        std::vector<uint8_t> bytes(rng() % 1500);
        // About one byte in four is a line feed, so the line reader meets many short lines.
        for (auto& b : bytes) b = static_cast<uint8_t>(rng() % 4 == 0 ? '\n' : rng());
        // Plant the tags at random places so the deeper paths run too.
        if (!bytes.empty() && i % 2) {
            size_t at = rng() % bytes.size();
            bytes.insert(bytes.begin() + at, tag.begin(), tag.end());
            at = rng() % bytes.size();
            bytes.insert(bytes.begin() + at, ctag.begin(), ctag.end());
        }
        PlayerConfig config{};
        DecodedStore d = DecodePlayerStore(bytes, config);
        // Each decoded entry needs 288 input bytes, so there can be no more entries than that
        // allows.
        EXPECT_LE(d.entries.size(), bytes.size() / 288);
        for (const auto& e : d.entries) {
            // Strings must end inside their fields, however malformed the input.
            EXPECT_LT(std::strlen(e.path), PLAYLIST_PATH_FIELD);
            EXPECT_LT(std::strlen(e.playTime), PLAY_TIME_FIELD);
        }
    }
}

TEST(PlaylistStore, EntriesNeverEncodeAsTheEndMarker) {
    PlaylistEntry blank{};
    // The blank entry is decoded as an entry and not taken for the end marker, because the entry
    // after it is still read.
    std::vector<PlaylistEntry> entries = {blank, Entry("/after.ts", 1, 1, 188)};
    PlayerConfig config{};
    DecodedStore d = DecodePlayerStore(EncodePlayerStore(entries, config), config);
    ASSERT_EQ(d.entries.size(), 2u);
    EXPECT_STREQ(d.entries[1].path, "/after.ts");
}

TEST(PlaylistStore, DefaultsAndFilePath) {
    PlayerConfig c{};
    c.outputInterface = 2;
    c.reserved2[0] = 9;
    // Defaults set the output, address and port but leave the reserved bytes alone.
    SetPlayerConfigDefaults(c);
    EXPECT_EQ(c.outputInterface, OUTPUT_PCI);
    EXPECT_EQ(c.ipAddress, 0xC0A80164u);  // 192.168.1.100
    EXPECT_EQ(c.port, 2345u);
    EXPECT_EQ(c.reserved2[0], 9);  // reserved bytes keep what was last read
    // With no explicit path the store is pciconfig.db in the given directory, with no doubled
    // slash when that directory is "/". A non-empty first argument is used as given.
    EXPECT_EQ(StoreFilePath("", "/opt/tsdeck"), "/opt/tsdeck/pciconfig.db");
    EXPECT_EQ(StoreFilePath("", "/"), "/pciconfig.db");
    EXPECT_EQ(StoreFilePath("/tmp/x.db", "/opt/tsdeck"), "/tmp/x.db");
}

// Each test gets a fresh temporary directory holding the store path "pciconfig.db".
class StoreFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tsdeck_store_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/pciconfig.db";
    }
    void TearDown() override {
        // Clears any reader hook a test installed, so a failing reader cannot reach later tests.
        SetStoreFileReaderForTests(nullptr);
        // Only plain files are ever created here, so removing them empties the directory for
        // rmdir.
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d))
                if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                    std::remove((dir + "/" + e->d_name).c_str());
            closedir(d);
        }
        rmdir(dir.c_str());
    }
    // Reads a whole file, the store by default, as raw bytes. A missing file gives an empty
    // vector.
    std::vector<uint8_t> Slurp(const std::string& name = {}) {
        std::ifstream f(name.empty() ? path : name, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), {}};
    }
    // A name counts when it does not start with a dot or is longer than two characters, which
    // leaves out "." and "..". A count of 1 means no temporary file is left beside the store.
    size_t Entries() {
        size_t n = 0;
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d)) n += e->d_name[0] != '.' || std::strlen(e->d_name) > 2;
            closedir(d);
        }
        return n;
    }
    // Runs save where the store's directory cannot be written but the store
    // can, and returns its result. As root (who writes any directory) it runs
    // in a child process under the unprivileged user that owns the store.
    bool InAReadOnlyDirectory(const std::function<bool()>& save) {
        if (geteuid() != 0) {
            // 0555 removes write access to the directory. If access still reports the directory
            // writable, save is not run and the result is false. Mode 0700 is restored so TearDown
            // can delete the files.
            chmod(dir.c_str(), 0555);
            bool ok = access(dir.c_str(), W_OK) != 0 && save();
            chmod(dir.c_str(), 0700);
            return ok;
        }
        constexpr uid_t NOBODY = 65534;
        // 0755 lets the unprivileged user enter the directory but not write in it, and the chown
        // lets that user write the store itself.
        if (chmod(dir.c_str(), 0755) != 0 || chown(path.c_str(), NOBODY, NOBODY) != 0) return false;
        pid_t child = fork();
        if (child == 0) {
            // Supplementary groups and the group are dropped before the user, because after setuid
            // the process can no longer change them. The exit codes are decoded in the message
            // below.
            if (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0) _exit(2);
            // The directory must really be closed to this user.
            if (access(dir.c_str(), W_OK) == 0) _exit(3);
            _exit(save() ? 0 : 1);
        }
        int status = 0;
        // A failed fork or wait counts as a failed save.
        if (child < 0 || waitpid(child, &status, 0) != child) return false;
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the save failed; 2: no unprivileged user; 3: directory writable";
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    // Returns 0 when the name cannot be stat'ed, so a vanished file never matches a real inode.
    static ino_t Inode(const std::string& name) {
        struct stat st {};
        return stat(name.c_str(), &st) == 0 ? st.st_ino : 0;
    }
    std::string dir, path;
};

TEST_F(StoreFileTest, SaveThenReadGivesTheSameBytes) {
    std::vector<uint8_t> bytes;
    // Reading a missing store reports failure.
    EXPECT_FALSE(ReadStoreFile(path, bytes));  // missing
    auto first = EncodePlayerStore({Entry("/a.ts", 1, 1, 188)}, PlayerConfig{});
    ASSERT_TRUE(WriteStoreFile(path, first));
    ASSERT_TRUE(ReadStoreFile(path, bytes));
    EXPECT_EQ(bytes, first);
    auto second = EncodePlayerStore({}, PlayerConfig{});
    ASSERT_TRUE(WriteStoreFile(path, second));
    EXPECT_EQ(Slurp(), second);
    // The second, shorter save replaced the bytes completely and left no temporary file behind.
    EXPECT_EQ(Entries(), 1u);  // no temporary file left beside it
}

// The old store is 460 + 288 = 748 bytes and fits under the 1000-byte limit. The new one is 460 +
// 20 * 288 = 6220 bytes and does not.
TEST_F(StoreFileTest, FailedSaveLeavesTheOldFileIntact) {
    auto old = EncodePlayerStore({Entry("/old.ts", 1, 1, 188)}, PlayerConfig{});
    ASSERT_TRUE(WriteStoreFile(path, old));
    std::vector<PlaylistEntry> many(20, Entry("/new.ts", 1, 1, 188));
    auto fresh = EncodePlayerStore(many, PlayerConfig{});

    // A full disk, as the system reports it: writes past the size limit fail.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the test
    // process.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    bool ok = WriteStoreFile(path, fresh);
    // The limit and handler are restored before any expectation, so a failing check cannot leave
    // them in force.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(ok);
    EXPECT_EQ(Slurp(), old);
    EXPECT_EQ(Entries(), 1u);

    // A place that cannot take the file: a directory where the store should be,
    // and a directory that does not exist.
    EXPECT_FALSE(WriteStoreFile(dir, fresh));
    // A missing parent directory must also fail without creating anything.
    EXPECT_FALSE(WriteStoreFile(dir + "/missing/pciconfig.db", fresh));
    EXPECT_EQ(Slurp(), old);
}

// The save has to write through the existing file, since no new name can be made beside it.
TEST_F(StoreFileTest, ADirectoryThatCannotBeWrittenStillTakesTheSaveInPlace) {
    auto old = EncodePlayerStore({Entry("/old.ts", 1, 1, 188)}, PlayerConfig{});
    ASSERT_TRUE(WriteStoreFile(path, old));
    const ino_t inode = Inode(path);
    // Longer and then shorter than what the file holds: the rest is cut off.
    for (size_t n : {3u, 0u}) {
        SCOPED_TRACE(n);
        // Three records make the file longer than the old one, and none make it shorter, so
        // leftover tail bytes would show in Slurp.
        auto fresh = EncodePlayerStore(std::vector<PlaylistEntry>(n, Entry("/new.ts", 2, 2, 204)), PlayerConfig{});
        EXPECT_TRUE(InAReadOnlyDirectory([&] { return WriteStoreFile(path, fresh); }));
        EXPECT_EQ(Slurp(), fresh);
        // An unchanged inode shows the bytes were written into the same file.
        EXPECT_EQ(Inode(path), inode);
        EXPECT_EQ(Entries(), 1u) << "nothing left beside it";
    }
}

// A second hard link means replacing the file would leave the other name holding the old bytes.
TEST_F(StoreFileTest, SavesKeepTheStoresOwnerAndItsOtherNames) {
    const std::string other = dir + "/other.db";
    ASSERT_TRUE(WriteStoreFile(path, EncodePlayerStore({}, PlayerConfig{})));
    ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
    // Root can give the store away; anyone else keeps it.
    const bool root = geteuid() == 0;
    // Root gives the store to uid and gid 65534, so a replacement created by root would show up as
    // a change of owner.
    const uid_t owner = root ? 65534 : geteuid();
    const gid_t group = root ? 65534 : getegid();
    if (root) {
        ASSERT_EQ(chown(path.c_str(), owner, group), 0);
    }
    auto twoNames = EncodePlayerStore({Entry("/a.ts", 1, 1, 188)}, PlayerConfig{});
    // With two names the save must write in place, which the shared inode below confirms.
    ASSERT_TRUE(WriteStoreFile(path, twoNames));
    EXPECT_EQ(Slurp(other), twoNames) << "the other name sees the new bytes";
    EXPECT_EQ(Inode(other), Inode(path));

    // With one name left the save may replace the file, but not its owner.
    ASSERT_EQ(unlink(other.c_str()), 0);
    auto oneName = EncodePlayerStore({Entry("/b.ts", 1, 1, 188)}, PlayerConfig{});
    ASSERT_TRUE(WriteStoreFile(path, oneName));
    EXPECT_EQ(Slurp(), oneName);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Even when the file is replaced, its owner and group are carried over.
    EXPECT_EQ(st.st_uid, owner);
    EXPECT_EQ(st.st_gid, group);
    EXPECT_EQ(Entries(), 1u);
}

TEST_F(StoreFileTest, AReadFailingPartwayKeepsWhatWasReadAndBlocksTheSaveOverIt) {
    auto full = EncodePlayerStore({Entry("/a.ts", 1, 1, 188), Entry("/b.ts", 2, 2, 188), Entry("/c.ts", 3, 3, 188)},
                                  PlayerConfig{});
    ASSERT_TRUE(WriteStoreFile(path, full));
    // The disk gives the tag, the first record and part of the second, then fails.
    const uint32_t good = static_cast<uint32_t>(PLAYLIST_TAG_SIZE + PLAYLIST_ENTRY_SIZE + 100);
    // Reads stop at byte 403, and the next read throws an I/O error, as a failing disk would.
    auto failing = [good](File& file, void* buffer, uint32_t count) -> uint32_t {
        if (file.GetPosition() >= good) throw FileError(EIO, file.GetFilePath(), "read");
        return file.Read(buffer, std::min(count, good - file.GetPosition()));
    };
    SetStoreFileReaderForTests(failing);
    std::vector<uint8_t> bytes;
    // A read that fails partway still succeeds and returns the bytes it got.
    ASSERT_TRUE(ReadStoreFile(path, bytes));
    EXPECT_EQ(bytes, std::vector<uint8_t>(full.begin(), full.begin() + good));
    PlayerConfig config{};
    DecodedStore d = DecodePlayerStore(bytes, config);
    ASSERT_EQ(d.entries.size(), 1u);
    EXPECT_STREQ(d.entries[0].path, "/a.ts");
    // The store remembers that this path was read only in part.
    EXPECT_TRUE(StoreReadFailed(path));

    // What was read is not all there is: no save goes over it, by any name.
    auto shorter = EncodePlayerStore(d.entries, config);
    EXPECT_FALSE(WriteStoreFile(path, shorter));
    // A different spelling of the same path is refused too.
    EXPECT_FALSE(WriteStoreFile(dir + "/./pciconfig.db", shorter));
    EXPECT_EQ(Slurp(), full);

    // A whole read lifts the block.
    SetStoreFileReaderForTests(nullptr);
    // A complete read clears the partial-read mark, and saving works again.
    ASSERT_TRUE(ReadStoreFile(path, bytes));
    EXPECT_EQ(bytes, full);
    EXPECT_FALSE(StoreReadFailed(path));
    EXPECT_TRUE(WriteStoreFile(path, shorter));
    EXPECT_EQ(Slurp(), shorter);

    // So does the file's going: a new one loses nothing.
    SetStoreFileReaderForTests(failing);
    ASSERT_TRUE(ReadStoreFile(path, bytes));
    // After a partial read the file is deleted, and a save to the same path is then allowed.
    ASSERT_EQ(std::remove(path.c_str()), 0);
    EXPECT_TRUE(WriteStoreFile(path, full));
    EXPECT_EQ(Slurp(), full);
}

}  // namespace
