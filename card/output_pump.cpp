#include "card/output_pump.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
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

// A program that ends without closing the card must not leave its pump
// running into the end of the process (a joinable thread at exit aborts it).
// Destroyed before the two threads above, being defined after them.
struct PumpAtExit {
    ~PumpAtExit() { OutputPumpStop(); }
} g_pumpAtExit;

// Progress of the current run, for CardDrainPlayData. Reset by the start,
// before the threads exist.
std::atomic<uint64_t> g_putBytes{0};     // accepted into the PlayRing (play engine)
std::atomic<uint64_t> g_realMoved{0};    // real bytes moved into the DmaRing (feeder)
std::atomic<uint64_t> g_lastRealEnd{0};  // DmaRing stream position just after the last real byte (feeder)
std::atomic<uint64_t> g_blocksTaken{0};  // blocks the card has taken (DMA writer)
// Real bytes per block of the DmaRing's stream, by block number modulo
// REAL_SLOTS: the feeder adds a chunk's bytes before it puts the chunk, the
// DMA writer takes a block's count (and clears its slot) once the card has
// taken the block. The feeder runs at most a ring's worth of blocks ahead.
constexpr uint32_t REAL_SLOTS = 16;
static_assert(REAL_SLOTS > TSRING_CAPACITY / DMA_BLOCK_SIZE + CARD_OUT_FIFO_BLOCKS + 2);
std::atomic<uint32_t> g_realInBlock[REAL_SLOTS];
std::atomic<uint64_t> g_realPlayed{0};   // real bytes that have left the ASI output (DMA writer)
// The play engine has put its last bytes: the feeder moves a tail shorter
// than a packet instead of keeping it for more data that will not come.
std::atomic<bool> g_draining{false};

// Rate changes that take effect at a byte of the played stream (see
// CardSetRateAt), in the order of their positions. The play engine adds
// them; the feeder finds where each one's byte lands in the DmaRing's
// stream as it moves it; the DMA writer writes REG_OUT_RATE when that byte
// leaves the card's output.
struct RateChange {
    uint64_t realPos;               // real bytes before the byte that starts the new rate
    uint32_t kbps;
    uint64_t streamPos = UNPLACED;  // its position in the DmaRing's stream, once moved
    static constexpr uint64_t UNPLACED = ~uint64_t{0};
};
// g_rateWriteMutex orders the writes of REG_OUT_RATE with the list's
// changes; g_rateMutex guards the list alone (the feeder takes it briefly).
std::mutex g_rateWriteMutex;
std::mutex g_rateMutex;
std::vector<RateChange> g_rateChanges;   // under g_rateMutex
uint64_t g_lastRatePos = 0;              // position of the last change written (under g_rateMutex)
std::atomic<uint32_t> g_rateKbps{0};     // the rate REG_OUT_RATE holds now

using Clock = std::chrono::steady_clock;

// The DMA writer's side of the rate changes: where the card's output stands
// (a DmaRing stream position at a moment), and the writes when they are due.
// Between two readings the output moves at the rate in force: the card
// plays without a pause, stuffing when there is nothing else.
class RateScheduler {
public:
    explicit RateScheduler(HANDLE device) : m_device(device) {}

    // The card has just taken its `taken`th block. It takes a block as soon
    // as its FIFO has room for one, so the output has played all but
    // CARD_OUT_FIFO_BLOCKS blocks of what it took.
    void BlockTaken(uint64_t taken)
    {
        m_refTime = Clock::now();
        m_refPos = taken > CARD_OUT_FIFO_BLOCKS ? (taken - CARD_OUT_FIFO_BLOCKS) * uint64_t{DMA_BLOCK_SIZE} : 0;
    }

    // Writes every change that is due (waiting out the last millisecond
    // before one); the time until the next one is due, at most `cap`.
    DWORD Run(DWORD cap)
    {
        for (;;) {
            std::unique_lock write(g_rateWriteMutex);
            RateChange due;
            {
                std::lock_guard lock(g_rateMutex);
                if (g_rateChanges.empty() || g_rateChanges.front().streamPos == RateChange::UNPLACED)
                    return cap;
                const RateChange& next = g_rateChanges.front();
                const uint32_t rate = g_rateKbps.load(std::memory_order_relaxed);
                Clock::time_point at = m_refTime;
                if (next.streamPos > m_refPos) {
                    if (rate == 0)
                        return cap;  // the output stands still: it never gets there
                    // kbit/s are bits per millisecond.
                    at += std::chrono::nanoseconds((next.streamPos - m_refPos) * 8 * 1'000'000 / rate);
                }
                // The event wait may oversleep its time-out: it ends a
                // millisecond early, and the last stretch is slept exactly.
                const auto left = at - Clock::now();
                if (left >= std::chrono::milliseconds(2)) {
                    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() - 1;
                    return static_cast<DWORD>(std::min<int64_t>(ms, cap));
                }
                if (left > Clock::duration::zero())
                    std::this_thread::sleep_until(at);
                due = next;
                g_rateChanges.erase(g_rateChanges.begin());
                g_lastRatePos = due.realPos;
                // The output stood at the change's byte then, at the new rate.
                if (due.streamPos > m_refPos) {
                    m_refTime = at;
                    m_refPos = due.streamPos;
                }
            }
            CardDeviceRegister(m_device, vexlor::VEXLOR_IOCTL_REG_WRITE, vexlor::REG_OUT_RATE,
                               CardRateRegisterValue(due.kbps));
            g_rateKbps.store(due.kbps, std::memory_order_relaxed);
        }
    }

private:
    HANDLE m_device;
    Clock::time_point m_refTime = Clock::now();
    uint64_t m_refPos = 0;
};

