#include "machine/asi_card.h"

#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "machine/machine_log.h"

namespace machine {
namespace {

using Int128 = unsigned __int128;

// A paced byte stream (an output that is not datagrams, a capture) moves
// in steps of this much time's worth of bytes, and at least seven packets:
// the engine wakes some 500 times a second, whatever the rate.
constexpr int64_t STEP_NS = 2'000'000;
constexpr size_t MIN_STEP_BYTES = UDP_DATAGRAM_BYTES;
constexpr int64_t MAX_WAIT_NS = 5'000'000;          // a virtual clock is re-read this often
constexpr int64_t IDLE_WAIT_NS = 100'000'000;       // on the real clock, a wait that nothing else bounds
constexpr int64_t ARRIVING_POLL_NS = STEP_NS;       // an arriving (udp) input is polled this often
constexpr size_t UNPACED_CAPTURE_TARGET = 2 * CARD_BLOCK_SIZE;
constexpr size_t IO_CHUNK = 256 * 1024;             // largest binding call
constexpr uint64_t MAX_DELIVERED_LOG = 4096;
// A paced datagram output's wake-up (real clock only) is set this much
// before the datagram is due, at most a quarter of its time, and spins
// whatever is left: a timed wake-up alone comes tens of µs late, and
// irregularly. Datagrams shorter than SPIN_MIN_STEP_NS (above about 105
// Mbit/s) get plain waits.
constexpr int64_t SPIN_NS = 50'000;
constexpr int64_t SPIN_MIN_STEP_NS = 100'000;
// Datagrams that may wait for company leave in calls about a millisecond
// apart, but one with a PCR leaves on its time (PCR_EARLY_NS). A block's
// DMA, a few hundred µs of copying, waits while such a datagram is due
// within DMA_QUIET_NS and the FIFO holds two blocks or more.
constexpr int64_t DMA_QUIET_NS = 500'000;

// A reading of SteadyNowNs as a steady_clock time point.
std::chrono::steady_clock::time_point SteadyPoint(int64_t ns) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(ns)));
}

bool Named(uint32_t offset) {
    switch (offset) {
    case REG_DELAY: case REG_INTCSR: case REG_DMA_ADDR: case REG_DMA_LEN: case REG_DMA_START:
    case REG_WIN_ADDR: case REG_WIN_WDATA: case REG_WIN_RDATA: case REG_WIN_CMD: case REG_AUX_MASK:
    case REG_XFER_SETUP: case REG_OUT_RATE: case REG_RUN: case REG_HW_VERSION: case REG_IN_STATUS:
    case REG_RESET: case REG_DIRECTION: case REG_SDRAM_CTRL: case REG_SDRAM_READ_CFG: case REG_SDRAM_WRITE_CFG:
        return true;
    default:
        return false;
    }
}

// Bytes due `ns` after the start of a schedule at `bitsPerSecond`.
uint64_t BytesAt(int64_t ns, uint64_t bitsPerSecond) {
    if (ns <= 0) return 0;
    return static_cast<uint64_t>(Int128(ns) * bitsPerSecond / 8'000'000'000ull);
}
// Nanoseconds after the start at which `bytes` are due (rounded up).
int64_t TimeFor(uint64_t bytes, uint64_t bitsPerSecond) {
    Int128 num = Int128(bytes) * 8'000'000'000ull;
    return static_cast<int64_t>((num + bitsPerSecond - 1) / bitsPerSecond);
}
// The bytes of one step of a paced byte stream at `bitsPerSecond`.
uint64_t StepBytes(uint64_t bitsPerSecond) {
    return std::max<uint64_t>(MIN_STEP_BYTES, BytesAt(STEP_NS, bitsPerSecond));
}

std::string Hex(uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
    return b;
}

}  // namespace

// ---- Ring ----

void AsiCard::Ring::Init(size_t c) {
    // Left uninitialised: the card's memory holds whatever it holds until written.
    buf.reset(new uint8_t[c]);
    cap = c;
    head = size = 0;
}

size_t AsiCard::Ring::Push(const uint8_t* p, size_t n) {
    n = std::min(n, Free());
    size_t tail = (head + size) % cap;
    size_t first = std::min(n, cap - tail);
    std::memcpy(buf.get() + tail, p, first);
    std::memcpy(buf.get(), p + first, n - first);
    size += n;
    return n;
}

