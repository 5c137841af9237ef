// tsdeckctl play: the player's dialog on the headless host, worked as an
// operator works it: the output and the device chosen, each file added
// (and so measured), the rates set, the mode's button pressed, Stop at a
// signal or the end of --duration.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/file_error_text.h"
#include "app/player/dialog.h"
#include "app/player/pcr_pacer.h"
#include "app/player/play_thread.h"
#include "app/tsdeckctl/json_line.h"
#include "app/tsdeckctl/play_window.h"
#include "app/tsdeckctl/script_host.h"
#include "app/tsdeckctl/start_at.h"
#include "app/tsdeckctl/verbs.h"
#include "card/card_client.h"
#include "platform/ui/operator.h"
#include "platform/user/file.h"
#include "ts/pcr_timeline.h"
#include "ts/ts_check.h"
#include "ts/ts_packet.h"
#include "usbtx/usbtx.h"

namespace {

constexpr int EXIT_SIGNAL = 130;

// A private store that nothing else reads, removed at the end; under
// $TMPDIR, else /tmp.
class TempStore {
public:
    TempStore() {
        const char* tmp = std::getenv("TMPDIR");
        m_parent = tmp && *tmp ? tmp : "/tmp";
        std::string pattern = m_parent + "/tsdeckctl.XXXXXX";
        if (mkdtemp(pattern.data())) m_dir = pattern;
        else m_error = errno;
    }
    ~TempStore() {
        if (m_dir.empty()) return;
        std::error_code error;
        std::filesystem::remove_all(m_dir, error);
    }
    bool Ok() const { return !m_dir.empty(); }
    std::string Path() const { return m_dir + "/" + STORE_FILE_NAME; }
    // Where it was to be made, and why it was not.
    const std::string& Parent() const { return m_parent; }
    int Error() const { return m_error; }

private:
    std::string m_parent;
    std::string m_dir;
    int m_error = 0;
};

std::string SecondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

struct PlayOptions {
    PlayMode mode = PLAY_NORMAL;
    int output = OUTPUT_PCI;
    int device = 1;
    std::optional<std::string> rate;
    int row = 0;  // 0: none given
    StreamPlace start, length;  // --start, --for
    int64_t atMs = 0;           // --at: when to start; 0 at once
    int durationSeconds = -1;
    std::string store;
    std::string log;
    bool seamless = false;
    bool pcrPaced = false;
    bool json = false;
    std::vector<std::string> files;
};

// The ASI output's maximum, in kbit/s.
constexpr int MAX_PLAY_RATE_KBPS = static_cast<int>(ASI_MAX_RATE_BPS / 1000);

// A rate in Mbit/s as an operator writes it ("38", "38.05", "38.050"):
// kbit/s, or -1 when it is no such number, not above 0 or above the maximum.
int ParsePlayRate(const std::string& given) {
    // The units a size takes, for a rate: Mbit/s by default or with M (Mbit,
    // Mbit/s, Mbps); kbit/s with k (kbit, kbit/s, kbps), whole.
    std::string text = given;
    bool kilo = false;
    for (const char* unit : {"Mbit/s", "Mbps", "Mbit", "M", "kbit/s", "kbps", "kbit", "k"}) {
        const size_t n = std::strlen(unit);
        if (text.size() > n && text.compare(text.size() - n, n, unit) == 0) {
            text.resize(text.size() - n);
            kilo = unit[0] == 'k';
            break;
        }
    }
    if (kilo) {
        if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
        const long kbps = std::atol(text.c_str());
        return kbps > 0 && kbps <= MAX_PLAY_RATE_KBPS ? static_cast<int>(kbps) : -1;
    }
    const size_t point = text.find('.');
    const std::string whole = text.substr(0, point);
    const std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
    auto digits = [](const std::string& t) {
        return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (whole.empty() || whole.size() > 6 || !digits(whole)) return -1;
    if (point != std::string::npos && (fraction.empty() || fraction.size() > 3 || !digits(fraction))) return -1;
    const int kbps = std::atoi(whole.c_str()) * 1000 + std::atoi((fraction + std::string(3 - fraction.size(), '0')).c_str());
    return kbps > 0 && kbps <= MAX_PLAY_RATE_KBPS ? kbps : -1;
}

// What the options' values mean; a usage error names the value that means nothing.
int ParsePlay(const VerbArgs& args, PlayOptions& o) {
    const Verb& verb = *args.verb;
    for (const auto& [name, v] : args.options) {
        if (name == "--mode") {
            if (v == "single") o.mode = PLAY_SINGLE;
            else if (v == "single-loop") o.mode = PLAY_SINGLE_LOOP;
            else if (v == "normal") o.mode = PLAY_NORMAL;
            else if (v == "loop") o.mode = PLAY_LOOP;
            else return UsageError(verb, "unknown mode '" + v + "'");
        } else if (name == "--output") {
            if (v == "pci") o.output = OUTPUT_PCI;
            else if (v == "usb") o.output = OUTPUT_USB;
            else return UsageError(verb, "unknown output '" + v + "' (pci or usb)");
        } else if (name == "--device") {
            if (!ParseCount(v, o.device) || o.device < 1) return UsageError(verb, "--device needs a number from 1");
        } else if (name == "--rate") {
            const int kbps = ParsePlayRate(v);
            if (kbps <= 0)
                return UsageError(verb, "--rate '" + v + "' is no rate the output plays: Mbit/s above 0 and at most " +
                                            RateText(MAX_PLAY_RATE_KBPS) + ", with up to three decimals");
            o.rate = RateText(static_cast<uint32_t>(kbps));
        } else if (name == "--row") {
            if (!ParseCount(v, o.row) || o.row < 1) return UsageError(verb, "--row needs a row number from 1");
        } else if (name == "--at") {
            if (const std::string why = ParseStartAt(v, WallMs(), o.atMs); !why.empty()) return UsageError(verb, why);
        } else if (name == "--start") {
            if (!ParseStreamPlace(v, o.start, true))
                return UsageError(verb, "--start needs seconds, HH:MM:SS[.mmm], bytes (188000B) or a date and time");
        } else if (name == "--for") {
            if (!ParseStreamPlace(v, o.length))
                return UsageError(verb, "--for needs seconds, HH:MM:SS[.mmm] or bytes (188000B)");
            if (o.length.ticks <= 0 && o.length.bytes == 0) return UsageError(verb, "--for must be above 0");
        } else if (name == "--duration") {
            if ((o.durationSeconds = ParseDurationText(v)) < 0)
                return UsageError(verb, "--duration needs HH:MM:SS or seconds");
        } else if (name == "--seamless") {
            o.seamless = true;
        } else if (name == "--pcr-paced") {
            o.pcrPaced = true;
        } else if (name == "--json") {
            o.json = true;
        } else if (name == "--store") {
            if (v.empty()) return UsageError(verb, "--store needs a path");
            o.store = v;
        } else if (name == "--log") {
            if (v.empty()) return UsageError(verb, "--log needs a file");
            o.log = v;
        }
    }
    o.files = args.operands;
    if (o.pcrPaced && o.rate)
        return UsageError(verb, "--rate does not go with --pcr-paced, which plays each file at its own peak");
    return EXIT_OK;
}


// The PCR scan's reads, and so how far it looks for the first packet.
constexpr size_t PCR_SCAN_BLOCK = 1 << 20;

// The rate a PCR-paced play of the file runs at, as the play thread will
// find it when it opens the file; says why not when it cannot be paced.
std::optional<PcrPacing> PlanPaced(ScriptHost& script, const std::string& path, int output, const PlayWindow& window) {
    File file;
    if (const std::string reason = OpenAsThePlayer(file, path); !reason.empty()) {
        script.Say("cannot open\n" + PathAndReason(path, reason));
        return std::nullopt;
    }
    PcrTimeline timeline;
    PcrPacing pacing;
    try {
        FileTsSource source(file);
        if (!ScanPcrTimeline(source, timeline, PCR_SCAN_BLOCK)) {
            // The scan looks for packets in its first block only.
            const uint64_t searched = std::min<uint64_t>(file.GetLength64(), PCR_SCAN_BLOCK);
            script.Say("cannot pace by PCR\n" + PathAndReason(path, TsMeasureFoundText(TS_ERR_NO_SYNC, searched)));
            return std::nullopt;
        }
        CutPcrTimeline(timeline, window.begin, window.end);
        pacing = PlanPcrPacing(timeline, output == OUTPUT_PCI ? TS_PACKET_SIZE_188 : timeline.grid.packetSize,
                               output == OUTPUT_PCI ? ASI_MAX_RATE_BPS : USBTX_MAX_RATE_BPS);
    } catch (const FileError& e) {
        script.Say("cannot pace by PCR\n" + PathAndSystemReason(path, e.systemError()));
        return std::nullopt;
    }
    if (!pacing.ok) {
        script.Say("cannot pace by PCR\n" + PathAndReason(path, pacing.error));
        return std::nullopt;
    }
    return pacing;
}

std::string PlayStatusLine(PlayerDialog& d) {
    std::string line = d.ItemText(PlayerDialog::IDC_STATUS) + "  " + d.ItemText(PlayerDialog::IDC_PLAYED) + "  " +
                       d.ItemText(PlayerDialog::IDC_LOOP);
    const int pos = d.ProgressPos(PlayerDialog::IDC_PROGRESS);
    const ui::Control& bar = d.Item(PlayerDialog::IDC_PROGRESS);
    const int range = bar.rangeMax - bar.rangeMin;
    line += "  " + std::to_string(range > 0 ? static_cast<int>(100LL * (pos - bar.rangeMin) / range) : 0) + "%";
    const int row = ThePlayRequest.currentIndex.load();
    if (row >= 0 && row < d.ListRowCount(PlayerDialog::IDC_LIST))
        line += "  " + d.ListText(PlayerDialog::IDC_LIST, row, COL_PATH);
    return line;
}

int PlayWithDialog(ScriptHost& script, PlayerDialog& d, const PlayOptions& o, const SignalCatcher& signals,
                   const std::map<std::string, PlayWindow>& windows) {
    ui::Operator op(d);
    if (d.ComboSelection(PlayerDialog::IDC_INTERFACE) != o.output) op.Select(PlayerDialog::IDC_INTERFACE, o.output);
    script.FlushMessages();
    const int devices = d.ComboCount(PlayerDialog::IDC_DEVICE);
    if (devices == 0) {
        script.Say(o.output == OUTPUT_PCI ? "no card" : "no USB box");
        return EXIT_USAGE;
    }
    if (o.device > devices) {
        script.Say("no device " + std::to_string(o.device) + " (" + std::to_string(devices) + " found)");
        return EXIT_USAGE;
    }
    op.Select(PlayerDialog::IDC_DEVICE, o.device - 1);

    Json paced = Json::array();  // --json: each file's paced rate, in the summary
    for (const std::string& file : o.files) {
        if (o.pcrPaced) {
            const auto windowed = windows.find(Absolute(file));
            const std::optional<PcrPacing> pacing = PlanPaced(script, Absolute(file), o.output,
                                                              windowed == windows.end() ? PlayWindow{} : windowed->second);
            if (!pacing) return EXIT_USAGE;
            if (o.json) {
                Json entry = Json::object();
                SetPath(entry, "path", file);
                entry.update(Json{{"rate_kbps", pacing->kbps},
                                  {"peak_bps", std::llround(pacing->peakBps)},
                                  {"mean_bps", std::llround(pacing->meanBps)}});
                paced.push_back(entry);
            } else {
                std::printf("%s: PCR-paced at %s Mbit/s (peak %.3f, mean %.3f Mbit/s)\n", file.c_str(),
                            RateText(pacing->kbps).c_str(), pacing->peakBps / 1e6, pacing->meanBps / 1e6);
            }
        }
        const int before = d.ListRowCount(PlayerDialog::IDC_LIST);
        const size_t noticesBefore = script.Notices();
        script.Host().AnswerFileDialog(Absolute(file));
        op.Click(PlayerDialog::IDC_ADD);
        const size_t messages = script.FlushMessages();
        if (d.ListRowCount(PlayerDialog::IDC_LIST) == before) {
            // The player's Add passes over a file that does not open in
            // silence: the script hears why.
            if (messages == 0) {
                File probe;
                const std::string reason = OpenAsThePlayer(probe, Absolute(file));
                script.Say("cannot open\n" + PathAndReason(Absolute(file), reason.empty() ? "refused" : reason));
            }
            return EXIT_USAGE;
        }
        const int row = d.ListRowCount(PlayerDialog::IDC_LIST) - 1;
        if (!o.rate && d.ListText(PlayerDialog::IDC_LIST, row, COL_RATE) == RateText(0)) {
            if (script.Notices() == noticesBefore) script.Say(file + ": no rate measured");
            script.Say(file + ": rate 0.000, give --rate");
            return EXIT_USAGE;
        }
    }
    const int rows = d.ListRowCount(PlayerDialog::IDC_LIST);
    if (o.rate) {
        for (int row = 0; row < rows; ++row) {
            op.ClickRow(PlayerDialog::IDC_LIST, row);
            op.Type(PlayerDialog::IDC_BITRATE, *o.rate);
            op.Click(PlayerDialog::IDC_SET_RATE);
        }
        op.ClickRow(PlayerDialog::IDC_LIST, -1);
    }
    if (o.row > 0) {
        if (o.row > rows) {
            script.Say("no row " + std::to_string(o.row) + " (" + std::to_string(rows) + " in the list)");
            return EXIT_USAGE;
        }
        op.ClickRow(PlayerDialog::IDC_LIST, o.row - 1);
    }

    JsonLog log;
    if (!o.log.empty() && !log.Open(o.log)) {
        script.Say("cannot write the log\n" + PathAndSystemReason(o.log, errno));
        return EXIT_FAILED;
    }
    const PlayOutput output = o.output == OUTPUT_PCI ? PlayOutput::Card : PlayOutput::Usb;
    static const int BUTTONS[] = {PlayerDialog::IDC_SINGLE_PLAY, PlayerDialog::IDC_SINGLE_LOOP,
                                  PlayerDialog::IDC_NORMAL_PLAY, PlayerDialog::IDC_LOOP_PLAY};
    static const char* const MODES[] = {"single", "single-loop", "normal", "loop"};
    const auto started = Clock::now();
    op.Click(BUTTONS[o.mode]);
    script.FlushMessages();
    if (d.LastPlayEnd() == PlayEnd::None) return EXIT_USAGE;  // refused; the dialog said why
    if (log.IsOpen()) {
        Json start = {{"event", "start"},
                      {"output", o.output == OUTPUT_PCI ? "pci" : "usb"},
                      {"device", o.device},
                      {"mode", MODES[o.mode]},
                      {"wall_time", WallTimeText(WallMs())}};
        Json files = Json::array();
        for (const std::string& file : o.files) {
            Json entry = Json::object();
            SetPath(entry, "path", Absolute(file));
            files.push_back(entry);
        }
        start["files"] = files;
        log.Write(start);
    }

    // --duration counts from the first file byte on air (the output may
    // take a moment to start), or from the start when none has played by
    // the time it is up.
    std::optional<Clock::time_point> onAir;
    uint64_t underrunTold = 0;
    auto watchOutput = [&] {
        if (!onAir && OutputPlayedBytes(output) > 0) {
            onAir = Clock::now();
            if (log.IsOpen())
                log.Write({{"event", "on_air"},
                           {"after_seconds", Rounded(std::chrono::duration<double>(*onAir - started).count(), 3)}});
        }
        const uint64_t underrun = OutputUnderrunBytes(output);
        if (underrun > underrunTold) {
            if (log.IsOpen())
                log.Write({{"event", "underrun"}, {"bytes", underrun - underrunTold}, {"total_bytes", underrun}});
            underrunTold = underrun;
        }
    };
    auto expired = [&] {
        if (o.durationSeconds < 0) return false;
        const auto duration = std::chrono::seconds(o.durationSeconds);
        const auto now = Clock::now();
        return onAir ? now >= *onAir + duration : now >= started + duration;
    };
    auto nextStatus = Clock::now();
    bool stoppedBySignal = false;
    while (d.PlayThreadRunning()) {
        script.Pump(d, [&] { return !d.PlayThreadRunning() || signals.Caught(); }, LOOP_SLICE);
        script.FlushMessages();
        watchOutput();
        const bool over = expired();
        if (signals.Caught() || over) {
            stoppedBySignal = signals.Caught();
            op.Click(PlayerDialog::IDC_STOP);
            d.WaitPlayThreadEnded(static_cast<uint32_t>(std::chrono::milliseconds(10'000).count()));
            break;
        }
        if (Clock::now() >= nextStatus) {
            script.Status(PlayStatusLine(d));
            nextStatus += STATUS_EVERY;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // The dialog tells an output that failed, and what the files lost, at
    // its next status tick.
    const auto tellBy = Clock::now() + std::chrono::milliseconds(2000);
    auto untold = [&d] { return d.OutputFailureUntold() || d.LossesUntold(); };
    while (untold() && Clock::now() < tellBy) {
        script.Pump(d, [&] { return !untold(); });
        script.FlushMessages();
    }
    script.EndStatus();
    const PlayEnd end = d.LastPlayEnd();
    // What left the output, now closed, as the card and the box count it.
    // Of the files' bytes handed over, those the output did not play (a stop
    // drops what it holds); those never handed over (no whole packets, or a
    // file that ended early); and what the line lacked while the play ran.
    watchOutput();
    const uint64_t played = OutputPlayedBytes(output);
    const uint64_t handed = PlayedBytes.load();
    const uint64_t filesPlayed = d.PlayedOnAir().fileBytes;
    const uint64_t notPlayed = handed > filesPlayed ? handed - filesPlayed : 0;
    const uint64_t leftOut = d.LeftOutBytes() + d.EndedEarlyBytes();
    const uint64_t underrun = OutputUnderrunBytes(output);
    const double averageMbps = seconds > 0 ? played * 8.0 / seconds / 1e6 : 0;
    const char* how = stoppedBySignal                                    ? "signal"
                      : end == PlayEnd::Natural                          ? "natural"
                      : end == PlayEnd::Stopped                          ? "stopped"
                                                                         : "failed";
    // The log's end line and the --json summary: the text summary's figures.
    const Json figures = {{"end", how},
                          {"bytes_played", played},
                          {"handed_over", handed},
                          {"not_played", notPlayed},
                          {"left_out", leftOut},
                          {"underrun_bytes", underrun},
                          {"seconds", Rounded(seconds, 3)}};
    if (o.json) {
        Json summary = {{"files", rows}};
        summary.update(figures);
        summary["average_mbps"] = Rounded(averageMbps, 3);
        summary["output"] = o.output == OUTPUT_PCI ? "pci" : "usb";
        summary["device"] = o.device;
        summary["mode"] = MODES[o.mode];
        if (o.pcrPaced) summary["pcr_paced"] = paced;
        std::fputs(JsonLine(summary).c_str(), stdout);
    } else {
        std::printf("files %d  bytes played %llu  handed over %llu  not played %llu  left out %llu  underrun %llu  "
                    "seconds %s  average %s Mbit/s\n",
                    rows, static_cast<unsigned long long>(played), static_cast<unsigned long long>(handed),
                    static_cast<unsigned long long>(notPlayed), static_cast<unsigned long long>(leftOut),
                    static_cast<unsigned long long>(underrun), SecondsText(seconds).c_str(),
                    SecondsText(averageMbps).c_str());
    }
    std::fflush(stdout);
    if (log.IsOpen()) {
        Json line = {{"event", "end"}};
        line.update(figures);
        log.Write(line);
        if (const int error = log.WriteError()) script.Say("cannot write the log\n" + PathAndSystemReason(o.log, error));
    }
    if (stoppedBySignal) return EXIT_SIGNAL;
    if (end == PlayEnd::Failed || end == PlayEnd::OutputFailed || end == PlayEnd::Gone) return EXIT_FAILED;
    // A file cut shorter while it played did not play as asked.
    if (d.EndedEarlyBytes() > 0) return EXIT_FAILED;
    return EXIT_OK;
}

}  // namespace

int RunPlay(const VerbArgs& args) {
    PlayOptions o;
    if (const int rc = ParsePlay(args, o); rc != EXIT_OK) return rc;
    // The player saves its store quietly, and a store it cannot save would
    // be lost quietly: a store given whose directory does not take it is refused.
    if (!o.store.empty()) {
        const std::string dir = std::filesystem::path(Absolute(o.store)).parent_path().string();
        if (::access(dir.c_str(), W_OK | X_OK) != 0) {
            std::fprintf(stderr, "tsdeckctl play: cannot use the store\n%s\n",
                         PathAndSystemReason(o.store, errno).c_str());
            return EXIT_USAGE;
        }
    }
    TempStore temp;
    if (o.store.empty()) {
        if (!temp.Ok()) {
            std::fprintf(stderr, "tsdeckctl play: cannot make a private store\n%s\n",
                         PathAndSystemReason(temp.Parent(), temp.Error()).c_str());
            return EXIT_FAILED;
        }
        o.store = temp.Path();
    }
    // The windows are known, or refused, before anything boots.
    std::map<std::string, PlayWindow> windows;
    if (const int rc = PlanPlayWindows(*args.verb, o.files, o.start, o.length, windows); rc != EXIT_OK) return rc;
    SignalCatcher signals;
    // Nothing is opened while it waits: the output stays free until the time.
    if (o.atMs != 0) {
        std::fprintf(stderr, "tsdeckctl play: waiting until %s\n", WallTimeText(o.atMs).c_str());
        if (!WaitUntil(o.atMs, signals)) return EXIT_SIGNAL;
    }
    auto platform = BootFor("play");
    if (!platform) return EXIT_FAILED;
    int rc;
    {
        ScriptHost script("tsdeckctl play");
        PlayerDialog dialog(script.Host(), o.store);
        dialog.SetMeasureDiagnostics(nullptr);  // standard output carries the summary alone
        dialog.SetSeamless(o.seamless);
        dialog.SetPcrPaced(o.pcrPaced);
        dialog.SetWindows(windows);
        script.Host().Open(dialog);
        script.FlushMessages();
        rc = PlayWithDialog(script, dialog, o, signals, windows);
        // The dialog's own way out: the play stopped, the thread joined, the output closed.
        script.Host().Close(dialog);
        script.FlushMessages();
    }
    return rc;
}

