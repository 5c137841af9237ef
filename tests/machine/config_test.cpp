/*
 * Tests the machine configuration. ParseMachineConfig turns TOML text into pacing, cards with
 * input and output bindings, and usb settings, and its errors name the file, line and key.
 * LoadMachineConfig searches for a file in a fixed order and falls back to the built-in machine
 * when none is found. The installed example must match that built-in machine. Machine construction
 * must leave the bus empty when a binding fails. The lookup tests share a fixture that owns a
 * temporary directory and clears, then restores, the three environment variables the search reads.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "machine/machine.h"
#include "machine/machine_config.h"
#include "platform/kernel/bus.h"

namespace machine::test {
namespace {

namespace fs = std::filesystem;

TEST(MachineFile, FullExampleParses) {
    // The text has a top-level key, three cards and a [usb] table. Bracketed IPv6 hosts come back
    // without their brackets, as cards[2] shows.
    auto c = ParseMachineConfig(R"(
pace = false
[[card]]
hw_version = 0x20090501
asi_in  = "generator:38"
asi_out = "null"
[[card]]
asi_in = "udp://239.1.1.1:1234"
asi_out = "udp://127.0.0.1:5000"
[[card]]
asi_in = "udp://[ff15::1:2]:1234"
asi_out = "udp://[::1]:5000"
[usb]
present = false
out = "file:/tmp/usb.ts"
)", "m.toml");
    EXPECT_FALSE(c.pace);
    ASSERT_EQ(c.cards.size(), 3u);
    EXPECT_EQ(c.cards[0].hwVersion, 0x20090501u);
    EXPECT_EQ(c.cards[0].input.kind, ParsedInputBinding::Kind::Generator);
    EXPECT_EQ(c.cards[1].input.kind, ParsedInputBinding::Kind::Udp);
    EXPECT_EQ(c.cards[1].output.port, 5000);
    EXPECT_EQ(c.cards[2].input.address, "ff15::1:2");
    EXPECT_EQ(c.cards[2].output.address, "::1");
    EXPECT_FALSE(c.usb.present);
    EXPECT_EQ(c.usb.out.path, "/tmp/usb.ts");

    // Empty text is not the built-in machine: it has no cards, while the built-in one has a single
    // generator card. Pacing and usb presence still default to on.
    auto empty = ParseMachineConfig("", "e.toml");
    EXPECT_TRUE(empty.pace);
    EXPECT_TRUE(empty.cards.empty());
    EXPECT_TRUE(empty.usb.present);
    // Beyond ASCII inside strings and comments, and a leading byte order mark, are fine.
    auto unicode = ParseMachineConfig("\xEF\xBB\xBF# caf\xC3\xA9\n[[card]]\nasi_out = \"file:/tmp/caf\xC3\xA9.ts\"\n", "u.toml");
    ASSERT_EQ(unicode.cards.size(), 1u);
    EXPECT_EQ(unicode.cards[0].output.path, "/tmp/caf\xC3\xA9.ts");
    // A card header with no keys gets a generator input and a null output.
    auto bare = ParseMachineConfig("[[card]]", "b.toml");
    ASSERT_EQ(bare.cards.size(), 1u);
    EXPECT_EQ(bare.cards[0].input.kind, ParsedInputBinding::Kind::Generator);
    EXPECT_EQ(bare.cards[0].output.kind, ParsedOutputBinding::Kind::Null);
}

TEST(MachineFile, ErrorsNameFileLineAndKey) {
    struct Row {
        const char* name;
        const char* text;
        const char* says;  // file:line: key
    } rows[] = {
        {"unknown top-level key", "pace = true\ncards = 1\n", "m.toml:2: key \"cards\""},
        {"unknown card key", "[[card]]\nasi_input = \"null\"\n", "m.toml:2: key \"card[0].asi_input\""},
        {"pace not a bool", "pace = 1\n", "m.toml:1: key \"pace\""},
        {"hw_version a string", "[[card]]\nhw_version = \"1\"\n", "m.toml:2: key \"card[0].hw_version\""},
        {"hw_version too big", "[[card]]\nhw_version = 0x100000000\n", "m.toml:2: key \"card[0].hw_version\""},
        {"bad input binding", "[[card]]\n\nasi_in = \"generator:fast\"\n", "m.toml:3: key \"card[0].asi_in\""},
        {"bad output binding", "[[card]]\n[[card]]\nasi_out = \"tcp://1.2.3.4:5\"\n", "m.toml:3: key \"card[1].asi_out\""},
        {"five cards", "[[card]]\n[[card]]\n[[card]]\n[[card]]\n[[card]]\n", "m.toml:5: key \"card\""},
        {"card not a table array", "card = 3\n", "m.toml:1: key \"card\""},
        {"usb present not a bool", "[usb]\npresent = \"yes\"\n", "m.toml:2: key \"usb.present\""},
        {"usb unknown key", "[usb]\nspeed = 2\n", "m.toml:2: key \"usb.speed\""},
        {"usb bad out", "[usb]\nout = \"generator\"\n", "m.toml:2: key \"usb.out\""},
        {"syntax", "pace = \n", "m.toml:1: "},
        // Beyond ASCII outside strings and comments the TOML library's
        // whitespace test is undefined: refused before it runs.
        {"letter beyond ASCII in a key", "pace = true\n\xC3\xA9 = 2\n", "m.toml:2: "},
        {"letter beyond ASCII after a value", "[[card]]\nhw_version = 7 \xE3\x80\x81\n", "m.toml:2: "},
        {"after a quote inside a value", "pace = +1'\xC7\xA2\n", "m.toml:1: "},
        {"after a multi-line string", "pace = \"\"\"a\n\xC3\xA9\"\"\" \xEF\xBB\xB7\n", "m.toml:2: "},
    };
    for (const Row& r : rows) {
        try {
            ParseMachineConfig(r.text, "m.toml");
            // Reaching this line means the text was accepted. Only MachineConfigError is caught,
            // so any other exception type escapes and fails the test as well.
            ADD_FAILURE() << r.name << ": accepted";
        } catch (const MachineConfigError& e) {
            // rfind(says, 0) == 0 is a prefix test. The syntax rows and the rows with bytes beyond
            // ASCII check only "m.toml:N: ".
            EXPECT_EQ(std::string(e.what()).rfind(r.says, 0), 0u) << r.name << ": " << e.what();
        }
    }
}

class MachineFileLookup : public ::testing::Test {
protected:
    // Every variable the search reads is saved if set and then unset, so each test sees only what
    // it sets itself.
    void SetUp() override {
        dir = fs::path(::testing::TempDir()) / "machine_lookup";
        fs::remove_all(dir);
        fs::create_directories(dir);
        for (const char* name : {MACHINE_FILE_ENV, "XDG_CONFIG_HOME", "HOME"}) {
            if (const char* value = std::getenv(name)) saved.emplace_back(name, value);
            unsetenv(name);
        }
    }
    // Everything is unset first, then only variables that existed at SetUp are restored. A
    // variable absent at the start stays absent.
    void TearDown() override {
        for (const char* name : {MACHINE_FILE_ENV, "XDG_CONFIG_HOME", "HOME"}) unsetenv(name);
        for (const auto& [name, value] : saved) setenv(name.c_str(), value.c_str(), 1);
    }
    void Write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        // The temporary stream is flushed and closed at the end of the statement, so the file is
        // complete before the lookup reads it.
        std::ofstream(p) << text;
    }
    fs::path dir;
    std::vector<std::pair<std::string, std::string>> saved;
};

// Each place holds a machine of its own (a number of cards, and no pacing
// where the built-in machine paces), so the machine loaded shows which won.
TEST_F(MachineFileLookup, FirstPlaceThatHasAFileWins) {
    // Bit flags, OR-ed together in each case's files field.
    enum Place { ENV = 1, PROGRAM = 2, XDG = 4, HOME_CONFIG = 8, SYSTEM = 16 };
    // Each place writes a distinct number of cards (env 0, program 2, XDG 3, ~/.config 4, system
    // 1), so the card count shows which file won. System's single card equals the built-in count,
    // so origin is checked too.
    const struct {
        const char* name;
        int files;            // the places that hold a machine.toml
        const char* xdg;      // XDG_CONFIG_HOME: nullptr unset, "" the test's xdg/, else as given
        bool home;            // HOME set to the test's home/
        MachineFileOrigin origin;
        size_t cards;         // 1: the built-in default
    } cases[] = {
        {"nothing anywhere", 0, "", true, MachineFileOrigin::BuiltIn, 1},
        {"only the system's", SYSTEM, "", true, MachineFileOrigin::System, 1},
        {"the user's before the system's", XDG | SYSTEM, "", true, MachineFileOrigin::User, 3},
        {"~/.config when XDG_CONFIG_HOME is unset", HOME_CONFIG | SYSTEM, nullptr, true, MachineFileOrigin::User, 4},
        {"a relative XDG_CONFIG_HOME is ignored", HOME_CONFIG | SYSTEM, "relative/config", true,
         MachineFileOrigin::User, 4},
        {"a set XDG_CONFIG_HOME hides ~/.config", HOME_CONFIG | SYSTEM, "", true, MachineFileOrigin::System, 1},
        {"neither XDG_CONFIG_HOME nor HOME", HOME_CONFIG | SYSTEM, nullptr, false, MachineFileOrigin::System, 1},
        {"beside the program before the user's", PROGRAM | XDG | SYSTEM, "", true,
         MachineFileOrigin::ProgramDirectory, 2},
        {"$TSDECK_MACHINE before all", ENV | PROGRAM | XDG | HOME_CONFIG | SYSTEM, "", true,
         MachineFileOrigin::Environment, 0},
    };
    const fs::path program = dir / "bin", xdg = dir / "xdg", home = dir / "home", system = dir / "etc";
    const auto cardsText = [](size_t n) {
        std::string text = "pace = false\n";
        for (size_t i = 0; i < n; ++i) text += "[[card]]\n";
        return text;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Files from the previous case are removed. Only the program directory is recreated here,
        // because Write creates the other directories only for places that are flagged.
        fs::remove_all(dir);
        fs::create_directories(program);
        const std::map<Place, std::pair<fs::path, size_t>> places{
            {ENV, {dir / "named.toml", 0}},
            {PROGRAM, {program / MACHINE_FILE_NAME, 2}},
            {XDG, {xdg / "tsdeck" / MACHINE_FILE_NAME, 3}},
            {HOME_CONFIG, {home / ".config" / "tsdeck" / MACHINE_FILE_NAME, 4}},
            {SYSTEM, {system / MACHINE_FILE_NAME, 1}},
        };
        fs::path expected;
        for (const auto& [place, file] : places) {
            if (!(c.files & place)) continue;
            Write(file.first, cardsText(file.second));
            // For "the user's before the system's", XDG and system are written with 3 and 1 cards.
            // The case expects 3, so expected becomes the XDG path. Under BuiltIn no count
            // matches, and expected stays empty.
            if (file.second == c.cards) expected = file.first;
        }
        unsetenv(MACHINE_FILE_ENV);
        if (c.files & ENV) setenv(MACHINE_FILE_ENV, places.at(ENV).first.c_str(), 1);
        // nullptr unsets the variable. An empty string points it at the test's xdg/ directory, and
        // any other value, such as a relative path, is passed as given.
        if (!c.xdg) unsetenv("XDG_CONFIG_HOME");
        else setenv("XDG_CONFIG_HOME", *c.xdg ? c.xdg : xdg.c_str(), 1);
        if (c.home) setenv("HOME", home.c_str(), 1);
        else unsetenv("HOME");

        // The program and system directories are passed in, not discovered, so the test can place
        // them under its temporary directory.
        const MachineConfig config = LoadMachineConfig(program, system);
        EXPECT_EQ(config.origin, c.origin);
        EXPECT_EQ(config.cards.size(), c.cards);
        // Every file written here sets pace = false, so pacing off together with a source path
        // shows that a file was loaded.
        if (c.origin == MachineFileOrigin::BuiltIn) {
            EXPECT_EQ(config.source, "built-in default");
            EXPECT_TRUE(config.pace);
        } else {
            EXPECT_EQ(config.source, expected.string());
            EXPECT_FALSE(config.pace);
        }
    }
}

TEST_F(MachineFileLookup, BuiltInDefaultIsOneGeneratorCardAndTheBox) {
    // SetUp cleared the environment, and neither dir nor dir/etc holds a machine file, so only the
    // built-in machine remains.
    auto def = LoadMachineConfig(dir, dir / "etc");
    EXPECT_EQ(def.source, "built-in default");
    ASSERT_EQ(def.cards.size(), 1u);
    EXPECT_EQ(def.cards[0].input.kind, ParsedInputBinding::Kind::Generator);
    EXPECT_EQ(def.cards[0].output.kind, ParsedOutputBinding::Kind::Null);
    EXPECT_TRUE(def.usb.present);
}

// A place that is chosen but cannot be read is an error naming it, not a
// quiet fall back to the next place (a machine nobody meant).
TEST_F(MachineFileLookup, ChosenFileThatCannotBeReadIsAnError) {
    const fs::path system = dir / "etc";
    // A readable system file exists, so a silent fall back would succeed. Only a thrown error
    // passes the case.
    Write(system / MACHINE_FILE_NAME, "[[card]]\n");
    const struct {
        const char* name;
        std::function<void()> arrange;
        std::string says;
    } cases[] = {
        {"$TSDECK_MACHINE names a missing file",
         [&] { setenv(MACHINE_FILE_ENV, (dir / "missing.toml").c_str(), 1); }, "missing.toml"},
        {"the user's is a dangling link",
         [&] {
             fs::create_directories(dir / "xdg" / "tsdeck");
             // The link exists but its target does not, so the place counts as chosen yet cannot
             // be read.
             fs::create_symlink(dir / "nowhere.toml", dir / "xdg" / "tsdeck" / MACHINE_FILE_NAME);
             setenv("XDG_CONFIG_HOME", (dir / "xdg").c_str(), 1);
         },
         (dir / "xdg" / "tsdeck" / MACHINE_FILE_NAME).string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        try {
            LoadMachineConfig(dir, system);
            ADD_FAILURE() << "fell back instead of failing";
        } catch (const MachineConfigError& e) {
            // The message needs only to contain the path of the chosen file.
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        // The arrange step sets variables, so they are cleared before the next case runs.
        unsetenv(MACHINE_FILE_ENV);
        unsetenv("XDG_CONFIG_HOME");
    }
}

// The commented example the package installs spells out the built-in
// machine: uncommenting nothing changes nothing.
TEST(MachineFile, InstalledExampleIsTheBuiltInMachine) {
    // The example path comes from the TSDECK_MACHINE_EXAMPLE macro. Only the first card is
    // compared field by field, and the earlier ASSERT on equal sizes keeps cards[0] valid.
    const MachineConfig example = LoadMachineConfigFile(TSDECK_MACHINE_EXAMPLE);
    const MachineConfig def = MachineConfig::Default();
    EXPECT_EQ(example.pace, def.pace);
    ASSERT_EQ(example.cards.size(), def.cards.size());
    EXPECT_EQ(example.cards[0].hwVersion, def.cards[0].hwVersion);
    EXPECT_EQ(example.cards[0].input.kind, def.cards[0].input.kind);
    EXPECT_EQ(example.cards[0].input.mbit, def.cards[0].input.mbit);
    EXPECT_EQ(example.cards[0].output.kind, def.cards[0].output.kind);
    EXPECT_EQ(example.usb.present, def.usb.present);
    EXPECT_EQ(example.usb.out.kind, def.usb.out.kind);
}

TEST_F(MachineFileLookup, MachineThatCannotOpenABindingLeavesNothingRunning) {
    // Functions left on the bus by other tests would spoil the emptiness check below.
    bus::Reset();
    fs::path file = dir / "m.toml";
    // The first card's generator input opens. The second card names a file under a directory that
    // does not exist, so its input cannot.
    Write(file, "[[card]]\nasi_in = \"generator\"\n[[card]]\nasi_in = \"file:/nonexistent/x.ts@5\"\n");
    auto config = LoadMachineConfigFile(file);
    try {
        Machine m(config);
        ADD_FAILURE() << "machine built";
    } catch (const MachineConfigError& e) {
        std::string msg = e.what();
        EXPECT_EQ(msg.rfind(file.string() + ":4: key \"card[1].asi_in\"", 0), 0u) << msg;
    }
    // The first card, already set up before the failure, must be gone: nothing is enumerated.
    EXPECT_TRUE(bus::PciEnumerate().empty());

    // A good machine with two cards, the first with hw_version 7 and the second with defaults.
    Write(file, "[[card]]\nhw_version = 7\n[[card]]\n");
    {
        Machine m(LoadMachineConfigFile(file));
        auto found = bus::PciEnumerate();
        ASSERT_EQ(found.size(), 2u);
        // The configured hw_version is read back through the first function's port base plus
        // REG_HW_VERSION.
        EXPECT_EQ(bus::PortRead32(found[0].resources.portBase + REG_HW_VERSION), 7u);
    }
    // Once the machine is destroyed, its functions are still enumerated but marked not present.
    // Reset then clears them for later tests.
    for (auto& f : bus::PciEnumerate()) EXPECT_FALSE(f.present);
    bus::Reset();
}

}  // namespace
}  // namespace machine::test
