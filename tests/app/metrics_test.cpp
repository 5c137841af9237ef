// tsdeck's metrics: the counters over several runs, the --metrics option's
// errors, and scrapes of the running program while it records on the
// emulated machine, read back with Prometheus' own parser (Debian's
// python3-prometheus-client) rather than compared as strings.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_resources.h"
#include "app/metrics.h"
#include "app/metrics_server.h"
#include "app/mode_dialog.h"
#include "app/recorder/dialog.h"
#include "app/recorder/record_thread.h"
#include "app/srt_figures.h"
#include "app/tsdeck_program.h"
#include "app/tsdeck_web.h"
#include "card/card_client.h"
#include "machine/machine.h"
#include "machine/ts_generator.h"
#include "platform/ui/host.h"
#include "platform/ui/operator.h"
#include "platform/ui/web/host.h"
#include "tests/machine/card_host.h"
#include "tests/support/file_helpers.h"
#include "tests/support/process_helpers.h"
#include "tests/support/udp_helpers.h"

namespace {

using testsupport::ScopedEnv;
using R = RecorderDialog;
constexpr uint64_t BLOCK = DMA_BLOCK_SIZE;
constexpr std::chrono::seconds WAIT{60};

// ---- A plain HTTP client, enough for one request per connection.

struct Reply {
    int status = 0;
    std::string body;
};

// A connection to port on loopback whose reads give up after 10 s; -1 when refused.
int Connect(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    return -1;
}

Reply Http(uint16_t port, const std::string& requestLine, const std::string& headers = "",
           const std::string& host = "") {
    Reply reply;
    const int fd = Connect(port);
    if (fd < 0) return reply;
    const std::string request = requestLine + " HTTP/1.1\r\nHost: " +
                                (host.empty() ? "127.0.0.1:" + std::to_string(port) : host) + "\r\n" + headers +
                                "Connection: close\r\n\r\n";
    [[maybe_unused]] ssize_t sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
        // Whole once the head and Content-Length bytes are in.
        const size_t end = text.find("\r\n\r\n");
        const size_t length = text.find("Content-Length: ");
        if (end != std::string::npos && length != std::string::npos && length < end &&
            text.size() >= end + 4 + std::stoul(text.substr(length + 16)))
            break;
    }
    ::close(fd);
    if (text.rfind("HTTP/1.1 ", 0) == 0) reply.status = std::stoi(text.substr(9, 3));
    const size_t end = text.find("\r\n\r\n");
    if (end != std::string::npos) reply.body = text.substr(end + 4);
    return reply;
}

// ---- What Prometheus' parser made of scrapes.

struct Sample {
    std::string name, labels;  // labels "k=v,..." sorted, "-" for none
    double value = 0;
};
struct Scrape {
    std::map<std::string, std::string> families;  // name (a counter's without _total): type
    std::vector<Sample> samples;
    std::optional<double> Value(const std::string& name, const std::string& labels) const {
        for (const Sample& s : samples)
            if (s.name == name && s.labels == labels) return s.value;
        return std::nullopt;
    }
};

// Runs the parser on each text; fails the test, saying why, when it cannot run or a text does not parse.
std::vector<Scrape> ParseWithPrometheus(const std::vector<std::string>& texts, const std::string& dir) {
    std::string command = std::string(TSDECK_PYTHON3) + " " + TSDECK_METRICS_PARSER;
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string path = dir + "/scrape" + std::to_string(i) + ".txt";
        std::ofstream(path) << texts[i];
        command += " " + path;
    }
    command += " 2>" + dir + "/parse_errors.txt";
    std::vector<Scrape> scrapes;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "cannot run " << command;
        return scrapes;
    }
    std::string output;
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    const int status = ::pclose(pipe);
    if (status != 0) {
        ADD_FAILURE() << "Prometheus' parser (" << TSDECK_PYTHON3 << " with python3-prometheus-client, "
                      << "scripts/setup.sh) failed with status " << status << ": "
                      << testsupport::ReadFileText(dir + "/parse_errors.txt");
        return scrapes;
    }
    std::istringstream lines(output);
    std::string kind;
    while (lines >> kind) {
        if (kind == "scrape") {
            std::string n;
            lines >> n;
            scrapes.emplace_back();
        } else if (kind == "family") {
            std::string name, type;
            lines >> name >> type;
            scrapes.back().families[name] = type;
        } else if (kind == "sample") {
            Sample s;
            lines >> s.name >> s.labels >> s.value;
            scrapes.back().samples.push_back(s);
        }
    }
    return scrapes;
}

// The value of a sample in a scrape's text, to wait on; nullopt when absent.
std::optional<double> SampleIn(const std::string& text, const std::string& sample) {
    const size_t at = text.find("\n" + sample + " ");
    if (at == std::string::npos) return std::nullopt;
    return std::stod(text.substr(at + sample.size() + 2));
}

