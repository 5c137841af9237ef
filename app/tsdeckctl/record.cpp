// tsdeckctl record: the recorder's dialog on the headless host, worked as an
// operator works it: the card and the file chosen, the limit set, Record
// pressed, Stop at a signal; the stream's counts on the status line, in the
// summary and, with --log, as JSON lines.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/recorder/dialog.h"
#include "app/recorder/record_segments.h"
#include "app/srt_figures.h"
#include "app/recorder/record_target.h"
#include "app/recorder/record_thread.h"
#include "app/tsdeckctl/record_log.h"
#include "app/tsdeckctl/script_host.h"
#include "app/tsdeckctl/start_at.h"
#include "app/tsdeckctl/verbs.h"
#include "card/card_client.h"
#include "platform/ui/operator.h"

namespace {

struct RecordOptions {
    std::string file;
    int timeSeconds = -1;
    std::optional<std::string> size;
    int device = 1;
    uint32_t queueBlocks = WRITE_BEHIND_DEFAULT_BLOCKS;
    std::string log;
    bool check = true;
    bool force = false;
    bool json = false;
    uint64_t syncEveryBytes = RECORD_SYNC_DEFAULT_BYTES;
    std::optional<SegmentPlan> segments;  // --segment: FILE is a strftime pattern
    int64_t atMs = 0;                      // --at: when to start; 0 at once
};

// An srt:// input's figures go to the --log this often, and at the end.
constexpr std::chrono::seconds SRT_EVENT_EVERY{10};

// The recording ran to its end but lost captured bytes on the way to the
// file (a full queue, a disk that did not take them in time) or could not
// sync it: the file is usable, not whole.
constexpr int EXIT_RECORDED_WITH_LOSS = 3;
// What the program needs besides the queue, when the queue is weighed
// against the memory the process may use.
constexpr uint64_t MEMORY_BESIDES_QUEUE = 64ull << 20;

// The first number in a file such as memory.max; nullopt for "max", none or junk.
std::optional<uint64_t> ReadLimit(const std::string& path) {
    std::ifstream in(path);
    uint64_t value = 0;
    if (!(in >> value)) return std::nullopt;
    return value;
}

// The memory this process may use: the tightest of its memory cgroups'
// limits (v2, each level up to the root; v1's memory controller) and the
// machine's physical memory. what names where the figure comes from.
uint64_t MemoryForProcess(std::string& what) {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    uint64_t limit = pages > 0 && pageSize > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) : UINT64_MAX;
    what = "the machine's memory";
    std::ifstream cgroups("/proc/self/cgroup");
    for (std::string line; std::getline(cgroups, line);) {
        const size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        std::vector<std::string> files;
        if (controllers.empty()) {
            for (;;) {
                files.push_back("/sys/fs/cgroup" + (path == "/" ? std::string() : path) + "/memory.max");
                if (path.empty() || path == "/") break;
                path = path.substr(0, std::max<size_t>(path.find_last_of('/'), 1));
            }
        } else if ((',' + controllers + ',').find(",memory,") != std::string::npos) {
            files.push_back("/sys/fs/cgroup/memory" + (path == "/" ? std::string() : path) + "/memory.limit_in_bytes");
        }
        for (const std::string& file : files)
            if (const auto value = ReadLimit(file); value && *value < limit) {
                limit = *value;
                what = "the memory cgroup's limit";
            }
    }
    return limit;
}

// Whole megabytes of queue, as blocks of 512 KiB; 0 when the text is not a
// number from 1 to 65536 with up to three decimals.
uint32_t QueueBlocksFromText(const std::string& text) {
    size_t digits = 0, dots = 0;
    for (char c : text) {
        if (c == '.') ++dots;
        else if (c >= '0' && c <= '9') ++digits;
        else return 0;
    }
    if (digits == 0 || dots > 1 || text.size() > 9 || text[0] == '.') return 0;
    const uint32_t kib = SpaceLimitFromText(text);
    if (kib < 1024 || kib > 65536u * 1024) return 0;
    return (kib + DMA_BLOCK_SIZE / 1024 - 1) / (DMA_BLOCK_SIZE / 1024);
}