void AsiCard::Ring::Peek(uint8_t* dst, size_t n) const {
    size_t first = std::min(n, cap - head);
    std::memcpy(dst, buf.get() + head, first);
    std::memcpy(dst + first, buf.get(), n - first);
}

void AsiCard::Ring::Drop(size_t n) {
    head = (head + n) % cap;
    size -= n;
}

const uint8_t* AsiCard::Ring::Contiguous(size_t n) const { return head + n <= cap ? buf.get() + head : nullptr; }

uint8_t* AsiCard::Ring::FreeContiguous(size_t n) {
    const size_t tail = (head + size) % cap;
    return n <= Free() && tail + n <= cap ? buf.get() + tail : nullptr;
}

// ---- the card ----

AsiCard::AsiCard(CardOptions options) : m_opt(std::move(options)) {
    m_input = m_opt.input ? std::move(m_opt.input) : OpenInput(ParsedInputBinding{});
    m_out = m_opt.output ? std::move(m_opt.output) : OpenOutput(ParsedOutputBinding{});
    m_clock = m_opt.clock ? m_opt.clock : CardClock(SteadyNowNs);
    m_capture.Init(std::max<size_t>(m_opt.captureFifoBytes, CARD_BLOCK_SIZE));
    m_output.Init(CARD_OUT_FIFO_BYTES);
    m_window.assign(CARD_WINDOW_REGISTERS, 0);
    m_regs[REG_HW_VERSION / 4] = m_opt.hwVersion;
}

AsiCard::~AsiCard() { Detach(); }

bus::PciSlot AsiCard::Attach() {
    {
        std::lock_guard lock(m_mutex);
        if (m_engine.joinable() || m_stop) return m_slot;
    }
    {
        // The input's schedule and first window start now, on the caller's
        // clock reading, not whenever the engine thread gets going.
        std::lock_guard lock(m_mutex);
        m_inStart = Now();
        m_windowEnd = m_inStart + CARD_MEASURE_WINDOW_NS;
    }
    // The engine runs before the card is on the bus: the PnP manager may start
    // the driver (and the driver arm a block) inside PciAttach.
    m_engine = std::thread([this] { Engine(); });
    m_attached.store(true);
    bus::PciFunctionDesc desc;
    desc.hardwareId = CARD_HARDWARE_ID;
    desc.ports = this;
    desc.portLength = CARD_PORT_LENGTH;
    desc.memoryLength = CARD_MEMORY_LENGTH;
    desc.hasInterrupt = true;
    bus::PciSlot slot = bus::PciAttach(desc);
    bus::PciResources res;
    for (auto& f : bus::PciEnumerate())
        if (f.slot == slot) res = f.resources;
    {
        std::lock_guard lock(m_mutex);
        m_slot = slot;
        m_resources = res;
    }
    UpdateLine();  // a request raised during the arrival
    return slot;
}

void AsiCard::Detach() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
        m_kicked = true;
    }
    m_kick.notify_all();
    if (m_engine.joinable()) m_engine.join();
    // Only now off the bus: a stopped engine can no longer raise the line
    // after the bus has lowered it.
    if (m_attached.exchange(false)) bus::PciUnplug(m_slot);
    // Unplugged or gone with handles still open: no LastClose will come.
    CloseBindings();
}

bool AsiCard::FirstOpen() {
    if (m_opt.bindings.Empty()) return true;
    auto opened = m_opt.bindings.Open();
    if (!opened) return false;
    std::unique_ptr<InputBinding> nullInput;
    std::unique_ptr<OutputBinding> nullOutput;
    {
        std::unique_lock lock(m_mutex);
        m_bindingIdle.wait(lock, [&] { return !m_bindingBusy; });
        if (opened->input) {
            nullInput = std::exchange(m_input, std::move(opened->input));
            // A paced input's schedule starts with its binding.
            m_inStart = Now();
            m_inDelivered = 0;
            m_counters.rtp = {};
        }
        if (opened->output) nullOutput = std::exchange(m_out, std::move(opened->output));
        m_claims = std::move(opened->claims);
        m_bound = true;
        m_kicked = true;
    }
    m_kick.notify_one();
    return true;
}

void AsiCard::LastClose() { CloseBindings(); }

