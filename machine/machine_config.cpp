#include "machine/machine_config.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <toml++/toml.h>

namespace machine {
namespace {

[[noreturn]] void Fail(const std::string& source, const toml::source_region& where, const std::string& key,
                       const std::string& what) {
    std::string msg = source;
    if (where.begin.line) msg += ":" + std::to_string(where.begin.line);
    msg += ": ";
    if (!key.empty()) msg += "key \"" + key + "\": ";
    throw MachineConfigError(msg + what);
}

void CheckKeys(const toml::table& t, std::initializer_list<std::string_view> allowed, const std::string& source,
               const std::string& prefix) {
    for (auto&& [k, v] : t) {
        bool ok = false;
        for (auto a : allowed) ok = ok || k.str() == a;
        if (!ok) Fail(source, v.source(), prefix + std::string(k.str()), "unknown key");
    }
}

bool GetBool(const toml::table& t, std::string_view key, bool def, const std::string& source, const std::string& prefix) {
    const toml::node* n = t.get(key);
    if (!n) return def;
    if (auto b = n->value_exact<bool>()) return *b;
    Fail(source, n->source(), prefix + std::string(key), "true or false expected");
}

const toml::node* GetString(const toml::table& t, std::string_view key, std::string& out, const std::string& source,
                            const std::string& prefix) {
    const toml::node* n = t.get(key);
    if (!n) return nullptr;
    auto s = n->value_exact<std::string>();
    if (!s) Fail(source, n->source(), prefix + std::string(key), "a string expected");
    out = *s;
    return n;
}

template <typename Parsed, typename ParseFn>
void GetBinding(const toml::table& t, std::string_view key, Parsed& binding, ParseFn parse, const std::string& source,
                const std::string& prefix, int* line = nullptr) {
    std::string text;
    if (const toml::node* n = GetString(t, key, text, source, prefix)) {
        if (line) *line = static_cast<int>(n->source().begin.line);
        try {
            binding = parse(text);
        } catch (const BindingError& e) {
            Fail(source, n->source(), prefix + std::string(key), e.what());
        }
    }
}

// The TOML library's whitespace test is undefined for most characters beyond
// ASCII (it reaches an "unreachable" branch), and it runs on every character
// it meets outside strings and comments. A machine file needs nothing but
// ASCII there, so such a character is refused here, with its line, before
// the library sees it. Returns the text with every byte beyond ASCII (all
// inside strings and comments) replaced by 'x': when the library accepts
// that copy, its strings are where this scan saw them, and the text itself
// is safe to parse.
std::string AsciiCopy(std::string_view text, const std::string& source) {
    std::string copy(text);
    enum class In { Code, Comment, Basic, Literal, MultiBasic, MultiLiteral } in = In::Code;
    uint32_t line = 1;
    bool opensString = true;  // a quote here starts a string: a line's start, after = [ , { or .
    // A leading byte order mark is allowed (and the library skips it).
    for (size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0; i < text.size(); ++i) {
        const char c = text[i];
        const std::string_view rest = text.substr(i);
        if (c == '\n') {
            ++line;
            opensString = true;
            if (in == In::Comment || in == In::Basic || in == In::Literal) in = In::Code;
            continue;
        }
        if (in != In::Code && static_cast<unsigned char>(c) >= 0x80) copy[i] = 'x';
        switch (in) {
        case In::Code:
            if (static_cast<unsigned char>(c) >= 0x80) {
                throw MachineConfigError(source + ":" + std::to_string(line) +
                                         ": a character beyond ASCII outside a string or comment");
            }
            if (c == '#') {
                in = In::Comment;
            } else if ((c == '"' || c == '\'') && !opensString) {
                // A quote where no string can start (inside a number, say):
                // the library reads on through it, so the check does too.
            } else if (rest.starts_with("\"\"\"")) {
                in = In::MultiBasic;
                i += 2;
            } else if (rest.starts_with("'''")) {
                in = In::MultiLiteral;
                i += 2;
            } else if (c == '"') {
                in = In::Basic;
            } else if (c == '\'') {
                in = In::Literal;
            }
            if (c != ' ' && c != '\t') opensString = c == '=' || c == '[' || c == ',' || c == '{' || c == '.';
            break;
        case In::Comment: break;
        case In::Basic:
        case In::MultiBasic:
            if (c == '\\') {
                if (i + 1 < text.size() && text[i + 1] == '\n') break;  // a line-ending backslash: the newline counts
                ++i;
            } else if (in == In::Basic && c == '"') {
                in = In::Code;
                opensString = false;
            } else if (in == In::MultiBasic && rest.starts_with("\"\"\"")) {
                in = In::Code;
                opensString = false;
                i += 2;
            }
            break;
        case In::Literal:
            if (c == '\'') {
                in = In::Code;
                opensString = false;
            }
            break;
        case In::MultiLiteral:
            if (rest.starts_with("'''")) {
                in = In::Code;
                opensString = false;
                i += 2;
            }
            break;
        }
    }
    return copy;
}

}  // namespace

MachineConfig MachineConfig::Default() {
    MachineConfig c;
    c.cards.push_back(CardConfig{});
    c.source = "built-in default";
    return c;
}

MachineConfig ParseMachineConfig(std::string_view text, const std::string& source) {
    const std::string ascii = AsciiCopy(text, source);
    toml::table root;
    try {
        if (ascii != text) {
            // The copy is parsed only to be refused, with the library's own
            // message, before the text itself can reach the library's
            // strings (see AsciiCopy); what it parses to is not wanted.
            [[maybe_unused]] const toml::table vetted = toml::parse(ascii, source);
        }
        root = toml::parse(text, source);
    } catch (const toml::parse_error& e) {
        Fail(source, e.source(), "", std::string(e.description()));
    }
    MachineConfig cfg;
    cfg.source = source;
    CheckKeys(root, {"pace", "card", "usb"}, source, "");
    cfg.pace = GetBool(root, "pace", true, source, "");

    if (const toml::node* cards = root.get("card")) {
        const toml::array* arr = cards->as_array();
        if (!arr) Fail(source, cards->source(), "card", "[[card]] tables expected");
        if (arr->size() > MACHINE_MAX_CARDS)
            Fail(source, (*arr)[MACHINE_MAX_CARDS].source(), "card",
                 "at most " + std::to_string(MACHINE_MAX_CARDS) + " cards");
        for (size_t i = 0; i < arr->size(); ++i) {
            const toml::table* t = (*arr)[i].as_table();
            std::string prefix = "card[" + std::to_string(i) + "].";
            if (!t) Fail(source, (*arr)[i].source(), "card", "[[card]] tables expected");
            CheckKeys(*t, {"hw_version", "asi_in", "asi_out"}, source, prefix);
            CardConfig c;
            if (const toml::node* hv = t->get("hw_version")) {
                auto v = hv->value_exact<int64_t>();
                if (!v || *v < 0 || *v > 0xFFFFFFFFll)
                    Fail(source, hv->source(), prefix + "hw_version", "an integer from 0 to 0xFFFFFFFF expected");
                c.hwVersion = static_cast<uint32_t>(*v);
            }
            GetBinding(*t, "asi_in", c.input, ParseInputBinding, source, prefix, &c.inputLine);
            GetBinding(*t, "asi_out", c.output, ParseOutputBinding, source, prefix, &c.outputLine);
            cfg.cards.push_back(std::move(c));
        }
    }
    if (const toml::node* usb = root.get("usb")) {
        const toml::table* t = usb->as_table();
        if (!t) Fail(source, usb->source(), "usb", "a [usb] table expected");
        CheckKeys(*t, {"present", "out"}, source, "usb.");
        cfg.usb.present = GetBool(*t, "present", true, source, "usb.");
        GetBinding(*t, "out", cfg.usb.out, ParseOutputBinding, source, "usb.");
    }
    return cfg;
}

MachineConfig LoadMachineConfigFile(const std::filesystem::path& path) {
    // A directory opens as a stream and reads as nothing: it would pass for
    // an empty machine file.
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) throw MachineConfigError(path.string() + ": cannot be read: a directory");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw MachineConfigError(path.string() + ": cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw MachineConfigError(path.string() + ": cannot be read");
    return ParseMachineConfig(text.str(), path.string());
}

namespace {

// $XDG_CONFIG_HOME as the base-directory convention has it: a relative value
// is to be ignored, and ~/.config stands in for it.
std::optional<std::filesystem::path> UserConfigDirectory() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') return std::filesystem::path(config);
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::filesystem::path(home) / ".config";
    return std::nullopt;
}

}  // namespace

