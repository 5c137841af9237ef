#include "app/tsdeckctl/command_line.h"

#include <algorithm>

#include "app/app_version.h"
#include "app/build_info.h"

namespace {

// Usage lines and help are wrapped to fit a terminal of 80 columns.
constexpr size_t WIDTH = 80;
// Where an option's help starts in a verb's --help.
constexpr size_t HELP_COLUMN = 24;

std::string OptionWords(const OptionSpec& o) { return std::string(o.name) + (o.value ? std::string(" ") + o.value : ""); }

// The bracketed pieces of a verb's usage, one per option or pair of options
// that exclude each other.
std::vector<std::string> OptionPieces(const Verb& verb) {
    std::vector<std::string> pieces;
    for (size_t i = 0; i < verb.options.size(); ++i) {
        std::string piece = "[" + OptionWords(verb.options[i]);
        while (verb.options[i].orNext && i + 1 < verb.options.size()) piece += " | " + OptionWords(verb.options[++i]);
        pieces.push_back(piece + "]");
    }
    return pieces;
}

// "tsdeckctl VERB PIECE..." wrapped at WIDTH, continuation lines under the first piece.
std::string Synopsis(const Verb& verb) {
    std::vector<std::string> pieces = OptionPieces(verb);
    if (*verb.operands) {
        if (verb.operandsFirst) pieces.insert(pieces.begin(), verb.operands);
        else pieces.push_back(verb.operands);
    }
    const std::string head = std::string("tsdeckctl ") + verb.name;
    std::string text = head;
    size_t used = head.size();
    for (const std::string& piece : pieces) {
        if (used + 1 + piece.size() > WIDTH) {
            text += "\n" + std::string(head.size(), ' ');
            used = head.size();
        }
        text += " " + piece;
        used += 1 + piece.size();
    }
    return text + "\n";
}

// The words of text from column on, wrapped at WIDTH and continued at column.
std::string Wrapped(const std::string& text, size_t column) {
    std::string out;
    size_t used = column;
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find(' ', at), text.size());
        const size_t word = end - at;
        if (used > column && used + 1 + word > WIDTH) {
            out += "\n" + std::string(column, ' ');
            used = column;
        } else if (used > column) {
            out += ' ';
            ++used;
        }
        out.append(text, at, word);
        used += word;
        at = end + 1;
    }
    return out;
}

void PrintVerbHelp(const Verb& verb) {
    std::string text = "usage: " + Synopsis(verb);
    // The continuation lines of the synopsis line up under "tsdeckctl".
    for (size_t at = text.find('\n'); at + 1 < text.size(); at = text.find('\n', at + 1)) text.insert(at + 1, 7, ' ');
    text += std::string(verb.description);
    if (!verb.options.empty()) text += "\noptions:\n";
    for (const OptionSpec& o : verb.options) {
        std::string left = "  " + OptionWords(o) + (o.alias ? std::string(", ") + o.alias : "");
        if (left.size() + 2 > HELP_COLUMN) left += "\n" + std::string(HELP_COLUMN - 1, ' ');
        else left.resize(HELP_COLUMN - 1, ' ');
        text += left + " " + Wrapped(o.help, HELP_COLUMN) + "\n";
    }
    text += std::string("\n") + verb.exitCodes;
    std::fputs(text.c_str(), stdout);
}

const OptionSpec* FindOption(const Verb& verb, std::string_view word) {
    for (const OptionSpec& o : verb.options)
        if (word == o.name || (o.alias && word == o.alias)) return &o;
    return nullptr;
}

}  // namespace

bool VerbArgs::Has(std::string_view name) const { return Value(name) != nullptr; }

const std::string* VerbArgs::Value(std::string_view name) const {
    for (auto it = options.rbegin(); it != options.rend(); ++it)
        if (it->first == name) return &it->second;
    return nullptr;
}

int UsageError(const Verb& verb, const std::string& what) {
    std::fprintf(stderr, "tsdeckctl %s: %s\nTry 'tsdeckctl %s --help'.\n", verb.name, what.c_str(), verb.name);
    return EXIT_USAGE;
}

int RunVerb(const Verb& verb, const std::vector<std::string>& args) {
    VerbArgs parsed;
    parsed.verb = &verb;
    bool optionsDone = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // "-" names standard input or output where a file goes: an operand.
        if (optionsDone || a.size() < 2 || a[0] != '-') {
            parsed.operands.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsDone = true;
        } else if (a == "--help" || a == "-h") {
            PrintVerbHelp(verb);
            return EXIT_OK;
        } else if (a == "--version") {
            PrintVersion(stdout);
            return EXIT_OK;
        } else if (const OptionSpec* o = FindOption(verb, a)) {
            // A value is the next word whatever it looks like: "--rate -5"
            // is a rate the verb refuses by name, not an unknown option.
            if (o->value && i + 1 >= args.size()) return UsageError(verb, std::string(o->name) + " needs a value");
            parsed.options.emplace_back(o->name, o->value ? args[++i] : std::string());
        } else {
            return UsageError(verb, "unknown option '" + a + "'");
        }
    }
    for (size_t i = 0; i + 1 < verb.options.size(); ++i) {
        const OptionSpec& a = verb.options[i];
        const OptionSpec& b = verb.options[i + 1];
        if (a.orNext && parsed.Has(a.name) && parsed.Has(b.name))
            return UsageError(verb, std::string(a.name) + " or " + b.name + ", not both");
    }
    const auto count = static_cast<int>(parsed.operands.size());
    if (count < verb.minOperands) return UsageError(verb, "no file given");
    if (verb.maxOperands >= 0 && count > verb.maxOperands)
        return UsageError(verb, verb.maxOperands == 0 ? "unexpected argument '" + parsed.operands[0] + "'"
                                                      : std::string("one file only"));
    return verb.run(parsed);
}

void PrintProgramHelp(std::FILE* out) {
    std::fputs("usage: tsdeckctl COMMAND [ARGS...]\n\ncommands:\n", out);
    for (const Verb& verb : Verbs()) {
        // A verb of a few options shows them; one of many, their place.
        std::string synopsis = verb.name;
        if (verb.operandsFirst && *verb.operands) synopsis += std::string(" ") + verb.operands;
        if (verb.options.size() > 2) synopsis += " [OPTIONS]";
        else
            for (const std::string& piece : OptionPieces(verb)) synopsis += " " + piece;
        if (!verb.operandsFirst && *verb.operands) synopsis += std::string(" ") + verb.operands;
        std::fprintf(out, "  %-28s  %s\n", synopsis.c_str(), verb.summary);
    }
    std::fputs("\n'tsdeckctl COMMAND --help' tells a command's options.\n", out);
}

void PrintVersion(std::FILE* out) { std::fprintf(out, "%s\n", VersionLine("tsdeckctl").c_str()); }
