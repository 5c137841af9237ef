// tsdeckctl's command line: each verb is a row of one table (verbs.cpp) with
// its options, operands and help, and the same row drives both the parsing
// and the help text, so the two cannot drift apart. A verb's unit gets its
// options already checked for names and values present; what a value means
// (a mode, a device number) the verb checks itself.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

struct OptionSpec {
    const char* name;             // "--mode"
    const char* value = nullptr;  // what its value is called in the help ("N"); nullptr: a flag
    const char* help = "";
    const char* alias = nullptr;  // a second spelling ("-v" for "--verbose")
    // Not to be given with the option after it in the table: the usage shows
    // the two as "[A | B]" and the parser refuses both.
    bool orNext = false;
};

struct VerbArgs;

struct Verb {
    const char* name;
    const char* operands;  // "FILE...", "" for none
    int minOperands, maxOperands;  // maxOperands -1: any number
    bool operandsFirst;            // the usage puts the operands before the options
    const char* summary;           // one line for tsdeckctl --help
    std::vector<OptionSpec> options;
    const char* description;       // what the verb does, for its --help
    const char* exitCodes;         // the closing "Exit: ..." line
    int (*run)(const VerbArgs& args);
};

// A verb's command line once parsed: the options in the order given, each
// with its value (empty for a flag), and the operands.
struct VerbArgs {
    const Verb* verb = nullptr;
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<std::string> operands;

    bool Has(std::string_view name) const;
    // The value last given to the option; nullptr when it was not given.
    const std::string* Value(std::string_view name) const;
};

// Every verb, in the order tsdeckctl --help lists them (verbs.cpp).
const std::vector<Verb>& Verbs();

// Parses args for verb and runs it: --help (and --version) answer on
// standard output with 0, a usage error is one line on standard error with
// a pointer to --help and 2; otherwise the verb's own exit code.
int RunVerb(const Verb& verb, const std::vector<std::string>& args);

// "tsdeckctl VERB: what" and the pointer to --help on standard error; EXIT_USAGE.
int UsageError(const Verb& verb, const std::string& what);

// tsdeckctl's own help: the verbs and their summaries.
void PrintProgramHelp(std::FILE* out);
// The program's name and version, as --version prints it.
void PrintVersion(std::FILE* out);
