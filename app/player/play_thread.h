// The play engine: PlayThread reads the playlist's files in 1 MiB blocks and
// hands each block whole to the output (the card's PlayRing or the USB box).
// Each file's rate is handed to the output with the position of the file's
// first byte, and takes over when that byte leaves the output, so every
// file plays over its own length. It does no pacing of its own: the output
// plays at the rate set, and the thread writes as fast as it accepts.
//
// The rate: the row's, or, while the row shows the rate the file measures
// at when it is opened, the exact measured rate (the USB box takes it as it
// is; the card's register takes whole kbit/s, rounded to the nearest). The
// card's output moves 188-byte packets: a file of 204-byte packets goes to
// it as each packet's first 188 bytes at its rate x 188/204 (OutputShaper);
// the USB box gets every file as it is. The counters and the progress count
// the file's bytes.
//
// Threads: the UI thread (the player dialog) starts and joins the thread and
// owns the playlist rows, the row indices and the outputs; the play thread
// reaches the rows only through PlayRows calls, each one synchronous send to
// the UI thread against the row being played at that moment, and keeps no row
// index of its own between them. The words below are atomic: the thread
// writes the counters, the dialog's timer reads them; RateChanged and
// StopFlag are written by both sides.
//
// Files: the play thread alone opens, reads and closes the files it plays,
// under no lock; the UI thread never touches them (the timer shows the
// position the thread publishes). A play file must be a regular file: a
// FIFO or a device does not open. A thread held up in a file's system call
// (a hung network mount) does not hold the dialog: its shutdown waits a
// bounded time and then abandons the thread, which makes no further call to
// the rows or the output.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/player/playlist_store.h"
#include "platform/ui/send_queue.h"

// The play engine's read size: every block goes to the output in one call.
constexpr uint32_t PLAY_BLOCK_SIZE = 1'048'576;
// Files longer than this are shown on a progress bar of this many steps.
constexpr int PROGRESS_STEPS = 32767;

enum PlayMode : int32_t {
    PLAY_SINGLE = 0,       // "Single Play": the start row once
    PLAY_SINGLE_LOOP = 1,  // "Single Loop": the start row until stopped
    PLAY_NORMAL = 2,       // "Normal Play": from the start row to the end of the list
    PLAY_LOOP = 3,         // "Loop Play": from the start row to the end, then again from the start row
};
// "Single Play", "Single Loop", "Normal Play", "Loop Play"; "" for anything else.
const char* PlayModeName(int mode);

// Which output a play opened: the interface it was prepared for, or none.
// The thread and StopPlaying go by this record, never by the interface list,
// which a store reload may change under a running play.
enum class PlayOutput { None, Card, Usb };

// The play thread's start record. The dialog fills it; mode and the output
// are copied by the thread when it starts. startIndex and currentIndex are
// the UI thread's: Insert and Delete move them with their entries.
struct PlayRequest {
    std::atomic<int32_t> mode{PLAY_SINGLE};
    std::atomic<int32_t> startIndex{0};    // the row play starts at (and Loop Play wraps to)
    std::atomic<int32_t> currentIndex{0};  // the row being played
};
extern PlayRequest ThePlayRequest;

// LoopCount: restarts of Single Loop and wraps of Loop Play in this run.
extern std::atomic<int32_t> LoopCount;
// Bytes of the playlist's files handed to the output in this run (what
// the output has played of them is ThePlayTrack's; PlayedMiB and
// PlayedRemainder split a count for the status line).
extern std::atomic<uint64_t> PlayedBytes;
inline int32_t PlayedMiB(uint64_t bytes) { return static_cast<int32_t>(bytes / PLAY_BLOCK_SIZE); }
inline int32_t PlayedRemainder(uint64_t bytes) { return static_cast<int32_t>(bytes % PLAY_BLOCK_SIZE); }
// 1: the rate of the row being played is to be (re)applied. The thread
// exchanges it to 0 before it reads the rate text, so a SetRate that lands
// meanwhile is applied at the next check, never lost.
extern std::atomic<uint32_t> RateChanged;
// Bytes of file per progress step of the file being played.
extern std::atomic<double> ProgressScale;
// The read position in the file being played; -1 while no file is open.
extern std::atomic<int64_t> PlayFilePosition;

// Bytes of its stream that `output` has played since its play started:
// the card's count of whole blocks out of its FIFO, the box's report of
// what has left it. Any thread; kept after the output is closed until the
// next play opens it.
uint64_t OutputPlayedBytes(PlayOutput output);
// Bytes `output`'s line lacked since its play started because the play fell
// behind: stuffing the card put in between the play's bytes, the time the
// box's FIFO stood empty before the stream went on. Any thread; kept as
// OutputPlayedBytes is.
uint64_t OutputUnderrunBytes(PlayOutput output);

// The USB box's handle while it is open for a play (0 when not open), and
// the transfer mode it is opened with (0: buffered).
extern std::atomic<void*> UsbHandle;
extern uint8_t UsbOpenMode;

// Progress range and scale of a file of `length` bytes.
struct ProgressRange {
    int range;
    double scale;
};
ProgressRange ProgressFor(uint64_t length);

enum class PlayEnd {
    None,          // no run yet
    Running,
    Natural,       // the mode ran out; every byte was played out
    Stopped,       // StopFlag was raised (Stop, the dialog's end)
    Failed,        // the first file of a single mode would not open
    OutputFailed,  // the output stopped taking data (the card or the box gone,
                   // or the natural end's wait ran out with bytes unplayed)
    Gone,          // the dialog went away under the run
};