std::string Slurp(std::FILE* file) {
    std::fflush(file);
    std::string text;
    char buffer[4096];
    ssize_t n;
    for (off_t offset = 0; (n = ::pread(fileno(file), buffer, sizeof buffer, offset)) > 0; offset += n)
        text.append(buffer, static_cast<size_t>(n));
    return text;
}

uint16_t PortAfter(const std::string& text, const std::string& prefix) {
    const size_t at = text.find(prefix);
    return at == std::string::npos ? 0 : static_cast<uint16_t>(std::stoi(text.substr(at + prefix.size())));
}

class MetricsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tsdeck_metrics_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        Metrics::Process().Reset();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
};

// The recorded stream's indicators: counters that carry on over recordings,
// every indicator by its name; a first-priority one is in error while it is
// overdue or for 5 s after it rose, and never when nothing records.
TEST_F(MetricsTest, StreamIndicatorsCountOnAndAreInErrorForAWhile) {
    Metrics& metrics = Metrics::Process();
    RecorderMetrics recorder;
    recorder.Started(0);
    TrCounts counts{};
    counts[TrIndex(TrIndicator::ContinuityCountError)] = 3;
    counts[TrIndex(TrIndicator::CrcError)] = 1;
    const uint32_t patOverdue = 1u << TrIndex(TrIndicator::PatError);
    recorder.Indicators(counts, patOverdue, true, 100);
    std::vector<std::string> texts{metrics.Render()};
    recorder.Indicators(counts, 0, true, 104);  // still in error 4 s on
    texts.push_back(metrics.Render());
    recorder.Indicators(counts, 0, true, 105);
    texts.push_back(metrics.Render());
    recorder.Started(0);  // a new recording counts from 0 again
    counts[TrIndex(TrIndicator::CrcError)] = 2;
    recorder.Indicators(counts, patOverdue, false, 106);
    texts.push_back(metrics.Render());

    const std::vector<Scrape> s = ParseWithPrometheus(texts, dir_);
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0].families.at("tsdeck_tr101290_errors"), "counter");
    EXPECT_EQ(s[0].families.at("tsdeck_tr101290_in_error"), "gauge");
    EXPECT_EQ(s[0].Value("tsdeck_tr101290_errors_total", "card=1,indicator=continuity_count_error"), 3);
    EXPECT_EQ(s[0].Value("tsdeck_tr101290_errors_total", "card=1,indicator=pts_error"), 0);
    EXPECT_EQ(s[0].Value("tsdeck_tr101290_in_error", "card=1,indicator=continuity_count_error"), 1);
    EXPECT_EQ(s[0].Value("tsdeck_tr101290_in_error", "card=1,indicator=pat_error"), 1);
    EXPECT_EQ(s[0].Value("tsdeck_tr101290_in_error", "card=1,indicator=ts_sync_loss"), 0);
    EXPECT_FALSE(s[0].Value("tsdeck_tr101290_in_error", "card=1,indicator=crc_error")) << "first priority only";
    EXPECT_EQ(s[1].Value("tsdeck_tr101290_in_error", "card=1,indicator=continuity_count_error"), 1);
    EXPECT_EQ(s[1].Value("tsdeck_tr101290_in_error", "card=1,indicator=pat_error"), 0);
    EXPECT_EQ(s[2].Value("tsdeck_tr101290_in_error", "card=1,indicator=continuity_count_error"), 0);
    EXPECT_EQ(s[3].Value("tsdeck_tr101290_errors_total", "card=1,indicator=continuity_count_error"), 6);
    EXPECT_EQ(s[3].Value("tsdeck_tr101290_errors_total", "card=1,indicator=crc_error"), 3);
    EXPECT_EQ(s[3].Value("tsdeck_tr101290_in_error", "card=1,indicator=pat_error"), 0) << "nothing records";
    EXPECT_FALSE(s[3].Value("tsdeck_tr101290_errors_total", "card=2,indicator=pat_error"));
}

