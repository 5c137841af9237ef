#include "machine/asi_card.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include <sys/eventfd.h>
#include <unistd.h>

#include "machine/machine_log.h"

namespace machine {
namespace {

constexpr uint64_t MAX_DELIVERED_LOG = 4096;

bool Named(uint32_t offset) {
    switch (offset) {
    case REG_DELAY: case REG_INTCSR: case REG_DMA_ADDR: case REG_DMA_LEN: case REG_DMA_START:
    case REG_DMA_COUNT: case REG_WIN_ADDR: case REG_WIN_WDATA: case REG_WIN_RDATA: case REG_WIN_CMD: case REG_AUX_MASK:
    case REG_XFER_SETUP: case REG_OUT_RATE: case REG_RUN: case REG_HW_VERSION: case REG_IN_STATUS:
    case REG_RESET: case REG_DIRECTION: case REG_SDRAM_CTRL: case REG_SDRAM_READ_CFG: case REG_SDRAM_WRITE_CFG:
    case REG_OUT_COUNT: case REG_OUT_FILL: case REG_OUT_UNDERRUN: case REG_OUT_RATE_NEXT: case REG_OUT_RATE_AT:
        return true;
    default:
        return false;
    }
}

std::string Hex(uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
    return b;
}

}  // namespace

// ---- Ring ----

void AsiCard::Ring::Init(size_t c, size_t start) {
    // Left uninitialised: the card's memory holds whatever it holds until
    // written, and the system gives the process only the pages written.
    buf.reset(new uint8_t[c]);
    cap = c;
    lim = start > 0 ? std::min(start, c) : c;
    head = size = 0;
}

void AsiCard::Ring::Grow(size_t need) {
    const size_t grown = std::min(cap, std::max(need, 2 * lim));
    if (grown <= lim) return;
    if (head + size > lim) {
        // The bytes go round: those from the head to the old end move to the
        // new end, and the wrapped ones stay at the start.
        const size_t end = lim - head;
        std::memmove(buf.get() + grown - end, buf.get() + head, end);
        head = grown - end;
    }
    lim = grown;
}

size_t AsiCard::Ring::Push(const uint8_t* p, size_t n) {
    n = std::min(n, Free());
    if (size + n > lim) Grow(size + n);
    size_t tail = (head + size) % lim;
    size_t first = std::min(n, lim - tail);
    std::memcpy(buf.get() + tail, p, first);
    std::memcpy(buf.get(), p + first, n - first);
    size += n;
    return n;
}

void AsiCard::Ring::Peek(uint8_t* dst, size_t n) const {
    size_t first = std::min(n, lim - head);
    std::memcpy(dst, buf.get() + head, first);
    std::memcpy(dst + first, buf.get(), n - first);
}

void AsiCard::Ring::Drop(size_t n) {
    head = (head + n) % lim;
    size -= n;
}

const uint8_t* AsiCard::Ring::Contiguous(size_t n) const { return head + n <= lim ? buf.get() + head : nullptr; }

uint8_t* AsiCard::Ring::FreeContiguous(size_t n) {
    const size_t tail = (head + size) % lim;
    return n <= lim - size && tail + n <= lim ? buf.get() + tail : nullptr;
}

// ---- the card ----

AsiCard::AsiCard(CardOptions options) : m_opt(std::move(options)) {
    m_input = m_opt.input ? std::move(m_opt.input) : OpenInput(ParsedInputBinding{});
    m_out = m_opt.output ? std::move(m_opt.output) : OpenOutput(ParsedOutputBinding{});
    m_clock = m_opt.clock ? m_opt.clock : CardClock(SteadyNowNs);
    m_capture.Init(std::max<size_t>(m_opt.captureFifoBytes, CARD_BLOCK_SIZE), 2 * CARD_BLOCK_SIZE);
    m_output.Init(CARD_OUT_FIFO_BYTES);
    m_window.assign(CARD_WINDOW_REGISTERS, 0);
    m_regs[REG_HW_VERSION / 4] = m_opt.hwVersion;
    // Without it the engine polls an arriving input, as on a test's clock.
    m_kickFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

AsiCard::~AsiCard() {
    Detach();
    if (m_kickFd >= 0) ::close(m_kickFd);
}

void AsiCard::KickLocked() {
    m_kicked = true;
    if (m_pollWaiting) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_kickFd, &one, sizeof one);
    }
}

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
        KickLocked();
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
            m_counters.srt.reset();
        }
        if (opened->output) nullOutput = std::exchange(m_out, std::move(opened->output));
        m_claims = std::move(opened->claims);
        m_bound = true;
        KickLocked();
    }
    m_kick.notify_one();
    return true;
}

