// The emulated PCI DVB-ASI card.
//
// Port range (0x100 bytes) with the register map below; a level-sensitive
// interrupt line; a bus-master DMA engine that moves one armed block at a time
// between the card's FIFOs and host memory the HAL gave out; an ASI input that
// fills the capture FIFO and measures lock and rate per half-second window; an
// ASI output that plays the output FIFO at REG_OUT_RATE bytes per second.
//
// Threads: port accesses arrive on any thread through the bus; the card's
// engine thread does all data movement and pacing and is the only user of the
// bindings. Test hooks are callable from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "machine/device_bindings.h"
#include "machine/engine_clock.h"
#include "machine/port_binding.h"
#include "platform/kernel/bus.h"
#include "ts/packet_grid.h"

namespace machine {

// ---- the register map (byte offsets into the port range) ----
constexpr uint32_t REG_DELAY = 0x00;
constexpr uint32_t REG_INTCSR = 0x04;
constexpr uint32_t REG_DMA_ADDR = 0x08;
constexpr uint32_t REG_DMA_LEN = 0x0C;
constexpr uint32_t REG_DMA_START = 0x10;
constexpr uint32_t REG_DMA_COUNT = 0x14;  // read-only: the bytes the last block moved
constexpr uint32_t REG_WIN_ADDR = 0x20;
constexpr uint32_t REG_WIN_WDATA = 0x24;
constexpr uint32_t REG_WIN_RDATA = 0x28;
constexpr uint32_t REG_WIN_CMD = 0x2C;
constexpr uint32_t REG_AUX_MASK = 0x40;
constexpr uint32_t REG_XFER_SETUP = 0x44;
constexpr uint32_t REG_OUT_RATE = 0x48;
constexpr uint32_t REG_RUN = 0x4C;
constexpr uint32_t REG_HW_VERSION = 0x50;
constexpr uint32_t REG_IN_STATUS = 0x54;
constexpr uint32_t REG_RESET = 0x58;
constexpr uint32_t REG_DIRECTION = 0x5C;
// The output's own figures, as a line card keeps them for its host (all
// read-only, low 32 bits, counted from the last reset; the host extends
// them): the bytes the ASI output has played, the bytes its FIFO holds, and
// the bytes the line lacked because the FIFO ran dry while it was due to play.
constexpr uint32_t REG_OUT_COUNT = 0x60;
constexpr uint32_t REG_OUT_FILL = 0x64;
constexpr uint32_t REG_OUT_UNDERRUN = 0x68;
// A rate change at a byte of the output: REG_OUT_RATE_NEXT takes the rate
// (bytes per second), writing REG_OUT_RATE_AT arms it for the output count
// (low 32 bits) at which it takes effect; an armed count already reached
// takes effect at once. A write of REG_OUT_RATE, a new arm or a reset
// replaces an armed change.
constexpr uint32_t REG_OUT_RATE_NEXT = 0x6C;
constexpr uint32_t REG_OUT_RATE_AT = 0x70;
constexpr uint32_t REG_SDRAM_CTRL = 0xA0;
constexpr uint32_t REG_SDRAM_READ_CFG = 0xA4;
constexpr uint32_t REG_SDRAM_WRITE_CFG = 0xA8;

constexpr uint32_t DMA_START_TO_HOST = 0x100;  // card-to-host block
constexpr uint32_t DMA_START_FROM_HOST = 1;    // host-to-card block
constexpr uint32_t INTCSR_ARMED = 2;
constexpr uint32_t INTCSR_REQUEST = 3;         // bits 0 and 1: the card requests service
constexpr uint32_t WIN_CMD_WRITE = 6;
constexpr uint32_t WIN_CMD_READ = 5;
constexpr uint32_t IN_STATUS_LOCK = 0x80000000u;

// ---- the card as the bus and the driver see it ----
constexpr const char* CARD_HARDWARE_ID = "PCI\\VEN_10EE&DEV_A510";
constexpr uint32_t CARD_PORT_LENGTH = 0x100;
constexpr uint32_t CARD_MEMORY_LENGTH = 0x10000;
constexpr uint32_t CARD_DEFAULT_HW_VERSION = 0x20090501;
constexpr size_t CARD_BLOCK_SIZE = 0x80000;  // 512 KiB, the unit the driver moves
// The output FIFO holds this many whole blocks: after the block holding the
// last real byte has been taken, that many more blocks must be taken before
// the last real byte has left the ASI output.
constexpr size_t CARD_OUT_FIFO_BLOCKS = 4;
constexpr size_t CARD_OUT_FIFO_BYTES = CARD_OUT_FIFO_BLOCKS * CARD_BLOCK_SIZE;
constexpr size_t CARD_CAPTURE_FIFO_BYTES = 32u << 20;  // the card's SDRAM
constexpr uint32_t CARD_WINDOW_REGISTERS = 0x400;       // internal registers behind the window
constexpr int64_t CARD_MEASURE_WINDOW_NS = 500'000'000; // lock and rate: half a second
// A card-to-host block the capture has begun to fill completes with what it
// holds once the input has brought nothing for this long.
constexpr int64_t CARD_CAPTURE_IDLE_NS = 100'000'000;
constexpr uint32_t CARD_RATE_COUNT_MAX = 0xFFFF;

// Nanoseconds on some monotonic scale; the card paces and measures by it.
using CardClock = std::function<int64_t()>;

struct CardOptions {
    uint32_t hwVersion = CARD_DEFAULT_HW_VERSION;
    std::unique_ptr<InputBinding> input;    // null input when empty
    std::unique_ptr<OutputBinding> output;  // null output when empty
    // Bindings opened only while the host has the card open (its first
    // handle to its last), in place of `input` or `output` (which stay the
    // null ones meanwhile); a card whose binding another process holds
    // refuses the open. Cards built in code usually leave this empty and
    // pass open bindings above, which are the card's for all its life.
    DeviceBindings bindings;
    bool pace = true;                       // false: every port as fast as it can
    CardClock clock;                        // SteadyNowNs when empty; tests drive their own
    size_t captureFifoBytes = CARD_CAPTURE_FIFO_BYTES;
    // Log every block moved with its checksum (DeliveredBlocks), for tests;
    // a machine built from a machine file does not.
    bool logBlocks = true;
};

struct PortWriteRecord {
    uint32_t offset;
    uint32_t value;
};

// The checksum each delivered block is logged with (FNV-1a over 64-bit words
// in four interleaved lanes, then the tail bytes), so that a test can tell
// which block a file holds.
uint64_t BlockChecksum(const uint8_t* p, size_t n);

struct DeliveredBlock {
    uint64_t busAddress;
    uint32_t length;
    bool toHost;        // card-to-host; false: host-to-card
    uint64_t checksum;  // FNV-1a 64 of the bytes moved
};

struct CardCounters {
    uint64_t inputBytes = 0;      // received by the ASI input
    uint64_t overflowBytes = 0;   // dropped: capture FIFO full
    uint64_t outputBytes = 0;     // played out of the ASI output
    uint64_t underflowBytes = 0;  // due at the output but not in its FIFO
    uint64_t rateChangesAt = 0;   // armed rate changes that took effect at their byte
    uint64_t outputStarts = 0;    // times the output schedule began (run, new rate, after an underflow)
    uint64_t blocksToHost = 0;
    uint64_t blocksFromHost = 0;
    uint64_t refusedBlocks = 0;   // outside DMA memory or impossible
    size_t captureFill = 0;
    size_t outputFill = 0;
    uint64_t windowsClosed = 0;   // measurement windows completed
    bool sdramReady = false;
    uint64_t enginePasses = 0;    // two more passes: the engine has seen every earlier port write
    // The input's RTP sequence (datagrams 0: no RTP) and an srt:// input's
    // figures, since its binding last opened (kept after it closes).
    RtpCounts rtp;
    std::optional<SrtCounts> srt;
};

class AsiCard : public bus::PortDecoder {
public:
    explicit AsiCard(CardOptions options = {});
    ~AsiCard() override;  // stops the engine and unplugs
    AsiCard(const AsiCard&) = delete;
    AsiCard& operator=(const AsiCard&) = delete;