// Each recording and play restarts its figures at 0; the counters carry on
// over every run and output, and each program shows only what it watches.
TEST_F(MetricsTest, CountersCarryOnOverRunsAndEachProgramShowsItsOwnFigures) {
    Metrics& metrics = Metrics::Process();
    RecorderMetrics recorder;
    recorder.Input(0, true, 38'000'000);
    recorder.Started(0);
    recorder.Progress(1000, 2, 0, true);
    recorder.Progress(3000, 2, 188, true);
    recorder.Progress(3000, 5, 200, false);  // the last figures, after its end
    recorder.Started(0);
    recorder.Progress(500, 0, 0, true);
    EXPECT_EQ(metrics.At(0)->recordedBytes.load(), 3500u);
    EXPECT_EQ(metrics.At(0)->continuityErrors.load(), 5u);
    EXPECT_EQ(metrics.At(0)->discardedBytes.load(), 200u);
    EXPECT_EQ(metrics.At(0)->recording.load(), 1u);
    recorder.Queue(3 * 524288, 512 * 524288);
    EXPECT_EQ(metrics.At(0)->queueBytes.load(), 3u * 524288);
    EXPECT_EQ(metrics.At(0)->queueCapacityBytes.load(), 512u * 524288);
    recorder.Input(-1, false, 0);
    EXPECT_EQ(metrics.At(0)->locked.load(), 0u);
    EXPECT_EQ(metrics.At(0)->inputBitsPerSecond.load(), 0u);

    PlayerMetrics player;
    player.Started(METRICS_USB_OUTPUT);
    player.Progress(4096, 1, 0, 2, 100, true);
    EXPECT_EQ(metrics.At(METRICS_USB_OUTPUT)->playRow.load(), 3u);
    EXPECT_EQ(metrics.At(METRICS_USB_OUTPUT)->playFileBytes.load(), 100u);
    player.Progress(8192, 3, 1504, 0, 10, false);
    player.Started(1);
    player.Progress(10, 0, 0, 0, 5, true);
    const Metrics::Output& usb = *metrics.At(METRICS_USB_OUTPUT);
    EXPECT_EQ(usb.playedBytes.load(), 8192u);
    EXPECT_EQ(usb.loops.load(), 3u);
    EXPECT_EQ(usb.underrunBytes.load(), 1504u);
    EXPECT_EQ(usb.playing.load(), 0u);
    EXPECT_EQ(usb.playRow.load(), 0u);
    EXPECT_EQ(metrics.At(1)->playedBytes.load(), 10u);
    EXPECT_EQ(metrics.At(1)->playing.load(), 1u);

    const std::vector<Scrape> scrapes = ParseWithPrometheus({metrics.Render()}, dir_);
    ASSERT_EQ(scrapes.size(), 1u);
    const Scrape& s = scrapes[0];
    EXPECT_EQ(s.Value("tsdeck_recorded_bytes_total", "card=1"), 3500);
    EXPECT_EQ(s.Value("tsdeck_played_bytes_total", "card=usb"), 8192);
    EXPECT_EQ(s.Value("tsdeck_play_underrun_bytes_total", "card=usb"), 1504);
    EXPECT_EQ(s.Value("tsdeck_play_row", "card=2"), 1);
    // The recorder never watched card 2 nor the box; the player never card 1.
    EXPECT_FALSE(s.Value("tsdeck_asi_locked", "card=2"));
    EXPECT_FALSE(s.Value("tsdeck_asi_locked", "card=usb"));
    EXPECT_FALSE(s.Value("tsdeck_played_bytes_total", "card=1"));
}

// --metrics with a value that is no [ADDR:]PORT, an address that is none,
// or a port in use: one line and the exit code of the program's other
// start errors, on either host, before anything starts.
TEST_F(MetricsTest, BadMetricsOptionsAreOneLineAndAnExitCode) {
    const int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(busy, 1), 0);
    socklen_t size = sizeof address;
    ::getsockname(busy, reinterpret_cast<sockaddr*>(&address), &size);
    const std::string inUse = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    struct Case {
        bool web;
        std::vector<std::string> args;
        int code;
        std::string line;  // the start of the one line on err
    } cases[] = {
        {false, {"--metrics"}, 2, "tsdeck: --metrics needs a value"},
        {false, {"--metrics", "127.0.0.1:65536"}, 2, "tsdeck: --metrics wants [ADDR:]PORT, not \"127.0.0.1:65536\""},
        {false, {"--metrics", "127.0.0.1:"}, 2, "tsdeck: --metrics wants [ADDR:]PORT"},
        {false, {"--metrics", "deck.example:9100"}, 1, "tsdeck: --metrics deck.example:9100: not an IP address"},
        {false, {"--metrics", inUse}, 1, "tsdeck: cannot listen on " + inUse + " for metrics: Address already in use"},
        {false, {"--metric", "9100"}, 2, "tsdeck: unknown option --metric"},
        {true, {"--web", "0", "--metrics", "x"}, 2, "tsdeck: --metrics wants [ADDR:]PORT, not \"x\""},
        {true, {"--web", "0", "--metrics", inUse}, 1, "tsdeck: cannot listen on " + inUse + " for metrics"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words{"tsdeck"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        std::string all;
        for (const std::string& w : words) all += w + " ";
        SCOPED_TRACE(all);
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        const int argc = static_cast<int>(argv.size());
        const int code = c.web ? TsDeckWebProgram(argc, argv.data(), out, err) : TsDeckProgramMain(argc, argv.data(), out, err);
        EXPECT_EQ(code, c.code);
        const std::string said = Slurp(err);
        EXPECT_EQ(said.rfind(c.line, 0), 0u) << said;
        // A usage error names the problem, then where to read more; a start error is one line.
        if (c.code == 2) {
            EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 2) << said;
            EXPECT_NE(said.find("\nTry 'tsdeck --help'.\n"), std::string::npos) << said;
        } else {
            EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        }
        EXPECT_EQ(Slurp(out), "");
        std::fclose(out);
        std::fclose(err);
    }
    ::close(busy);
}