void AsiCard::LastClose() { CloseBindings(); }

void AsiCard::CloseBindings() {
    std::unique_ptr<InputBinding> input;
    std::unique_ptr<OutputBinding> output;
    std::vector<std::unique_ptr<BindingClaim>> claims;
    std::vector<uint8_t> tail;
    {
        std::unique_lock lock(m_mutex);
        if (!m_bound) return;
        m_bindingIdle.wait(lock, [&] { return !m_bindingBusy; });
        // The output bound to the outside ends on a whole packet: what the
        // engine has not written of a stopped packet's end, and the rest of
        // the packet in progress, go to it before it closes.
        if (m_opt.bindings.HasOutput()) {
            EndPacketLocked();
            tail = std::exchange(m_outTail, {});
        }
        if (m_opt.bindings.HasInput()) {
            input = std::exchange(m_input, OpenInput(ParsedInputBinding{}));
            m_inStart = Now();
            m_inDelivered = 0;
            // The network's figures stay as they were until the next open:
            // a recording's summary reads them after its card has closed.
            if (m_counters.srt) m_counters.srt->connected = false;
        }
        if (m_opt.bindings.HasOutput()) output = std::exchange(m_out, OpenOutput(ParsedOutputBinding{}));
        claims = std::move(m_claims);
        m_bound = false;
        KickLocked();
    }
    m_kick.notify_one();
    // The socket or file closes before the claim goes: the next holder
    // never shares it with us.
    if (output && !tail.empty()) output->Write(tail.data(), tail.size());
    if (output) output->EndDatagram();  // what the line played leaves a datagram output too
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
    case REG_OUT_COUNT: return static_cast<uint32_t>(m_outPos);
    case REG_OUT_FILL: return static_cast<uint32_t>(m_output.size);
    case REG_OUT_UNDERRUN: return static_cast<uint32_t>(m_outUnderrun);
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
        case REG_DMA_COUNT:
        case REG_OUT_COUNT:
        case REG_OUT_FILL:
        case REG_OUT_UNDERRUN:
            return;  // read-only
        case REG_OUT_RATE:
            m_regs[offset / 4] = value;
            m_rateArmed = false;  // the rate written takes over from any change armed
            break;
        case REG_OUT_RATE_AT:
            m_regs[offset / 4] = value;
            ArmRateChangeLocked(value);
            break;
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
        case REG_RUN:
        case REG_DIRECTION: {
            const bool wasCapturing = m_regs[REG_RUN / 4] == 1 && m_regs[REG_DIRECTION / 4] == 1;
            const bool wasPlaying = m_regs[REG_RUN / 4] == 1 && m_regs[REG_DIRECTION / 4] == 0;
            m_regs[offset / 4] = value;
            if (wasPlaying && !(m_regs[REG_RUN / 4] == 1 && m_regs[REG_DIRECTION / 4] == 0)) EndPacketLocked();
            const bool capturing = m_regs[REG_RUN / 4] == 1 && m_regs[REG_DIRECTION / 4] == 1;
            if (wasCapturing && !capturing) m_captureStopped = true;
            if (offset == REG_RUN && value == 1) m_captureStopped = false;
            break;
        }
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
        KickLocked();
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
    // pending request, empty FIFOs, the output schedule starts afresh. The
    // line ends the packet it was in first.
    EndPacketLocked();
    m_outPos = 0;
    m_outUnderrun = 0;
    m_rateArmed = false;
    m_block = Block::None;
    m_intRequest = false;
    m_intEnabled = false;
    m_capture.Clear();
    m_output.Clear();
    m_outActive = false;
    m_wasCapturing = false;
    m_captureStopped = false;
}

