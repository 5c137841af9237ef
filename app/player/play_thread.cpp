#include "app/player/play_thread.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cmath>
#include <memory>

#include "app/player/continuity_rewriter.h"
#include "app/player/output_shaper.h"
#include "app/player/pcr_pacer.h"
#include "app/player/play_track.h"
#include "card/card_client.h"
#include "card/ts_ring.h"
#include "platform/user/file.h"
#include "ts/stream_analysis.h"
#include "ts/ts_check.h"
#include "usbtx/usbtx.h"

PlayRequest ThePlayRequest;
std::atomic<int32_t> LoopCount{0};
std::atomic<uint64_t> PlayedBytes{0};
std::atomic<uint32_t> RateChanged{0};
std::atomic<double> ProgressScale{1.0};
std::atomic<int64_t> PlayFilePosition{-1};
std::atomic<void*> UsbHandle{nullptr};
uint8_t UsbOpenMode = 0;

namespace {

using std::chrono::milliseconds;

// An output with no room: the card's ring wakes the play when its feeder
// makes room (or this long has passed, to look at a stop or a new rate);
// the box is asked every 1 ms.
constexpr uint32_t CARD_ROOM_WAIT_MS = 50;
constexpr milliseconds USB_RETRY{1};
// A pass over the list that handed nothing over is followed by this pause,
// taken in slices so that a stop is seen at once.
constexpr milliseconds IDLE_PASS_PAUSE{1000};
constexpr milliseconds PAUSE_SLICE{20};
// How long the natural end waits for the output to play what it still
// holds: the time the bytes still pending take at the rate in force, plus
// what the output plays besides them, plus a margin. The wait starts again
// from the bytes then pending whenever the rate changes or the output has
// played some of them; it gives up (an output failure) only when the output
// has played nothing for that long. A rate of 0 waits up to the limit.
constexpr uint64_t DRAIN_MARGIN_MS = 2000;
constexpr uint64_t DRAIN_LIMIT_MS = 3'600'000;
constexpr uint32_t DRAIN_SLICE_MS = 250;
// Card: the stuffing that may stand before the last real bytes (the pump
// queues some tens of milliseconds of it at most; the card counts what it
// played, so nothing has to follow them out). Box: one pass of the
// library's sender, which waits until the box has room for it.
constexpr uint64_t CARD_DRAIN_EXTRA = DMA_BLOCK_SIZE;
constexpr uint64_t USB_DRAIN_EXTRA = uint64_t{USBTX_CHUNK_SIZE} * USBTX_CHUNKS_PER_PASS;
// The bytes a file's packet grid is looked for in.
constexpr size_t GRID_SEARCH_BYTES = 64 * 1024;
// The measurement at a file's open reads at most this much: a file whose
// PCRs lie far apart from its ends (a long run without packets at its end)
// plays at its row's whole kbit/s rather than wait for it.
constexpr uint64_t OPEN_MEASURE_BUDGET = 16u << 20;

// The file, as far as a budget of bytes goes; past it every read fails.
class BudgetSource : public TsSource {
public:
    BudgetSource(TsSource& source, uint64_t budget) : source_(source), left_(budget) {}
    uint64_t Length() override { return source_.Length(); }
    size_t ReadAt(uint64_t position, uint8_t* buffer, size_t count) override {
        if (count > left_) throw FileError(0, "", "read");
        left_ -= count;
        return source_.ReadAt(position, buffer, count);
    }

private:
    TsSource& source_;
    uint64_t left_;
};

std::mutex g_hookMutex;
std::function<void()> g_blockHook;
std::function<void(const DrainProgress&)> g_drainHook;

template <typename Hook, typename... Args>
void RunHook(const Hook& slot, Args&&... args) {
    Hook hook;
    {
        std::lock_guard lock(g_hookMutex);
        hook = slot;
    }
    if (hook) hook(std::forward<Args>(args)...);
}

bool Stopping() { return StopFlag.load(std::memory_order_acquire) != 0; }

// How a play run ends: Natural drains the output before closing it;
// Stopped, Failed and OutputFailed close it at once; Gone leaves it to the
// dialog's shutdown (the window refused a call).
using End = PlayEnd;

}  // namespace

const char* PlayModeName(int mode) {
    switch (mode) {
    case PLAY_SINGLE: return "Single Play";
    case PLAY_SINGLE_LOOP: return "Single Loop";
    case PLAY_NORMAL: return "Normal Play";
    case PLAY_LOOP: return "Loop Play";
    default: return "";
    }
}