// tsdeck --web with --metrics records from the emulated card's generator;
// meanwhile the metrics are scraped at both places and read back with
// Prometheus' parser: their names, types and labels, a locked input at
// about the generator's rate, and bytes recorded that grow.
TEST_F(MetricsTest, ScrapesWhileRecordingParseAndTheBytesRecordedGrow) {
    const std::string machine = dir_ + "/machine.toml";
    std::ofstream(machine) << "[[card]]\nasi_in = \"generator:38\"\n";
    ScopedEnv machineEnv("TSDECK_MACHINE", machine.c_str());
    const std::string token = "0123456789abcdef0123";
    const std::string tokenFile = dir_ + "/token";
    std::ofstream(tokenFile) << token << "\n";
    ::chmod(tokenFile.c_str(), 0600);
    const std::string file = dir_ + "/record.ts";

    std::vector<std::string> words{"tsdeck", "--web", "127.0.0.1:0", "--metrics", "127.0.0.1:0",
                                   "--web-token-file", tokenFile};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    std::FILE* out = std::tmpfile();

    std::vector<std::string> failures;  // the watcher's, read after it is joined
    std::vector<std::string> scrapes;   // --metrics twice, then the web host's with a bearer token
    std::map<std::string, int> statuses;
    std::thread watcher;
    const int code = TsDeckWebProgram(static_cast<int>(argv.size()), argv.data(), out, stderr, [&](ui::WebHost& host) {
        const std::string printed = Slurp(out);
        const uint16_t metricsPort = PortAfter(printed, "metrics at http://127.0.0.1:");
        const uint16_t webPort = PortAfter(printed, "open http://127.0.0.1:");
        ui::Host* hp = &host;
        hp->SetModalHook([&, hp, metricsPort, webPort](ui::Dialog& d) {
            ui::Host& h = *hp;
            if (d.Template().id == IDD_MODE) {
                h.Post([&d] {
                    ui::Operator op(d);
                    op.Click(ModeDialog::IDC_MODE_RECORD);
                    op.Click(ui::IDOK);
                });
                return;
            }
            if (d.Template().id != IDD_RECORDER) return;
            ui::Dialog* recorder = &d;
            h.Post([&, hp, recorder, metricsPort, webPort] {
                ui::Operator op(*recorder);
                op.Type(R::IDC_FILE, file);
                op.Click(R::IDC_RECORD_SIZE);  // no limit
                op.Click(R::IDC_RECORD);
                watcher = std::thread([&, hp, recorder, metricsPort, webPort] {
                    const std::string bytes = "tsdeck_recorded_bytes_total{card=\"1\"}";
                    // A scrape once the recorder's status has shown the recording past `least` bytes.
                    auto scrapeOnceRecorded = [&](double least) {
                        std::string text;
                        const bool seen = testsupport::WaitFor(
                            [&] {
                                text = Http(metricsPort, "GET /metrics").body;
                                return SampleIn(text, bytes).value_or(0) > least &&
                                       SampleIn(text, "tsdeck_asi_locked{card=\"1\"}").value_or(0) == 1;
                            },
                            WAIT);
                        if (!seen) failures.push_back("no recording past " + std::to_string(least) + " in:\n" + text);
                        scrapes.push_back(text);
                        return SampleIn(text, bytes).value_or(0);
                    };
                    if (!testsupport::WaitFileSize(file, 3 * BLOCK, WAIT)) failures.push_back("the file did not grow");
                    const double first = scrapeOnceRecorded(0);
                    // The web host's own /metrics: the token as the pages need it, or a bearer token.
                    const std::string bearer = "Authorization: Bearer " + token + "\r\n";
                    statuses["web, no token"] = Http(webPort, "GET /metrics").status;
                    statuses["web, wrong bearer"] = Http(webPort, "GET /metrics", "Authorization: Bearer x" + token + "\r\n").status;
                    statuses["web, token in the query"] = Http(webPort, "GET /metrics?token=" + token).status;
                    const Reply web = Http(webPort, "GET /metrics", bearer);
                    statuses["web, bearer"] = web.status;
                    // --metrics: /metrics only, without a token.
                    statuses["metrics, /"] = Http(metricsPort, "GET /").status;
                    statuses["metrics, the page's path"] = Http(metricsPort, "GET /tsdeck-" + std::to_string(webPort) + "/").status;
                    statuses["metrics, POST"] = Http(metricsPort, "POST /metrics").status;
                    statuses["metrics, with a query"] = Http(metricsPort, "GET /metrics?x=1").status;
                    if (!testsupport::WaitFileSize(file, static_cast<uint64_t>(first) + 2 * BLOCK, WAIT))
                        failures.push_back("the file stopped growing");
                    scrapeOnceRecorded(first);
                    scrapes.push_back(web.body);
                    hp->Post([recorder] {
                        ui::Operator op(*recorder);
                        op.Click(R::IDC_STOP);
                        op.Click(ui::IDCANCEL);
                    });
                });
            });
        });
    });
    if (watcher.joinable()) watcher.join();
    std::fclose(out);
    EXPECT_EQ(code, 0);
    for (const std::string& f : failures) ADD_FAILURE() << f;
    const std::map<std::string, int> expected{
        {"web, no token", 401},   {"web, wrong bearer", 401},         {"web, token in the query", 200},
        {"web, bearer", 200},     {"metrics, /", 404},                {"metrics, the page's path", 404},
        {"metrics, POST", 405},   {"metrics, with a query", 200},
    };
    EXPECT_EQ(statuses, expected);
    ASSERT_EQ(scrapes.size(), 3u);

    const std::vector<Scrape> parsed = ParseWithPrometheus(scrapes, dir_);
    ASSERT_EQ(parsed.size(), 3u);
    const std::map<std::string, std::string> programFamilies{
        {"tsdeck_asi_locked", "gauge"},
        {"tsdeck_input_bits_per_second", "gauge"},
        {"tsdeck_recording", "gauge"},
        {"tsdeck_recorded_bytes", "counter"},
        {"tsdeck_continuity_errors", "counter"},
        {"tsdeck_record_discarded_bytes", "counter"},
        {"tsdeck_record_lost_bytes", "counter"},
        {"tsdeck_record_queue_bytes", "gauge"},
        {"tsdeck_record_queue_capacity_bytes", "gauge"},
        {"tsdeck_playing", "gauge"},
        {"tsdeck_played_bytes", "counter"},
        {"tsdeck_play_row", "gauge"},
        {"tsdeck_play_file_position_bytes", "gauge"},
        {"tsdeck_play_loops", "counter"},
        {"tsdeck_play_underrun_bytes", "counter"},
        {"tsdeck_tr101290_errors", "counter"},
        {"tsdeck_tr101290_in_error", "gauge"},
        {"tsdeck_web_pages", "gauge"},
        {"tsdeck_web_pending_connections", "gauge"},
        {"tsdeck_web_refusals", "counter"},
    };
    for (const Scrape& s : parsed) {
        EXPECT_EQ(s.families, programFamilies);
        for (const Sample& sample : s.samples) {
            // Per card, the one card; the web host's refusals by reason; nothing else labelled.
            if (sample.name == "tsdeck_web_refusals_total")
                EXPECT_EQ(sample.labels.rfind("reason=", 0), 0u) << sample.labels;
            else if (sample.name.rfind("tsdeck_web_", 0) == 0)
                EXPECT_EQ(sample.labels, "-") << sample.name;
            else if (sample.name.rfind("tsdeck_tr101290_", 0) == 0)
                EXPECT_EQ(sample.labels.rfind("card=1,indicator=", 0), 0u) << sample.labels;
            else
                EXPECT_EQ(sample.labels, "card=1") << sample.name;
            // A recorder plays nothing: the player's families stay empty.
            EXPECT_NE(sample.name.rfind("tsdeck_play", 0), 0u) << sample.name;
        }
        EXPECT_EQ(s.Value("tsdeck_asi_locked", "card=1"), 1);
        EXPECT_EQ(s.Value("tsdeck_recording", "card=1"), 1);
        const double rate = s.Value("tsdeck_input_bits_per_second", "card=1").value_or(0);
        EXPECT_GT(rate, 30e6);
        EXPECT_LT(rate, 46e6);
        EXPECT_EQ(s.Value("tsdeck_continuity_errors_total", "card=1"), 0);  // the generator's stream is whole
        EXPECT_EQ(s.Value("tsdeck_record_queue_capacity_bytes", "card=1"), 1.0 * WriteBehindBlocks.load() * DMA_BLOCK_SIZE);
        for (int k = 0; k < TR_INDICATORS; ++k) {
            const std::string labels = std::string("card=1,indicator=") + TrIndicatorName(TrIndicatorAt(k));
            EXPECT_EQ(s.Value("tsdeck_tr101290_errors_total", labels), 0) << labels;
            if (k < TR_FIRST_PRIORITY_INDICATORS) {
                EXPECT_EQ(s.Value("tsdeck_tr101290_in_error", labels), 0) << labels;
            }
        }
        EXPECT_EQ(s.Value("tsdeck_web_pages", "-"), 0);
    }
    const double first = parsed[0].Value("tsdeck_recorded_bytes_total", "card=1").value_or(0);
    const double second = parsed[1].Value("tsdeck_recorded_bytes_total", "card=1").value_or(0);
    EXPECT_GE(first, 2.0 * BLOCK);
    EXPECT_GT(second, first);
    // The web host counted the requests refused for want of the token.
    EXPECT_GE(parsed[2].Value("tsdeck_web_refusals_total", "reason=token").value_or(0), 2);
    EXPECT_EQ(parsed[2].Value("tsdeck_web_refusals_total", "reason=flood"), 0);
    EXPECT_EQ(StopFlag.load(), 1u);
}

