#include "app/tsdeck_program.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/metrics_server.h"
#include "app/platform_boot.h"
#include "app/srt_figures.h"
#include "app/startup.h"
#include "platform/ui/dialog.h"
#include "platform/ui/qt/host.h"

namespace {

// What the program's end needs when the process is made to exit under it.
struct Running {
    ui::QtHost* host;
    std::unique_ptr<PlatformBoot>* platform;
    std::FILE* err;
    std::thread::id uiThread;
};
std::atomic<Running*> running{nullptr};

// Qt ends the process with exit() on the UI thread when its connection to
// the display breaks (the X server or the compositor died, the session
// ended), from deep inside a dialog's loop: nothing unwinds, and the
// destructors of the kernel's statics would find its threads still running.
// Registered after the platform and the host exist, this runs before those
// destructors: it destroys the open dialogs as their windows' end does (a
// recording or play stops, its file, the card and the box close), stops the
// platform and ends the process before anything else is torn down under a
// Qt that can no longer draw.
void EndWhenExitedUnderUs() {
    Running* r = running.exchange(nullptr);
    if (!r || std::this_thread::get_id() != r->uiThread) return;
    std::vector<ui::Dialog*> dialogs = r->host->ModalDialogs();
    for (auto it = dialogs.rbegin(); it != dialogs.rend(); ++it) (*it)->Destroy();
    r->platform->reset();
    std::fprintf(r->err, "tsdeck: the display went away; stopped and closed everything\n");
    std::fflush(nullptr);
    _exit(1);
}

// The stop signals reach the UI thread through a pipe that its loop watches.
constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};
std::atomic<int> signalWriteFd{-1};

void OnStopSignal(int signal) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    const int fd = signalWriteFd.load();
    if (fd >= 0) {
        [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

// While it lives, SIGTERM, SIGINT and SIGHUP end the open dialogs as Exit
// does instead of killing the process mid-recording; a second signal during
// the stop changes nothing.
class StopSignals {
public:
    explicit StopSignals(ui::QtHost& host) {
        if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
            fds_[0] = fds_[1] = -1;
            return;
        }
        signalWriteFd.store(fds_[1]);
        host.WatchReadable(fds_[0], [this, &host] {
            unsigned char byte;
            while (::read(fds_[0], &byte, 1) == 1) {
            }
            host.Quit();
        });
        struct sigaction action {};
        action.sa_handler = OnStopSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (size_t i = 0; i < std::size(STOP_SIGNALS); ++i) sigaction(STOP_SIGNALS[i], &action, &saved_[i]);
    }
    ~StopSignals() {
        if (fds_[0] < 0) return;
        for (size_t i = 0; i < std::size(STOP_SIGNALS); ++i) sigaction(STOP_SIGNALS[i], &saved_[i], nullptr);
        signalWriteFd.store(-1);
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    int fds_[2];
    struct sigaction saved_[std::size(STOP_SIGNALS)];
};

// The program with the metrics server that TsDeckProgramMain made, if any:
// it answers while the host's application exists.
int RunProgram(std::FILE* err, MetricsServer* metrics, const std::function<void(ui::Host&)>& onHost) {
    std::string error;
    // The platform first: a bad machine file is reported before any window.
    std::unique_ptr<PlatformBoot> platform = PlatformBoot::Start(&error);
    if (!platform) {
        std::fprintf(err, "tsdeck: %s\n", error.c_str());
        return 1;
    }
    int code;
    {
        std::unique_ptr<ui::QtHost> host = ui::QtHost::Create(error);
        if (!host) {
            // One line, with the way on for a machine without a display.
            std::fprintf(err, "tsdeck: %s (tsdeck --web [ADDR:]PORT serves the dialogs to browsers instead)\n",
                         error.c_str());
            return 1;
        }
        if (!ServeMetrics(metrics, err)) return 1;
        auto srtFigures = std::make_unique<Metrics::Registration>(
            Metrics::Process(), [&machine = platform->Machine()](MetricsWriter& w) { WriteSrtFigures(w, machine); });
        // Signals stay caught until the platform has stopped below.
        StopSignals stopSignals(*host);
        Running state{host.get(), &platform, err, std::this_thread::get_id()};
        running.store(&state);
        std::atexit(EndWhenExitedUnderUs);
        if (onHost) onHost(*host);
        code = RunStartup(*host);
        running.store(nullptr);
        if (metrics) metrics->Stop();
        srtFigures.reset();
        host.reset();
        // The dialogs are gone and with them their threads; the kernel and
        // the machine stop last.
        platform.reset();
    }
    return code;
}

}  // namespace

int TsDeckProgram(std::FILE* err, const std::function<void(ui::Host&)>& onHost) {
    return RunProgram(err, nullptr, onHost);
}

int TsDeckProgramMain(int argc, char** argv, std::FILE* out, std::FILE* err,
                      const std::function<void(ui::Host&)>& onHost) {
    std::optional<MetricsEndpoint> metrics;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string error;
        if (arg != "--metrics") {
            error = "unknown option " + arg;
        } else if (i + 1 >= argc) {
            error = arg + " needs a value";
        } else {
            metrics.emplace();
            if (ParseMetricsOption(argv[++i], *metrics, error)) continue;
        }
        std::fprintf(err, "tsdeck: %s\nTry 'tsdeck --help'.\n", error.c_str());
        return 2;
    }
    // Before the platform boots: a port in use leaves nothing to stop.
    std::unique_ptr<MetricsServer> server;
    if (metrics && !(server = ListenForMetrics(*metrics, out, err))) return 1;
    return RunProgram(err, server.get(), onHost);
}
