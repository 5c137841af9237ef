#include "app/tsdeck_web.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "app/metrics.h"
#include "app/metrics_server.h"
#include "app/platform_boot.h"
#include "app/srt_figures.h"
#include "app/startup.h"
#include "platform/ui/web/host.h"

namespace {

struct WebCommandLine {
    ui::WebHostOptions host;
    std::string tokenFile;
    std::optional<MetricsEndpoint> metrics;
};

bool ParseCommandLine(int argc, char** argv, WebCommandLine& line, std::string& error) {
    bool haveWeb = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) {
                error = arg + " needs a value";
                return false;
            }
            into = argv[++i];
            return true;
        };
        if (arg == "--web") {
            std::string where;
            if (!value(where)) return false;
            if (!ParseListenAddress(where, line.host.address, line.host.port)) {
                error = "--web wants [ADDR:]PORT, not \"" + where + "\"";
                return false;
            }
            haveWeb = true;
        } else if (arg == "--metrics") {
            std::string where;
            if (!value(where)) return false;
            line.metrics.emplace();
            if (!ParseMetricsOption(where, *line.metrics, error)) return false;
        } else if (arg == "--web-token-file") {
            if (!value(line.tokenFile)) return false;
        } else if (arg == "--web-origin") {
            line.host.origins.emplace_back();
            if (!value(line.host.origins.back())) return false;
        } else if (arg == "--web-root") {
            if (!value(line.host.root)) return false;
        } else if (arg == "--web-cert") {
            if (!value(line.host.certFile)) return false;
        } else if (arg == "--web-key") {
            if (!value(line.host.keyFile)) return false;
        } else {
            error = "unknown option " + arg;
            return false;
        }
    }
    if (!haveWeb) {
        error = "the --web-... options need --web [ADDR:]PORT";
        return false;
    }
    // Files named on the command line are where the operator was when
    // starting tsdeck, whatever directory --web-root makes current later.
    for (std::string* path : {&line.tokenFile, &line.host.certFile, &line.host.keyFile, &line.host.root}) {
        std::error_code ec;
        if (!path->empty()) *path = std::filesystem::absolute(*path, ec).string();
    }
    return true;
}

// The program's files must open whatever pages connect: the soft limit
// goes up to the hard one, and the web host keeps clear of a reserve.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The pages' chart follows the input the recorder watches (one card is open
// at a time: the others read 0) and the continuity errors counted on what it
// records. A program that watches no input (the player) charts nothing.
std::optional<ui::WebSample> ChartSample(Metrics& metrics) {
    std::optional<ui::WebSample> s;
    for (int i = 0; i < CARD_MAX_DEVICES; ++i) {
        const Metrics::Output& o = *metrics.At(i);
        if (!o.recorderShown.load(std::memory_order_relaxed)) continue;
        if (!s) s.emplace();
        s->bitsPerSecond += o.inputBitsPerSecond.load(std::memory_order_relaxed);
        // The first-priority indicators: the errors a station acts on (the
        // continuity breaks among them).
        for (int k = 0; k < TR_FIRST_PRIORITY_INDICATORS; ++k)
            s->errors += o.indicators[k].load(std::memory_order_relaxed);
    }
    return s;
}

// The web host's pages and refusals, after the program's own figures.
void WriteWebFigures(MetricsWriter& out, const ui::WebHostStats& stats) {
    out.Family("tsdeck_web_pages", MetricsWriter::Type::Gauge, "Pages connected to the web host now.");
    out.Sample(static_cast<uint64_t>(stats.pages));
    out.Family("tsdeck_web_pending_connections", MetricsWriter::Type::Gauge,
               "Connections to the web host that have not shown the token yet.");
    out.Sample(static_cast<uint64_t>(stats.pending));
    out.Family("tsdeck_web_refusals_total", MetricsWriter::Type::Counter,
               "Connections and requests the web host refused, and pages it closed, by reason.");
    for (int i = 0; i < ui::WEB_REFUSAL_KINDS; ++i)
        out.Sample("reason", ui::WebRefusalName(static_cast<ui::WebRefusal>(i)), stats.refused[static_cast<size_t>(i)]);
}

// One line per address served, each URL with a one-time code of its own.
void PrintUrls(ui::WebHost& host, std::FILE* out) {
    for (const std::string& url : host.Urls()) std::fprintf(out, "tsdeck: open %s\n", url.c_str());
    std::fflush(out);
}

