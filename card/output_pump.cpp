#include "card/output_pump.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#ifdef __linux__
#include <pthread.h>
#endif

#include "card/card_client.h"
#include "card/card_device.h"
#include "card/ts_ring.h"
#include "driver/vexlor_ioctl.h"

namespace {

std::thread g_feeder;
std::thread g_dmaWriter;
// The card's event while a DMA writer waits on it: a stop sets it, so that
// the writer's wait (up to a read of the count) ends at once.
std::atomic<HANDLE> g_writerEvent{nullptr};

// A program that ends without closing the card must not leave its pump
// running into the end of the process (a joinable thread at exit aborts it).
// Destroyed before the two threads above, being defined after them.
// Then the platform may be going too: the writer leaves the card alone.
std::atomic<bool> g_atExit{false};
struct PumpAtExit {
    ~PumpAtExit()
    {
        g_atExit.store(true);
        OutputPumpStop();
    }
} g_pumpAtExit;

// Stuffing keeps the line fed, never more: the feeder adds null packets only
// while the DmaRing and the card together hold less than this much time of
// the line (and the DMA writer hands the card a short block once the card
// holds less than half of it), so that a file's first byte, when it comes,
// stands behind a few tens of milliseconds of stuffing at any rate. With no
// rate in force, a few packets.
constexpr uint64_t LOW_WATER_MS = 40;
constexpr uint64_t LOW_WATER_MIN = 8 * TS_PACKET_SIZE;
uint64_t LowWater(uint32_t kbps)
{
    // kbit/s are bits per millisecond.
    return std::max<uint64_t>(LOW_WATER_MIN, uint64_t{kbps} * LOW_WATER_MS / 8);
}
// The DMA writer reads the card's output count this often at most and at
// least, in between as the card's queue nears half the low-water mark.
// (A queue of a block at a slow rate is read every READ_MAX_US: the figures
// it gives are a status's, which shows them a few times a second.)
constexpr int64_t READ_MIN_US = 1000;
constexpr int64_t READ_MAX_US = 200000;
// The underrun count changes rarely and is only reported: read this often.
constexpr auto UNDERRUN_READ_EVERY = std::chrono::milliseconds(100);
// CardSetRate from a standstill waits this long at most for the low-water
// mark of stuffing to reach the card, so that the line does not start dry.
constexpr int RATE_START_WAIT_MS = 100;

// Progress of the current run. Reset by the start, before the threads exist.
std::atomic<uint64_t> g_putBytes{0};    // accepted into the PlayRing (play engine)
std::atomic<uint64_t> g_realMoved{0};   // real bytes moved into the DmaRing (feeder)
std::atomic<uint64_t> g_realPlayed{0};  // real bytes that have left the ASI output (DMA writer)
std::atomic<uint64_t> g_underrun{0};    // bytes the line lacked (DMA writer, from the card)
// Null packets put in between two of the play's bytes: the line was kept
// fed, but the play had fallen behind it. Counted when the play's next
// bytes come, so the stuffing after its end is none (feeder).
std::atomic<uint64_t> g_stuffedInPlay{0};
// Stream bytes handed to the card (armed) that it has not played, as the
// DMA writer last knew it: more than the card holds, never less.
std::atomic<uint64_t> g_cardQueued{0};
// The play engine has put its last bytes: the feeder moves a tail shorter
// than a packet instead of keeping it for more data that will not come.
std::atomic<bool> g_draining{false};
std::atomic<uint32_t> g_rateKbps{0};    // the rate REG_OUT_RATE holds now

// Where the real bytes lie in the DmaRing's stream (the card's output
// counts the same stream from its reset): runs of real bytes in stream
// order, neighbours joined. The feeder adds a run before it puts its bytes;
// the DMA writer retires the runs that have left the output.
struct RealRun {
    uint64_t streamStart;
    uint64_t realStart;  // real bytes before it
    uint64_t length;
};

// Rate changes that take effect at a byte of the played stream (see
// CardSetRateAt), in the order of their positions. The play engine adds
// them; the feeder (or the play engine, for a byte already moved) finds
// where each one's byte lies in the stream; the DMA writer arms the card
// with the first one (REG_OUT_RATE_NEXT, REG_OUT_RATE_AT) and retires it
// once the card has played up to its byte.
struct RateChange {
    uint64_t realPos;               // real bytes before the byte that starts the new rate
    uint32_t kbps;
    uint64_t streamPos = UNPLACED;  // its position in the stream, once moved
    bool armed = false;             // the card holds it
    static constexpr uint64_t UNPLACED = ~uint64_t{0};
};

// g_rateWriteMutex orders the card's rate writes with the list's changes;
// g_mapMutex guards the runs, the list and the figures below (each thread
// takes it briefly).
std::mutex g_rateWriteMutex;
std::mutex g_mapMutex;
std::deque<RealRun> g_realRuns;
std::vector<RateChange> g_rateChanges;
uint64_t g_realRetired = 0;  // real bytes of the runs retired
uint64_t g_lastRatePos = 0;  // position of the last change in force

// Under g_mapMutex: the stream position of real byte `realPos`, if it is
// still on its way.
uint64_t StreamPosLocked(uint64_t realPos)
{
    for (const RealRun& run : g_realRuns)
        if (realPos >= run.realStart && realPos < run.realStart + run.length)
            return run.streamStart + (realPos - run.realStart);
    return RateChange::UNPLACED;
}

using Clock = std::chrono::steady_clock;

// The pump's threads and the play engine wait for one another through this
// bell: whoever changes what another may be waiting for (a ring's fill, the
// card's queue, the rate, draining, a stop) rings it, and a waiter looks at
// its condition again when woken. Nobody wakes at a fixed rate to look: a
// slow stream costs wake-ups by its blocks, not by the clock. Ringing costs
// one atomic operation while nobody waits.
class Doorbell {
public:
    void Ring()
    {
        // An RMW, not a load: it reads the newest count, and its release
        // carries the change just made to a waiter whose increment follows.
        if (m_waiters.fetch_add(0, std::memory_order_acq_rel) == 0)
            return;
        {
            std::lock_guard lock(m_mutex);
        }
        m_wake.notify_all();
    }