void AsiCard::CloseBindings() {
    std::unique_ptr<InputBinding> input;
    std::unique_ptr<OutputBinding> output;
    std::vector<std::unique_ptr<BindingClaim>> claims;
    {
        std::unique_lock lock(m_mutex);
        if (!m_bound) return;
        m_bindingIdle.wait(lock, [&] { return !m_bindingBusy; });
        if (m_opt.bindings.HasInput()) {
            input = std::exchange(m_input, OpenInput(ParsedInputBinding{}));
            m_inStart = Now();
            m_inDelivered = 0;
            m_counters.rtp = {};
        }
        if (m_opt.bindings.HasOutput()) output = std::exchange(m_out, OpenOutput(ParsedOutputBinding{}));
        claims = std::move(m_claims);
        m_bound = false;
        m_kicked = true;
    }
    m_kick.notify_one();
    // The socket or file closes before the claim goes: the next holder
    // never shares it with us.
    input.reset();
    output.reset();
    claims.clear();
}

bool AsiCard::BindingsOpen() {
    std::lock_guard lock(m_mutex);
    return m_bound;
}

uint32_t AsiCard::ReadPort32(uint32_t offset) {
    std::lock_guard lock(m_mutex);
    if (offset % 4 != 0 || !Named(offset)) return 0;
    if (auto it = m_forced.find(offset); it != m_forced.end()) return it->second;
    switch (offset) {
    case REG_DELAY: return 0;
    case REG_INTCSR: return m_intRequest ? INTCSR_REQUEST : m_intEnabled ? INTCSR_ARMED : 0;
    case REG_IN_STATUS: return m_inStatus;
    default: return m_regs[offset / 4];
    }
}

void AsiCard::WritePort32(uint32_t offset, uint32_t value) {
    bool lineMayChange = false;
    // Runs last, whichever way the write ends.
    struct AfterWrite {
        std::shared_ptr<const PortWriteHook> hook;
        uint32_t offset, value;
        ~AfterWrite() {
            if (hook) (*hook)(offset, value);
        }
    } after{nullptr, offset, value};
    {
        std::lock_guard lock(m_mutex);
        if (offset == REG_DELAY) {
            // A million of these make one delay: count them, keep nothing.
            ++m_delayWrites;
            return;
        }
        after.hook = m_writeHook;
        if (m_recordWrites) m_writes.push_back({offset, value});
        if (offset % 4 != 0 || !Named(offset)) return;
        switch (offset) {
        case REG_HW_VERSION:
        case REG_IN_STATUS:
        case REG_WIN_RDATA:
            return;  // read-only
        case REG_INTCSR:
            m_regs[offset / 4] = value;
            m_intEnabled = (value & INTCSR_ARMED) != 0;
            // Writing a value without bit 0 withdraws a pending request
            // (0 acknowledges and disarms; 2 re-arms for the next block).
            if (!(value & 1) && m_intRequest) {
                m_intRequest = false;
                lineMayChange = true;
            }
            break;
        case REG_DMA_START:
            m_regs[offset / 4] = value;
            // A new start replaces a block not yet done.
            if (value == DMA_START_TO_HOST || value == DMA_START_FROM_HOST) {
                m_block = value == DMA_START_TO_HOST ? Block::ToHost : Block::FromHost;
                m_blockAddress = m_regs[REG_DMA_ADDR / 4];
                m_blockLength = m_regs[REG_DMA_LEN / 4];
                m_loggedNoSdram = false;
            }
            break;
        case REG_WIN_CMD:
            m_regs[offset / 4] = value;
            if (uint32_t a = m_regs[REG_WIN_ADDR / 4]; value == WIN_CMD_WRITE) {
                if (a < m_window.size()) m_window[a] = m_regs[REG_WIN_WDATA / 4];
            } else if (value == WIN_CMD_READ) {
                m_regs[REG_WIN_RDATA / 4] = a < m_window.size() ? m_window[a] : 0;
            }
            break;
        case REG_WIN_WDATA:
        case REG_SDRAM_CTRL:
        case REG_SDRAM_READ_CFG:
        case REG_SDRAM_WRITE_CFG:
            m_regs[offset / 4] = value;
            SdramWriteLocked(offset, value);
            break;
        case REG_RESET:
            m_regs[offset / 4] = value;
            if (value == 0) {
                PulseResetLocked();
                lineMayChange = true;
            }
            break;
        default:
            m_regs[offset / 4] = value;
            break;
        }
        m_kicked = true;
    }
    m_kick.notify_one();
    if (lineMayChange) UpdateLine();
}