    // Plugs the card into the bus and starts its engine. Once.
    bus::PciSlot Attach();
    // Stops the engine and takes the card off the bus (the PnP manager sees
    // a surprise removal). Safe to repeat.
    void Detach();

    bus::PciSlot Slot() const { return m_slot; }
    uint32_t PortBase() const { return m_resources.portBase; }
    int Line() const { return m_resources.interruptLine; }

    // bus::PortDecoder (any thread)
    uint32_t ReadPort32(uint32_t offset) override;
    void WritePort32(uint32_t offset, uint32_t value) override;
    // Opens options.bindings (false: held by another process or failing, as
    // the machine log says); LastClose closes them. The host's threads.
    bool FirstOpen() override;
    void LastClose() override;

    // The process that holds one of options.bindings, when another does (any thread).
    std::optional<BindingHolder> HeldElsewhere() const { return m_opt.bindings.HeldElsewhere(); }
    // True while options.bindings are open (any thread).
    bool BindingsOpen();

    // ---- test hooks ----
    void RecordPortWrites(bool on);  // REG_DELAY writes are counted, not recorded
    std::vector<PortWriteRecord> TakePortWrites();
    uint64_t DelayWrites();
    // Called on the writing thread once each write (REG_DELAY's aside) has
    // taken effect, outside the card's lock, so that it may block or reach
    // the driver; an empty function removes it.
    using PortWriteHook = std::function<void(uint32_t offset, uint32_t value)>;
    void SetPortWriteHook(PortWriteHook hook);
    // What REG_IN_STATUS or REG_INTCSR reads, whatever the card's state; nullopt ends it.
    void ForceRegister(uint32_t offset, std::optional<uint32_t> value);
    // Holds the line asserted (as if the card requested service) or lets go.
    void ForceLine(bool asserted);
    std::vector<DeliveredBlock> DeliveredBlocks();
    CardCounters Counters();
    // Waits until `count` measurement windows have closed in all (bounded).
    bool WaitWindowsClosed(uint64_t count, std::chrono::milliseconds timeout);
    // Waits until the counters satisfy `pred` (bounded); re-checked whenever
    // the engine moved data, finished or refused a block, or closed a window.
    bool WaitUntil(const std::function<bool(const CardCounters&)>& pred, std::chrono::milliseconds timeout);
    // Surprise removal, as Detach.
    void Unplug() { Detach(); }

private:
    // A FIFO of cap bytes whose bytes go round the first `lim` of them: a
    // ring that starts smaller than its capacity grows (up to cap) only when
    // it holds more than ever before, so memory it never needed is never
    // touched. The capture FIFO's 32 MiB are the card's, but a recording
    // that keeps up uses a few blocks of them.
    struct Ring {
        std::unique_ptr<uint8_t[]> buf;
        size_t cap = 0, head = 0, size = 0, lim = 0;
        // start: the bytes first gone round (0: all of cap).
        void Init(size_t c, size_t start = 0);
        size_t Free() const { return cap - size; }
        size_t Push(const uint8_t* p, size_t n);
        void Peek(uint8_t* dst, size_t n) const;
        void Drop(size_t n);
        // Contiguous view of the next n bytes, or null when they wrap.
        const uint8_t* Contiguous(size_t n) const;
        // Room for n bytes after the last in one piece, or null; Commit(n) keeps what was put there.
        uint8_t* FreeContiguous(size_t n);
        void Commit(size_t n) { size += n; }
        void Clear() { head = size = 0; }
        // Goes round at least `need` bytes (at most cap), the bytes held kept in order.
        void Grow(size_t need);
        // The bytes held, the first at schedule position `from`.
        PendingBytes Pending(uint64_t from) const {
            const size_t first = std::min(size, lim - head);
            return {from, buf.get() + head, first, buf.get(), size - first};
        }
    };
    enum class Block { None, ToHost, FromHost };