uint64_t OutputPlayedBytes(PlayOutput output) {
    uint64_t played = 0;
    if (output == PlayOutput::Card)
        played = CardPlayedBytes();
    else if (output == PlayOutput::Usb)
        GetPlayedBytes(&played);
    return played;
}

uint64_t OutputUnderrunBytes(PlayOutput output) {
    uint64_t underrun = 0;
    if (output == PlayOutput::Card)
        underrun = CardUnderrunBytes();
    else if (output == PlayOutput::Usb)
        GetUnderrunBytes(&underrun);
    return underrun;
}

ProgressRange ProgressFor(uint64_t length) {
    if (length > static_cast<uint64_t>(PROGRESS_STEPS))
        return {PROGRESS_STEPS, static_cast<double>(length) * (1.0 / PROGRESS_STEPS)};
    return {static_cast<int>(length), 1.0};
}

void PlayThread::SetBlockHook(std::function<void()> hook) {
    std::lock_guard lock(g_hookMutex);
    g_blockHook = std::move(hook);
}

void PlayThread::SetDrainHook(std::function<void(const DrainProgress&)> hook) {
    std::lock_guard lock(g_hookMutex);
    g_drainHook = std::move(hook);
}

PlayThread::~PlayThread() { Join(); }

bool PlayThread::Start(const Setup& setup) {
    Reap();
    if (thread_.joinable() || !setup.rows) return false;
    // A fresh record: an abandoned thread keeps the one it had.
    state_ = std::make_shared<State>();
    state_->lastEnd.store(PlayEnd::Running, std::memory_order_release);
    state_->running.store(true, std::memory_order_release);
    try {
        thread_ = std::thread(&PlayThread::Run, state_, setup);
    } catch (const std::system_error&) {
        state_->lastEnd.store(PlayEnd::None, std::memory_order_release);
        state_->running.store(false, std::memory_order_release);
        return false;
    }
    return true;
}

void PlayThread::Abandon() {
    Detach();
    if (thread_.joinable()) thread_.detach();
}

void PlayThread::Reap() {
    if (thread_.joinable() && !Running()) thread_.join();
}

void PlayThread::Join() {
    if (thread_.joinable()) thread_.join();
}

bool PlayThread::Ui(State& state, const Setup& setup, const std::function<void(PlayRows&)>& call) {
    if (state.detached.load(std::memory_order_acquire)) return false;
    PlayRows* rows = setup.rows;
    const bool served = setup.window.Send([&] {
        // The dialog may have begun its shutdown while this send waited.
        if (!state.detached.load(std::memory_order_acquire)) call(*rows);
    });
    return served && !state.detached.load(std::memory_order_acquire);
}

namespace {

// One play run on the play thread. Holds no row index: every row access is
// one call through Ui against the row being played as it stands then.
class PlayRun {
public:
    PlayRun(const PlayThread::Setup& setup, const std::atomic<bool>& abandoned,
            std::function<bool(const std::function<void(PlayRows&)>&)> ui)
        : s_(setup), abandoned_(abandoned), ui_(std::move(ui)), buffer_(new uint8_t[PLAY_BLOCK_SIZE]) {}
    ~PlayRun() { CloseFile(); }

    End Play();
    // The natural end: waits until the output has played every byte handed
    // over (Natural), unless a stop cuts it short (Stopped) or the output
    // stops playing them (OutputFailed).
    End Drain();

private:
    enum class Opened { Yes, No, Gone };
    Opened OpenCurrent();
    void CloseFile();
    // Progress range and scale of the open file; marks the row when asked.
    bool ShowOpened(bool mark);
    bool Mark(uintptr_t data) {
        return ui_([data](PlayRows& r) { r.MarkCurrent(data); });
    }
    // Applies a pending rate change to the output; false when the window is gone.
    bool ApplyRate();
    // A file's system call returned to a thread the dialog has let go.
    bool Abandoned() const { return abandoned_.load(std::memory_order_acquire); }
    // Bytes handed over that the output has not played yet.
    uint64_t Pending() const;
    // When the natural end gives up, waiting from now for `pending` bytes.
    std::chrono::steady_clock::time_point DrainDeadline(uint64_t pending) const;
    enum class Handed { Ok, Stopped, Failed, Gone };
    Handed HandOver(const uint8_t* data, uint32_t n);
    // Hands a block of the file over as the output takes it (shaped or as it
    // is) and counts it; Ok when every byte of it went.
    Handed Send(uint32_t n);
    // The end of a file: what the shaper still holds.
    Handed EndFile();
    // What the play learns of a file it has just opened: its packet grid,
    // its exact rate, its PCRs when paced. Leaves the file at its start.
    void PlanFile();
    // The file starts from its first byte: the shaper begins it anew.
    void BeginFile();
    // The rate of the file being played for the output, bit/s, from its row's rate text.
    double OutputBps(int rowKbps) const;
    // Reads the next block; a read error ends the file like its end does.
    uint32_t ReadBlock();
    bool Pause(milliseconds total);