void AsiCard::EndPacketLocked() {
    // The host hands the output whole 188-byte packets from the reset on:
    // a line that stops inside one would leave a receiver a cut packet.
    m_outEnded = true;
    const size_t into = static_cast<size_t>(m_outPos % 188);
    if (into == 0) return;
    const size_t n = std::min(188 - into, m_output.size);
    if (n == 0) return;  // the FIFO ran dry inside it: nothing to end it with
    const size_t at = m_outTail.size();
    m_outTail.resize(at + n);
    m_output.Peek(m_outTail.data() + at, n);
    m_output.Drop(n);
    m_outPos += n;
    m_counters.outputBytes += n;
}

void AsiCard::ArmRateChangeLocked(uint32_t at) {
    m_rateArmed = true;
    // A count already reached (modulo 2^32, within half the range): the
    // host was late, and the change takes effect now.
    if (static_cast<int32_t>(at - static_cast<uint32_t>(m_outPos)) <= 0) {
        m_rateArmed = false;
        m_regs[REG_OUT_RATE / 4] = m_regs[REG_OUT_RATE_NEXT / 4];
    }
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
        m_lastCaptureNs = Now();
    }
}

void AsiCard::CloseWindowLocked() {
    uint64_t count = std::min<uint64_t>(m_windowBytes / 188, CARD_RATE_COUNT_MAX);
    m_inStatus = (m_windowSync ? IN_STATUS_LOCK : 0) | static_cast<uint32_t>(count);
    m_windowBytes = 0;
    m_windowSync = false;
    m_windowEnd += CARD_MEASURE_WINDOW_NS;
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
    // A capture block also ends short, with what the FIFO holds: when the
    // capture has stopped (nothing more will come, so a block armed then
    // ends at once, empty if need be), and when a running capture's input
    // has been quiet for CARD_CAPTURE_IDLE_NS. REG_DMA_COUNT tells the host
    // how much came.
    uint32_t moving = len;
    if (toHost && fifo.size < len) {
        const bool running = m_regs[REG_RUN / 4] == 1 && m_regs[REG_DIRECTION / 4] == 1;
        const bool quiet = running && fifo.size > 0 && Now() - m_lastCaptureNs >= CARD_CAPTURE_IDLE_NS;
        if (!quiet && !m_captureStopped) return false;
        moving = static_cast<uint32_t>(fifo.size);
    } else if (!toHost && fifo.Free() < len) {
        return false;
    }

    bool moved;
    const uint8_t* data;
    if (toHost) {
        data = fifo.Contiguous(moving);
        if (!data) {
            m_stage.resize(moving);
            fifo.Peek(m_stage.data(), moving);
            data = m_stage.data();
        }
        moved = moving == 0 || bus::DmaToHost(addr, data, moving);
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
    m_regs[REG_DMA_COUNT / 4] = moving;
    if (toHost) {
        fifo.Drop(moving);
        ++m_counters.blocksToHost;
    } else {
        if (data == m_stage.data()) fifo.Push(data, len);
        else fifo.Commit(len);
        ++m_counters.blocksFromHost;
    }
    if (m_opt.logBlocks) {
        if (m_delivered.size() >= MAX_DELIVERED_LOG)
            m_delivered.erase(m_delivered.begin(), m_delivered.begin() + MAX_DELIVERED_LOG / 2);
        m_delivered.push_back({addr, moving, toHost, BlockChecksum(data, moving)});
    }
    m_block = Block::None;
    if (!m_intEnabled) return false;
    m_intRequest = true;
    return true;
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