// --segment PERIOD, --keep N, --keep-for D.
int ParseSegmentOption(const Verb& verb, const std::string& name, const std::string& v, RecordOptions& o) {
    if (!o.segments) o.segments = SegmentPlan{};
    if (name == "--segment") {
        const int seconds = ParseDurationText(v);
        if (seconds <= 0) return UsageError(verb, "--segment needs HH:MM:SS or seconds, above 0");
        o.segments->periodMs = seconds * int64_t{1000};
    } else if (name == "--keep") {
        int keep = 0;
        if (!ParseCount(v, keep) || keep < 1) return UsageError(verb, "--keep needs a number of files from 1");
        o.segments->keep = static_cast<size_t>(keep);
    } else {
        const int seconds = ParseDurationText(v);
        if (seconds <= 0) return UsageError(verb, "--keep-for needs HH:MM:SS or seconds, above 0");
        o.segments->keepForMs = seconds * int64_t{1000};
    }
    return EXIT_OK;
}

int CheckSegmentOptions(const Verb& verb, RecordOptions& o) {
    if (!o.segments) return EXIT_OK;
    if (o.segments->periodMs == 0) return UsageError(verb, "--keep and --keep-for go with --segment");
    if (!o.check) return UsageError(verb, "--segment needs the stream's packets: not with --no-check");
    o.segments->pattern = Absolute(o.file);
    o.segments->replace = o.force;
    return EXIT_OK;
}

// What the options' values mean; a usage error names the value that means nothing.
int ParseRecord(const VerbArgs& args, RecordOptions& o) {
    const Verb& verb = *args.verb;
    for (const auto& [name, v] : args.options) {
        if (name == "--time") {
            if ((o.timeSeconds = ParseDurationText(v)) < 0 || o.timeSeconds >= 86400)
                return UsageError(verb, "--time needs HH:MM:SS or seconds, at most 23:59:59");
        } else if (name == "--size") {
            // Megabytes, with or without the unit (5, 0.5, 5M, 5MB), above 0.
            std::string number = v;
            for (const char* unit : {"MB", "M"}) {
                const size_t n = std::strlen(unit);
                if (number.size() > n && number.compare(number.size() - n, n, unit) == 0) {
                    number.resize(number.size() - n);
                    break;
                }
            }
            char* end = nullptr;
            const double megabytes = number.empty() ? 0 : std::strtod(number.c_str(), &end);
            if (number.empty() || *end != '\0' || !(megabytes > 0) || number.find_first_not_of("0123456789.") != std::string::npos)
                return UsageError(verb, "--size needs megabytes above 0 ('" + v + "' is none)");
            o.size = number;
        } else if (name == "--device") {
            if (!ParseCount(v, o.device) || o.device < 1) return UsageError(verb, "--device needs a number from 1");
        } else if (name == "--buffer") {
            if ((o.queueBlocks = QueueBlocksFromText(v)) == 0)
                return UsageError(verb, "--buffer needs megabytes from 1 to 65536, not '" + v + "'");
        } else if (name == "--log") {
            if (v.empty()) return UsageError(verb, "--log needs a file");
            o.log = v;
        } else if (name == "--no-check") {
            o.check = false;
        } else if (name == "--force") {
            o.force = true;
        } else if (name == "--json") {
            o.json = true;
        } else if (name == "--at") {
            if (const std::string why = ParseStartAt(v, WallMs(), o.atMs); !why.empty()) return UsageError(verb, why);
        } else if (name == "--segment" || name == "--keep" || name == "--keep-for") {
            if (const int rc = ParseSegmentOption(verb, name, v, o); rc != EXIT_OK) return rc;
        } else if (name == "--sync-every") {
            const uint32_t kib = v.find_first_not_of("0123456789.") == std::string::npos && !v.empty()
                                     ? SpaceLimitFromText(v) : UINT32_MAX;
            if (kib == UINT32_MAX || (kib == 0 && v.find_first_not_of("0.") != std::string::npos))
                return UsageError(verb, "--sync-every needs megabytes, 0 for only at the end, not '" + v + "'");
            o.syncEveryBytes = uint64_t{kib} * 1024;
        }
    }
    o.file = args.operands.front();
    if (const int rc = CheckSegmentOptions(verb, o); rc != EXIT_OK) return rc;
    // A stalled disk fills the whole queue: one larger than the memory the
    // process may use gets the recording killed, with everything queued.
    std::string what;
    const uint64_t memory = MemoryForProcess(what);
    const uint64_t queue = uint64_t{o.queueBlocks} * DMA_BLOCK_SIZE;
    if (queue + MEMORY_BESIDES_QUEUE > memory)
        return UsageError(verb, "--buffer " + std::to_string(queue >> 20) + " MB does not fit the memory this process "
                                "may use: " + std::to_string(memory >> 20) + " MB (" + what + ")");
    return EXIT_OK;
}

