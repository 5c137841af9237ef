// tsdeckctl check: whether TS files will play cleanly, before going on air.
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "app/file_error_text.h"
#include "app/tsdeckctl/json_line.h"
#include "app/tsdeckctl/verbs.h"
#include "platform/user/file.h"
#include "ts/stream_analysis.h"
#include "ts/ts_check.h"
#include "ts/ts_reader.h"

namespace {

// One file's result as both printers read it: a non-empty openError means the report was never
// filled in. An empty problems list is the ok verdict, which RunCheck also turns into the exit
// code.
struct Checked {
    std::string path;
    std::string openError;  // empty when the file was read
    TsCheckReport report;
    std::vector<std::string> problems;
};

// Opens the file the way the player opens it, checks it, and gathers the report's problems. An
// open failure becomes the only problem, and the report stays at its defaults. A FileError thrown
// during the read leaves the report at its defaults apart from systemError, which takes the
// error's own code, or EIO when it carries none. The file is still reported and printed rather
// than stopping the verb.
Checked CheckOne(const std::string& path) {
    Checked c;
    c.path = path;
    File file;
    c.openError = OpenAsThePlayer(file, path);
    if (!c.openError.empty()) {
        c.problems.push_back("cannot open: " + c.openError);
        return c;
    }
    FileTsSource source(file);
    try {
        c.report = CheckTsSource(source);
    } catch (const FileError& e) {
        c.report.systemError = e.systemError() ? e.systemError() : EIO;
    }
    file.Abort();
    c.problems = c.report.Problems();
    // The player's one rate cannot give a VBR file its own timing; a paced play can.
    for (std::string& problem : c.problems)
        if (problem.rfind("VBR on ", 0) == 0) problem += " (play --pcr-paced plays it by its PCRs)";
    return c;
}

// Percentage of whole that part is, with 0 for an empty whole, so a file with no packets shows
// 0.00% instead of dividing by zero. For example, 47 packets of 1000 give 4.7.
double Share(uint64_t part, uint64_t whole) { return whole ? 100.0 * static_cast<double>(part) / whole : 0.0; }

// Bits per second as megabits with three decimals: 1,500,000 gives "1.500".
std::string Mbps(double bitsPerSecond) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", bitsPerSecond / 1e6);
    return text;
}

// Only a count of exactly 1 takes the singular, so zero reads "0 losses".
const char* Plural(uint64_t n, const char* one, const char* many) { return n == 1 ? one : many; }

// One line per PSI table: its section count, then its largest gap if it could be timed, or "not
// timed" when maxGapMs is negative. Sections later than PSI_MAX_INTERVAL_MS are counted only when
// there are any.
void PrintTable(const char* name, const TsTableCheck& t) {
    std::printf("  %-12s  %" PRIu64 " %s", name, t.sections, Plural(t.sections, "section", "sections"));
    // One section has a gap too: from it to the end of the file.
    if (t.sections > 0 && t.maxGapMs >= 0) std::printf(", max gap %.1f ms", t.maxGapMs);
    if (t.sections > 0 && t.maxGapMs < 0) std::printf(", not timed (no PCR)");
    if (t.lateSections) std::printf(", %" PRIu64 " over %.0f ms", t.lateSections, PSI_MAX_INTERVAL_MS);
    std::printf("\n");
}