// SIGTERM, SIGINT and SIGHUP reach the UI thread through a pipe its loop
// watches, and end the open dialogs as Exit does; SIGUSR1 prints a fresh
// URL for another browser.
std::atomic<int> stopWriteFd{-1};
constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP, SIGUSR1};

void OnStop(int signal) {
    const int saved = errno;
    const int fd = stopWriteFd.load();
    const char byte = static_cast<char>(signal);
    if (fd >= 0) {
        [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

class WebStopSignals {
public:
    WebStopSignals(ui::WebHost& host, std::FILE* out) {
        if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
            fds_[0] = fds_[1] = -1;
            return;
        }
        stopWriteFd.store(fds_[1]);
        host.WatchReadable(fds_[0], [this, &host, out] {
            char byte;
            bool stop = false, link = false;
            while (::read(fds_[0], &byte, 1) == 1) (byte == SIGUSR1 ? link : stop) = true;
            if (link) PrintUrls(host, out);
            if (stop) host.Quit();
        });
        struct sigaction action {};
        action.sa_handler = OnStop;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (size_t i = 0; i < std::size(STOP_SIGNALS); ++i) sigaction(STOP_SIGNALS[i], &action, &saved_[i]);
    }
    ~WebStopSignals() {
        if (fds_[0] < 0) return;
        for (size_t i = 0; i < std::size(STOP_SIGNALS); ++i) sigaction(STOP_SIGNALS[i], &saved_[i], nullptr);
        stopWriteFd.store(-1);
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    WebStopSignals(const WebStopSignals&) = delete;
    WebStopSignals& operator=(const WebStopSignals&) = delete;

private:
    int fds_[2];
    struct sigaction saved_[std::size(STOP_SIGNALS)];
};

}  // namespace

bool WantsWebHost(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--web", 5) == 0) return true;
    return false;
}

int TsDeckWebProgram(int argc, char** argv, std::FILE* out, std::FILE* err,
                     const std::function<void(ui::WebHost&)>& onHost) {
    WebCommandLine line;
    std::string error;
    if (!ParseCommandLine(argc, argv, line, error) ||
        (!line.tokenFile.empty() && !ui::WebTokenFromFile(line.tokenFile, line.host.token, error))) {
        std::fprintf(err, "tsdeck: %s\nTry 'tsdeck --help'.\n", error.c_str());
        return 2;
    }
    RaiseDescriptorLimit();
    std::unique_ptr<MetricsServer> metricsServer;
    if (line.metrics && !(metricsServer = ListenForMetrics(*line.metrics, out, err))) return 1;
    line.host.metrics = [] { return Metrics::Process().Render(); };
    line.host.sample = [] { return ChartSample(Metrics::Process()); };
    std::unique_ptr<PlatformBoot> platform = PlatformBoot::Start(&error);
    if (!platform) {
        std::fprintf(err, "tsdeck: %s\n", error.c_str());
        return 1;
    }
    int code;
    {
        std::unique_ptr<ui::WebHost> host = ui::WebHost::Create(line.host, error);
        if (!host) {
            std::fprintf(err, "tsdeck: %s\n", error.c_str());
            return 1;
        }
        if (!ServeMetrics(metricsServer.get(), err)) return 1;
        if (!IsLoopbackAddress(line.host.address) && line.host.certFile.empty())
            std::fprintf(err,
                         "tsdeck: warning: serving on %s without TLS: the dialogs and the access token cross the "
                         "network unencrypted (give --web-cert and --web-key)\n",
                         line.host.address.c_str());
        if (line.host.root.empty())
            std::fprintf(err,
                         "tsdeck: note: web pages may read and write any file this process can (give --web-root DIR "
                         "to keep them in one directory)\n");
        // Scrapes read the host's figures until it goes.
        auto webFigures = std::make_unique<Metrics::Registration>(
            Metrics::Process(), [&host](MetricsWriter& w) { WriteWebFigures(w, host->Stats()); });
        auto srtFigures = std::make_unique<Metrics::Registration>(
            Metrics::Process(), [&machine = platform->Machine()](MetricsWriter& w) { WriteSrtFigures(w, machine); });
        // Handled before the URL shows: whoever acts on it may also stop tsdeck.
        WebStopSignals stopSignals(*host, out);
        PrintUrls(*host, out);
        if (onHost) onHost(*host);
        code = RunStartup(*host);
        webFigures.reset();
        srtFigures.reset();
        if (metricsServer) metricsServer->Stop();
        host.reset();
        // The dialogs are gone and with them their threads; the kernel and
        // the machine stop last.
        platform.reset();
    }
    return code;
}