    // Until `ready()` holds (true) or `deadline` passes (false). The
    // deadline bounds what a missed ring could cost; the rings are what
    // wake the wait in time.
    template <class Ready>
    bool WaitUntil(Clock::time_point deadline, Ready ready)
    {
        std::unique_lock lock(m_mutex);
        // Acquire: pairs with a ring's release; counted under the lock, so a
        // ring that sees the count finds the waiter in its wait.
        m_waiters.fetch_add(1, std::memory_order_acq_rel);
        const bool ok = m_wake.wait_until(lock, deadline, ready);
        m_waiters.fetch_sub(1, std::memory_order_relaxed);
        return ok;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::atomic<uint32_t> m_waiters{0};
};
// Each waiter has its own bell, so that a change wakes only those who may
// be waiting for it.
Doorbell g_feederBell;  // the feeder: play bytes, room, the line's need, a rate, draining
Doorbell g_writerBell;  // the DMA writer: a block (or a short one) to hand
Doorbell g_roomBell;    // the play engine: room in the PlayRing
Doorbell g_lineBell;    // a drain or a rate's start: what the card played and holds
void RingAll()
{
    g_feederBell.Ring();
    g_writerBell.Ring();
    g_roomBell.Ring();
    g_lineBell.Ring();
}
// The longest any wait on the bell lasts without a ring: a safety net, not
// a poll.
constexpr auto BELL_WAIT_MAX = std::chrono::milliseconds(200);

// Whether the DmaRing and the card hold enough of the line that the feeder
// stuffs no more: a block, or the low-water mark.
bool LineHoldsEnough()
{
    const uint32_t dma = TsRingFill(DmaRing);
    // Acquire: pairs with the DMA writer's release of the queue.
    return dma >= DMA_BLOCK_SIZE ||
           dma + g_cardQueued.load(std::memory_order_acquire) >= LowWater(g_rateKbps.load(std::memory_order_relaxed));
}

// The DMA writer's view of the card's output: what it handed, what the card
// has played (REG_OUT_COUNT, extended to 64 bits), and from that the real
// bytes played, the rate changes that took effect and the queue the feeder
// stuffs against.
class CardOutput {
public:
    explicit CardOutput(HANDLE device) : m_device(device) {}