// The rows as the play thread sees them. Every call runs on the UI thread
// against the row at currentIndex as it stands then.
class PlayRows {
public:
    virtual ~PlayRows() = default;
    // The path of the row being played; nullopt when there is no such row.
    virtual std::optional<std::string> CurrentPath() = 0;
    // The rate text (column 3) of the row being played.
    virtual std::string CurrentRateText() = 0;
    // The row being played as the store keeps it (its size, and its file's
    // modification time when it was measured); false when there is no such row.
    virtual bool CurrentEntry(PlaylistEntry& entry) = 0;
    // The file of the row being played has changed since the row was made,
    // and was measured again: the row shows it as it is now (and is stored).
    virtual void UpdateCurrent(const PlaylistEntry& entry) = 0;
    // Sets the item data of the row being played.
    virtual void MarkCurrent(uintptr_t data) = 0;
    // Sets the progress range 0..range and makes the row being played the hot item.
    virtual void ShowCurrent(int range) = 0;
    enum class Step { Next, Wrapped, End };
    // Moves currentIndex to the next row: Next, or at the end of the list
    // End, or (wrap) back to startIndex, Wrapped.
    virtual Step Advance(bool wrap) = 0;
    // The play has ended, as `end` says: the output is closed (StopPlaying).
    virtual void PlayEnded(PlayEnd end) = 0;
    // What a file lost on its way to the output, told when it ends: bytes
    // that are no whole packets (before its first packet, a cut last
    // packet: the output gets whole packets only), and the end it had when
    // it was opened when the play found it ending earlier (cut shorter while
    // it played, or unreadable from there on).
    struct FileLoss {
        std::string path;
        uint64_t leftOut = 0;
        uint64_t length = 0;  // when it was opened
        uint64_t ended = 0;   // where its bytes ended; below length when it ended early
    };
    virtual void FileLost(const FileLoss& loss) = 0;
};

// What the natural end is waiting for, at each of its steps (tests).
struct DrainProgress {
    uint64_t pending = 0;              // bytes handed over that the output has not played yet
    uint32_t rateKbps = 0;             // the rate in force
    std::chrono::milliseconds left{};  // until the wait gives up
};

// The part of a file a play takes: bytes [begin, end), begin on a packet of
// the file's grid. The whole file by default, to its end as it grows.
struct PlayWindow {
    uint64_t begin = 0;
    uint64_t end = UINT64_MAX;
};

class PlayThread {
public:
    struct Setup {
        PlayMode mode = PLAY_SINGLE;
        PlayOutput output = PlayOutput::None;
        PlayRows* rows = nullptr;
        ui::WindowHandle window;         // the rows' window: every PlayRows call is a send to it
        // Restarts and changes of file keep every PID's continuity counter
        // running and flag the PCR's jump (ContinuityRewriter). Off in the dialogs.
        bool seamless = false;
        // Each file goes out at one rate at or above its peak between PCRs,
        // each packet in the slot its PCRs give, null packets between
        // (PcrPacer); a file that cannot be paced plays at its row's rate.
        // Off in the dialogs, which keep one rate per file.
        bool pcrPaced = false;
        // By a row's path: the part of its file to play, each time it plays
        // (a loop's restart goes back to the window's begin). Progress,
        // lengths and losses count within the window. Empty in the dialogs.
        std::map<std::string, PlayWindow> windows;
    };

    PlayThread() = default;
    // Joins a thread still running; the caller has stopped the play first.
    ~PlayThread();
    PlayThread(const PlayThread&) = delete;
    PlayThread& operator=(const PlayThread&) = delete;

    // Starts a play run. The caller has opened the output and set StopFlag
    // to 0. False when the thread could not be started or the last one has
    // not been joined yet.
    bool Start(const Setup& setup);
    // True from Start until the thread has done its last step.
    bool Running() const { return state_->running.load(std::memory_order_acquire); }
    PlayEnd LastEnd() const { return state_->lastEnd.load(std::memory_order_acquire); }
    // Joins a thread that has ended; a no-op while it runs or when none.
    void Reap();
    // Joins; StopFlag must be 1 and the output closed, so every wait of the
    // thread is short, save a file's system call that does not return (see
    // Abandon).
    void Join();
    // From now on every PlayRows call fails at once and the thread ends.
    void Detach() { state_->detached.store(true, std::memory_order_release); }
    // Detach, and lets the thread go without joining it: for a thread held
    // in a file's system call after the bounded wait for it. It touches
    // nothing of this object and makes no call to the output any more.
    void Abandon();

    // Tests: runs on the play thread before each block is handed over (hold
    // a play at a known point).
    static void SetBlockHook(std::function<void()> hook);
    // Tests: runs on the play thread at each step of the natural end's wait.
    static void SetDrainHook(std::function<void(const DrainProgress&)> hook);

private:
    // What the thread shares with this object; the thread holds its own
    // reference, so an abandoned thread outlives it safely.
    struct State {
        std::atomic<bool> running{false};
        std::atomic<bool> detached{false};
        std::atomic<PlayEnd> lastEnd{PlayEnd::None};
    };
    static void Run(std::shared_ptr<State> state, Setup setup);
    static bool Ui(State& state, const Setup& setup, const std::function<void(PlayRows&)>& call);

    std::thread thread_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};