// ---- A Prometheus server of its own, on loopback.

// A port nobody listens on now (the kernel's pick, given back at once).
uint16_t FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// Debian's prometheus, scraping targets every second, with its storage and
// log in dir; stopped (SIGTERM, then SIGKILL past a bound) and reaped when
// it goes out of scope.
class PrometheusServer {
public:
    PrometheusServer(const std::string& dir, uint16_t target) : m_dir(dir), m_port(FreePort()) {
        std::ofstream(dir + "/prometheus.yml")
            << "global: {scrape_interval: 1s, evaluation_interval: 1s}\n"
               "scrape_configs:\n  - job_name: tsdeck\n    static_configs: [{targets: [\"127.0.0.1:"
            << target << "\"]}]\n";
        const std::string config = "--config.file=" + dir + "/prometheus.yml";
        const std::string storage = "--storage.tsdb.path=" + dir + "/data";
        const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(m_port);
        const std::string log = dir + "/prometheus.log";
        m_pid = ::fork();
        if (m_pid == 0) {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execl(TSDECK_PROMETHEUS, "prometheus", config.c_str(), storage.c_str(), listen.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~PrometheusServer() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        int status = 0;
        if (!testsupport::WaitFor([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; },
                                  std::chrono::seconds(20))) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
        }
    }
    PrometheusServer(const PrometheusServer&) = delete;
    PrometheusServer& operator=(const PrometheusServer&) = delete;

    // The series of an instant query's answer (its JSON text), "" while the
    // server does not answer.
    std::string Query(const std::string& promql) const {
        std::string escaped;
        for (unsigned char c : promql) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            escaped += std::isalnum(c) || c == '_' ? std::string(1, static_cast<char>(c)) : std::string(hex);
        }
        return Http(m_port, "GET /api/v1/query?query=" + escaped).body;
    }
    std::string Log() const { return testsupport::ReadFileText(m_dir + "/prometheus.log"); }

private:
    std::string m_dir;
    uint16_t m_port;
    pid_t m_pid = -1;
};