    uint64_t Queued() const { return m_handed - m_played; }

    // A block of `length` stream bytes is about to be armed. Published
    // before the bytes leave the DmaRing, so that the feeder never finds
    // them in neither place and stuffs for them.
    void Handing(uint32_t length)
    {
        // Release: pairs with the feeder's acquire.
        g_cardQueued.store(Queued() + length, std::memory_order_release);
        g_lineBell.Ring();
    }
    void Handed(uint32_t length) { m_handed += length; }
    uint64_t HandedBytes() const { return m_handed; }

    // Whether the count is due for a read: when the card's queue, played at
    // the rate in force, reaches half the low-water mark, within bounds.
    bool ReadDue() const { return ReadDueAt() <= Clock::now(); }
    Clock::time_point ReadDueAt() const
    {
        const uint32_t kbps = g_rateKbps.load(std::memory_order_relaxed);
        int64_t us = READ_MAX_US;
        if (kbps != 0) {
            const uint64_t half = LowWater(kbps) / 2;
            const uint64_t queued = Queued();
            us = queued > half ? static_cast<int64_t>(std::min<uint64_t>((queued - half) * 8000 / kbps, READ_MAX_US))
                               : 0;
        }
        return m_lastRead + std::chrono::microseconds(std::max(us, READ_MIN_US));
    }

    // Reads the card's count (and now and then its underrun count) and
    // brings the figures up to it. False when the card does not answer.
    bool Read(bool underrunToo = false)
    {
        m_lastRead = Clock::now();
        const int count = CardDeviceRegister(m_device, vexlor::VEXLOR_IOCTL_REG_READ, vexlor::REG_OUT_COUNT, 0);
        if (count == -1)
            return false;
        m_played += static_cast<uint32_t>(static_cast<uint32_t>(count) - static_cast<uint32_t>(m_played));
        m_played = std::min(m_played, m_handed);
        {
            std::lock_guard lock(g_mapMutex);
            while (!g_realRuns.empty() && g_realRuns.front().streamStart + g_realRuns.front().length <= m_played) {
                g_realRetired = g_realRuns.front().realStart + g_realRuns.front().length;
                g_realRuns.pop_front();
            }
            uint64_t real = g_realRetired;
            if (!g_realRuns.empty() && m_played > g_realRuns.front().streamStart)
                real = g_realRuns.front().realStart + (m_played - g_realRuns.front().streamStart);
            g_realPlayed.store(real, std::memory_order_release);
            // The card has played up to a change's byte: its rate is in force.
            while (!g_rateChanges.empty() && g_rateChanges.front().armed &&
                   g_rateChanges.front().streamPos <= m_played) {
                g_rateKbps.store(g_rateChanges.front().kbps, std::memory_order_relaxed);
                g_lastRatePos = g_rateChanges.front().realPos;
                g_rateChanges.erase(g_rateChanges.begin());
            }
        }
        // The line's dry time counts from the play's first byte on: before
        // it the line only waited for the play (the card's count from its
        // reset on becomes the base then). Judged on this read's count, so
        // the base is taken by the read that first sees a played byte, not
        // by a later one that a held-up pass may bring after the line ran
        // dry.
        const bool started = g_realPlayed.load(std::memory_order_relaxed) > 0;
        if (underrunToo || (started && !m_underrunBased) || m_lastRead - m_lastUnderrunRead >= UNDERRUN_READ_EVERY) {
            m_lastUnderrunRead = m_lastRead;
            const int lacked = CardDeviceRegister(m_device, vexlor::VEXLOR_IOCTL_REG_READ, vexlor::REG_OUT_UNDERRUN, 0);
            if (lacked != -1) {
                m_lacked += static_cast<uint32_t>(static_cast<uint32_t>(lacked) - static_cast<uint32_t>(m_lacked));
                if (started && !m_underrunBased) {
                    m_underrunBase = m_lacked;
                    m_underrunBased = true;
                }
                if (m_underrunBased) g_underrun.store(m_lacked - m_underrunBase, std::memory_order_relaxed);
            }
        }
        // Release: pairs with the feeder's acquire.
        g_cardQueued.store(Queued(), std::memory_order_release);
        // A drain may be over; the feeder may have to stuff against the
        // smaller queue (a rate that came into force moves its mark too).
        g_lineBell.Ring();
        if (!LineHoldsEnough())
            g_feederBell.Ring();
        return true;
    }