void AsiCard::SdramWriteLocked(uint32_t offset, uint32_t value) {
    // Once in service the memory stays so: the transfer prelude strobes the
    // same control bits and must not take it out again.
    if (m_sdramReady) return;
    if (offset == REG_SDRAM_CTRL) {
        if (value == 4) m_sdramStep = 1;                            // precharge
        else if (value == 8 && m_sdramStep >= 1) m_sdramStep = 2;   // refresh
        else if (value == 0x80 && m_sdramStep >= 2) m_sdramStep = 3;  // mode set
    } else if (offset == REG_WIN_WDATA && value == 1 && m_sdramStep == 3) {
        m_sdramReady = true;
    }
}

void AsiCard::PulseResetLocked() {
    // Nothing of an earlier run may reach the next: no armed block, no
    // pending request, empty FIFOs, the output schedule starts afresh.
    m_block = Block::None;
    m_intRequest = false;
    m_intEnabled = false;
    m_capture.Clear();
    m_output.Clear();
    m_outActive = false;
    m_wasCapturing = false;
}

void AsiCard::UpdateLine() {
    // Held across reading the state and setting the level, so that two
    // threads cannot apply their levels in the opposite order. Recursive: the
    // bus may call the line listener, and through it an interrupt service
    // routine that acknowledges us, on this very thread.
    std::lock_guard order(m_lineMutex);
    bool level;
    int line;
    {
        std::lock_guard lock(m_mutex);
        level = m_intRequest || m_forceLine;
        line = m_resources.interruptLine;
    }
    if (line < 0 || !m_attached.load()) return;
    bus::SetLineLevel(line, level);
}

void AsiCard::InputSkippedLocked(uint64_t n, size_t intoPacket) {
    m_counters.inputBytes += n;
    m_windowBytes += n;
    m_inPos += n;
    // Whole packets from the source's first byte: locked, on the grid the
    // source names. The bytes passed over are not known.
    m_windowSync = true;
    m_syncSize = 188;
    m_syncPhase = (m_inPos % 188 + 188 - intoPacket % 188) % 188;
    m_inGrid.Forget();
    m_wasCapturing = false;
}

void AsiCard::InputBytesLocked(const uint8_t* p, size_t n, bool mayCapture) {
    m_counters.inputBytes += n;
    m_windowBytes += n;
    // Lock: the packet grid, in a run of sync bytes that ends in these bytes
    // (it may begin in the chunks before).
    if (!m_windowSync) {
        if (const TsGrid grid = m_inGrid.Search(p, n, m_inPos); grid.packetSize != 0) {
            m_windowSync = true;
            m_syncSize = static_cast<uint64_t>(grid.packetSize);
            m_syncPhase = grid.phase % m_syncSize;
        }
    }
    m_inGrid.Keep(p, n);
    const uint64_t chunkStart = m_inPos;
    m_inPos += n;
    bool capturing = mayCapture && m_regs[REG_RUN / 4] == 1 && m_regs[REG_DIRECTION / 4] == 1 && m_sdramReady;
    size_t skip = 0;
    if (capturing && !m_wasCapturing && m_syncSize != 0) {
        // A capture begins on a packet edge of a locked stream, so that a
        // recording starts with a whole packet. Without lock: the bytes as they come.
        uint64_t into = (chunkStart + m_syncSize - m_syncPhase) % m_syncSize;
        skip = into == 0 ? 0 : static_cast<size_t>(m_syncSize - into);
        if (skip >= n) return;  // the edge is in a later chunk
    }
    m_wasCapturing = capturing;
    if (capturing) {
        size_t pushed = m_capture.Push(p + skip, n - skip);
        m_counters.overflowBytes += n - skip - pushed;
    }
}

void AsiCard::CloseWindowLocked() {
    uint64_t count = std::min<uint64_t>(m_windowBytes / 188, CARD_RATE_COUNT_MAX);
    m_inStatus = (m_windowSync ? IN_STATUS_LOCK : 0) | static_cast<uint32_t>(count);
    m_windowBytes = 0;
    m_windowSync = false;
    ++m_counters.windowsClosed;
    m_events.notify_all();
}