    PlayThread::Setup s_;
    const std::atomic<bool>& abandoned_;
    std::function<bool(const std::function<void(PlayRows&)>&)> ui_;
    std::unique_ptr<uint8_t[]> buffer_;
    File file_;
    bool fileOpen_ = false;
    int64_t position_ = 0;  // read position in the open file
    int range_ = 0;
    uint32_t rateKbps_ = 0;
    uint64_t ratesApplied_ = 0;  // rate changes applied to the output in this run
    uint64_t passBytes_ = 0;  // bytes handed over since the pass began
    uint64_t runBytes_ = 0;   // bytes handed over in this run
    uint64_t fileStart_ = 0;  // runBytes_ when the file being played started (its rate's position)
    ContinuityRewriter rewriter_;
    // A file starts from its first byte again: seamless plays continue the
    // counters of what went out before it.
    void FileStarts() {
        fileStart_ = runBytes_;
        if (s_.seamless && runBytes_ > 0) rewriter_.Restart();
        BeginFile();
        ThePlayTrack.FileStarts(runBytes_, m_fileLength);
    }
    uint64_t m_fileLength = 0;   // of the file being played (its window), when it was opened (or restarted)
    PlayWindow window_;          // the part of the file being played
    // The window's length in a file of `length` bytes.
    uint64_t WindowLength(uint64_t length) const {
        const uint64_t end = std::min(length, window_.end);
        return end > window_.begin ? end - window_.begin : 0;
    }
    // Takes the timeline and the grid to the window: packets and phase
    // counted from its begin, the PCRs outside it dropped.
    void ToWindow();
    std::string m_path;          // of the file being played
    // The end of the file being played: what it lost on its way is told.
    bool TellLoss();
    // Whether the file just opened is still the one its row was made from
    // (size, modification time); false when the dialog went away.
    bool CheckChanged();
    bool m_changed = false;       // it is not: measured again in full, and the row updated
    PlaylistEntry m_row{};        // the row as it was when the file was opened
    uint64_t m_filesBefore = 0;   // bytes handed over of the files played before this one in the run
    // Bytes of the file being played handed over: those read, less what the
    // shaper holds (a packet not yet whole) or left out.
    uint64_t FileHanded() const {
        const uint64_t kept = shaping_ ? shaper_.Held() + shaper_.LeftOut() : 0;
        const auto read = static_cast<uint64_t>(position_);
        return read > kept ? read - kept : 0;
    }
    void NoteHanded() {
        const uint64_t bytes = m_filesBefore + FileHanded();
        PlayedBytes.store(bytes, std::memory_order_relaxed);
        ThePlayTrack.Handed(runBytes_, static_cast<uint64_t>(position_), bytes);
    }