// The DMA writer's event wait, in slices that look at its stop flag: the
// card may never answer, and a close must not wait on it.
constexpr DWORD EVENT_SLICE_MS = 10;
// A card that has not taken its block for this many slices is asked whether
// it is still there. A slow output may take many seconds for one block, so
// silence alone is no failure; a device that refuses requests (removed) is.
constexpr int SLICES_BEFORE_PROBE = 100;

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
    std::unique_ptr<uint8_t[]> chunkBuffer(new uint8_t[DMA_BLOCK_SIZE]);
    uint64_t streamPos = 0;  // bytes put into the DmaRing in this run
    uint64_t realMoved = 0;

    // Acquire: pairs with the start's release of 0, after the rings were cleared.
    while (FeederStop.load(std::memory_order_acquire) == 0) {
        const uint32_t chunk = FeederChunk(TsRingFill(PlayRing), g_draining.load(std::memory_order_acquire));
        if (chunk == 0) {
            if (TsRingFill(DmaRing) >= DMA_BLOCK_SIZE) {
                Sleep(1);
                continue;
            }
            const int r = TsRingPut(DmaRing, nullPacket, TS_PACKET_SIZE);
            if (r < 0)
                break;  // output stopped: nothing more will be taken
            streamPos += static_cast<uint32_t>(r);
            continue;
        }
        // Only this thread takes from the PlayRing, so the measured bytes are there.
        TsRingGet(PlayRing, chunkBuffer.get(), chunk);
        // Counted before the put: the DMA writer may take the block at once.
        // A chunk is shorter than a block, so it touches two at most.
        const uint64_t block = streamPos / DMA_BLOCK_SIZE;
        const uint32_t inFirst =
            static_cast<uint32_t>(std::min<uint64_t>(chunk, (block + 1) * DMA_BLOCK_SIZE - streamPos));
        g_realInBlock[block % REAL_SLOTS].fetch_add(inFirst, std::memory_order_relaxed);
        if (chunk > inFirst) g_realInBlock[(block + 1) % REAL_SLOTS].fetch_add(chunk - inFirst, std::memory_order_relaxed);
        {
            std::lock_guard lock(g_rateMutex);
            for (RateChange& change : g_rateChanges)
                if (change.streamPos == RateChange::UNPLACED && change.realPos < realMoved + chunk)
                    change.streamPos = streamPos + (change.realPos > realMoved ? change.realPos - realMoved : 0);
        }
        int r;
        while ((r = TsRingPut(DmaRing, chunkBuffer.get(), chunk)) == 0 &&
               FeederStop.load(std::memory_order_acquire) == 0)
            Sleep(1);
        if (r <= 0)
            break;  // output stopped: the chunk is dropped
        streamPos += chunk;
        realMoved += chunk;
        g_lastRealEnd.store(streamPos, std::memory_order_relaxed);
        // Release: the drain that sees this count sees the matching end.
        g_realMoved.store(realMoved, std::memory_order_release);
    }
}