// A station's Prometheus scrapes tsdeck --metrics while it records from a
// card bound to a file: the lock gauge and the counter of bytes recorded
// reach Prometheus' storage, asked through its HTTP API.
TEST_F(MetricsTest, PrometheusScrapesARecordingFromAFileBoundCard) {
#ifdef TSDECK_SANITIZER
    GTEST_SKIP() << "the default build only: a Go server adds nothing under the sanitizers";
#else
    ASSERT_EQ(::access(TSDECK_PROMETHEUS, X_OK), 0)
        << "no Prometheus server at " << TSDECK_PROMETHEUS << " (Debian's prometheus, scripts/setup.sh)";
    const std::string input = dir_ + "/input.ts";
    {
        machine::TsGenerator generator(10'000'000);
        std::vector<uint8_t> bytes(188 * 10'000);
        generator.Read(bytes.data(), bytes.size());
        std::ofstream(input, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    const std::string machine = dir_ + "/machine.toml";
    std::ofstream(machine) << "[[card]]\nasi_in = \"file:" << input << "@10\"\n";
    ScopedEnv machineEnv("TSDECK_MACHINE", machine.c_str());
    const std::string file = dir_ + "/record.ts";
    const std::string promDir = dir_ + "/prometheus";
    std::filesystem::create_directory(promDir);

    std::vector<std::string> words{"tsdeck", "--web", "127.0.0.1:0", "--metrics", "127.0.0.1:0"};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    std::FILE* out = std::tmpfile();
    std::vector<std::string> failures;  // the watcher's, read after it is joined
    std::thread watcher;
    const int code = TsDeckWebProgram(static_cast<int>(argv.size()), argv.data(), out, stderr, [&](ui::WebHost& host) {
        const uint16_t metricsPort = PortAfter(Slurp(out), "metrics at http://127.0.0.1:");
        ui::Host* hp = &host;
        hp->SetModalHook([&, hp, metricsPort](ui::Dialog& d) {
            if (d.Template().id == IDD_MODE) {
                hp->Post([&d] {
                    ui::Operator op(d);
                    op.Click(ModeDialog::IDC_MODE_RECORD);
                    op.Click(ui::IDOK);
                });
                return;
            }
            if (d.Template().id != IDD_RECORDER) return;
            ui::Dialog* recorder = &d;
            hp->Post([&, hp, recorder, metricsPort] {
                ui::Operator op(*recorder);
                op.Type(R::IDC_FILE, file);
                op.Click(R::IDC_RECORD_SIZE);  // no limit
                op.Click(R::IDC_RECORD);
                watcher = std::thread([&, hp, recorder, metricsPort] {
                    {
                        PrometheusServer prometheus(promDir, metricsPort);
                        // Each query answers with its series only once the condition holds.
                        const std::string instance = "\"instance\":\"127.0.0.1:" + std::to_string(metricsPort) + "\"";
                        for (const std::string promql : {"tsdeck_asi_locked{job=\"tsdeck\",card=\"1\"} == 1",
                                                         "tsdeck_recorded_bytes_total{job=\"tsdeck\",card=\"1\"} > 0"}) {
                            std::string answer;
                            if (!testsupport::WaitFor(
                                    [&] {
                                        answer = prometheus.Query(promql);
                                        return answer.find(instance) != std::string::npos;
                                    },
                                    WAIT))
                                failures.push_back("Prometheus never had " + promql + "; its last answer: " + answer +
                                                   "\nits log:\n" + prometheus.Log());
                        }
                    }
                    hp->Post([recorder] {
                        ui::Operator op(*recorder);
                        op.Click(R::IDC_STOP);
                        op.Click(ui::IDCANCEL);
                    });
                });
            });
        });
    });
    if (watcher.joinable()) watcher.join();
    std::fclose(out);
    EXPECT_EQ(code, 0);
    for (const std::string& f : failures) ADD_FAILURE() << f;
    EXPECT_GT(testsupport::FileSize(file), 0u);
#endif
}

// On the display, --metrics serves the program's figures alone (no web
// host's), without a token, from the start until the program ends.
TEST_F(MetricsTest, OnTheDisplayMetricsAreServedWithoutAToken) {
    ScopedEnv qpa("QT_QPA_PLATFORM", "offscreen");
    const std::string machine = dir_ + "/machine.toml";
    std::ofstream(machine) << "[[card]]\n";
    ScopedEnv machineEnv("TSDECK_MACHINE", machine.c_str());
    std::vector<std::string> words{"tsdeck", "--metrics", "localhost:0"};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    std::FILE* out = std::tmpfile();
    std::vector<Reply> replies;
    uint16_t port = 0;
    const int code = TsDeckProgramMain(static_cast<int>(argv.size()), argv.data(), out, stderr, [&](ui::Host& host) {
        port = PortAfter(Slurp(out), "metrics at http://localhost:");
        // The server answers from its own thread, whatever the UI thread
        // does, and a client that never sends its request holds up no other.
        const int idle = Connect(port);
        EXPECT_GE(idle, 0);
        replies.push_back(Http(port, "GET /metrics"));
        ::close(idle);
        replies.push_back(Http(port, "GET /"));
        host.SetModalHook([&host](ui::Dialog& d) { host.Post([&d] { d.EndDialog(ui::IDCANCEL); }); });
    });
    std::fclose(out);
    EXPECT_EQ(code, 0);
    ASSERT_NE(port, 0);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].status, 200);
    EXPECT_EQ(replies[1].status, 404);
    const std::vector<Scrape> parsed = ParseWithPrometheus({replies[0].body}, dir_);
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].families.count("tsdeck_asi_locked"), 1u);
    EXPECT_EQ(parsed[0].families.count("tsdeck_web_pages"), 0u);
    // Gone with the program.
    EXPECT_EQ(Http(port, "GET /metrics").status, 0);
}