// A file that did not open shows only its reason. A file with no packet size found shows its byte
// count and goes straight to the verdict. Any other file gets sync, per-PID, table, PCR, TR 101
// 290, rate and output lines. The verdict is "ok" or the problems joined by "; ".
void PrintHuman(const Checked& c) {
    std::printf("%s\n", c.path.c_str());
    const TsCheckReport& r = c.report;
    if (!c.openError.empty()) {
        std::printf("  verdict       cannot open\n                %s\n", PathAndReason(c.path, c.openError).c_str());
        return;
    }
    std::printf("  size          %" PRIu64 " bytes", r.size);
    if (r.packetSize) std::printf(", %" PRIu64 " packets of %d bytes", r.packets, r.packetSize);
    std::printf("\n");
    if (r.packetSize) {
        std::printf("  sync          first packet at byte %" PRIu64 ", %" PRIu64 " sync %s, %" PRIu64
                    " sync byte %s, %" PRIu64 " bytes skipped, %" PRIu64 " bytes cut at the end\n",
                    r.leadingGarbage, r.syncLosses, Plural(r.syncLosses, "loss", "losses"), r.syncByteErrors,
                    Plural(r.syncByteErrors, "error", "errors"), r.skippedBytes, r.trailingBytes);
        std::printf("  PID           packets    share  CC errors  TEI\n");
        // Each PID line is tagged with its roles: PID 0 as the PAT, any PID in the PMT or PCR
        // lists, and 0x1FFF as null packets. One PID can carry several tags, for example "  PMT
        // PCR".
        for (const auto& p : r.pids) {
            std::string role;
            if (p.pid == 0) role = "  PAT";
            for (const auto& t : r.pmts)
                if (t.pid == p.pid) role += "  PMT";
            for (const auto& pcr : r.pcrs)
                if (pcr.pid == p.pid) role += "  PCR";
            if (p.pid == 0x1FFF) role += "  null";
            std::printf("  0x%04X  %14" PRIu64 "  %6.2f%%  %9" PRIu64 "  %3" PRIu64 "%s\n", p.pid, p.packets,
                        Share(p.packets, r.packets), p.continuityErrors, p.transportErrors, role.c_str());
        }
        PrintTable("PAT", r.pat);
        if (r.patErrors) std::printf("  %-12s  %" PRIu64 " bad sections\n", "", r.patErrors);
        for (const auto& t : r.pmts) {
            char name[16];
            std::snprintf(name, sizeof name, "PMT 0x%04X", t.pid);
            PrintTable(name, t);
        }
        // Each PCR PID gets its count, interval and jump figures. The rate line follows only when
        // a mean rate was found. A negative drift is left out of that line.
        for (const auto& p : r.pcrs) {
            char name[16];
            std::snprintf(name, sizeof name, "PCR 0x%04X", p.pid);
            std::printf("  %-12s  %" PRIu64 " PCRs, max interval %.1f ms, %" PRIu64 " over %.0f ms, %" PRIu64
                        " unflagged %s, %" PRIu64 " flagged discontinuit%s\n",
                        name, p.pcrs, p.maxIntervalMs, p.repetitionErrors, PCR_MAX_INTERVAL_MS, p.unflaggedJumps,
                        Plural(p.unflaggedJumps, "jump", "jumps"), p.flaggedDiscontinuities,
                        p.flaggedDiscontinuities == 1 ? "y" : "ies");
            if (p.meanRate > 0) {
                std::printf("  %-12s  rate min %s mean %s max %s Mbit/s: %s", "", Mbps(p.minRate).c_str(),
                            Mbps(p.meanRate).c_str(), Mbps(p.maxRate).c_str(), p.Cbr() ? "CBR" : "VBR");
                if (p.driftMs >= 0) std::printf(", drifts %.1f ms at the player's rate", p.driftMs);
                std::printf("\n");
            }
        }
        const std::string indicators = TrCountsText(r.indicators);
        std::printf("  TR 101 290    %s\n", indicators.empty() ? "no errors" : indicators.c_str());
        if (r.playerRate >= 0) {
            // playerRate is in kbit/s and is printed as Mbit/s by integer division and remainder:
            // 38015 gives "38.015". The ASI verdict instead compares CardRateBps() with
            // ASI_MAX_RATE_BPS.
            std::printf("  player rate   %d.%03d Mbit/s", r.playerRate / 1000, r.playerRate % 1000);
            if (!r.pcrs.empty() && r.pcrs.front().meanRate > 0)
                std::printf(" (mean %s)", Mbps(r.pcrs.front().meanRate).c_str());
            std::printf(", %s the ASI output (%.1f Mbit/s)\n",
                        r.CardRateBps() > ASI_MAX_RATE_BPS ? "above" : "fits", ASI_MAX_RATE_BPS / 1e6);
        } else {
            // A negative playerRate is a code, not a rate, and TsMeasureCodeText gives its text.
            std::printf("  player rate   none: %s\n", TsMeasureCodeText(r.playerRate));
        }
        // For 204-byte packets, the card gets 188 bytes of each packet, so its rate differs from
        // the player rate. It is CardRateBps() rounded to whole kbit/s, then split the same way as
        // the player rate. This line appears only when the player rate is positive.
        if (r.packetSize == TS_PACKET_SIZE_204) {
            std::printf("  output        to the card each packet's first 188 bytes (the 16 after them dropped)");
            if (r.playerRate > 0) {
                const long kbps = std::lround(r.CardRateBps() / 1000);
                std::printf(" at %ld.%03ld Mbit/s (x 188/204)", kbps / 1000, kbps % 1000);
            }
            std::puts(";\n                to the USB box the file as it is");
        }
    }
    if (c.problems.empty()) {
        std::printf("  verdict       ok\n");
        return;
    }
    std::printf("  verdict       ");
    for (size_t i = 0; i < c.problems.size(); ++i) std::printf("%s%s", i ? "; " : "", c.problems[i].c_str());
    std::printf("\n");
}