// The card's input RTP counts (what the network lost before the card), when
// its input takes RTP.
std::optional<machine::RtpCounts> InputRtp(machine::Machine& machine, int device) {
    if (device < 1 || static_cast<size_t>(device) > machine.CardCount()) return std::nullopt;
    const machine::RtpCounts rtp = machine.Card(device - 1).Counters().rtp;
    if (rtp.datagrams == 0) return std::nullopt;
    return rtp;
}

// The card's srt:// input's figures, when its input is SRT.
std::optional<machine::SrtCounts> InputSrt(machine::Machine& machine, int device) {
    if (device < 1 || static_cast<size_t>(device) > machine.CardCount()) return std::nullopt;
    return machine.Card(device - 1).Counters().srt;
}

// SRT's figures as a log's fields.
void SetSrtFields(Json& event, const machine::SrtCounts& srt) {
    event["srt_connected"] = srt.connected;
    event["srt_connections"] = srt.connections;
    event["srt_packets"] = srt.packets;
    event["srt_lost"] = srt.lost;
    event["srt_retransmitted"] = srt.retransmitted;
    event["srt_dropped"] = srt.dropped;
    event["srt_rtt_ms"] = srt.rttMs;
}

// The recording's counts, for the status line and the summary.
std::string RecordCountsText(const std::optional<machine::RtpCounts>& rtp = std::nullopt,
                             const std::optional<machine::SrtCounts>& srt = std::nullopt) {
    char text[300];
    std::snprintf(text, sizeof text, "cc %llu  sync %llu  te %llu  lost %llu blocks  discarded %llu bytes  queue %u/%u",
                  static_cast<unsigned long long>(RecordStatus.continuityErrors.load()),
                  static_cast<unsigned long long>(RecordStatus.syncLosses.load()),
                  static_cast<unsigned long long>(RecordStatus.transportErrors.load()),
                  static_cast<unsigned long long>(RecordStatus.droppedBlocks.load()),
                  static_cast<unsigned long long>(RecordStatus.discardedBytes.load()), RecordStatus.queuedBlocks.load(),
                  RecordStatus.queueHighBlocks.load());
    std::string all = text;
    if (rtp) all += "  rtp lost " + std::to_string(rtp->lost) + " reordered " + std::to_string(rtp->reordered);
    if (srt) all += "  " + SrtStatusText(*srt);
    // The stream's indicators that are not zero, first priority first.
    if (const std::string indicators = TrCountsText(RecordStatus.Indicators()); !indicators.empty())
        all += "  " + indicators;
    return all;
}