bool AsiCard::DmaLocked() {
    if (m_block == Block::None) return false;
    bool toHost = m_block == Block::ToHost;
    Ring& fifo = toHost ? m_capture : m_output;
    const uint64_t addr = m_blockAddress;
    const uint32_t len = m_blockLength;
    auto who = [&] { return "card " + std::to_string(m_slot) + ": "; };
    if (len == 0 || len > fifo.cap) {
        MachineLog(who() + (toHost ? "card-to-host" : "host-to-card") + " block of " + std::to_string(len) +
                   " bytes cannot be moved (the FIFO holds " + std::to_string(fifo.cap) + "); not performed");
        m_block = Block::None;
        ++m_counters.refusedBlocks;
        return false;
    }
    if (!m_sdramReady) {
        if (!m_loggedNoSdram) {
            m_loggedNoSdram = true;
            MachineLog(who() + "block armed before the card memory was initialised; it waits");
        }
        return false;
    }
    if (toHost ? fifo.size < len : fifo.Free() < len) return false;

    bool moved;
    const uint8_t* data;
    if (toHost) {
        data = fifo.Contiguous(len);
        if (!data) {
            m_stage.resize(len);
            fifo.Peek(m_stage.data(), len);
            data = m_stage.data();
        }
        moved = bus::DmaToHost(addr, data, len);
    } else if (uint8_t* room = fifo.FreeContiguous(len)) {
        // Straight into the FIFO (block-sized pushes keep its free space in one piece).
        moved = bus::DmaFromHost(addr, room, len);
        data = room;
    } else {
        m_stage.resize(len);
        moved = bus::DmaFromHost(addr, m_stage.data(), len);
        data = m_stage.data();
    }
    if (!moved) {
        // User mode can program these registers; the card must never reach
        // memory that no DMA adapter gave out.
        MachineLog(who() + (toHost ? "card-to-host" : "host-to-card") + " block [" + Hex(addr) + ", " +
                   Hex(addr + len) + ") is outside host DMA memory; not performed");
        m_block = Block::None;
        ++m_counters.refusedBlocks;
        return false;
    }
    if (toHost) {
        fifo.Drop(len);
        ++m_counters.blocksToHost;
    } else {
        if (data == m_stage.data()) fifo.Push(data, len);
        else fifo.Commit(len);
        ++m_counters.blocksFromHost;
    }
    if (m_opt.logBlocks) {
        if (m_delivered.size() >= MAX_DELIVERED_LOG)
            m_delivered.erase(m_delivered.begin(), m_delivered.begin() + MAX_DELIVERED_LOG / 2);
        m_delivered.push_back({addr, len, toHost, BlockChecksum(data, len)});
    }
    m_block = Block::None;
    if (!m_intEnabled) return false;
    m_intRequest = true;
    return true;
}

