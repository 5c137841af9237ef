// The manual pages against the programs' --help, and the bash completion
// as bash runs it: what an operator reads and types stays what the
// programs take.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string Output(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    return out;
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The option names in text ("--rate", "-v"), roff's "\-" read as "-".
std::set<std::string> OptionNames(std::string text) {
    for (size_t at; (at = text.find("\\-")) != std::string::npos;) text.replace(at, 2, "-");
    std::set<std::string> names;
    // A '-' or "--" after the start or a character that cannot be inside
    // a word, then a lower-case letter, then letters and dashes (written
    // out: the regular expression library makes the sanitizer builds warn).
    const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    const auto inWord = [&](char c) {
        return lower(c) || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    };
    for (size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '-' || (at > 0 && inWord(text[at - 1]))) continue;
        size_t end = at + 1;
        if (end < text.size() && text[end] == '-') ++end;
        if (end >= text.size() || !lower(text[end])) continue;
        while (end < text.size() && (lower(text[end]) || text[end] == '-')) ++end;
        names.emplace(std::string_view(text).substr(at, end - at));
        at = end - 1;
    }
    names.erase("--help");
    names.erase("--version");
    return names;
}

// The options --help lists: each line that starts with "  -" names one, or
// two ("-v, --verbose"; "--web-cert FILE, --web-key FILE").
std::set<std::string> HelpOptions(const std::string& help) {
    std::string heads;
    for (const std::string& line : Lines(help)) {
        if (line.rfind("  -", 0) != 0) continue;
        // The option's words end where its text begins (two spaces).
        heads += line.substr(0, line.find("  ", 2)) + "\n";
    }
    return OptionNames(heads);
}

// A section of a manual page: from the line that is `start` to the next
// line that starts with one of `ends`.
std::string Section(const std::string& page, const std::string& start, const std::vector<std::string>& ends) {
    std::string out;
    bool in = false;
    for (const std::string& line : Lines(page)) {
        if (in)
            for (const std::string& end : ends)
                if (line.rfind(end, 0) == 0) return out;
        if (line == start) in = true;
        else if (in) out += line + "\n";
    }
    return out;
}

// The heads of a section's tagged paragraphs: the line after each .TP.
std::string TaggedHeads(const std::string& section) {
    std::string heads;
    const std::vector<std::string> lines = Lines(section);
    for (size_t i = 0; i + 1 < lines.size(); ++i)
        if (lines[i] == ".TP") heads += lines[i + 1] + "\n";
    return heads;
}

std::string Joined(const std::set<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += n + " ";
    return out;
}

// Every command of tsdeckctl --help has its synopsis and its OPTIONS
// subsection in the page, with exactly the options its --help lists; the
// page has no command the program lacks.
TEST(ManualPages, TsdeckctlPageHasEveryCommandAndOptionOfItsHelp) {
    const std::string page = Slurp(TSDECK_SOURCE_DIR "/packaging/man/tsdeckctl.1");
    ASSERT_FALSE(page.empty());
    std::vector<std::string> commands;
    bool listed = false;
    for (const std::string& line : Lines(Output(TSDECKCTL_PATH " --help"))) {
        if (line == "commands:") listed = true;
        else if (line.empty()) listed = false;
        else if (listed) commands.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
    ASSERT_EQ(commands.size(), 5u);
    std::set<std::string> pageCommands;
    for (const std::string& line : Lines(Section(page, ".SH OPTIONS", {".SH"})))
        if (line.rfind(".SS ", 0) == 0) pageCommands.insert(line.substr(4));
    EXPECT_EQ(pageCommands, std::set<std::string>(commands.begin(), commands.end()));
    const std::string synopsis = Section(page, ".SH SYNOPSIS", {".SH"});
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        std::string helpCommand = TSDECKCTL_PATH;
        helpCommand.append(" ").append(command).append(" --help");
        const std::set<std::string> help = HelpOptions(Output(helpCommand));
        const std::set<std::string> inSynopsis = OptionNames(Section(synopsis, ".B tsdeckctl " + command, {".br"}));
        const std::set<std::string> inOptions =
            OptionNames(TaggedHeads(Section(page, ".SS " + command, {".SS", ".SH"})));
        EXPECT_EQ(inSynopsis, help) << "synopsis: " << Joined(inSynopsis) << "\nhelp: " << Joined(help);
        EXPECT_EQ(inOptions, help) << "options: " << Joined(inOptions) << "\nhelp: " << Joined(help);
    }
}

