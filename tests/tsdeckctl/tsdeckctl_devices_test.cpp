// tsdeckctl devices as an operator runs it: the program boots its own
// platform from the machine file and lists what the card client finds.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

struct CtlRun {
    int status = -1;
    std::string out;  // standard output and standard error
};

// options: after "devices"; with --json standard error is left out.
CtlRun Devices(const std::string& machineFile, const std::string& options = "")
{
    // No user's machine file either: the configuration directory is the
    // test's own, and empty.
    const std::string config = ::testing::TempDir() + "devices_config";
    const std::string env = (machineFile.empty() ? "env -u TSDECK_MACHINE " : "env TSDECK_MACHINE='" + machineFile + "' ") +
                            "XDG_CONFIG_HOME='" + config + "' ";
    const std::string command = env + TSDECKCTL_PATH + " devices " + options + (options.empty() ? " 2>&1" : " 2>/dev/null");
    CtlRun r;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p))
        r.out.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string WriteMachineFile(const std::string& name, const std::string& text)
{
    const std::string path = ::testing::TempDir() + name;
    std::ofstream(path) << text;
    return path;
}

TEST(TsdeckctlDevices, ListsTheCardsOfTheMachine)
{
    const struct {
        const char* name;
        std::string machineFile;  // empty: the built-in default
        std::string expected;     // the machine's line and the card lines, a locked input's up to its rate
    } cases[] = {
        {"default machine", "", "Machine: built-in default\nDevice-1  H: 20090501 S: 1004022  ASI Lock  "},
        {"two cards",
         WriteMachineFile("two_cards.toml", "[[card]]\nasi_in = \"generator:38\"\n"
                                            "[[card]]\nhw_version = 0x12345678\nasi_in = \"null\"\n"),
         "Machine: " + ::testing::TempDir() + "two_cards.toml ($TSDECK_MACHINE)\n"
         "Device-1  H: 20090501 S: 1004022  ASI Lock  "
         "Device-2  H: 12345678 S: 1004022  ASI Unlock  0.000 Mbit/s\n"},
        {"no card", WriteMachineFile("no_card.toml", "pace = true\n"),
         "Machine: " + ::testing::TempDir() + "no_card.toml ($TSDECK_MACHINE)\nNo found PCI device!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CtlRun r = Devices(c.machineFile);
        EXPECT_EQ(r.status, 0) << r.out;
        // The card lines (the USB box has its own); the generator's measured
        // rate varies in its last digits: compare each line up to where the
        // rate of a locked input begins.
        std::string shown;
        size_t at = 0;
        while (at < r.out.size()) {
            size_t end = r.out.find('\n', at);
            end = end == std::string::npos ? r.out.size() : end + 1;
            std::string line = r.out.substr(at, end - at);
            at = end;
            if (line.rfind("USB", 0) == 0)
                continue;
            const size_t lock = line.find("ASI Lock  ");
            if (lock != std::string::npos) {
                EXPECT_GT(std::atof(line.c_str() + lock + 10), 1.0) << line;
                // The look at the generator's stream found it clean.
                EXPECT_NE(line.find(" Mbit/s  P1 none in "), std::string::npos) << line;
                line = line.substr(0, lock + 10);
            }
            shown += line;
        }
        EXPECT_EQ(shown, c.expected) << r.out;
    }
}

TEST(TsdeckctlDevices, BadMachineFileIsOneClearMessage)
{
    const std::string path = WriteMachineFile("bad.toml", "[[card]]\nasi_in = \"bogus:1\"\n");
    const CtlRun r = Devices(path);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find(path + ":2: key \"card[0].asi_in\""), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Device-"), std::string::npos) << r.out;

    const CtlRun missing = Devices(::testing::TempDir() + "no_such_machine.toml");
    EXPECT_NE(missing.status, 0);
    EXPECT_NE(missing.out.find("no_such_machine.toml"), std::string::npos) << missing.out;
}

// --json says what the text says: per card its state, the versions as the
// text writes them, the lock and the rate; the box's state.
TEST(TsdeckctlDevices, JsonCarriesTheTextsFigures)
{
    const std::string machine = WriteMachineFile("json_cards.toml",
                                                 "[[card]]\nasi_in = \"generator:38\"\n"
                                                 "[[card]]\nhw_version = 0x12345678\nasi_in = \"null\"\n"
                                                 "[usb]\npresent = true\n");
    const CtlRun text = Devices(machine);
    const CtlRun json = Devices(machine, "--json");
    ASSERT_EQ(text.status, 0) << text.out;
    ASSERT_EQ(json.status, 0) << json.out;
    nlohmann::json d;
    ASSERT_NO_THROW(d = nlohmann::json::parse(json.out)) << json.out;
    ASSERT_EQ(d["cards"].size(), 2u) << json.out;
    for (const auto& card : d["cards"]) {
        SCOPED_TRACE(card.dump());
        EXPECT_EQ(card["state"], "measured");
        const bool locked = card["locked"];
        const int kbps = card["rate_kbps"];
        const std::string line = "Device-" + std::to_string(card["device"].get<int>()) + "  H: " +
                                 card["hw_version"].get<std::string>() + " S: " +
                                 card["sw_version"].get<std::string>() + "  " + (locked ? "ASI Lock" : "ASI Unlock");
        EXPECT_NE(text.out.find(line), std::string::npos) << text.out;
        // The generator's rate varies between two looks in its last digits.
        if (locked) {
            EXPECT_NEAR(kbps, 38000, 1000);
        } else {
            EXPECT_EQ(kbps, 0);
        }
    }
    EXPECT_EQ(d["cards"][0]["hw_version"], "20090501");
    EXPECT_EQ(d["cards"][1]["hw_version"], "12345678");
    EXPECT_EQ(d["usb"]["state"], "answers");
    EXPECT_NE(text.out.find("USB Device-0  the box answers\n"), std::string::npos) << text.out;
}

}  // namespace