void DmaWriterThread(HANDLE device, HANDLE event)
{
    NameThread("ts-dmawriter");
    std::unique_ptr<uint8_t[]> block(new uint8_t[DMA_BLOCK_SIZE]);
    // Real bytes up to the end of each of the last blocks taken, by block
    // number modulo its size: a block's bytes have left the output once the
    // card has taken CARD_OUT_FIFO_BLOCKS blocks after it.
    uint64_t realUpTo[CARD_OUT_FIFO_BLOCKS + 1] = {};
    uint64_t realTaken = 0;
    uint64_t taken = 0;
    RateScheduler rates(device);

    while (DmaWriterStop.load(std::memory_order_acquire) == 0) {
        if (TsRingFill(DmaRing) < DMA_BLOCK_SIZE) {
            rates.Run(0);
            Sleep(1);
            continue;
        }
        TsRingGet(DmaRing, block.get(), DMA_BLOCK_SIZE);
        // The write only copies into the driver's buffer; the arm hands it
        // to the card.
        DWORD written = 0;
        WriteFile(device, block.get(), DMA_BLOCK_SIZE, &written, nullptr);
        if (CardDeviceCommand(device, vexlor::CARD_CMD_ARM_WRITE, 0) == -1) {
            // Without a writer the rings would fill and the play engine would
            // wait for ever: stop the output so that its puts end the play.
            DmaWriterStop.store(1, std::memory_order_release);
            break;
        }
        const auto probeEvery = std::chrono::milliseconds(EVENT_SLICE_MS * SLICES_BEFORE_PROBE);
        auto probeAt = Clock::now() + probeEvery;
        for (;;) {
            if (WaitForSingleObject(event, rates.Run(EVENT_SLICE_MS)) == WAIT_OBJECT_0) {
                realTaken += g_realInBlock[taken % REAL_SLOTS].exchange(0, std::memory_order_relaxed);
                realUpTo[taken % (CARD_OUT_FIFO_BLOCKS + 1)] = realTaken;
                if (taken >= CARD_OUT_FIFO_BLOCKS)
                    g_realPlayed.store(realUpTo[(taken - CARD_OUT_FIFO_BLOCKS) % (CARD_OUT_FIFO_BLOCKS + 1)],
                                       std::memory_order_relaxed);
                ++taken;
                g_blocksTaken.fetch_add(1, std::memory_order_release);
                rates.BlockTaken(taken);
                rates.Run(0);
                break;
            }
            if (DmaWriterStop.load(std::memory_order_acquire) != 0)
                return;
            if (Clock::now() >= probeAt) {
                if (!DeviceAnswers(device)) {
                    // The card is gone: its block will never be taken. End the
                    // output as a failed arm does.
                    DmaWriterStop.store(1, std::memory_order_release);
                    return;
                }
                probeAt = Clock::now() + probeEvery;
            }
        }
    }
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
}

void OutputPumpStop()
{
    OutputPumpRaiseStop();
    if (g_feeder.joinable())
        g_feeder.join();
    if (g_dmaWriter.joinable())
        g_dmaWriter.join();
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
    g_lastRealEnd.store(0);
    g_blocksTaken.store(0);
    for (auto& slot : g_realInBlock) slot.store(0);
    g_realPlayed.store(0);
    g_draining.store(false);
    {
        std::lock_guard lock(g_rateMutex);
        g_rateChanges.clear();
        g_lastRatePos = 0;
    }
    FeederStop.store(0, std::memory_order_release);
    DmaWriterStop.store(0, std::memory_order_release);
    g_feeder = std::thread(FeederThread);
    g_dmaWriter = std::thread(DmaWriterThread, device, event);
}

std::atomic<uint64_t>& OutputPumpAcceptedBytes()
{
    return g_putBytes;
}

uint64_t OutputPumpPlayedBytes()
{
    return g_realPlayed.load(std::memory_order_relaxed);
}

int OutputPumpDrain(uint32_t timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const uint64_t target = g_putBytes.load(std::memory_order_relaxed);
    g_draining.store(true, std::memory_order_release);
    int result = -1;
    while (DmaWriterStop.load(std::memory_order_acquire) == 0) {
        // Acquire: pairs with the feeder's release, so the end read is its match.
        if (g_realMoved.load(std::memory_order_acquire) >= target) {
            const uint64_t end = g_lastRealEnd.load(std::memory_order_relaxed);
            // The block that holds the last real byte, then as many blocks as
            // the card's FIFO holds behind it: then that byte has left.
            const uint64_t needed = end == 0 ? 0 : (end - 1) / DMA_BLOCK_SIZE + 1 + CARD_OUT_FIFO_BLOCKS;
            if (g_blocksTaken.load(std::memory_order_acquire) >= needed) {
                result = 0;
                break;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        Sleep(1);
    }
    g_draining.store(false, std::memory_order_release);
    return result;
}

void OutputPumpRateWritten(uint32_t kbps)
{
    g_rateKbps.store(kbps, std::memory_order_relaxed);
}

int OutputPumpSetRateAt(uint32_t kbps, uint64_t position, const std::function<int(uint32_t)>& writeNow)
{
    std::lock_guard write(g_rateWriteMutex);
    {
        std::lock_guard lock(g_rateMutex);
        // What was pending from this position on is replaced; a change
        // already placed in the stream keeps its place.
        uint64_t placed = RateChange::UNPLACED;
        while (!g_rateChanges.empty() && g_rateChanges.back().realPos >= position) {
            if (g_rateChanges.back().realPos == position)
                placed = g_rateChanges.back().streamPos;
            g_rateChanges.pop_back();
        }
        // The byte has left already (or its place in the stream is no longer
        // known): at once.
        const bool gone = position <= g_lastRatePos || position <= g_realPlayed.load(std::memory_order_relaxed) ||
                          (placed == RateChange::UNPLACED && position < g_realMoved.load(std::memory_order_acquire));
        if (!gone || placed != RateChange::UNPLACED) {
            g_rateChanges.push_back({position, kbps, placed});
            return 0;
        }
        g_lastRatePos = position;
    }
    return writeNow(kbps);
}
