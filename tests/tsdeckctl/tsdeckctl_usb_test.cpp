// tsdeckctl devices says whether the USB box answers, as the player would
// find it, for a machine file with and without a box.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Writes the machine text to a temporary file named after this process, runs the tool with
// TSDECK_MACHINE pointing at it and returns what it printed. Standard error is discarded, and any
// abnormal or non-zero exit fails the test. The file is removed afterwards.
std::string Devices(const std::string& machineText) {
    const auto path =
        std::filesystem::temp_directory_path() / ("tsdeckctl_usb_" + std::to_string(::getpid()) + ".toml");
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the command reads it.
    std::ofstream(path) << machineText;
    const std::string command = "TSDECK_MACHINE=" + path.string() + " " + TSDECKCTL_PATH + " devices 2>/dev/null";
    std::string out;
    // The read loop ends when fread returns 0, so output of any length is gathered.
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        const int status = pclose(p);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    }
    std::filesystem::remove(path);
    return out;
}

TEST(TsdeckctlDevices, SaysWhetherTheUsbBoxAnswers) {
    const struct {
        const char* machine;
        const char* line;
    } cases[] = {
        {"[usb]\npresent = true\nout = \"null\"\n", "USB Device-0  the box answers\n"},
        {"[usb]\npresent = false\n", "USB: No Found Play Device!\n"},
    };
    // Each case only needs its line somewhere in the output, so other lines the tool prints do not
    // matter.
    for (const auto& c : cases) {
        const std::string out = Devices(c.machine);
        EXPECT_NE(out.find(c.line), std::string::npos) << c.machine << "\n" << out;
    }
}

}  // namespace
