// Runs the tsdeckctl program as an operator or a script would.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "tests/ts/ts_fixture.h"

using namespace tstest;

namespace {

// status is the exit code, or -1 when popen fails or the program ends without exiting normally;
// out holds standard output only, because standard error goes to /dev/null.
struct CtlRun {
    int status;
    std::string out;
};

// The command goes through the shell, so args is split there; output is read in 4096-byte chunks
// until fread returns 0.
CtlRun Ctl(const std::string& args) {
    std::string command = std::string(TSDECKCTL_PATH) + " " + args + " 2>/dev/null";
    CtlRun r{-1, {}};
    FILE* p = popen(command.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

TEST(Tsdeckctl, MeasureTsvInTheOrderGiven) {
    // 10002 packets of 188 bytes give the size 1880376; the two PCRs lie 10000 packets (1880000
    // bytes) and 27000000 ticks (1000 ms) apart, so 15040000 bits in one second make 15040 kbps.
    TempFile ok188(MakeStream(188, 10002, {{0, 0x100, 0}, {10000, 0x100, 27000000}}));
    TempFile ok204(MakeStream(204, 100, {Pcr(0), Pcr(10), Pcr(50), Pcr(90)}));
    TempFile noPcr(MakeStream(188, 100, {}));
    // The 204 file follows the 188 one in one process: the search switches size.
    CtlRun r = Ctl("measure --tsv " + ok188.path() + " " + ok204.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "path\tsize\tpacket_size\tpcr_pid\trate_kbps\tspan_ms\tstatus\n" + ok188.path() +
                         "\t1880376\t188\t256\t15040\t1000\tok\n" + ok204.path() + "\t20400\t204\t256\t16320\t8\tok\n");

    // One failing file makes the exit code 1; a failed row keeps its path and status but leaves
    // the measured columns empty.
    r = Ctl("measure --tsv " + noPcr.path() + " /nonexistent/x.ts");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "path\tsize\tpacket_size\tpcr_pid\trate_kbps\tspan_ms\tstatus\n" + noPcr.path() +
                         "\t18800\t188\t\t\t\t-8\n/nonexistent/x.ts\t\t\t\t\t\t-13\n");
}

TEST(Tsdeckctl, MeasureForPeopleKeepsDiagnosticsOut) {
    TempFile ok(MakeStream(188, 10002, {{0, 0x100, 0}, {10000, 0x100, 27000000}}));
    TempFile noPcr(MakeStream(188, 100, {}));
    CtlRun r = Ctl("measure -v " + ok.path() + " " + noPcr.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("  rate         15.040 Mbit/s\n  span         1000 ms\n  play time    00:00:00\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Calculate PCR ERROR : not find pcr flag!"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("PCR_PID:"), std::string::npos) << r.out;
}

TEST(Tsdeckctl, UsageErrors) {
    // Each of these must exit with 2 and print nothing on standard output.
    for (const char* args : {"", "bogus", "measure", "measure --nope x.ts"}) {
        SCOPED_TRACE(args);
        CtlRun r = Ctl(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
