#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "machine/machine.h"
#include "machine/machine_config.h"
#include "platform/kernel/bus.h"

namespace machine::test {
namespace {

namespace fs = std::filesystem;

TEST(MachineFile, FullExampleParses) {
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

    auto empty = ParseMachineConfig("", "e.toml");
    EXPECT_TRUE(empty.pace);
    EXPECT_TRUE(empty.cards.empty());
    EXPECT_TRUE(empty.usb.present);
    // Beyond ASCII inside strings and comments, and a leading byte order mark, are fine.
    auto unicode = ParseMachineConfig("\xEF\xBB\xBF# caf\xC3\xA9\n[[card]]\nasi_out = \"file:/tmp/caf\xC3\xA9.ts\"\n", "u.toml");
    ASSERT_EQ(unicode.cards.size(), 1u);
    EXPECT_EQ(unicode.cards[0].output.path, "/tmp/caf\xC3\xA9.ts");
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
            ADD_FAILURE() << r.name << ": accepted";
        } catch (const MachineConfigError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(r.says, 0), 0u) << r.name << ": " << e.what();
        }
    }
}

class MachineFileLookup : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::path(::testing::TempDir()) / "machine_lookup";
        fs::remove_all(dir);
        fs::create_directories(dir);
        unsetenv(MACHINE_FILE_ENV);
    }
    void TearDown() override { unsetenv(MACHINE_FILE_ENV); }
    void Write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
    fs::path dir;
};

TEST_F(MachineFileLookup, EnvironmentThenProgramDirectoryThenDefault) {
    auto def = LoadMachineConfig(dir);
    EXPECT_EQ(def.source, "built-in default");
    ASSERT_EQ(def.cards.size(), 1u);
    EXPECT_EQ(def.cards[0].input.kind, ParsedInputBinding::Kind::Generator);
    EXPECT_EQ(def.cards[0].output.kind, ParsedOutputBinding::Kind::Null);
    EXPECT_TRUE(def.usb.present);

    Write(dir / MACHINE_FILE_NAME, "[[card]]\n[[card]]\n");
    EXPECT_EQ(LoadMachineConfig(dir).cards.size(), 2u);

    Write(dir / "other.toml", "pace = false\n");
    setenv(MACHINE_FILE_ENV, (dir / "other.toml").c_str(), 1);
    auto env = LoadMachineConfig(dir);
    EXPECT_FALSE(env.pace);
    EXPECT_TRUE(env.cards.empty());

    // Named but missing: an error, not a quiet fallback.
    setenv(MACHINE_FILE_ENV, (dir / "missing.toml").c_str(), 1);
    try {
        LoadMachineConfig(dir);
        ADD_FAILURE() << "missing file accepted";
    } catch (const MachineConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("missing.toml"), std::string::npos) << e.what();
    }
}

TEST_F(MachineFileLookup, MachineThatCannotOpenABindingLeavesNothingRunning) {
    bus::Reset();
    fs::path file = dir / "m.toml";
    Write(file, "[[card]]\nasi_in = \"generator\"\n[[card]]\nasi_in = \"file:/nonexistent/x.ts@5\"\n");
    auto config = LoadMachineConfigFile(file);
    try {
        Machine m(config);
        ADD_FAILURE() << "machine built";
    } catch (const MachineConfigError& e) {
        std::string msg = e.what();
        EXPECT_EQ(msg.rfind(file.string() + ":4: key \"card[1].asi_in\"", 0), 0u) << msg;
    }
    EXPECT_TRUE(bus::PciEnumerate().empty());

    Write(file, "[[card]]\nhw_version = 7\n[[card]]\n");
    {
        Machine m(LoadMachineConfigFile(file));
        auto found = bus::PciEnumerate();
        ASSERT_EQ(found.size(), 2u);
        EXPECT_EQ(bus::PortRead32(found[0].resources.portBase + REG_HW_VERSION), 7u);
    }
    for (auto& f : bus::PciEnumerate()) EXPECT_FALSE(f.present);
    bus::Reset();
}

}  // namespace
}  // namespace machine::test