    // ---- the engine (asi_card_engine.cpp) ----
    using EngineLock = std::unique_lock<std::mutex>;
    // When the engine's next pass is due, and how closely that time matters.
    struct Wake {
        int64_t deadline = 0;
        NextSend::Timing timing = NextSend::Timing::Batch;  // Batch: a plain wait
        bool pcrItself = false;  // the send is the datagram with the PCR itself
        int inputFd = -1;        // a Batch wait ends early when this polls readable
    };
    void Engine();
    // The input's bytes due this pass (read, passed over or polled), and
    // the measurement windows that ended.
    void MoveInput(EngineLock& lock, int64_t now, uint64_t inRate, bool capturing);
    // A paced input's bytes due by now, window by window.
    void ReadPaced(EngineLock& lock, int64_t now, uint64_t inRate, bool capturing, bool captureBegins);
    // An arriving input's reads of this pass came to `got` bytes: when the
    // next read is due (m_inReadAgain; 0: when the input has bytes).
    void NoteArrivals(int64_t now, size_t got);
    // The descriptor the engine may wait on for the input's bytes instead of
    // polling it, or -1.
    int InputReadyFd(uint64_t inRate) const;
    // Reads up to n bytes from the input into the measurement and, when
    // mayCapture, the capture; returns how many came.
    size_t ReadInput(EngineLock& lock, size_t n, bool mayCapture);
    // A paced input's n bytes that nobody captures: passed over where the
    // source can do that, else read and only measured.
    void PassInput(EngineLock& lock, uint64_t n);
    // The armed block's DMA, unless a datagram with a PCR is due within
    // DMA_QUIET_NS of `at` and the FIFO can wait; true: a request was raised.
    bool DmaUnlessPcrDue(int64_t at);
    // The output plays what is due of its FIFO; true: an unpaced output's
    // DMA raised a request on the way.
    bool PlayOutput(EngineLock& lock, int64_t now);
    // A paced output's schedule, started anew when it must be, played to now.
    void PlayPaced(EngineLock& lock, int64_t now, uint32_t rate);
    // The output FIFO's next n bytes into the output binding.
    void Play(EngineLock& lock, size_t n);
    // The bytes a stopped output took from its FIFO to end the packet in
    // progress, into the output binding.
    void PlayTail(EngineLock& lock);
    // How many of the next n bytes may play before an armed rate change's byte.
    size_t UpToRateChange(size_t n) const;
    // An armed rate change whose byte is next takes effect: true when it did.
    bool RateChangeDueLocked();
    // The next pass: the input's next step, the window's end or the output's
    // next send (whose PCR it notes in m_outPcr for the DMA's quiet time).
    Wake NextWake(int64_t now, uint64_t inRate, bool capturing);
    NextSend NextOutputSend(int64_t now);
    // Sleeps to the wake's deadline, or until a port write kicks, as closely
    // as its timing asks: a wait on the condition (a virtual clock, or
    // Batch, a slow stream's datagram), SleepToPcr or SleepPlainly.
    void SleepUntilWake(EngineLock& lock, int64_t now, const Wake& wake);
    // Waits on the kick until `until`; true when no port write or stop came.
    bool WaitForKickUntil(EngineLock& lock, int64_t now, int64_t until);
    // A call with a PCR, or one just before: a wait to PCR_EARLY_NS before
    // it, then a close sleep (spinning its end for the PCR's own datagram).
    void SleepToPcr(EngineLock& lock, int64_t now, const Wake& wake);
    // Until the deadline, the input's descriptor (none: -1) polls readable
    // or a kick (m_kickFd while m_pollWaiting); m_mutex dropped meanwhile.
    void WaitForInputUntil(EngineLock& lock, int fd, int64_t deadline);
    // A datagram due within its own short time: a plain sleep with the lock
    // free costs less than a wait on the condition, and a port write
    // meanwhile is seen a datagram later.
    void SleepPlainly(EngineLock& lock, int64_t deadline);
    // On the steady clock the card's waits are the schedule's own; a test's
    // clock is only re-read now and then.
    bool RealClock() const { return !m_opt.clock; }