MachineFileChoice FindMachineFile(const std::filesystem::path& exeDir, const std::filesystem::path& systemDir) {
    if (const char* env = std::getenv(MACHINE_FILE_ENV); env && *env)
        return {std::filesystem::path(env), MachineFileOrigin::Environment};
    // Something at the path, even a dangling link or a directory, is chosen
    // and then fails to load with its reason: falling through to the next
    // place would run a machine nobody meant.
    const auto present = [](const std::filesystem::path& p) {
        std::error_code ec;
        return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
    };
    if (auto p = exeDir / MACHINE_FILE_NAME; present(p)) return {p, MachineFileOrigin::ProgramDirectory};
    if (auto user = UserConfigDirectory()) {
        if (auto p = *user / "tsdeck" / MACHINE_FILE_NAME; present(p)) return {p, MachineFileOrigin::User};
    }
    if (auto p = systemDir / MACHINE_FILE_NAME; present(p)) return {p, MachineFileOrigin::System};
    return {std::nullopt, MachineFileOrigin::BuiltIn};
}

const char* MachineFileOriginText(MachineFileOrigin origin) {
    switch (origin) {
    case MachineFileOrigin::Environment: return "$TSDECK_MACHINE";
    case MachineFileOrigin::ProgramDirectory: return "beside the program";
    case MachineFileOrigin::User: return "the user's configuration";
    case MachineFileOrigin::System: return "the system's configuration";
    case MachineFileOrigin::BuiltIn: break;
    }
    return "built-in";
}

MachineConfig LoadMachineConfig(const std::filesystem::path& exeDir, const std::filesystem::path& systemDir) {
    const MachineFileChoice choice = FindMachineFile(exeDir, systemDir);
    MachineConfig config = choice.path ? LoadMachineConfigFile(*choice.path) : MachineConfig::Default();
    config.origin = choice.origin;
    return config;
}

}  // namespace machine