// A time or -1 (not known) as a JSON number or null.
Json MsJson(double ms) { return ms < 0 ? Json(nullptr) : Json(Rounded(ms, 3)); }

// A table as JSON; max_gap_ms is null when the table could not be timed.
Json TableJson(const TsTableCheck& t) {
    return {{"pid", t.pid}, {"sections", t.sections}, {"max_gap_ms", MsJson(t.maxGapMs)}, {"late", t.lateSections}};
}

// Writes one JSON line per file. The counts and the PID, table and PCR arrays appear only when the
// file opened; otherwise there is only the open error. "ok" and "problems" are always present.
// Rates are rounded to whole bit/s, shares and times to three decimals.
void PrintJson(const Checked& c) {
    const TsCheckReport& r = c.report;
    Json out;
    SetPath(out, "path", c.path);
    if (c.openError.empty()) {
        out.update(Json{{"size", r.size},
                        {"packet_size", r.packetSize},
                        {"packets", r.packets},
                        {"leading_garbage", r.leadingGarbage},
                        {"sync_losses", r.syncLosses},
                        {"sync_byte_errors", r.syncByteErrors},
                        {"skipped_bytes", r.skippedBytes},
                        {"trailing_bytes", r.trailingBytes},
                        {"transport_errors", r.transportErrors},
                        {"continuity_errors", r.continuityErrors},
                        {"pat_errors", r.patErrors}});
        Json& pids = out["pids"] = Json::array();
        for (const auto& p : r.pids)
            pids.push_back({{"pid", p.pid},
                            {"packets", p.packets},
                            {"share", Rounded(Share(p.packets, r.packets), 3)},
                            {"continuity_errors", p.continuityErrors},
                            {"transport_errors", p.transportErrors}});
        out["pat"] = TableJson(r.pat);
        Json& pmts = out["pmts"] = Json::array();
        for (const auto& t : r.pmts) pmts.push_back(TableJson(t));
        Json& pcrs = out["pcrs"] = Json::array();
        for (const auto& p : r.pcrs)
            pcrs.push_back({{"pid", p.pid},
                            {"pcrs", p.pcrs},
                            {"max_interval_ms", Rounded(p.maxIntervalMs, 3)},
                            {"repetition_errors", p.repetitionErrors},
                            {"unflagged_jumps", p.unflaggedJumps},
                            {"flagged_discontinuities", p.flaggedDiscontinuities},
                            {"min_rate", std::llround(p.minRate)},
                            {"mean_rate", std::llround(p.meanRate)},
                            {"max_rate", std::llround(p.maxRate)},
                            {"cbr", p.Cbr()},
                            {"drift_ms", MsJson(p.driftMs)}});
        // Every TR 101 290 indicator is written under its name, zero counts included, so each
        // opened file's object has the same keys.
        Json& indicators = out["tr101290"] = Json::object();
        for (int i = 0; i < TR_INDICATORS; ++i)
            indicators[TrIndicatorName(TrIndicatorAt(i))] = r.indicators[static_cast<size_t>(i)];
        // With no rate, player_rate_kbps is null and the negative code goes to player_error;
        // player_span_ms and fits_asi are then left out.
        if (r.playerRate >= 0) {
            out["player_rate_kbps"] = r.playerRate;
            out["player_span_ms"] = r.playerSpanMs;
            out["fits_asi"] = r.CardRateBps() <= ASI_MAX_RATE_BPS;
        } else {
            out["player_rate_kbps"] = nullptr;
            out["player_error"] = r.playerRate;
        }
        // A read error caught in CheckOne shows as its strerror text, beside whatever problems it
        // caused.
        if (r.systemError) out["error"] = std::strerror(r.systemError);
    } else {
        out["error"] = "cannot open: " + c.openError;
    }
    out["ok"] = c.problems.empty();
    out["problems"] = c.problems;
    std::fputs(JsonLine(out).c_str(), stdout);
}

}  // namespace

// Checks the operands in the order given and prints each report as soon as it is ready. Flushing
// after each one lets a reader of a pipe see every file as it finishes. A problem in any file
// makes the exit EXIT_FAILED, but later files are still checked. With no operands, nothing is
// printed and the result is EXIT_OK.
int RunCheck(const VerbArgs& args) {
    const bool json = args.Has("--json");
    bool allOk = true;
    for (const auto& path : args.operands) {
        Checked c = CheckOne(path);
        if (!c.problems.empty()) allOk = false;
        if (json) PrintJson(c);
        else PrintHuman(c);
        std::fflush(stdout);
    }
    return allOk ? EXIT_OK : EXIT_FAILED;
}