// What a raw connection reads until the peer closes it or n bytes are in
// (reads give up after 10 s, as Connect set).
std::string ReadUpTo(int fd, size_t n) {
    std::string text;
    char buffer[4096];
    while (text.size() < n) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

// Whether the peer closed the connection without a byte more: an end or a
// reset, not a read that gave up.
bool ClosedUnanswered(int fd) {
    char byte;
    const ssize_t got = ::recv(fd, &byte, 1, 0);
    return got == 0 || (got < 0 && errno == ECONNRESET);
}

// The --metrics server's own bounds: a HEAD answered with the GET's head
// and no body (a GET after it on the same connection comes next, whole);
// over the limit the quietest connection that has not sent its request
// gives way to the newcomer, idle or partway through its head; a request
// too large closed unanswered; an idle connection closed at its deadline;
// a Host other than the names of the address refused.
TEST_F(MetricsTest, TheMetricsServerAnswersHeadAndHoldsConnectionsToItsBounds) {
    int argc = 1;
    char name[] = "app_metrics_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    const std::string body = "tsdeck_test 1\n";
    std::string error;
    std::unique_ptr<MetricsServer> server = MetricsServer::Listen("127.0.0.1", 0, [&] { return body; }, error);
    ASSERT_TRUE(server) << error;
    ASSERT_TRUE(server->Serve(error)) << error;
    const uint16_t port = server->Port();
    const std::string site = "127.0.0.1:" + std::to_string(port);
    const int outstaying = Connect(port);
    ASSERT_GE(outstaying, 0);

    const int both = Connect(port);
    const std::string requests = "HEAD /metrics HTTP/1.1\r\nHost: " + site + "\r\n\r\nGET /metrics HTTP/1.1\r\nHost: " +
                                 site + "\r\n\r\n";
    ASSERT_EQ(::send(both, requests.data(), requests.size(), MSG_NOSIGNAL), static_cast<ssize_t>(requests.size()));
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
                             "Content-Length: " + std::to_string(body.size()) + "\r\nCache-Control: no-store\r\n\r\n";
    EXPECT_EQ(ReadUpTo(both, 2 * head.size() + body.size()), head + head + body);

    // With the two above (the answered one kept alive), these hold every
    // place: idle ones, and partial heads.
    std::vector<int> held;
    for (int i = 2; i < MetricsServer::MAX_CONNECTIONS; ++i) {
        held.push_back(Connect(port));
        if (i % 2) {
            const std::string part = "GET /metrics HTTP/1.1\r\n";
            [[maybe_unused]] ssize_t n = ::send(held.back(), part.data(), part.size(), MSG_NOSIGNAL);
        }
    }
    // Scrapes get in all the same; each takes the place of the quietest,
    // the first of them the oldest idle one.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Http(port, "GET /metrics").status, 200) << i;
    EXPECT_TRUE(ClosedUnanswered(outstaying));
    ::close(outstaying);

    const int large = Connect(port);
    const std::string request = "GET /metrics HTTP/1.1\r\nX: " + std::string(MetricsServer::MAX_REQUEST_BYTES, 'x') + "\r\n\r\n";
    [[maybe_unused]] ssize_t sent = ::send(large, request.data(), request.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(ClosedUnanswered(large));
    ::close(large);

    // The newest held one was never the quietest: it goes at its deadline, 5 s after it came.
    EXPECT_TRUE(ClosedUnanswered(held.back()));

    // Only the names the address implies: a page renamed to this address
    // by its site's DNS still names the site.
    const std::pair<std::string, int> hosts[] = {
        {site, 200},
        {"127.0.0.1", 200},
        {"localhost:" + std::to_string(port), 200},
        {"LocalHost", 200},
        {"evil.example:" + std::to_string(port), 421},
        {"127.0.0.1:1", 421},
        {"", 421},
    };
    for (const auto& [host, status] : hosts)
        EXPECT_EQ(Http(port, "GET /metrics", "", host.empty() ? std::string("x") : host).status, status) << host;
    ::close(both);
    for (int fd : held) ::close(fd);
    server.reset();
    EXPECT_EQ(Http(port, "GET /metrics").status, 0);
}

// A card whose input is srt:// shows SRT's figures in the tsdeck_srt_*
// families (Prometheus' parser reads them back) once a caller is connected;
// a card with another input shows none.
TEST_F(MetricsTest, SrtFiguresOfACardsSrtInput) {
    bus::Reset();
    {
        machine::test::Host host;
        machine::Machine m;
        uint16_t port = 0;
        ::close(testsupport::BindLoopbackUdp(port));
        machine::CardOptions o;
        o.input = machine::OpenInput(machine::ParseInputBinding("srt://127.0.0.1:" + std::to_string(port) + "?mode=listener"));
        machine::AsiCard& card = m.AddCard(std::move(o));
        m.AddCard({});  // a generator's
        host.Use(card);
        host.InitSdram();
        host.Start(true);
        auto caller = machine::OpenOutput(machine::ParseOutputBinding("srt://127.0.0.1:" + std::to_string(port)));
        std::vector<uint8_t> ts(100 * machine::UDP_DATAGRAM_BYTES);
        machine::TsGenerator(10'000'000).Read(ts.data(), ts.size());
        ASSERT_TRUE(testsupport::WaitFor([&] { return caller->Srt()->connected; }, WAIT));
        caller->Write(ts.data(), ts.size());
        ASSERT_TRUE(card.WaitUntil([&](const machine::CardCounters& c) {
            return c.srt && c.srt->connected && c.srt->packets >= 100;
        }, WAIT));
        MetricsWriter writer;
        WriteSrtFigures(writer, m);
        const std::vector<Scrape> scrapes = ParseWithPrometheus({writer.Text()}, dir_);
        ASSERT_EQ(scrapes.size(), 1u);
        const Scrape& s = scrapes[0];
        EXPECT_EQ(s.families.at("tsdeck_srt_connected"), "gauge");
        EXPECT_EQ(s.families.at("tsdeck_srt_packets"), "counter");
        EXPECT_EQ(s.families.at("tsdeck_srt_dropped_packets"), "counter");
        EXPECT_EQ(s.Value("tsdeck_srt_connected", "card=1"), 1);
        EXPECT_GE(s.Value("tsdeck_srt_packets_total", "card=1").value_or(0), 100);
        EXPECT_EQ(s.Value("tsdeck_srt_dropped_packets_total", "card=1"), 0);
        EXPECT_TRUE(s.Value("tsdeck_srt_rtt_microseconds", "card=1"));
        EXPECT_FALSE(s.Value("tsdeck_srt_connected", "card=2")) << "the generator's card has no SRT";
        const std::string status = SrtStatusText(*card.Counters().srt);
        EXPECT_EQ(status.rfind("srt lost 0 retx 0 drop 0 rtt ", 0), 0u) << status;
        EXPECT_EQ(status.find("(no link)"), std::string::npos) << status;
        caller.reset();
        ASSERT_TRUE(card.WaitUntil([](const machine::CardCounters& c) { return !c.srt->connected; }, WAIT));
        EXPECT_NE(SrtStatusText(*card.Counters().srt).find(" (no link)"), std::string::npos);
    }
    bus::Reset();
}

}  // namespace
