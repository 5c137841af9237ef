// tsdeckctl: the operator's command-line companion to tsdeck.
//
//   tsdeckctl measure [--tsv] [-v] FILE...
//   tsdeckctl check [--json] FILE...
//   tsdeckctl devices
//   tsdeckctl play [OPTIONS] FILE...
//   tsdeckctl record FILE [OPTIONS]
//
// Each subcommand is one function over its arguments; add new ones to the
// table in main. measure needs neither the kernel nor the machine: it runs
// the player's own measurement over plain files. devices boots the platform
// (machine file, kernel, card driver) and asks the card client; a device
// that another process holds is shown as in use by it, not opened. play and
// record run the player's and the recorder's dialogs (scripted_dialogs.h).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/card_open_text.h"
#include "app/platform_boot.h"
#include "app/player/playlist_store.h"
#include "app/tsdeckctl/scripted_dialogs.h"
#include "app/tsdeckctl/check.h"
#include "card/card_client.h"
#include "platform/user/file.h"
#include "ts/stream_analysis.h"
#include "usbtx/usbtx.h"

namespace {

constexpr int EXIT_ALL_OK = 0;
constexpr int EXIT_SOME_FAILED = 1;
constexpr int EXIT_USAGE = 2;

struct Subcommand {
    const char* name;
    const char* synopsis;
    int (*run)(const std::vector<std::string>& args);
};

int RunMeasure(const std::vector<std::string>& args);
int RunDevices(const std::vector<std::string>& args);

const Subcommand SUBCOMMANDS[] = {
    {"measure", "measure [--tsv] [-v] FILE...  packet size, PCR PID, rate and play time of TS files", RunMeasure},
    {"check", "check [--json] FILE...        whether TS files will play cleanly: sync, continuity, PSI, PCR, rate",
     RunCheck},
    {"devices", "devices                       the cards (versions, input lock and rate), the USB box", RunDevices},
    {"play", "play [OPTIONS] FILE...        play files as the player does (play --help)", RunScriptedPlay},
    {"record", "record FILE [OPTIONS]         record the card's input as the recorder does (record --help)",
     RunScriptedRecord},
};

void Usage() {
    std::fputs("usage: tsdeckctl COMMAND [ARGS...]\n\ncommands:\n", stderr);
    for (const auto& c : SUBCOMMANDS) std::fprintf(stderr, "  %s\n", c.synopsis);
}

// The text the player shows for a failed measurement.
std::string PlayerErrorText(int code) {
    if (code == TS_ERR_NO_PCR) return "Calculate PCR ERROR : not find pcr flag!";
    return "Calculate PCR ERROR " + std::to_string(code) + "!";
}

// Tabs, line feeds and backslashes in a path would break the columns.
std::string TsvField(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            out += c;
        }
    }
    return out;
}

struct Measured {
    std::string path;
    bool opened = false;
    std::string openError;
    uint64_t size = 0;
    int rc = TS_ERR_FILE;
    int packetSize = 0;  // 0: not found
    int spanMs = 0;
    TsMeasureDetails details;
};

Measured MeasureOne(const std::string& path, const TsDiagnostics& diagnostics) {
    Measured m;
    m.path = path;
    File file;
    FileError error(0, path, "open");
    // As the player opens it: read-only, sharing with everyone.
    if (!file.Open(path, File::modeRead | File::shareDenyNone | File::typeBinary, &error)) {
        m.openError = std::strerror(error.systemError());
        return m;
    }
    m.opened = true;
    try {
        m.size = file.GetLength64();
    } catch (const FileError& e) {
        m.openError = std::strerror(e.systemError());
        return m;
    }
    m.rc = MeasureTsFile(file, m.packetSize, m.spanMs, diagnostics, &m.details);
    file.Abort();
    return m;
}

// A PID as both outputs write it: 0x100.
std::string PidText(int pid) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", pid);
    return text;
}

void PrintHuman(const Measured& m) {
    std::printf("%s\n", m.path.c_str());
    if (!m.openError.empty()) {
        std::printf("  error        %d: cannot open: %s\n", m.rc, m.openError.c_str());
        return;
    }
    std::printf("  size         %llu bytes\n", static_cast<unsigned long long>(m.size));
    if (m.packetSize) std::printf("  packet size  %d\n", m.packetSize);
    if (m.details.pcrPid >= 0) std::printf("  PCR PID      %s\n", PidText(m.details.pcrPid).c_str());
    if (m.rc < 0) {
        std::printf("  error        %d (%s): %s\n", m.rc, TsMeasureCodeText(m.rc), PlayerErrorText(m.rc).c_str());
        return;
    }
    std::printf("  rate         %d.%03d Mbit/s\n", m.rc / 1000, m.rc % 1000);
    std::printf("  span         %d ms\n", m.spanMs);
    std::printf("  play time    %s\n", PlayTimeText(PlayTimeSeconds(m.size, m.rc)).c_str());
}

void PrintTsv(const Measured& m) {
    std::string size = m.openError.empty() ? std::to_string(m.size) : "";
    std::string packetSize = m.packetSize ? std::to_string(m.packetSize) : "";
    std::string pid = m.details.pcrPid >= 0 ? PidText(m.details.pcrPid) : "";
    std::string rate = m.rc >= 0 ? std::to_string(m.rc) : "";
    std::string span = m.rc >= 0 ? std::to_string(m.spanMs) : "";
    std::string status = m.rc >= 0 ? "ok" : std::to_string(m.rc);
    std::printf("%s\t%s\t%s\t%s\t%s\t%s\t%s\n", TsvField(m.path).c_str(), size.c_str(), packetSize.c_str(),
                pid.c_str(), rate.c_str(), span.c_str(), status.c_str());
}

