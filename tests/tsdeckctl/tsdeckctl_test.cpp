// Runs the tsdeckctl program as an operator or a script would.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "tests/support/text_count.h"
#include "tests/ts/mux_fixture.h"
#include "tests/ts/ts_fixture.h"

using namespace tstest;

namespace {

// Collects one run of the program: its exit status (-1 when it could not be started or did not
// exit normally), its standard output and its standard error.
struct CtlRun {
    int status;
    std::string out;
    std::string err;
};

// Runs the program through the shell with popen, so args are split and unquoted by the shell; a
// path with spaces or quotes must come already quoted, as the JSON path test does.
CtlRun Ctl(const std::string& args) {
    // Appended in steps: GCC 12 misreads the inlined chain of + as a read past a string.
    std::string command = TSDECKCTL_PATH;
    command += ' ';
    command += args;
    // The same file for every call, truncated by each redirect, so err holds only this run's
    // messages.
    const std::string errPath = ::testing::TempDir() + "/tsdeckctl_test.err";
    command += " 2>";
    command += errPath;
    CtlRun r{-1, {}, {}};
    FILE* p = popen(command.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
    // pclose returns the shell's wait status, decoded here; standard error is read only after it,
    // once the shell has finished writing the file.
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::ifstream err(errPath);
    r.err.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
    return r;
}

TEST(Tsdeckctl, MeasureTsvInTheOrderGiven) {
    // 10002 packets of 188 bytes are 1880376 bytes; the two PCRs are 10000 packets and 27000000
    // ticks (one second at 27 MHz) apart, so 10000 × 188 × 8 bits a second gives the 15040 kbps
    // and 1000 ms expected below.
    TempFile ok188(MakeStream(188, 10002, {{0, 0x100, 0}, {10000, 0x100, 27000000}}));
    TempFile ok204(MakeStream(204, 100, {Pcr(0), Pcr(10), Pcr(50), Pcr(90)}));
    // 100 packets with no PCR: its row has size and packet size (18800, 188) but no PCR figures,
    // and a negative status.
    TempFile noPcr(MakeStream(188, 100, {}));
    // The 204 file follows the 188 one in one process: the search switches size.
    CtlRun r = Ctl("measure --tsv " + ok188.path() + " " + ok204.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "path\tsize\tpacket_size\tpcr_pid\trate_kbps\tspan_ms\tstatus\n" + ok188.path() +
                         "\t1880376\t188\t0x100\t15040\t1000\tok\n" + ok204.path() + "\t20400\t204\t0x100\t16320\t8\tok\n");

    // Any file that fails makes the exit status 1, and the missing file's row has only its path
    // and status.
    r = Ctl("measure --tsv " + noPcr.path() + " /nonexistent/x.ts");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "path\tsize\tpacket_size\tpcr_pid\trate_kbps\tspan_ms\tstatus\n" + noPcr.path() +
                         "\t18800\t188\t\t\t\t-8\n/nonexistent/x.ts\t\t\t\t\t\t-13\n");
}

// Each --json line parses strictly and holds the --tsv line's figures; a
// figure the measurement did not reach is null, and a file that failed
// says why.
TEST(Tsdeckctl, MeasureJsonHoldsTheTsvFigures) {
    TempFile ok(MakeStream(188, 10002, {{0, 0x100, 0}, {10000, 0x100, 27000000}}));
    TempFile noPcr(MakeStream(188, 100, {}));
    TempFile junk(std::vector<uint8_t>(3000, 'x'));
    const std::string files = ok.path() + " " + noPcr.path() + " " + junk.path() + " /nonexistent/x.ts";
    // The same four files measured twice, so each JSON line can be checked against the TSV row of
    // the same file.
    const CtlRun tsv = Ctl("measure --tsv " + files);
    const CtlRun json = Ctl("measure --json " + files);
    EXPECT_EQ(json.status, tsv.status);
    std::istringstream tsvLines(tsv.out), jsonLines(json.out);
    std::string header, line;
    std::getline(tsvLines, header);
    for (std::string row; std::getline(tsvLines, row);) {
        SCOPED_TRACE(row);
        ASSERT_TRUE(std::getline(jsonLines, line));
        nlohmann::json m;
        ASSERT_NO_THROW(m = nlohmann::json::parse(line)) << line;
        std::vector<std::string> columns;
        std::istringstream fields(row);
        for (std::string field; std::getline(fields, field, '\t');) columns.push_back(field);
        // Padding to seven columns keeps the index of the status column in range even if a row
        // ended in tabs.
        columns.resize(7);
        auto same = [&](const char* name, const std::string& column) {
            if (column.empty()) {
                EXPECT_TRUE(m[name].is_null()) << name << " in " << line;
            } else {
                ASSERT_TRUE(m[name].is_number()) << name << " in " << line;
                // Base 0 lets "0x100" in the pcr_pid column be read as hex (256) and compared with
                // the JSON number.
                EXPECT_EQ(m[name].get<long long>(), std::stoll(column, nullptr, 0)) << name;
            }
        };
        EXPECT_EQ(m["path"], columns[0]);
        same("size", columns[1]);
        same("packet_size", columns[2]);
        same("pcr_pid", columns[3]);
        same("rate_kbps", columns[4]);
        same("span_ms", columns[5]);
        // ok is true exactly when the status column says ok; otherwise the code field carries the
        // same number as the column.
        EXPECT_EQ(m["ok"], columns[6] == "ok");
        if (columns[6] != "ok") {
            EXPECT_EQ(m["code"].get<int>(), std::stoi(columns[6]));
        }
    }
    // The JSON output has no line beyond one for each TSV row.
    EXPECT_FALSE(std::getline(jsonLines, line)) << line;
    EXPECT_NE(json.out.find("\"error\":\"no transport stream packets in the first 3000 bytes\""), std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"error\":\"cannot open: No such file or directory\""), std::string::npos) << json.out;
    // Asking for both formats at once is a usage error, exit status 2.
    EXPECT_EQ(Ctl("measure --tsv --json " + ok.path()).status, 2);
}