void AsiCard::Engine() {
    std::vector<uint8_t> inBuf(IO_CHUNK);
    const bool pace = m_opt.pace;
    // On the steady clock the card's waits are the schedule's own; a test's
    // clock is only re-read now and then.
    const bool realClock = !m_opt.clock;
    // The kernel may add its default timer slack (50 µs) to every wake-up of
    // this thread; output pacing wants them on time.
    if (pace && realClock) ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    std::unique_lock lock(m_mutex);

    // Runs a binding call with the lock dropped; the bindings stay in place
    // meanwhile (FirstOpen and CloseBindings wait for it).
    auto unlocked = [&](auto&& call) { RunBindingUnlocked(lock, m_bindingBusy, m_bindingIdle, call); };
    // Reads n bytes from the input with the lock dropped and feeds them in.
    auto readInput = [&](size_t n, bool mayCapture = true) -> size_t {
        InputBinding* input = m_input.get();
        size_t got = 0;
        unlocked([&] { got = input->Read(inBuf.data(), n); });
        if (got) InputBytesLocked(inBuf.data(), got, mayCapture);
        if (RtpCounts rtp = input->Rtp(); rtp.datagrams > 0) m_counters.rtp = rtp;
        return got;
    };
    // A paced input's n bytes that nobody captures: passed over where the
    // source can do that, else read and only measured.
    auto passInput = [&](uint64_t n) {
        InputBinding* input = m_input.get();
        std::optional<size_t> into;
        unlocked([&] { into = input->Skip(n); });
        if (into) {
            InputSkippedLocked(n, *into);
            return;
        }
        while (n > 0) {
            const size_t k = static_cast<size_t>(std::min<uint64_t>(n, IO_CHUNK));
            readInput(k, false);
            n -= k;
        }
    };

    while (!m_stop) {
        ++m_counters.enginePasses;
        int64_t now = Now();
        bool raise = false;
        // Re-read each pass: the input's binding opens and closes with the host's handles.
        const uint64_t inRate = m_input->RateBitsPerSecond();

        // ---- ASI input ----
        const bool capturing = m_regs[REG_RUN / 4] == 1 && m_regs[REG_DIRECTION / 4] == 1 && m_sdramReady;
        // The bytes of a paced input that came before this pass saw a
        // capture begin are not the capture's.
        const bool captureBegins = capturing && !m_engineCapturing;
        m_engineCapturing = capturing;
        if (!pace && inRate > 0) {
            // As fast as the capture FIFO takes it; keep two blocks ready.
            if (capturing && m_capture.size < UNPACED_CAPTURE_TARGET)
                readInput(std::min(IO_CHUNK, UNPACED_CAPTURE_TARGET - m_capture.size));
        } else if (inRate > 0) {
            // After a stall of more than a second (a suspended machine) the
            // input's bytes of that time are gone; pick the schedule up again.
            if (BytesAt(now - m_inStart, inRate) - m_inDelivered > inRate / 8) {
                m_inStart = now - TimeFor(m_inDelivered, inRate);
                if (m_windowEnd < now) m_windowEnd = now;
            }
            for (;;) {
                int64_t upTo = std::min(now, m_windowEnd);
                uint64_t due = BytesAt(upTo - m_inStart, inRate) - m_inDelivered;
                if (due > 0 && (!capturing || captureBegins)) {
                    // Nobody takes these: measured only, window by window.
                    passInput(due);
                    m_inDelivered += due;
                    continue;
                }
                if (due > 0) {
                    size_t n = std::min<uint64_t>(due, IO_CHUNK);
                    readInput(n);
                    m_inDelivered += n;
                    continue;
                }
                if (now >= m_windowEnd) {
                    CloseWindowLocked();
                    m_windowEnd += CARD_MEASURE_WINDOW_NS;
                    continue;
                }
                break;
            }
        } else if (m_input->Arrives()) {
            for (int i = 0; i < 16 && readInput(IO_CHUNK) == IO_CHUNK; ++i) {
            }
        }
        if (!(pace && inRate > 0)) {
            while (now >= m_windowEnd) {
                CloseWindowLocked();
                m_windowEnd += CARD_MEASURE_WINDOW_NS;
            }
        }

        // ---- DMA, then the ASI output, then DMA again (room may have appeared) ----
        auto dma = [&](int64_t at) {
            const bool quiet = m_outActive && m_outPcr && *m_outPcr >= m_outSent &&
                               m_outStart + TimeFor(*m_outPcr, uint64_t(m_outRateAtStart) * 8) - at < DMA_QUIET_NS &&
                               m_output.size >= 2 * CARD_BLOCK_SIZE;
            if (!quiet) raise |= DmaLocked();
        };
        dma(now);
        const uint32_t rate = m_regs[REG_OUT_RATE / 4];
        const bool playing = m_regs[REG_RUN / 4] == 1 && m_regs[REG_DIRECTION / 4] == 0 && (rate > 0 || !pace);
        // The bytes go to the binding from the FIFO itself: only this thread
        // writes its memory, and a reset meanwhile only moves its indices.
        auto play = [&](size_t n) {
            const size_t first = std::min(n, m_output.cap - m_output.head);
            const uint8_t* a = m_output.buf.get() + m_output.head;
            const uint8_t* b = m_output.buf.get();
            m_output.Drop(n);
            m_counters.outputBytes += n;
            OutputBinding* output = m_out.get();
            unlocked([&] {
                output->Write(a, first);
                if (n > first) output->Write(b, n - first);
            });
        };
        if (!playing) {
            m_outActive = false;
        } else if (!pace) {
            while (m_output.size > 0 && !m_stop) {
                play(std::min(m_output.size, IO_CHUNK));
                raise |= DmaLocked();
            }
        } else {
            if (m_outActive && rate != m_outRateAtStart) m_outActive = false;  // a new rate, a new schedule
            if (!m_outActive && m_output.size > 0) {
                m_outActive = true;
                m_outPcr.reset();
                m_outGrid = {};  // positions count from the new start
                m_outStart = now;
                m_outSent = 0;
                m_outRateAtStart = rate;
                ++m_counters.outputStarts;
            }
            if (m_outActive) {
                const uint64_t bits = uint64_t(rate) * 8;
                for (;;) {
                    // A udp:// output's datagram goes when its first byte is due.
                    const uint64_t due = BytesAt(now - m_outStart, bits);
                    const uint64_t playTo = PlayTo(due, m_outSent, m_out->Datagram(), m_out->Held());
                    size_t n = static_cast<size_t>(std::min<uint64_t>({playTo - m_outSent, m_output.size, IO_CHUNK}));
                    if (n > 0) {
                        play(n);
                        m_outSent += n;
                        if (!m_outActive || m_regs[REG_OUT_RATE / 4] != rate) break;  // reset or new rate meanwhile
                        continue;
                    }
                    if (due > m_outSent) {
                        // The FIFO ran dry: the line idles, the bytes that
                        // were due are missing, and the schedule starts
                        // again with the next byte that arrives.
                        m_counters.underflowBytes += due - m_outSent;
                        m_outActive = false;
                    }
                    break;
                }
            }
        }
        dma(Now());

        if (raise) {
            lock.unlock();
            UpdateLine();
            lock.lock();
            m_events.notify_all();
            continue;
        }

        m_events.notify_all();

        // ---- sleep until the next step is due or a port write arrives ----
        int64_t deadline = std::min(now + (realClock ? IDLE_WAIT_NS : MAX_WAIT_NS), m_windowEnd);
        if (inRate == 0 && m_input->Arrives()) deadline = std::min(deadline, now + ARRIVING_POLL_NS);
        if (pace && inRate > 0 && capturing) {
            // A capture needs the input's bytes as they come (a block
            // completes when they are there), step by step; an input nobody
            // captures is only measured, window by window.
            deadline = std::min(deadline, m_inStart + TimeFor(m_inDelivered + StepBytes(inRate), inRate));
        }
        // How closely the wake-up's time matters: Batch, a plain wait, for
        // all but an output's datagrams that must leave on time.
        using Timing = NextSend::Timing;
        Timing timing = Timing::Batch;
        bool pcrItself = false;  // the send is the PCR's own datagram
        if (pace && m_outActive) {
            // A udp:// output: wake when the next datagram's first byte is
            // due. A byte stream: when the step holding the next byte is
            // complete. (Waking one step after the bytes played so far would
            // carry every wake-up's lateness into the next one.)
            const uint64_t bits = uint64_t(m_outRateAtStart) * 8;
            const size_t datagram = m_out->Datagram();
            NextSend send;
            if (datagram > 0) {
                const uint64_t next = PlayTo(BytesAt(now - m_outStart, bits), m_outSent, datagram, m_out->Held());
                send = NextDatagramSend(next, datagram, BytesAt(m_out->MayWaitNs(), bits), BytesAt(PCR_EARLY_NS, bits),
                                        m_output.Pending(m_outSent), m_outGrid);
            } else {
                const uint64_t step = StepBytes(bits);
                send = {(m_outSent / step + 1) * step, Timing::Batch};
            }
            m_outPcr = send.pcr;
            int64_t outDeadline = m_outStart + TimeFor(send.at, bits);
            if (outDeadline <= deadline) {
                deadline = outDeadline;
                timing = send.timing;
                pcrItself = send.pcr && *send.pcr == send.at;
            }
        }
        if (!m_kicked && deadline > now) {
            // (timing other than Batch: the schedule is active, its rate not 0)
            const int64_t stepNs = timing == Timing::Each ? TimeFor(m_out->Datagram(), uint64_t(m_outRateAtStart) * 8) : 0;
            if (!realClock) {
                m_kick.wait_for(lock, std::chrono::nanoseconds(deadline - now));
            } else if (timing == Timing::Pcr) {
                if (deadline - now > PCR_EARLY_NS)
                    m_kick.wait_until(lock, SteadyPoint(deadline - PCR_EARLY_NS), [&] { return m_kicked || m_stop; });
                if (!m_kicked && !m_stop) {
                    lock.unlock();
                    SleepUntilClosely(deadline, pcrItself);
                    lock.lock();
                }
            } else if (timing == Timing::Each && stepNs >= SPIN_MIN_STEP_NS) {
                // Sleep to a little before the datagram, then spin the rest
                // with the lock free.
                const int64_t early = std::min(SPIN_NS, stepNs / 4);
                if (deadline - now > early)
                    m_kick.wait_until(lock, SteadyPoint(deadline - early), [&] { return m_kicked || m_stop; });
                if (!m_kicked && !m_stop) {
                    lock.unlock();
                    while (Now() < deadline) {
                    }
                    lock.lock();
                }
            } else if (timing == Timing::Each) {
                // The next datagram is due within its own short time: a plain
                // sleep with the lock free costs less than a wait on the
                // condition, and a port write meanwhile is seen a datagram later.
                lock.unlock();
                const timespec until{static_cast<time_t>(deadline / 1'000'000'000),
                                     static_cast<long>(deadline % 1'000'000'000)};
                while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
                }
                lock.lock();
            } else {
                // Until the deadline itself: this pass's own work since `now`
                // must not push the next one later.
                m_kick.wait_until(lock, SteadyPoint(deadline));
            }
        }
        m_kicked = false;
    }
}

// ---- hooks ----

void AsiCard::RecordPortWrites(bool on) {
    std::lock_guard lock(m_mutex);
    m_recordWrites = on;
}

std::vector<PortWriteRecord> AsiCard::TakePortWrites() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_writes, {});
}

