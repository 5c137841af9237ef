// tsdeckctl measure: the player's own measurement over plain files. It
// needs neither the kernel nor the machine: a bad machine file does not stop it.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/file_error_text.h"
#include "app/player/playlist_store.h"
#include "app/tsdeckctl/json_line.h"
#include "app/tsdeckctl/verbs.h"
#include "platform/user/file.h"
#include "ts/stream_analysis.h"

namespace {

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
    m.openError = OpenAsThePlayer(file, path);
    if (!m.openError.empty()) return m;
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
        std::printf("  error        %d: cannot open\n               %s\n", m.rc,
                    PathAndReason(m.path, m.openError).c_str());
        return;
    }
    std::printf("  size         %llu bytes\n", static_cast<unsigned long long>(m.size));
    if (m.packetSize) std::printf("  packet size  %d\n", m.packetSize);
    if (m.details.pcrPid >= 0) std::printf("  PCR PID      %s\n", PidText(m.details.pcrPid).c_str());
    if (m.rc < 0) {
        std::printf("  error        %d (%s): %s\n", m.rc, TsMeasureFoundText(m.rc, m.size).c_str(),
                    PlayerErrorText(m.rc).c_str());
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

// The text report's figures, one object a line; a figure the measurement
// did not reach is null.
void PrintJson(const Measured& m) {
    Json out = Json::object();
    SetPath(out, "path", m.path);
    const bool opened = m.openError.empty();
    out["size"] = opened ? Json(m.size) : Json(nullptr);
    out["packet_size"] = m.packetSize ? Json(m.packetSize) : Json(nullptr);
    out["pcr_pid"] = m.details.pcrPid >= 0 ? Json(m.details.pcrPid) : Json(nullptr);
    out["rate_kbps"] = m.rc >= 0 ? Json(m.rc) : Json(nullptr);
    out["span_ms"] = m.rc >= 0 ? Json(m.spanMs) : Json(nullptr);
    out["play_seconds"] = m.rc >= 0 ? Json(PlayTimeSeconds(m.size, m.rc)) : Json(nullptr);
    out["ok"] = m.rc >= 0;
    if (m.rc < 0) {
        out["code"] = m.rc;
        out["error"] = opened ? TsMeasureFoundText(m.rc, m.size) : "cannot open: " + m.openError;
        if (opened) out["player_text"] = PlayerErrorText(m.rc);
    }
    std::fputs(JsonLine(out).c_str(), stdout);
}

}  // namespace

std::string OpenAsThePlayer(File& file, const std::string& path) {
    // Only a regular file, as the player's Add takes: a directory would
    // open and then fail its reads, a FIFO hold the open.
    FileError error(0, path, "open");
    if (file.Open(path, File::modeRead | File::shareDenyNone | File::typeBinary | File::typeRegularOnly, &error))
        return {};
    return FileOpenReason(error.systemError());
}

int RunMeasure(const VerbArgs& args) {
    // The measurement's own diagnostic lines would mix into the results: they
    // go to standard error when asked for, nowhere otherwise.
    TsDiagnostics diagnostics;
    if (args.Has("-v")) diagnostics = [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); };

    const bool tsv = args.Has("--tsv");
    const bool json = args.Has("--json");
    if (tsv) std::puts("path\tsize\tpacket_size\tpcr_pid\trate_kbps\tspan_ms\tstatus");
    bool allOk = true;
    for (const auto& path : args.operands) {
        // One process, in the order given: each measurement starts from the
        // packet size the previous one found, as in the player.
        Measured m = MeasureOne(path, diagnostics);
        if (m.rc < 0) allOk = false;
        if (tsv) PrintTsv(m);
        else if (json) PrintJson(m);
        else PrintHuman(m);
    }
    std::fflush(stdout);
    return allOk ? EXIT_OK : EXIT_FAILED;
}