int RunMeasure(const std::vector<std::string>& args) {
    bool tsv = false;
    bool verbose = false;
    bool optionsDone = false;
    std::vector<std::string> files;
    for (const auto& a : args) {
        if (!optionsDone && a == "--") {
            optionsDone = true;
        } else if (!optionsDone && a == "--tsv") {
            tsv = true;
        } else if (!optionsDone && (a == "-v" || a == "--verbose")) {
            verbose = true;
        } else if (!optionsDone && a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "tsdeckctl measure: unknown option '%s'\n", a.c_str());
            Usage();
            return EXIT_USAGE;
        } else {
            files.push_back(a);
        }
    }
    if (files.empty()) {
        std::fputs("tsdeckctl measure: no file given\n", stderr);
        Usage();
        return EXIT_USAGE;
    }
    // The measurement's own diagnostic lines would mix into the results: they
    // go to standard error when asked for, nowhere otherwise.
    TsDiagnostics diagnostics;
    if (verbose) diagnostics = [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); };

    if (tsv) std::puts("path\tsize\tpacket_size\tpcr_pid\trate_kbps\tspan_ms\tstatus");
    bool allOk = true;
    for (const auto& path : files) {
        // One process, in the order given: each measurement starts from the
        // packet size the previous one found, as in the player.
        Measured m = MeasureOne(path, diagnostics);
        if (m.rc < 0) allOk = false;
        if (tsv) PrintTsv(m);
        else PrintHuman(m);
    }
    std::fflush(stdout);
    return allOk ? EXIT_ALL_OK : EXIT_SOME_FAILED;
}

// ---- devices ----

// The card measures its input over half-second windows: after this long in
// capture direction, a full window has closed.
constexpr DWORD INPUT_SETTLE_MS = 1100;

// What devices shows for a failed CardOpen without a text of its own.
constexpr const char* CARD_OPEN_FAILED_TEXT = "PCI card initial failed.";

// A device whose binding another process holds is shown as in use, not
// opened: the open would be refused, and it is that process's.
std::optional<machine::BindingHolder> HeldElsewhere(machine::Machine& machine, int card) {
    if (card >= 0 && static_cast<size_t>(card) < machine.CardCount()) return machine.Card(card).HeldElsewhere();
    return std::nullopt;
}

std::string InUseText(const machine::BindingHolder& holder) {
    return "in use by " + holder.Text() + (holder.binding.empty() ? "" : " (" + holder.binding + ")");
}

void ListCards(machine::Machine& machine) {
    const int count = CardCount();
    if (count == 0) {
        std::puts("No found PCI device!");
        return;
    }
    for (int i = 0; i < count; ++i) {
        // The driver's interfaces come in the order of the machine's cards.
        if (auto holder = HeldElsewhere(machine, i)) {
            std::printf("Device-%d  %s\n", i + 1, InUseText(*holder).c_str());
            continue;
        }
        const int rc = CardOpen(i);
        if (rc != 0) {
            std::printf("Device-%d  %s\n", i + 1, CardOpenFailureText(rc, CARD_OPEN_FAILED_TEXT));
            continue;
        }
        const int hw = CardHwVersion();
        const uint32_t sw = CardSwVersion();
        if (CardStart(true) != 0) {
            std::printf("Device-%d  H: %x S: %x  input: the card did not start\n", i + 1, static_cast<unsigned>(hw), sw);
            CardClose();
            continue;
        }
        Sleep(INPUT_SETTLE_MS);
        const int locked = CardInputLocked();
        const int kbps = CardInputRateKbps();
        CardStopTransfer();
        CardClose();
        std::printf("Device-%d  H: %x S: %x  %s  %d.%03d Mbit/s\n", i + 1, static_cast<unsigned>(hw), sw,
                    locked ? "ASI Lock" : "ASI Unlock", kbps / 1000, kbps % 1000);
    }
}

// The USB output box, found as the player finds it: usbtx opens it and
// closes it again at once.
void ListUsbBox(machine::Machine& machine) {
    if (machine::UsbBox* box = machine.Usb()) {
        if (auto holder = box->HeldElsewhere()) {
            std::printf("USB Device-0  %s\n", InUseText(*holder).c_str());
            return;
        }
    }
    void* handle = nullptr;
    if (!OpenDevice(&handle, 0)) {
        std::puts("USB: No Found Play Device!");
        return;
    }
    CloseDevice(handle);
    std::puts("USB Device-0  the box answers");
}

int RunDevices(const std::vector<std::string>& args) {
    if (!args.empty()) {
        std::fprintf(stderr, "tsdeckctl devices: unexpected argument '%s'\n", args.front().c_str());
        Usage();
        return EXIT_USAGE;
    }
    std::string error;
    auto platform = PlatformBoot::Start(&error);
    if (!platform) {
        std::fprintf(stderr, "tsdeckctl devices: %s\n", error.c_str());
        return EXIT_SOME_FAILED;
    }
    ListCards(platform->Machine());
    ListUsbBox(platform->Machine());
    std::fflush(stdout);
    return EXIT_ALL_OK;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        Usage();
        return EXIT_USAGE;
    }
    std::string_view name = argv[1];
    if (name == "-h" || name == "--help" || name == "help") {
        Usage();
        return argc == 2 ? EXIT_ALL_OK : EXIT_USAGE;
    }
    for (const auto& c : SUBCOMMANDS) {
        if (name == c.name) return c.run(std::vector<std::string>(argv + 2, argv + argc));
    }
    std::fprintf(stderr, "tsdeckctl: unknown command '%s'\n", argv[1]);
    Usage();
    return EXIT_USAGE;
}