TEST(Tsdeckctl, MeasureForPeopleKeepsDiagnosticsOut) {
    TempFile ok(MakeStream(188, 10002, {{0, 0x100, 0}, {10000, 0x100, 27000000}}));
    TempFile noPcr(MakeStream(188, 100, {}));
    // With -v the measurement's own diagnostic lines reach standard output next to the people's
    // report, but the line starting "PCR_PID:" does not.
    CtlRun r = Ctl("measure -v " + ok.path() + " " + noPcr.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("  rate         15.040 Mbit/s\n  span         1000 ms\n  play time    00:00:00\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Calculate PCR ERROR : not find pcr flag!"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("PCR_PID:"), std::string::npos) << r.out;
}

using testsupport::Occurrences;

TEST(Tsdeckctl, CheckVerdictsAndExitStatus) {
    TempFile clean(Mux{}.Build());
    Mux broken;
    // This mux differs from the clean one only here, and the check below expects it to give
    // exactly one continuity error.
    broken.ccSkipAt = 3333;
    TempFile bad(broken.Build());

    CtlRun r = Ctl("check " + clean.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.rfind(clean.path() + "\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("rate min 15.040 mean 15.040 max 15.040 Mbit/s: CBR"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("player rate   15.040 Mbit/s (mean 15.040), fits the ASI output"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  verdict       ok\n"), std::string::npos) << r.out;

    r = Ctl("check " + clean.path() + " " + bad.path() + " /nonexistent/x.ts");
    EXPECT_EQ(r.status, 1);
    // Of the three files only the clean one gets the ok verdict.
    EXPECT_EQ(Occurrences(r.out, "  verdict       ok\n"), 1u) << r.out;
    EXPECT_NE(r.out.find("  verdict       1 continuity error\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  verdict       cannot open\n                /nonexistent/x.ts: No such file or directory\n"),
              std::string::npos)
        << r.out;

    // A VBR file: the verdict says which play keeps its timing.
    Mux vbr;
    // The first 3000 packets keep the default spacing; after that each packet takes 11/10 as many
    // ticks, so the rate drops to 15.040 × 10 / 11 = 13.673 Mbit/s, the range the VBR verdict
    // names.
    vbr.clock = [](int i) {
        return i < 3000 ? int64_t{i} * MUX_TICKS_PER_PACKET : 3000 * MUX_TICKS_PER_PACKET + (i - 3000) * MUX_TICKS_PER_PACKET * 11 / 10;
    };
    TempFile variable(vbr.Build());
    r = Ctl("check " + variable.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("  verdict       VBR on PCR 0x0100 (13.673 to 15.040 Mbit/s): drifts "), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(" at one rate (play --pcr-paced plays it by its PCRs)\n"), std::string::npos) << r.out;
}

TEST(Tsdeckctl, CheckJsonOneObjectPerFile) {
    TempFile clean(Mux{}.Build());
    Mux big;
    // A 204-byte packet carries 16 bytes beyond the 188 the card sends, which the text report
    // below says are dropped.
    big.packetSize = 204;
    TempFile packets204(big.Build());
    CtlRun r = Ctl("check --json " + clean.path() + " " + packets204.path() + " /nonexistent/x.ts");
    EXPECT_EQ(r.status, 1);
    // Three files give three lines, each one JSON object starting with its path.
    EXPECT_EQ(Occurrences(r.out, "\n"), 3u) << r.out;
    EXPECT_EQ(Occurrences(r.out, "{\"path\":"), 3u) << r.out;
    std::string first = r.out.substr(0, r.out.find('\n'));
    // The default mux builds 6000 packets of 188 bytes at the same 15.040 Mbit/s as the measure
    // tests.
    EXPECT_NE(first.find("\"packet_size\":188,\"packets\":6000,"), std::string::npos) << first;
    EXPECT_NE(first.find("\"player_rate_kbps\":15040,"), std::string::npos) << first;
    EXPECT_NE(first.find("\"cbr\":true"), std::string::npos) << first;
    EXPECT_NE(first.find("\"ok\":true,\"problems\":[]}"), std::string::npos) << first;
    EXPECT_NE(r.out.find("\"packet_size\":204,"), std::string::npos) << r.out;
    // The card sends a 204-byte file's packets as 188-byte packets: no problem.
    EXPECT_EQ(Occurrences(r.out, "\"ok\":true,\"problems\":[]}"), 2u) << r.out;
    CtlRun text = Ctl("check " + packets204.path());
    EXPECT_EQ(text.status, 0) << text.out;
    EXPECT_NE(text.out.find("to the card each packet's first 188 bytes (the 16 after them dropped) at 15.040 Mbit/s"),
              std::string::npos)
        << text.out;
    EXPECT_NE(r.out.find("{\"path\":\"/nonexistent/x.ts\",\"error\":\"cannot open: "), std::string::npos) << r.out;
}

// A path is bytes: whatever they are, check --json writes valid JSON (the
// strict parser below refuses any byte that is not UTF-8), a path that is
// UTF-8 as it is, and one that is not with U+FFFD for people and, in
// path_hex, the exact bytes.
TEST(Tsdeckctl, CheckJsonIsValidWhateverBytesAPathHolds) {
    // Each tag ends a temporary file's name; utf8 says whether the whole path is valid UTF-8 and
    // so must come back unchanged.
    const struct {
        const char* name;
        const char* tag;  // the end of the file's name
        bool utf8;
    } cases[] = {
        {"a byte that is never UTF-8", "\xff.ts", false},
        {"a character cut short", "\xe2\x82.ts", false},
        {"a character whole", "\xc3\xa9.ts", true},
        {"quote, backslash and a control character", "q\"\\\x01.ts", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile file(Mux{}.Build(), c.tag);
        // Single quotes pass the double quote and backslash of the last case to the program as
        // they are.
        CtlRun r = Ctl("check --json '" + file.path() + "'");
        EXPECT_EQ(r.status, 0) << r.out;
        nlohmann::json report;
        ASSERT_NO_THROW(report = nlohmann::json::parse(r.out)) << r.out;
        EXPECT_EQ(report["ok"], true);
        const std::string text = report["path"];
        if (c.utf8) {
            EXPECT_EQ(text, file.path());
            EXPECT_FALSE(report.contains("path_hex"));
            continue;
        }
        // U+FFFD is the three bytes EF BF BD in UTF-8; it must stand where the bad bytes were.
        EXPECT_NE(text.find("\xef\xbf\xbd"), std::string::npos) << text;  // U+FFFD
        // The part of the path before the tag is valid UTF-8, so the readable path must start with
        // it unchanged.
        const std::string stem = file.path().substr(0, file.path().size() - std::string(c.tag).size());
        EXPECT_EQ(text.rfind(stem, 0), 0u) << text;
        const std::string hex = report["path_hex"];
        std::string bytes;
        // path_hex is read back two hex digits per byte; the result must equal the exact bytes of
        // the path.
        for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        EXPECT_EQ(bytes, file.path());
    }
}

TEST(Tsdeckctl, UsageErrors) {
    // Each of these is refused before any work: exit status 2 and nothing on standard output,
    // covering missing arguments, unknown options and values out of range or malformed.
    for (const char* args : {"", "bogus", "measure", "measure --nope x.ts", "check", "check --tsv x.ts", "record",
                             "record x.ts --buffer 0", "record x.ts --buffer abc", "record x.ts --buffer 0.4",
                             "record x.ts --buffer 70000", "record x.ts --log", "record x.ts --size 0",
                             "record x.ts --size 5GB", "record x.ts --size -1", "record x.ts --time 86400",
                             "record x.ts --time 1:2", "play --rate 0 a.ts", "play --rate 8G a.ts",
                             "play --rate 1.5k a.ts", "play --rate 300M a.ts", "play --duration 1h a.ts"}) {
        SCOPED_TRACE(args);
        CtlRun r = Ctl(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
    }
}

// Durations in seconds or HH:MM:SS; sizes and rates with or without their
// unit: none of these is what the verb then refuses.
TEST(Tsdeckctl, UnitsAndSecondsAreTakenAsWritten) {
    // The files do not exist, so each run fails after its options are read; a message naming an
    // option would mean a value was refused, so standard error must name none.
    for (const char* args : {"play --duration 90 --rate 8M /nonexistent/a.ts", "play --rate 8000k /nonexistent/a.ts",
                             "play --rate 8Mbit/s --duration 00:01:30 /nonexistent/a.ts",
                             "record /nonexistent/x.ts --size 5MB", "record /nonexistent/x.ts --size 0.5",
                             "record /nonexistent/x.ts --time 90"}) {
        SCOPED_TRACE(args);
        CtlRun r = Ctl(args);
        for (const char* option : {"--duration", "--rate", "--size", "--time"})
            EXPECT_EQ(r.err.find(option), std::string::npos) << r.err;
    }
}

}  // namespace