// tsdeck's page has the options of tsdeck --help in its OPTIONS, and no other.
TEST(ManualPages, TsdeckPageHasTheOptionsOfItsHelp) {
    const std::string page = Slurp(TSDECK_SOURCE_DIR "/packaging/man/tsdeck.1");
    ASSERT_FALSE(page.empty());
    const std::set<std::string> help = HelpOptions(Output(TSDECK_PATH " --help"));
    ASSERT_FALSE(help.empty());
    const std::set<std::string> inOptions = OptionNames(TaggedHeads(Section(page, ".SH OPTIONS", {".SH"})));
    EXPECT_EQ(inOptions, help) << "options: " << Joined(inOptions) << "\nhelp: " << Joined(help);
}

// The completion, sourced into bash and called as bash calls it: COMP_WORDS
// and COMP_CWORD set, COMPREPLY read back.
TEST(BashCompletion, CompletesCommandsOptionsFilesAndDevices) {
    char pattern[] = "/tmp/tsdeckctl_completion.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    std::ofstream(dir + "/news.ts") << "x";
    std::ofstream(dir + "/notes.txt") << "x";
    std::ofstream(dir + "/machine.toml") << "[[card]]\nasi_in = \"null\"\n[[card]]\nasi_in = \"null\"\n";
    const struct {
        const char* name;
        std::vector<std::string> words;  // after the program; the last is the word completed
        std::string expected;           // COMPREPLY sorted, one a line
    } cases[] = {
        {"commands", {""}, "check\ndevices\nmeasure\nplay\nrecord\n"},
        {"a command begun", {"re"}, "record\n"},
        {"the program's options", {"--"}, "--help\n--version\n"},
        {"an option of measure", {"measure", "--t"}, "--tsv\n"},
        {"an alias", {"measure", "--verb"}, "--verbose\n"},
        {"play's options", {"play", "--s"}, "--seamless\n--start\n--store\n"},
        {"record's options", {"record", "x.ts", "--no"}, "--no-check\n"},
        {"devices' options", {"devices", "--"}, "--help\n--json\n"},
        {"a mode", {"play", "--mode", "si"}, "single\nsingle-loop\n"},
        {"an output", {"play", "--output", ""}, "pci\nusb\n"},
        {"files", {"check", dir + "/n"}, dir + "/news.ts\n" + dir + "/notes.txt\n"},
        {"a log file", {"record", "a.ts", "--log", dir + "/ne"}, dir + "/news.ts\n"},
        {"a rate is the operator's", {"play", "--rate", ""}, ""},
        {"so is a time in the files", {"play", "--for", ""}, ""},
        {"and a recording's period", {"record", "a.ts", "--segment", ""}, ""},
        {"the cards of the machine", {"play", "--device", ""}, "1\n2\n"},
        {"the one USB box", {"play", "--output", "usb", "--device", ""}, "1\n"},
        {"devices takes no file", {"devices", ""}, ""},
    };
    const std::string completion = TSDECK_SOURCE_DIR "/packaging/completion/tsdeckctl";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string words = "'" TSDECKCTL_PATH "'";
        for (const std::string& w : c.words) words += " '" + w + "'";
        std::ofstream(dir + "/complete.sh") << "source \"$1\"\nCOMP_WORDS=(" << words << ")\nCOMP_CWORD="
                                            << c.words.size() << "\n_tsdeckctl\nprintf '%s\\n' \"${COMPREPLY[@]}\" | sort\n";
        std::string got = Output("TSDECK_MACHINE='" + dir + "/machine.toml' bash '" + dir + "/complete.sh' '" + completion + "'");
        if (got == "\n") got.clear();
        EXPECT_EQ(got, c.expected) << words;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