    // Arms the card with the first rate change once its byte's place in the
    // stream is known; one that the card has played past already takes
    // effect at once (the card's rule). Skipped while the play engine is
    // writing a rate: the next pass comes within milliseconds.
    void ArmRateChange()
    {
        std::unique_lock write(g_rateWriteMutex, std::try_to_lock);
        if (!write.owns_lock())
            return;
        RateChange next;
        {
            std::lock_guard lock(g_mapMutex);
            if (g_rateChanges.empty() || g_rateChanges.front().armed ||
                g_rateChanges.front().streamPos == RateChange::UNPLACED)
                return;
            next = g_rateChanges.front();
        }
        CardDeviceRegister(m_device, vexlor::VEXLOR_IOCTL_REG_WRITE, vexlor::REG_OUT_RATE_NEXT,
                           CardRateRegisterValue(next.kbps));
        CardDeviceRegister(m_device, vexlor::VEXLOR_IOCTL_REG_WRITE, vexlor::REG_OUT_RATE_AT,
                           static_cast<uint32_t>(next.streamPos));
        // Only this thread retires changes and only the holder of the write
        // lock replaces them: the first one is still `next`.
        std::lock_guard lock(g_mapMutex);
        g_rateChanges.front().armed = true;
    }

private:
    HANDLE m_device;
    uint64_t m_handed = 0;
    uint64_t m_played = 0;
    uint64_t m_lacked = 0;        // the card's count since its reset, extended
    uint64_t m_underrunBase = 0;  // the count when the play's first byte had left
    bool m_underrunBased = false;
    Clock::time_point m_lastUnderrunRead = Clock::now();
    Clock::time_point m_lastRead = Clock::now();
};

// The DMA writer's event wait, in slices that look at its stop flag and
// the card's count (as that falls due, up to READ_MAX_US): the card may
// never answer, and a close must not wait on it. A rate change waiting to
// be armed shortens them to this.
constexpr int64_t EVENT_SLICE_MS = 5;

// A rate change whose byte has its place in the stream, not yet armed.
bool RateChangeToArm()
{
    std::lock_guard lock(g_mapMutex);
    return !g_rateChanges.empty() && !g_rateChanges.front().armed &&
           g_rateChanges.front().streamPos != RateChange::UNPLACED;
}
// A card that has not taken its block for this long is asked whether it is
// still there. A slow output may take many seconds for one block, so
// silence alone is no failure; a device that refuses requests (removed) is.
constexpr std::chrono::milliseconds PROBE_EVERY{1000};

bool DeviceAnswers(HANDLE device)
{
    vexlor::RegAccess request{vexlor::REG_HW_VERSION, 0, 0};
    DWORD returned = 0;
    return DeviceIoControl(device, vexlor::VEXLOR_IOCTL_REG_READ, &request, sizeof request, &request, sizeof request,
                           &returned, nullptr) != FALSE;
}

void NameThread(const char* name)
{
#ifdef __linux__
    pthread_setname_np(pthread_self(), name);
#endif
}

void FeederThread()
{
    NameThread("ts-feeder");
    uint8_t nullPacket[TS_PACKET_SIZE];
    MakeNullPacket(nullPacket);
    uint64_t streamPos = 0;  // bytes put into the DmaRing in this run
    uint64_t realMoved = 0;
    uint64_t stuffedSinceReal = 0;  // null packets' bytes since the last real bytes (after the first)
    auto stopped = [] { return FeederStop.load(std::memory_order_acquire) != 0; };

    // Acquire: pairs with the start's release of 0, after the rings were cleared.
    while (!stopped()) {
        const uint32_t chunk = FeederChunk(TsRingFill(PlayRing), g_draining.load(std::memory_order_acquire));
        if (chunk == 0) {
            if (LineHoldsEnough()) {
                // Until the play's bytes come, the line uses up some of what
                // it holds, or the stop.
                g_feederBell.WaitUntil(Clock::now() + BELL_WAIT_MAX, [&] {
                    return stopped() || !LineHoldsEnough() ||
                           FeederChunk(TsRingFill(PlayRing), g_draining.load(std::memory_order_acquire)) != 0;
                });
                continue;
            }
            const int r = TsRingPut(DmaRing, nullPacket, TS_PACKET_SIZE);
            if (r < 0)
                break;  // output stopped: nothing more will be taken
            g_writerBell.Ring();
            streamPos += static_cast<uint32_t>(r);
            if (realMoved > 0) stuffedSinceReal += static_cast<uint32_t>(r);
            continue;
        }
        if (!TsRingRoomFor(DmaRing, chunk)) {
            // The bytes stay in the PlayRing until the DmaRing has room for
            // them all, then move with one copy.
            g_feederBell.WaitUntil(Clock::now() + BELL_WAIT_MAX,
                                   [&] { return stopped() || TsRingRoomFor(DmaRing, chunk); });
            continue;
        }
        {
            // Recorded before the move: the DMA writer may hand the bytes on at once.
            std::lock_guard lock(g_mapMutex);
            if (!g_realRuns.empty() && g_realRuns.back().streamStart + g_realRuns.back().length == streamPos)
                g_realRuns.back().length += chunk;
            else
                g_realRuns.push_back({streamPos, realMoved, chunk});
            for (RateChange& change : g_rateChanges)
                if (change.streamPos == RateChange::UNPLACED && change.realPos >= realMoved &&
                    change.realPos < realMoved + chunk)
                    change.streamPos = streamPos + (change.realPos - realMoved);
        }
        // Only this thread takes from the PlayRing and puts into the
        // DmaRing: the bytes measured are there, and so is the room.
        if (TsRingMove(PlayRing, DmaRing, chunk) <= 0)
            break;  // output stopped: the chunk is dropped
        g_writerBell.Ring();
        g_roomBell.Ring();
        streamPos += chunk;
        realMoved += chunk;
        g_realMoved.store(realMoved, std::memory_order_release);
        if (stuffedSinceReal > 0)
            g_stuffedInPlay.fetch_add(std::exchange(stuffedSinceReal, 0), std::memory_order_relaxed);
    }
}

// The longest block from `handed` bytes into the run that ends on the
// card's packet grid (its packets count from the run's reset) and holds at
// most `most` bytes; 0 when `most` does not reach the packet's end. Blocks
// so cut keep the line between two packets whenever it runs dry or stops
// there. In words, as the card moves them: every block is, so `handed` is,
// and so is the rest of its packet.
uint32_t BlockOnGrid(uint64_t handed, uint32_t most)
{
    const uint32_t toEdge = static_cast<uint32_t>((TS_PACKET_SIZE - handed % TS_PACKET_SIZE) % TS_PACKET_SIZE);
    if (most < toEdge)
        return 0;
    return toEdge + (most - toEdge) / TS_PACKET_SIZE * TS_PACKET_SIZE;
}

// Whether the DMA writer has a block to hand: a whole one, or, when the
// card's queue runs below half the low-water mark, what the ring holds.
bool BlockToHand(const CardOutput& card)
{
    const uint32_t fill = TsRingFill(DmaRing);
    return fill >= DMA_BLOCK_SIZE ||
           (fill >= 4 && card.Queued() < LowWater(g_rateKbps.load(std::memory_order_relaxed)) / 2);
}

// The block the DMA writer hands next (none when BlockToHand says so). It
// ends on a packet's edge, unless the ring holds less than the packet's
// rest (a file's last partial packet): then it is what the ring holds, in
// words.
uint32_t NextBlockLength(const CardOutput& card)
{
    if (TsRingFill(DmaRing) >= DMA_BLOCK_SIZE)
        return BlockOnGrid(card.HandedBytes(), DMA_BLOCK_SIZE);
    if (!BlockToHand(card))
        return 0;
    // A pass for the feeder to top the ring up since it saw the queue fall.
    Sleep(1);
    const uint32_t most = std::min(TsRingFill(DmaRing), DMA_BLOCK_SIZE);
    const uint32_t whole = BlockOnGrid(card.HandedBytes(), most);
    return whole != 0 ? whole : most & ~3u;
}

// Waits for the card to take the armed block, keeping the figures and the
// rate changes up meanwhile. False when the writer must end: stopped, or
// the card is gone (then the output is stopped as a failed arm stops it).
bool AwaitBlockTaken(HANDLE device, HANDLE event, CardOutput& card)
{
    auto probeAt = Clock::now() + PROBE_EVERY;
    for (;;) {
        card.ArmRateChange();
        if (card.ReadDue() && !card.Read() && !DeviceAnswers(device)) {
            DmaWriterStop.store(1, std::memory_order_release);
            return false;
        }
        // Until the next read of the count is due: the card's event, or that
        // read, is what the writer waits for. A rate change in hand is
        // armed within a short slice.
        auto slice = std::chrono::ceil<std::chrono::milliseconds>(card.ReadDueAt() - Clock::now()).count();
        slice = std::clamp<int64_t>(slice, 1, RateChangeToArm() ? EVENT_SLICE_MS : READ_MAX_US / 1000);
        if (WaitForSingleObject(event, static_cast<DWORD>(slice)) == WAIT_OBJECT_0)
            return true;
        if (DmaWriterStop.load(std::memory_order_acquire) != 0)
            return false;
        if (Clock::now() >= probeAt) {
            if (!DeviceAnswers(device)) {
                // The card is gone: its block will never be taken.
                DmaWriterStop.store(1, std::memory_order_release);
                return false;
            }
            probeAt = Clock::now() + PROBE_EVERY;
        }
    }
}

void DmaWriterThread(HANDLE device, HANDLE event)
{
    NameThread("ts-dmawriter");
    std::unique_ptr<uint8_t[]> block(new uint8_t[DMA_BLOCK_SIZE]);
    CardOutput card(device);

    while (DmaWriterStop.load(std::memory_order_acquire) == 0) {
        card.ArmRateChange();
        if (card.ReadDue())
            card.Read();
        const uint32_t length = NextBlockLength(card);
        if (length == 0) {
            // Until the feeder has a block ready, the card's queue asks for
            // a short one, the count is due for a read, or the stop.
            g_writerBell.WaitUntil(std::min(card.ReadDueAt(), Clock::now() + BELL_WAIT_MAX), [&] {
                return DmaWriterStop.load(std::memory_order_acquire) != 0 || BlockToHand(card);
            });
            continue;
        }
        card.Handing(length);
        // The write only copies into the driver's buffer (the arm hands it
        // to the card): straight from the ring where the block lies there
        // whole, through `block` where it wraps. The bytes stay the
        // writer's until it skips them.
        const uint8_t *a, *b;
        uint32_t na, nb;
        TsRingPeek(DmaRing, length, a, na, b, nb);
        const uint8_t* source = a;
        if (nb != 0) {
            std::memcpy(block.get(), a, na);
            std::memcpy(block.get() + na, b, nb);
            source = block.get();
        }
        DWORD written = 0;
        WriteFile(device, source, length, &written, nullptr);
        TsRingSkip(DmaRing, length);
        g_feederBell.Ring();  // its room
        if (CardDeviceCommand(device, vexlor::CARD_CMD_ARM_WRITE, length) == -1) {
            // Without a writer the rings would fill and the play engine would
            // wait for ever: stop the output so that its puts end the play.
            DmaWriterStop.store(1, std::memory_order_release);
            break;
        }
        card.Handed(length);
        if (!AwaitBlockTaken(device, event, card))
            break;
    }
    // The output ends here, on a whole packet, and what it played is known
    // to the byte: the figures are read once it stands still.
    if (g_atExit.load()) {
        RingAll();
        return;
    }
    CardDeviceCommand(device, vexlor::CARD_CMD_SET_RUN, 0);
    card.Read(true);
    RingAll();
}

}  // namespace

uint32_t FeederChunk(uint32_t playFill, bool draining)
{
    const uint32_t chunk = std::min(playFill, FEEDER_MAX_CHUNK) / TS_PACKET_SIZE * TS_PACKET_SIZE;
    // Told that nothing more comes, the last partial packet goes as it stands.
    return chunk == 0 && draining ? playFill : chunk;
}

void MakeNullPacket(uint8_t (&packet)[188])
{
    std::memset(packet, 0xFF, sizeof packet);
    packet[0] = 0x47;  // sync
    packet[1] = 0x5F;  // payload unit start, PID 0x1FFF (high bits)
    packet[2] = 0xFF;  // PID 0x1FFF (low bits)
    packet[3] = 0x10;  // payload only, continuity counter 0
}

void OutputPumpRaiseStop()
{
    FeederStop.store(1, std::memory_order_seq_cst);
    DmaWriterStop.store(1, std::memory_order_seq_cst);
    RingAll();
    // (The writer takes the set event for its block; seeing the stop, it
    // ends. The next start resets the event.) Not at the program's end:
    // the platform may be gone.
    if (HANDLE event = g_writerEvent.load(); event && !g_atExit.load())
        SetEvent(event);
}

void OutputPumpStop()
{
    OutputPumpRaiseStop();
    if (g_feeder.joinable())
        g_feeder.join();
    if (g_dmaWriter.joinable())
        g_dmaWriter.join();
    g_writerEvent.store(nullptr);
}

void OutputPumpStart(HANDLE device, HANDLE event)
{
    OutputPumpStop();
    // Both rings are cleared here, by the one thread that starts their
    // consumers, before any put of this run can be accepted: a put of the
    // last run that is still copying is waited for, and the flags open the
    // rings only afterwards. The threads never lower the flags themselves,
    // so a stop raised before they run still stops them.
    TsRingWaitPutsDone();
    TsRingClear(PlayRing);
    TsRingClear(DmaRing);
    g_putBytes.store(0);
    g_realMoved.store(0);
    g_realPlayed.store(0);
    g_underrun.store(0);
    g_stuffedInPlay.store(0);
    g_cardQueued.store(0);
    g_draining.store(false);
    // The rate the card holds from before (a reset keeps it): the low-water
    // mark follows it from the first packet.
    const int rate = CardDeviceRegister(device, vexlor::VEXLOR_IOCTL_REG_READ, vexlor::REG_OUT_RATE, 0);
    g_rateKbps.store(rate == -1 ? 0 : static_cast<uint32_t>(uint64_t{static_cast<uint32_t>(rate)} * 8 / 1000));
    {
        std::lock_guard lock(g_mapMutex);
        g_realRuns.clear();
        g_realRetired = 0;
        g_rateChanges.clear();
        g_lastRatePos = 0;
    }
    FeederStop.store(0, std::memory_order_release);
    DmaWriterStop.store(0, std::memory_order_release);
    g_feeder = std::thread(FeederThread);
    g_writerEvent.store(event);
    g_dmaWriter = std::thread(DmaWriterThread, device, event);
}

std::atomic<uint64_t>& OutputPumpAcceptedBytes()
{
    return g_putBytes;
}

uint64_t OutputPumpPlayedBytes()
{
    return g_realPlayed.load(std::memory_order_acquire);
}

uint64_t OutputPumpUnderrunBytes()
{
    return g_underrun.load(std::memory_order_relaxed) + g_stuffedInPlay.load(std::memory_order_relaxed);
}

int OutputPumpDrain(uint32_t timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const uint64_t target = g_putBytes.load(std::memory_order_relaxed);
    g_draining.store(true, std::memory_order_release);
    g_feederBell.Ring();
    int result = -1;
    while (DmaWriterStop.load(std::memory_order_acquire) == 0) {
        // Every byte accepted has left the line.
        if (g_realPlayed.load(std::memory_order_acquire) >= target) {
            result = 0;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        // The DMA writer rings with each new count.
        g_lineBell.WaitUntil(std::min<Clock::time_point>(deadline, Clock::now() + BELL_WAIT_MAX), [&] {
            return DmaWriterStop.load(std::memory_order_acquire) != 0 ||
                   g_realPlayed.load(std::memory_order_acquire) >= target;
        });
    }
    g_draining.store(false, std::memory_order_release);
    return result;
}

void OutputPumpBeforeRate(uint32_t kbps)
{
    // A line that stood still holds only the few packets of stuffing its
    // low-water mark then asked for. Before it starts, the mark of the new
    // rate is put in the card, or it would run dry at once.
    if (kbps == 0 || g_rateKbps.load(std::memory_order_relaxed) != 0 ||
        DmaWriterStop.load(std::memory_order_acquire) != 0)
        return;
    g_rateKbps.store(kbps, std::memory_order_relaxed);
    g_feederBell.Ring();
    const uint64_t wanted = LowWater(kbps) / 2;
    g_lineBell.WaitUntil(Clock::now() + std::chrono::milliseconds(RATE_START_WAIT_MS), [&] {
        return DmaWriterStop.load(std::memory_order_acquire) != 0 ||
               g_cardQueued.load(std::memory_order_acquire) >= wanted;
    });
}

void OutputPumpRateWritten(uint32_t kbps)
{
    g_rateKbps.store(kbps, std::memory_order_relaxed);
    g_feederBell.Ring();
}

int32_t OutputPumpPut(const void* buffer, uint32_t length)
{
    const int32_t r = TsRingPutCounted(PlayRing, buffer, length, g_putBytes);
    if (r > 0)
        g_feederBell.Ring();
    return r;
}

bool OutputPumpWaitRoom(uint32_t length, uint32_t timeoutMs)
{
    if (length >= TSRING_CAPACITY)
        return false;
    return g_roomBell.WaitUntil(Clock::now() + std::chrono::milliseconds(timeoutMs), [&] {
        return DmaWriterStop.load(std::memory_order_acquire) != 0 || TsRingRoomFor(PlayRing, length);
    });
}

int OutputPumpSetRateAt(uint32_t kbps, uint64_t position, const std::function<int(uint32_t)>& writeNow)
{
    std::lock_guard write(g_rateWriteMutex);
    {
        std::lock_guard lock(g_mapMutex);
        // What was pending from this position on is replaced; a change
        // already placed in the stream keeps its place (the card, armed
        // with it, is armed again with the new rate).
        uint64_t placed = RateChange::UNPLACED;
        while (!g_rateChanges.empty() && g_rateChanges.back().realPos >= position) {
            if (g_rateChanges.back().realPos == position)
                placed = g_rateChanges.back().streamPos;
            g_rateChanges.pop_back();
        }
        // At once: the byte has left already, or the line stands still and
        // would never get there.
        const bool gone = position <= g_lastRatePos || position < g_realPlayed.load(std::memory_order_acquire) ||
                          g_rateKbps.load(std::memory_order_relaxed) == 0;
        if (placed == RateChange::UNPLACED && position < g_realMoved.load(std::memory_order_acquire))
            placed = StreamPosLocked(position);
        if (!gone || placed != RateChange::UNPLACED) {
            g_rateChanges.push_back({position, kbps, placed, false});
            return 0;
        }
        g_lastRatePos = position;
    }
    return writeNow(kbps);
}