    // The file being played, as PlanFile found it.
    TsGrid grid_;
    int measuredKbps_ = -1;  // the measurement's rounded rate; -1: none
    double measuredBps_ = 0;
    PcrTimeline timeline_;
    PcrPacing pacing_;
    PcrPacer pacer_;
    OutputShaper shaper_{PLAY_BLOCK_SIZE};
    bool shaping_ = false;   // the file goes through the shaper
    bool m_strip = false;    // its 204-byte packets go to the card as 188
    Handed handed_ = Handed::Ok;  // the shaper's last hand-over
};

PlayRun::Opened PlayRun::OpenCurrent() {
    std::optional<std::string> path;
    if (!ui_([&path](PlayRows& r) { path = r.CurrentPath(); })) return Opened::Gone;
    if (!path) return Opened::No;
    CloseFile();
    // Shared with readers and with a recording that is already writing it
    // (time-shift), never with a writer that would empty it.
    FileError openError(0, *path, "open");
    fileOpen_ = file_.Open(*path, File::modeRead | File::shareDenyWrite | File::typeBinary | File::typeRegularOnly,
                           &openError);
    if (!fileOpen_ && openError.systemError() == EBUSY)
        std::fprintf(stderr, "%s is in use by %s\n", path->c_str(), openError.holder().c_str());
    m_path = *path;
    const auto windowed = s_.windows.find(*path);
    window_ = windowed == s_.windows.end() ? PlayWindow{} : windowed->second;
    if (Abandoned()) return Opened::Gone;
    if (fileOpen_) {
        if (!CheckChanged()) return Opened::Gone;
        PlanFile();
        if (Abandoned()) return Opened::Gone;
        position_ = 0;
        PlayFilePosition.store(0);
    }
    return fileOpen_ ? Opened::Yes : Opened::No;
}

void PlayRun::PlanFile() {
    grid_ = TsGrid{};
    measuredKbps_ = -1;
    measuredBps_ = 0;
    timeline_ = PcrTimeline{};
    pacing_ = PcrPacing{};
    try {
        FileTsSource source(file_);
        std::unique_ptr<uint8_t[]> head(new uint8_t[GRID_SEARCH_BYTES]);
        grid_ = FindTsGrid(head.get(), source.ReadAt(0, head.get(), GRID_SEARCH_BYTES));
        int packetSize = 0, spanMs = 0;
        TsMeasureDetails details;
        // A file that changed since its row was made is measured as Add
        // measures, whatever it takes: its row's rate is another file's.
        BudgetSource budget(source, m_changed ? UINT64_MAX : OPEN_MEASURE_BUDGET);
        const int kbps = MeasureTsSource(budget, packetSize, spanMs, TsDiagnostics{}, &details);
        if (kbps >= 0) {
            measuredKbps_ = kbps;
            measuredBps_ = details.bitsPerSecond;
        }
        if (m_changed) {
            // The row shows the file as it is now, and its rate then is the one measured.
            PlaylistEntry entry{};
            const int rate = kbps >= 0 ? kbps : static_cast<int>(m_row.rate);
            if (MakePlaylistEntry(m_path, source.Length(), rate, kbps >= 0 ? packetSize : m_row.packetSize, entry,
                                  m_row.fileTime) == PlaylistEntryResult::ok)
                ui_([&entry](PlayRows& r) { r.UpdateCurrent(entry); });
        }
        const bool scanned = s_.pcrPaced && grid_.packetSize != 0 && ScanPcrTimeline(source, timeline_);
        ToWindow();
        if (scanned) {
            const int out = s_.output == PlayOutput::Card ? TS_PACKET_SIZE_188 : grid_.packetSize;
            pacing_ = PlanPcrPacing(timeline_, out, s_.output == PlayOutput::Card ? ASI_MAX_RATE_BPS : USBTX_MAX_RATE_BPS);
        }
        file_.Seek64(static_cast<int64_t>(window_.begin), File::begin);
    } catch (const FileError&) {
        // Nothing learnt: the file plays as it is, and its reads end it.
        grid_ = TsGrid{};
        pacing_ = PcrPacing{};
    }
}

void PlayRun::ToWindow() {
    if (window_.begin == 0 && window_.end == UINT64_MAX) return;
    if (grid_.packetSize != 0) {
        const auto p = static_cast<uint64_t>(grid_.packetSize);
        grid_.phase = (grid_.phase + p - window_.begin % p) % p;
    }
    CutPcrTimeline(timeline_, window_.begin, window_.end);
}

void PlayRun::BeginFile() {
    const bool strip = s_.output == PlayOutput::Card && grid_.packetSize == TS_PACKET_SIZE_204;
    m_strip = strip;
    // Every file on a packet grid goes through the shaper, which hands over
    // whole packets only.
    shaping_ = grid_.packetSize != 0;
    if (!shaping_) return;
    OutputShaper::Plan plan;
    plan.grid = grid_;
    plan.outPacketSize = strip ? TS_PACKET_SIZE_188 : grid_.packetSize;
    if (pacing_.ok) {
        pacer_.Start(timeline_, pacing_.kbps, plan.outPacketSize);
        plan.pacer = &pacer_;
    }
    shaper_.StartFile(plan);
}

double PlayRun::OutputBps(int rowKbps) const {
    if (shaping_ && pacing_.ok) return pacing_.kbps * 1000.0;
    // The row shows what the file measures: its exact rate.
    double bps = rowKbps > 0 ? rowKbps * 1000.0 : 0;
    if (rowKbps > 0 && rowKbps == measuredKbps_ && measuredBps_ > 0) bps = measuredBps_;
    if (m_strip) bps = bps * TS_PACKET_SIZE_188 / TS_PACKET_SIZE_204;
    return bps;
}

void PlayRun::CloseFile() {
    if (!fileOpen_) return;
    PlayFilePosition.store(-1);
    file_.Abort();
    fileOpen_ = false;
}

bool PlayRun::ShowOpened(bool mark) {
    uint64_t length = 0;
    try {
        length = file_.GetLength64();
    } catch (const FileError&) {
        length = 0;  // nothing can be read from it either
    }
    m_fileLength = WindowLength(length);
    const ProgressRange progress = ProgressFor(length);
    range_ = progress.range;
    ProgressScale.store(progress.scale);
    return ui_([mark, range = range_](PlayRows& r) {
        if (mark) r.MarkCurrent(ENTRY_OPENED);
        r.ShowCurrent(range);
    });
}

bool PlayRun::ApplyRate() {
    if (RateChanged.exchange(0) == 0) return true;
    std::string text;
    if (!ui_([&text](PlayRows& r) { text = r.CurrentRateText(); })) return false;
    const double bps = OutputBps(ParseRateText(text));
    // The card's register takes whole kbit/s: the nearest.
    rateKbps_ = static_cast<uint32_t>(std::min<long long>(std::llround(bps / 1000), UINT32_MAX));
    ++ratesApplied_;
    // The file's rate takes over when its first byte leaves the output: the
    // bytes of the file before it, still on their way, keep theirs.
    if (s_.output == PlayOutput::Card)
        CardSetRateAt(rateKbps_, fileStart_);
    else if (s_.output == PlayOutput::Usb)
        SetRateAt(bps / 1e6, fileStart_);
    return true;
}

PlayRun::Handed PlayRun::HandOver(const uint8_t* data, uint32_t n) {
    RunHook(g_blockHook);
    if (Abandoned()) return Handed::Gone;
    // A rate set while this block was on its way applies to it: its place in
    // the output is not yet fixed.
    if (!ApplyRate()) return Handed::Gone;
    if (s_.output == PlayOutput::Usb) {
        // GetState answers 1 once the library is stopped, so this wait ends
        // at a close too.
        while (GetState() == 0) {
            if (Stopping()) return Handed::Stopped;
            if (!ApplyRate()) return Handed::Gone;
            std::this_thread::sleep_for(USB_RETRY);
        }
        if (WriteData(data, static_cast<int32_t>(n)) == 1) return Handed::Ok;
        return Stopping() ? Handed::Stopped : Handed::Failed;
    }
    for (;;) {
        const int result = CardPutPlayData(data, n);
        if (result == static_cast<int>(n)) return Handed::Ok;
        if (result < 0) return Stopping() ? Handed::Stopped : Handed::Failed;
        if (Stopping()) return Handed::Stopped;
        // A rate set while the ring is full is what lets it drain.
        if (!ApplyRate()) return Handed::Gone;
        CardWaitPlayRoom(n, CARD_ROOM_WAIT_MS);
    }
}

PlayRun::Handed PlayRun::Send(uint32_t n) {
    if (!shaping_) {
        const Handed handed = HandOver(buffer_.get(), n);
        if (handed == Handed::Ok) runBytes_ += n;
        return handed;
    }
    handed_ = Handed::Ok;
    shaper_.Process(buffer_.get(), n, [this](const uint8_t* data, size_t count) {
        handed_ = HandOver(data, static_cast<uint32_t>(count));
        if (handed_ == Handed::Ok) runBytes_ += count;
        return handed_ == Handed::Ok;
    });
    return handed_;
}

PlayRun::Handed PlayRun::EndFile() {
    if (!shaping_) return Handed::Ok;
    handed_ = Handed::Ok;
    shaper_.Finish([this](const uint8_t* data, size_t count) {
        handed_ = HandOver(data, static_cast<uint32_t>(count));
        if (handed_ == Handed::Ok) runBytes_ += count;
        return handed_ == Handed::Ok;
    });
    return handed_;
}

bool PlayRun::CheckChanged() {
    m_changed = false;
    bool haveRow = false;
    if (!ui_([&](PlayRows& r) { haveRow = r.CurrentEntry(m_row); })) return false;
    struct stat st {};
    if (!haveRow || ::fstat(file_.Descriptor(), &st) != 0) return true;
    m_changed = PlaylistEntrySize(m_row) != static_cast<uint64_t>(st.st_size) ||
                (m_row.fileTime != 0 && m_row.fileTime != PlaylistFileTime(st.st_mtime));
    if (m_changed) m_row.fileTime = PlaylistFileTime(st.st_mtime);
    return true;
}

bool PlayRun::TellLoss() {
    PlayRows::FileLoss loss;
    loss.leftOut = shaping_ ? shaper_.LeftOut() : 0;
    loss.length = m_fileLength;
    loss.ended = static_cast<uint64_t>(position_);
    if (loss.leftOut == 0 && loss.ended >= loss.length) return true;
    loss.path = m_path;
    return ui_([&loss](PlayRows& r) { r.FileLost(loss); });
}

uint32_t PlayRun::ReadBlock() {
    uint32_t n = 0;
    // A window ends where it says; a whole file reads on to its end as it is then.
    uint32_t want = PLAY_BLOCK_SIZE;
    if (window_.end != UINT64_MAX) {
        const uint64_t at = window_.begin + static_cast<uint64_t>(position_);
        want = static_cast<uint32_t>(std::min<uint64_t>(want, window_.end > at ? window_.end - at : 0));
        if (want == 0) return 0;
    }
    try {
        n = file_.Read(buffer_.get(), want);
    } catch (const FileError&) {
        n = 0;
    }
    position_ += n;
    PlayFilePosition.store(position_);
    return n;
}

bool PlayRun::Pause(milliseconds total) {
    const auto deadline = std::chrono::steady_clock::now() + total;
    while (std::chrono::steady_clock::now() < deadline) {
        if (Stopping()) return false;
        std::this_thread::sleep_for(PAUSE_SLICE);
    }
    return !Stopping();
}

End PlayRun::Play() {
    const PlayMode mode = s_.mode;
    if (mode < PLAY_SINGLE || mode > PLAY_LOOP) return End::Failed;
    if (s_.seamless) rewriter_.BeginRun();
    const bool single = mode == PLAY_SINGLE || mode == PLAY_SINGLE_LOOP;

    // The start row is marked either way.
    switch (OpenCurrent()) {
    case Opened::Gone: return End::Gone;
    case Opened::No:
        if (!Mark(ENTRY_UNOPENABLE)) return End::Gone;
        if (single) {
            if (!ui_([](PlayRows& r) { r.ShowCurrent(0); })) return End::Gone;
            return End::Failed;
        }
        break;
    case Opened::Yes:
        if (!ShowOpened(true)) return End::Gone;
        FileStarts();
        break;
    }

    for (;;) {
        if (fileOpen_) {
            if (Stopping()) return End::Stopped;
            if (!ApplyRate()) return End::Gone;
            const uint32_t n = range_ > 0 ? ReadBlock() : 0;
            if (Abandoned()) return End::Gone;
            if (n > 0 && s_.seamless) rewriter_.Process(buffer_.get(), n);
            const Handed handed = n > 0 ? Send(n) : EndFile();
            switch (handed) {
            case Handed::Ok: break;
            case Handed::Stopped: return End::Stopped;
            case Handed::Failed: return End::OutputFailed;
            case Handed::Gone: return End::Gone;
            }
            // The files' bytes: what the output got of them may be fewer
            // (204-byte packets to the card) or more (paced).
            NoteHanded();
            if (n > 0) {
                passBytes_ += n;
                continue;
            }
            // The file has ended here in the output's stream.
            if (!TellLoss()) return End::Gone;
            m_filesBefore += FileHanded();
        }

        // The end of this file (or no file): the next one, by mode.
        if (mode == PLAY_SINGLE) return End::Natural;
        if (mode == PLAY_SINGLE_LOOP) {
            // A pass that read nothing (an empty or unreadable file) would
            // loop without end.
            if (passBytes_ == 0) return End::Natural;
            passBytes_ = 0;
            LoopCount.fetch_add(1);
            try {
                file_.Seek64(static_cast<int64_t>(window_.begin), File::begin);
            } catch (const FileError&) {
                return End::Natural;
            }
            position_ = 0;
            PlayFilePosition.store(0);
            // The file as it is now: it may have changed since the last pass.
            try {
                m_fileLength = WindowLength(file_.GetLength64());
            } catch (const FileError&) {
                m_fileLength = 0;
            }
            FileStarts();
            continue;
        }
        CloseFile();
        const bool loop = mode == PLAY_LOOP;
        for (;;) {
            if (Stopping()) return End::Stopped;
            PlayRows::Step step = PlayRows::Step::End;
            if (!ui_([&step, loop](PlayRows& r) { step = r.Advance(loop); })) return End::Gone;
            if (step == PlayRows::Step::End) return End::Natural;
            if (step == PlayRows::Step::Wrapped) {
                if (passBytes_ == 0 && !Pause(IDLE_PASS_PAUSE)) return End::Stopped;
                passBytes_ = 0;
                LoopCount.fetch_add(1);
            }
            const Opened opened = OpenCurrent();
            if (opened == Opened::Gone) return End::Gone;
            if (opened == Opened::Yes) {
                // Normal Play leaves the marks of the rows after the start
                // row as they were.
                if (!ShowOpened(loop)) return End::Gone;
                RateChanged.store(1);
                FileStarts();
                break;
            }
            if (loop && !Mark(ENTRY_UNOPENABLE)) return End::Gone;
        }
    }
}

uint64_t PlayRun::Pending() const {
    const uint64_t played = OutputPlayedBytes(s_.output);
    return runBytes_ > played ? runBytes_ - played : 0;
}

std::chrono::steady_clock::time_point PlayRun::DrainDeadline(uint64_t pending) const {
    const uint64_t extra = s_.output == PlayOutput::Card ? CARD_DRAIN_EXTRA : USB_DRAIN_EXTRA;
    // kbit/s are bits per millisecond.
    const uint64_t ms = rateKbps_ == 0 ? DRAIN_LIMIT_MS
                                       : std::min(DRAIN_LIMIT_MS, DRAIN_MARGIN_MS + (pending + extra) * 8 / rateKbps_);
    return std::chrono::steady_clock::now() + milliseconds(ms);
}

End PlayRun::Drain() {
    uint64_t pending = Pending();
    uint64_t rates = ratesApplied_;
    auto deadline = DrainDeadline(pending);
    for (;;) {
        if (Stopping()) return End::Stopped;
        const auto asked = std::chrono::steady_clock::now();
        const bool drained = s_.output == PlayOutput::Card ? CardDrainPlayData(DRAIN_SLICE_MS) == 0
                                                           : DrainData(DRAIN_SLICE_MS) == 1;
        if (drained) return End::Natural;
        const auto now = std::chrono::steady_clock::now();
        // Refused before the slice was up: the output has stopped (a box
        // taken away, a card that went away or would not take a block) and
        // what it still held is lost, unless a Stop stopped it.
        if (now - asked < milliseconds(DRAIN_SLICE_MS)) return Stopping() ? End::Stopped : End::OutputFailed;
        if (!ApplyRate()) return End::Gone;
        const uint64_t left = Pending();
        if (ratesApplied_ != rates || left < pending) {
            rates = ratesApplied_;
            deadline = DrainDeadline(left);
        }
        pending = left;
        RunHook(g_drainHook,
                DrainProgress{pending, rateKbps_, std::chrono::duration_cast<milliseconds>(deadline - now)});
        // The output has played nothing of what it holds for longer than
        // that would take: what it still holds is not played.
        if (now >= deadline) return Stopping() ? End::Stopped : End::OutputFailed;
    }
}

}  // namespace

void PlayThread::Run(std::shared_ptr<State> state, Setup setup) {
    pthread_setname_np(pthread_self(), "ts-play");
    End end = End::Gone;
    {
        PlayRun run(setup, state->detached, [&state, &setup](const std::function<void(PlayRows&)>& call) {
            return Ui(*state, setup, call);
        });
        // The output's threads are up before the first block arrives.
        std::this_thread::sleep_for(milliseconds(2));
        end = run.Play();
        if (end == End::Natural && !Stopping()) end = run.Drain();
        if (end != End::Gone) Ui(*state, setup, [end](PlayRows& r) { r.PlayEnded(end); });
    }
    state->lastEnd.store(end, std::memory_order_release);
    // Pairs with the acquire loads in Running and Reap.
    state->running.store(false, std::memory_order_release);
}