void AsiCard::SetPortWriteHook(PortWriteHook hook) {
    std::lock_guard lock(m_mutex);
    m_writeHook = hook ? std::make_shared<const PortWriteHook>(std::move(hook)) : nullptr;
}

uint64_t AsiCard::DelayWrites() {
    std::lock_guard lock(m_mutex);
    return m_delayWrites;
}

void AsiCard::ForceRegister(uint32_t offset, std::optional<uint32_t> value) {
    std::lock_guard lock(m_mutex);
    if (value) m_forced[offset] = *value;
    else m_forced.erase(offset);
}

void AsiCard::ForceLine(bool asserted) {
    {
        std::lock_guard lock(m_mutex);
        m_forceLine = asserted;
    }
    UpdateLine();
}

std::vector<DeliveredBlock> AsiCard::DeliveredBlocks() {
    std::lock_guard lock(m_mutex);
    return m_delivered;
}

CardCounters AsiCard::CountersLocked() {
    CardCounters c = m_counters;
    c.captureFill = m_capture.size;
    c.outputFill = m_output.size;
    c.sdramReady = m_sdramReady;
    return c;
}

CardCounters AsiCard::Counters() {
    std::lock_guard lock(m_mutex);
    return CountersLocked();
}

bool AsiCard::WaitUntil(const std::function<bool(const CardCounters&)>& pred, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_events.wait_for(lock, timeout, [&] { return pred(CountersLocked()); });
}

bool AsiCard::WaitWindowsClosed(uint64_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_events.wait_for(lock, timeout, [&] { return m_counters.windowsClosed >= count; });
}

uint64_t BlockChecksum(const uint8_t* p, size_t n) {
    // Four independent lanes of 8-byte words, so that the multiplications
    // overlap instead of waiting for each other: the card sums every block
    // it moves, on the thread that paces its output.
    constexpr uint64_t PRIME = 0x100000001b3ull;
    uint64_t h[4] = {0xcbf29ce484222325ull, 0x84222325cbf29ce4ull, 0x9ce484222325cbf2ull, 0x2325cbf29ce48422ull};
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        for (int k = 0; k < 4; ++k) {
            uint64_t w;
            std::memcpy(&w, p + i + 8 * k, 8);
            h[k] = (h[k] ^ w) * PRIME;
        }
    }
    uint64_t r = h[0];
    for (int k = 1; k < 4; ++k) r = (r ^ h[k]) * PRIME;
    for (; i < n; ++i) r = (r ^ p[i]) * PRIME;
    return r;
}

}  // namespace machine