// A segmented recording's files: how many, the current one's size.
std::string SegmentText(const RecordSegments* segments) {
    if (!segments) return "";
    return "  files " + std::to_string(segments->Files()) + " (this one " + std::to_string(segments->CurrentBytes()) +
           " bytes" + (segments->Removed() ? ", " + std::to_string(segments->Removed()) + " removed" : "") + ")";
}

int RecordWithDialog(ScriptHost& script, RecorderDialog& d, const RecordOptions& o, const SignalCatcher& signals,
                     machine::Machine& machine) {
    using R = RecorderDialog;
    ui::Operator op(d);
    if (script.FlushMessages() > 0 || d.ComboCount(R::IDC_DEVICE) == 0) return EXIT_FAILED;
    if (o.device > d.ComboCount(R::IDC_DEVICE)) {
        script.Say("no device " + std::to_string(o.device) + " (" + std::to_string(d.ComboCount(R::IDC_DEVICE)) +
                   " found)");
        return EXIT_FAILED;
    }
    RecordLog log;
    if (!o.log.empty() && !log.Open(o.log)) {
        script.Say("cannot write the log\n" + PathAndSystemReason(o.log, errno));
        return EXIT_FAILED;
    }
    // Segments: the first file is named now and recorded as any recording.
    std::shared_ptr<RecordSegments> segments;
    std::string target = Absolute(o.file);
    if (o.segments) {
        segments = std::make_shared<RecordSegments>(*o.segments);
        target = segments->Begin();
    }
    // An existing recording is not replaced unless asked: the dialog would
    // ask, and a script has no one to ask.
    bool exists = false;
    if (CheckRecordTarget(target, exists) == 0 && exists && !o.force) {
        script.Say(PathOnOneLine(target) + " exists; --force replaces it");
        return EXIT_FAILED;
    }
    WriteBehindBlocks.store(o.queueBlocks);
    RecordStreamCheck.store(o.check ? 1 : 0);
    RecordSyncBytes.store(o.syncEveryBytes);
    if (log.IsOpen()) RecordThread::SetEventSink([&log](const RecordEvent& e) { log.Event(e); });
    RecordThread::SetSegments(segments);
    struct SinkReset {
        ~SinkReset() {
            RecordThread::SetEventSink(nullptr);
            RecordThread::SetSegments(nullptr);
        }
    } sinkReset;
    op.Select(R::IDC_DEVICE, o.device - 1);
    op.Type(R::IDC_FILE, target);
    const bool limited = o.timeSeconds >= 0 || o.size;
    if (d.IsChecked(R::IDC_RECORD_SIZE) != limited) op.Click(R::IDC_RECORD_SIZE);
    if (o.timeSeconds >= 0) {
        op.Click(R::IDC_RECORD_TIMES);
        op.SetTime(R::IDC_TIME_LIMIT, o.timeSeconds / 3600, o.timeSeconds % 3600 / 60, o.timeSeconds % 60);
    } else if (o.size) {
        op.Click(R::IDC_RECORD_SPACE);
        op.Type(R::IDC_SPACE, *o.size);
    }
    op.Click(R::IDC_RECORD);
    if (script.FlushMessages() > 0 || !d.RecordThreadRunning()) return EXIT_FAILED;
    if (log.IsOpen()) {
        Json start = {{"event", "start"}};
        SetPath(start, "file", target);
        start["queue_bytes"] = uint64_t{o.queueBlocks} * DMA_BLOCK_SIZE;
        start["check"] = o.check;
        start["wall_time"] = WallTimeText(WallMs());
        log.Write(start);
    }
    // The lock and the rate as the status tick shows them.
    // Only while the recording runs: the card a failed write closed is no
    // input that lost its lock.
    auto logInput = [&] {
        if (!log.IsOpen() || StopFlag.load() != 0) return;
        const bool locked = d.ItemText(R::IDC_LOCK) == "ASI Lock";
        unsigned whole = 0, fraction = 0;
        std::sscanf(d.ItemText(R::IDC_RATE).c_str(), "%u.%u", &whole, &fraction);
        log.Input(locked, static_cast<int>(whole * 1000 + fraction));
    };

    // Each new file of a segmented recording, as it starts.
    uint64_t filesTold = 1;
    auto logSegment = [&] {
        if (!segments || segments->Files() <= filesTold) return;
        filesTold = segments->Files();
        if (!log.IsOpen()) return;
        Json next = {{"event", "segment"}, {"files", filesTold}, {"removed", segments->Removed()}};
        SetPath(next, "file", segments->CurrentPath());
        log.Write(next);
    };
    auto nextStatus = Clock::now();
    auto nextSrtEvent = Clock::now() + SRT_EVENT_EVERY;
    bool failed = false;
    while (d.RecordThreadRunning()) {
        // Neither the thread's end nor a signal notifies: seen at the slice's
        // end, which costs a recording of a slow stream no wake-ups between.
        script.Pump(d, [&] { return !d.RecordThreadRunning() || signals.Caught(); }, LOOP_SLICE);
        if (script.FlushMessages() > 0) failed = true;  // the write failed
        if (signals.Caught()) {
            op.Click(R::IDC_STOP);
            d.WaitRecordThreadEnded(10'000);
            break;
        }
        logInput();
        logSegment();
        if (Clock::now() >= nextStatus) {
            script.Status(d.ItemText(R::IDC_ELAPSED) + "  " + d.ItemText(R::IDC_SIZE) + "  " +
                          d.ItemText(R::IDC_LOCK) + "  " + d.ItemText(R::IDC_RATE) + "  " +
                          RecordCountsText(InputRtp(machine, o.device), InputSrt(machine, o.device)) +
                          SegmentText(segments.get()));
            nextStatus += STATUS_EVERY;
        }
        if (log.IsOpen() && Clock::now() >= nextSrtEvent) {
            nextSrtEvent += SRT_EVENT_EVERY;
            if (auto srt = InputSrt(machine, o.device)) {
                Json event = {{"event", "srt"}};
                SetSrtFields(event, *srt);
                log.Write(event);
            }
        }
    }
    // The status ticks that follow show the final size and time, and tell
    // of a write that failed at the end.
    const auto settle = Clock::now() + std::chrono::milliseconds(3 * RecorderDialog::STATUS_INTERVAL_MS);
    while (Clock::now() < settle) script.Pump(d, [] { return false; });
    if (script.FlushMessages() > 0) failed = true;
    script.EndStatus();
    logSegment();
    // A segmented recording's bytes are all its files'; the path, the last one's.
    if (segments) target = segments->CurrentPath();
    std::error_code error;
    const uint64_t fileBytes = segments ? RecordStatus.fileBytes.load() : std::filesystem::file_size(target, error);
    const uint64_t captured = RecordStatus.capturedBytes.load();
    // The log's end line and the --json summary: the counts the text
    // summary shows and what lies behind them.
    Json figures = {{"captured_bytes", captured},
                    {"file_bytes", error ? 0 : fileBytes},
                    {"packet_size", RecordStatus.packetSize.load()},
                    {"packets", RecordStatus.packets.load()},
                    {"continuity_errors", RecordStatus.continuityErrors.load()},
                    {"sync_losses", RecordStatus.syncLosses.load()},
                    {"transport_errors", RecordStatus.transportErrors.load()},
                    {"lost_blocks", RecordStatus.droppedBlocks.load()},
                    {"lost_bytes", RecordStatus.lostBytes.load()},
                    {"discarded_bytes", RecordStatus.discardedBytes.load()},
                    {"queue_high_blocks", RecordStatus.queueHighBlocks.load()},
                    {"writer_stalls", RecordStatus.writerStalls.load()},
                    {"syncs", RecordStatus.syncs.load()},
                    {"synced", RecordStatus.synced.load()},
                    {"write_failed", failed}};
    Json& indicators = figures["tr101290"] = Json::object();
    const TrCounts counts = RecordStatus.Indicators();
    for (int i = 0; i < TR_INDICATORS; ++i) indicators[TrIndicatorName(TrIndicatorAt(i))] = counts[static_cast<size_t>(i)];
    if (auto rtp = InputRtp(machine, o.device)) {
        figures["rtp_datagrams"] = rtp->datagrams;
        figures["rtp_lost"] = rtp->lost;
        figures["rtp_reordered"] = rtp->reordered;
    }
    if (auto srt = InputSrt(machine, o.device)) SetSrtFields(figures, *srt);
    if (segments) {
        figures["files"] = segments->Files();
        figures["removed_files"] = segments->Removed();
        figures["current_file_bytes"] = segments->CurrentBytes();
    }
    if (o.json) {
        Json summary = Json::object();
        SetPath(summary, "file", target);
        summary["elapsed"] = d.ItemText(R::IDC_ELAPSED);
        summary.update(figures);
        summary["queue_blocks"] = RecordStatus.queuedBlocks.load();
        std::fputs(JsonLine(summary).c_str(), stdout);
    } else {
        std::printf("%s  %s  %s  %s%s\n", PathOnOneLine(target).c_str(), d.ItemText(R::IDC_ELAPSED).c_str(),
                    d.ItemText(R::IDC_SIZE).c_str(),
                    RecordCountsText(InputRtp(machine, o.device), InputSrt(machine, o.device)).c_str(),
                    SegmentText(segments.get()).c_str());
    }
    std::fflush(stdout);
    if (log.IsOpen()) {
        log.FlushFolded(true);
        Json end = {{"event", "end"}};
        end.update(figures);
        end["events_not_logged"] = log.PacketEventsUntold();
        log.Write(end);
        if (const int error = log.WriteError()) script.Say("cannot write the log\n" + PathAndSystemReason(o.log, error));
    }
    if (failed) return EXIT_FAILED;
    // A recording that lost data on its way to the disk is not whole:
    // a script must be able to tell.
    if (const uint64_t lost = RecordStatus.lostBytes.load(); lost > 0 || !RecordStatus.synced.load()) {
        std::string text = "finished, but ";
        if (lost > 0)
            text += "lost " + std::to_string(lost) + " bytes in " + std::to_string(RecordStatus.droppedBlocks.load()) +
                    " blocks that never reached " + PathOnOneLine(target);
        else
            text += PathOnOneLine(target) + " could not be synced to its device";
        script.Say(text);
        return EXIT_RECORDED_WITH_LOSS;
    }
    // An empty recording is no recording: say why.
    if (!error && fileBytes == 0) {
        if (captured == 0)
            script.Say("nothing captured: no input from the card (" + d.ItemText(R::IDC_LOCK) + "); " +
                       PathOnOneLine(target) + " is empty");
        else
            script.Say("nothing captured: no transport stream packets in the " + std::to_string(captured) +
                       " bytes of input; " + PathOnOneLine(target) + " is empty");
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

}  // namespace

int RunRecord(const VerbArgs& args) {
    RecordOptions o;
    if (const int rc = ParseRecord(args, o); rc != EXIT_OK) return rc;
    SignalCatcher signals;
    // Nothing is opened while it waits: the card stays free until the time.
    if (o.atMs != 0) {
        std::fprintf(stderr, "tsdeckctl record: waiting until %s\n", WallTimeText(o.atMs).c_str());
        if (!WaitUntil(o.atMs, signals)) {
            std::fputs("tsdeckctl record: stopped before its start time; nothing recorded\n", stderr);
            return EXIT_OK;
        }
    }
    auto platform = BootFor("record");
    if (!platform) return EXIT_FAILED;
    int rc;
    {
        ScriptHost script("tsdeckctl record");
        RecorderDialog dialog(script.Host());
        script.Host().Open(dialog);
        rc = RecordWithDialog(script, dialog, o, signals, platform->Machine());
        script.Host().Close(dialog);
        script.FlushMessages();
    }
    return rc;
}