    // Closes options.bindings if open: the null ones take their place. Not
    // on the engine thread.
    void CloseBindings();
    // Engine steps, under m_mutex.
    // Bytes the input received; mayCapture false: they came before the
    // engine saw the capture begin, and are only measured.
    void InputBytesLocked(const uint8_t* p, size_t n, bool mayCapture);
    // Bytes a paced input passed over unmade (nobody captures them), the
    // next one intoPacket bytes into a 188-byte packet.
    void InputSkippedLocked(uint64_t n, size_t intoPacket);
    // Closes the measurement window that ends at m_windowEnd; the next one
    // ends a window later.
    void CloseWindowLocked();
    bool DmaLocked();  // true: an interrupt request was raised
    void UpdateLine();
    void SdramWriteLocked(uint32_t offset, uint32_t value);
    void PulseResetLocked();
    // The output stops (run, direction, reset, close): the rest of the
    // packet in progress, as far as the FIFO holds it, goes to m_outTail.
    void EndPacketLocked();
    // REG_OUT_RATE_AT written: armed, or in force at once when its count was reached.
    void ArmRateChangeLocked(uint32_t at);
    CardCounters CountersLocked();
    // A port write or a binding change the engine should see: m_kicked, and
    // the eventfd when the engine polls (the condition is notified after).
    void KickLocked();
    int64_t Now() { return m_clock(); }

