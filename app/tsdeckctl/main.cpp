// tsdeckctl: the operator's command-line companion to tsdeck.
//
//   tsdeckctl measure [--tsv] [-v] FILE...
//   tsdeckctl check [--json] FILE...
//   tsdeckctl devices
//   tsdeckctl play [OPTIONS] FILE...
//   tsdeckctl record FILE [OPTIONS]
//
// main only finds the verb: each verb is a unit of its own (verbs.h), and
// its options and help a row of the table in verbs.cpp.
#include <string>
#include <string_view>
#include <vector>

#include "app/tsdeckctl/verbs.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        PrintProgramHelp(stderr);
        return EXIT_USAGE;
    }
    const std::string_view name = argv[1];
    if (name == "-h" || name == "--help" || name == "help") {
        PrintProgramHelp(argc == 2 ? stdout : stderr);
        return argc == 2 ? EXIT_OK : EXIT_USAGE;
    }
    if (name == "--version") {
        PrintVersion(stdout);
        return EXIT_OK;
    }
    for (const Verb& verb : Verbs())
        if (name == verb.name) return RunVerb(verb, std::vector<std::string>(argv + 2, argv + argc));
    std::fprintf(stderr, "tsdeckctl: unknown command '%s'\nTry 'tsdeckctl --help'.\n", argv[1]);
    return EXIT_USAGE;
}