    CardOptions m_opt;
    CardClock m_clock;
    bus::PciSlot m_slot = -1;
    bus::PciResources m_resources;
    std::atomic<bool> m_attached{false};

    std::mutex m_mutex;  // registers, FIFOs, counters, hooks
    std::condition_variable m_kick;    // a port write the engine should see
    std::condition_variable m_events;  // windows closed (for waiters)
    bool m_stop = false;
    bool m_kicked = false;
    int m_kickFd = -1;          // an eventfd: kicks an engine that polls the input
    bool m_pollWaiting = false;  // the engine waits in poll, not on m_kick
    std::thread m_engine;

    // registers
    uint32_t m_regs[CARD_PORT_LENGTH / 4] = {};
    std::vector<uint32_t> m_window;
    bool m_intEnabled = false;
    bool m_intRequest = false;
    Block m_block = Block::None;
    uint64_t m_blockAddress = 0;
    uint32_t m_blockLength = 0;
    // SDRAM bring-up: precharge (4), refresh (8), mode set (0x80), then the
    // window data 1 that ends the sequence.
    int m_sdramStep = 0;
    bool m_sdramReady = false;
    bool m_loggedNoSdram = false;

    // The ports' bindings, used by the engine with m_mutex dropped while
    // m_bindingBusy; replaced (FirstOpen, CloseBindings) only when it is not.
    std::unique_ptr<InputBinding> m_input;
    std::unique_ptr<OutputBinding> m_out;
    bool m_bindingBusy = false;
    std::condition_variable m_bindingIdle;
    std::vector<std::unique_ptr<BindingClaim>> m_claims;
    bool m_bound = false;  // options.bindings are open

    // FIFOs
    Ring m_capture, m_output;
    std::vector<uint8_t> m_stage;  // a wrapped block on its way

    // input measurement
    std::vector<uint8_t> m_inBuf;  // the engine's reads from the input
    int64_t m_inStart = 0;        // schedule origin of a paced input
    int64_t m_inLastRead = 0;     // an arriving input's last pass that brought bytes
    int64_t m_inReadAgain = 0;    // its next read (0: once it has bytes)
    uint64_t m_inDelivered = 0;   // bytes read since m_inStart
    int64_t m_windowEnd = 0;
    uint64_t m_windowBytes = 0;
    bool m_windowSync = false;
    TsChunkGrid m_inGrid;  // the bytes received, searched for the grid chunk by chunk
    uint64_t m_inPos = 0;
    uint32_t m_inStatus = 0;
    uint64_t m_syncSize = 0, m_syncPhase = 0;  // packet grid of the last lock; size 0: none yet
    bool m_wasCapturing = false;                // a capture that starts aligns to the grid
    int64_t m_lastCaptureNs = 0;                // when the capture FIFO last took bytes
    // The capture ran and was stopped (run or direction written away from
    // it); until the next run or reset a capture block ends at once with
    // what the FIFO holds. A card that never captured leaves a block waiting.
    bool m_captureStopped = false;
    bool m_engineCapturing = false;             // the engine's last pass saw a capture running

    // output pacing
    bool m_outActive = false;
    int64_t m_outStart = 0;
    uint64_t m_outSent = 0;  // bytes since m_outStart
    uint32_t m_outRateAtStart = 0;
    PacketGrid m_outGrid;  // of a datagram output's bytes
    uint64_t m_outPos = 0;       // bytes the output played since the last reset (REG_OUT_COUNT)
    uint64_t m_outUnderrun = 0;  // bytes the line lacked since the last reset (REG_OUT_UNDERRUN)
    bool m_rateArmed = false;    // REG_OUT_RATE_NEXT takes effect at REG_OUT_RATE_AT
    std::vector<uint8_t> m_outTail;  // the end of a stopped output's packet, still to be written
    bool m_outEnded = false;         // the output stopped: the tail, then the datagram held, go next pass
    std::optional<uint64_t> m_outPcr;  // where the next datagram with a PCR begins, if known

    CardCounters m_counters;

    // hooks
    bool m_recordWrites = false;
    std::vector<PortWriteRecord> m_writes;
    uint64_t m_delayWrites = 0;
    std::shared_ptr<const PortWriteHook> m_writeHook;
    std::map<uint32_t, uint32_t> m_forced;
    bool m_forceLine = false;
    std::vector<DeliveredBlock> m_delivered;

    std::recursive_mutex m_lineMutex;  // orders line updates (see UpdateLine)
};

}  // namespace machine
