// The card's engine: one thread per card that moves the ASI input's bytes
// into the capture FIFO, runs the armed block's DMA, plays the output FIFO
// into the output binding at REG_OUT_RATE, and sleeps until the next of
// these is due. Everything here runs on that thread under m_mutex, which it
// drops only around binding calls (RunBindingUnlocked) and close sleeps.
#include "machine/asi_card.h"

#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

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
// On the real clock an arriving input with a descriptor is not polled: the
// engine waits for its bytes, and once some have come lets more gather, for
// at most ARRIVING_GATHER_NS and the time a quarter of what the source holds
// takes at the rate they came (at least ARRIVING_GATHER_MIN_NS), so that one
// read takes many datagrams. Each measurement window still ends with a read,
// and a quiet input is told by a read that finds nothing: gathering for no
// longer than the capture's quiet time, a pause that long is still seen.
constexpr int64_t ARRIVING_GATHER_NS = CARD_CAPTURE_IDLE_NS;
constexpr int64_t ARRIVING_GATHER_MIN_NS = 1'000'000;
constexpr int ARRIVING_READS = 16;                  // IO_CHUNK reads in one pass at most
constexpr size_t UNPACED_CAPTURE_TARGET = 2 * CARD_BLOCK_SIZE;
constexpr size_t IO_CHUNK = 256 * 1024;             // largest binding call
// A paced datagram without a PCR that leaves on its own is woken for at its
// time, without a spin: the wake-up comes some tens of µs late, which no
// receiver's buffer notices, and a spin for each datagram of a slow stream
// would cost more than its send. Datagrams shorter than PLAIN_STEP_NS (above
// about 105 Mbit/s) are slept for with the lock dropped, not waited for on
// the condition: cheaper, and a port write meanwhile is seen a datagram
// later.
constexpr int64_t PLAIN_STEP_NS = 100'000;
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

}  // namespace

// The engine thread itself: a pass, then a sleep until the next is due.
void AsiCard::Engine() {
    m_inBuf.resize(IO_CHUNK);
    pthread_setname_np(pthread_self(), "card-engine");
    // The kernel may add its default timer slack (50 µs) to every wake-up of
    // this thread; output pacing wants them on time.
    if (m_opt.pace && RealClock()) ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    EngineLock lock(m_mutex);
    while (!m_stop) {
        ++m_counters.enginePasses;
        const int64_t now = Now();
        // Re-read each pass: the input's binding opens and closes with the host's handles.
        const uint64_t inRate = m_input->RateBitsPerSecond();
        const bool capturing = m_regs[REG_RUN / 4] == 1 && m_regs[REG_DIRECTION / 4] == 1 && m_sdramReady;
        MoveInput(lock, now, inRate, capturing);
        bool raise = DmaUnlessPcrDue(now);
        raise |= PlayOutput(lock, now);
        raise |= DmaUnlessPcrDue(Now());  // the output may have made room
        if (raise) {
            lock.unlock();
            UpdateLine();
            lock.lock();
            m_events.notify_all();
            continue;
        }
        m_events.notify_all();
        const Wake wake = NextWake(now, inRate, capturing);
        if (!m_kicked && wake.deadline > now) SleepUntilWake(lock, now, wake);
        m_kicked = false;
    }
}

// ---- the ASI input ----

// Engine thread, under m_mutex (dropped for the input's calls).
void AsiCard::MoveInput(EngineLock& lock, int64_t now, uint64_t inRate, bool capturing) {
    // The bytes of a paced input that came before this pass saw a capture
    // begin are not the capture's.
    const bool captureBegins = capturing && !m_engineCapturing;
    m_engineCapturing = capturing;
    const bool paced = m_opt.pace && inRate > 0;
    if (paced) {
        ReadPaced(lock, now, inRate, capturing, captureBegins);  // closes its windows as it goes
        return;
    }
    if (inRate > 0) {
        // As fast as the capture FIFO takes it; keep two blocks ready.
        if (capturing && m_capture.size < UNPACED_CAPTURE_TARGET)
            ReadInput(lock, std::min(IO_CHUNK, UNPACED_CAPTURE_TARGET - m_capture.size), true);
    } else if (m_input->Arrives()) {
        size_t got = 0;
        for (int i = 0; i < ARRIVING_READS; ++i) {
            const size_t n = ReadInput(lock, IO_CHUNK, true);
            got += n;
            if (n < IO_CHUNK) break;
        }
        NoteArrivals(now, got);
    }
    while (now >= m_windowEnd) CloseWindowLocked();
}

// Engine thread, under m_mutex.
void AsiCard::NoteArrivals(int64_t now, size_t got) {
    if (got == 0) {
        m_inReadAgain = 0;
        return;
    }
    int64_t after = ARRIVING_GATHER_NS;
    if (got >= ARRIVING_READS * IO_CHUNK) {
        after = 0;  // more is waiting
    } else if (const size_t holds = m_input->HoldsBytes(); holds > 0 && m_inLastRead > 0 && now > m_inLastRead) {
        const int64_t fillsQuarter = static_cast<int64_t>(Int128(holds / 4) * uint64_t(now - m_inLastRead) / got);
        after = std::clamp(fillsQuarter, ARRIVING_GATHER_MIN_NS, ARRIVING_GATHER_NS);
    }
    m_inLastRead = now;
    m_inReadAgain = now + after;
}

// Engine thread, under m_mutex.
int AsiCard::InputReadyFd(uint64_t inRate) const {
    // A test's clock cannot be waited on together with a socket; a paced
    // output's sends wake the engine often, on waits of their own.
    if (!RealClock() || m_kickFd < 0 || inRate > 0 || (m_opt.pace && m_outActive) || !m_input->Arrives()) return -1;
    return m_input->ReadyFd();
}

// Engine thread, under m_mutex (dropped for the input's calls).
void AsiCard::ReadPaced(EngineLock& lock, int64_t now, uint64_t inRate, bool capturing, bool captureBegins) {
    // After a stall of more than a second (a suspended machine) the
    // input's bytes of that time are gone; pick the schedule up again.
    if (BytesAt(now - m_inStart, inRate) - m_inDelivered > inRate / 8) {
        m_inStart = now - TimeFor(m_inDelivered, inRate);
        if (m_windowEnd < now) m_windowEnd = now;
    }
    for (;;) {
        const uint64_t due = BytesAt(std::min(now, m_windowEnd) - m_inStart, inRate) - m_inDelivered;
        if (due > 0 && (!capturing || captureBegins)) {
            // Nobody takes these: measured only, window by window.
            PassInput(lock, due);
            m_inDelivered += due;
        } else if (due > 0) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(due, IO_CHUNK));
            ReadInput(lock, n, true);
            m_inDelivered += n;
        } else if (now >= m_windowEnd) {
            CloseWindowLocked();
        } else {
            return;
        }
    }
}

// Engine thread, under m_mutex; dropped for the input's Read.
size_t AsiCard::ReadInput(EngineLock& lock, size_t n, bool mayCapture) {
    InputBinding* input = m_input.get();
    size_t got = 0;
    RunBindingUnlocked(lock, m_bindingBusy, m_bindingIdle, [&] { got = input->Read(m_inBuf.data(), n); });
    if (got) InputBytesLocked(m_inBuf.data(), got, mayCapture);
    if (RtpCounts rtp = input->Rtp(); rtp.datagrams > 0) m_counters.rtp = rtp;
    if (auto srt = input->Srt()) m_counters.srt = srt;
    return got;
}

// Engine thread, under m_mutex; dropped for the input's Skip or Read.
void AsiCard::PassInput(EngineLock& lock, uint64_t n) {
    InputBinding* input = m_input.get();
    std::optional<size_t> into;
    RunBindingUnlocked(lock, m_bindingBusy, m_bindingIdle, [&] { into = input->Skip(n); });
    if (into) {
        InputSkippedLocked(n, *into);
        return;
    }
    while (n > 0) {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(n, IO_CHUNK));
        ReadInput(lock, k, false);
        n -= k;
    }
}

// ---- DMA and the ASI output ----

// Engine thread, under m_mutex.
bool AsiCard::DmaUnlessPcrDue(int64_t at) {
    const bool quiet = m_outActive && m_outPcr && *m_outPcr >= m_outSent &&
                       m_outStart + TimeFor(*m_outPcr, uint64_t(m_outRateAtStart) * 8) - at < DMA_QUIET_NS &&
                       m_output.size >= 2 * CARD_BLOCK_SIZE;
    return !quiet && DmaLocked();
}

// Engine thread, under m_mutex (dropped for the output's calls).
bool AsiCard::PlayOutput(EngineLock& lock, int64_t now) {
    PlayTail(lock);
    const uint32_t rate = m_regs[REG_OUT_RATE / 4];
    const bool playing = m_regs[REG_RUN / 4] == 1 && m_regs[REG_DIRECTION / 4] == 0 && (rate > 0 || !m_opt.pace);
    if (!playing) {
        m_outActive = false;
        return false;
    }
    if (m_opt.pace) {
        PlayPaced(lock, now, rate);
        return false;
    }
    bool raise = false;
    // Until stopped meanwhile (the stop took the packet's end for the tail).
    while (m_output.size > 0 && !m_stop && m_regs[REG_RUN / 4] == 1 && m_regs[REG_DIRECTION / 4] == 0) {
        RateChangeDueLocked();
        Play(lock, UpToRateChange(std::min(m_output.size, IO_CHUNK)));
        raise |= DmaLocked();
    }
    RateChangeDueLocked();
    return raise;
}

// Engine thread, under m_mutex (dropped for the output's calls).
void AsiCard::PlayPaced(EngineLock& lock, int64_t now, uint32_t rate) {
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
    if (!m_outActive) return;
    uint64_t bits = uint64_t(rate) * 8;
    for (;;) {
        // A udp:// output's datagram goes when its first byte is due.
        const uint64_t due = BytesAt(now - m_outStart, bits);
        const uint64_t playTo = PlayTo(due, m_outSent, m_out->Datagram(), m_out->Held());
        const size_t n =
            UpToRateChange(static_cast<size_t>(std::min<uint64_t>({playTo - m_outSent, m_output.size, IO_CHUNK})));
        if (n == 0 && m_rateArmed && RateChangeDueLocked()) {
            // The change's byte is next: the new schedule begins when that
            // byte was due under the old one, so that the line neither
            // pauses nor hurries across the change.
            ++m_counters.rateChangesAt;
            rate = m_regs[REG_OUT_RATE / 4];
            m_outStart += TimeFor(m_outSent, bits);
            m_outSent = 0;
            m_outRateAtStart = rate;
            m_outGrid = {};
            m_outPcr.reset();
            ++m_counters.outputStarts;
            if (rate == 0) {
                m_outActive = false;
                return;
            }
            bits = uint64_t(rate) * 8;
            continue;
        }
        if (n == 0) {
            if (due > m_outSent) {
                // The FIFO ran dry: the line idles, the bytes that were due
                // are missing, and the schedule starts again with the next
                // byte that arrives.
                m_counters.underflowBytes += due - m_outSent;
                m_outUnderrun += due - m_outSent;
                m_outActive = false;
            }
            return;
        }
        Play(lock, n);
        m_outSent += n;
        // Reset, stopped (the stop took the packet's end for the tail) or a new rate meanwhile.
        if (!m_outActive || m_regs[REG_OUT_RATE / 4] != rate || m_regs[REG_RUN / 4] != 1 ||
            m_regs[REG_DIRECTION / 4] != 0)
            return;
    }
}

// Engine thread, under m_mutex.
size_t AsiCard::UpToRateChange(size_t n) const {
    if (!m_rateArmed) return n;
    const uint32_t left = m_regs[REG_OUT_RATE_AT / 4] - static_cast<uint32_t>(m_outPos);
    return static_cast<int32_t>(left) >= 0 ? std::min<size_t>(n, left) : n;
}

// Engine thread, under m_mutex.
bool AsiCard::RateChangeDueLocked() {
    if (!m_rateArmed || static_cast<int32_t>(m_regs[REG_OUT_RATE_AT / 4] - static_cast<uint32_t>(m_outPos)) > 0)
        return false;
    m_rateArmed = false;
    m_regs[REG_OUT_RATE / 4] = m_regs[REG_OUT_RATE_NEXT / 4];
    return true;
}

// Engine thread, under m_mutex; dropped for the output's Write.
void AsiCard::PlayTail(EngineLock& lock) {
    if (m_outTail.empty() && !m_outEnded) return;
    m_outEnded = false;
    // Taken whole: a stop meanwhile adds to a fresh tail, written next pass.
    std::vector<uint8_t> tail = std::exchange(m_outTail, {});
    OutputBinding* output = m_out.get();
    // The output has stopped: a datagram output sends what it holds of
    // the line's last bytes rather than keep them for bytes that may not come.
    RunBindingUnlocked(lock, m_bindingBusy, m_bindingIdle, [&] {
        if (!tail.empty()) output->Write(tail.data(), tail.size());
        output->EndDatagram();
    });
}

// Engine thread, under m_mutex; dropped for the output's Write.
void AsiCard::Play(EngineLock& lock, size_t n) {
    // The bytes go to the binding from the FIFO itself: only this thread
    // writes its memory, and a reset meanwhile only moves its indices.
    const size_t first = std::min(n, m_output.cap - m_output.head);
    const uint8_t* a = m_output.buf.get() + m_output.head;
    const uint8_t* b = m_output.buf.get();
    m_output.Drop(n);
    m_counters.outputBytes += n;
    m_outPos += n;
    OutputBinding* output = m_out.get();
    RunBindingUnlocked(lock, m_bindingBusy, m_bindingIdle, [&] {
        output->Write(a, first);
        if (n > first) output->Write(b, n - first);
    });
}

// ---- the sleep until the next pass ----

// Engine thread, under m_mutex.
AsiCard::Wake AsiCard::NextWake(int64_t now, uint64_t inRate, bool capturing) {
    Wake wake;
    wake.deadline = std::min(now + (RealClock() ? IDLE_WAIT_NS : MAX_WAIT_NS), m_windowEnd);
    if (inRate == 0 && m_input->Arrives()) {
        if (const int fd = InputReadyFd(inRate); fd < 0) {
            wake.deadline = std::min(wake.deadline, now + ARRIVING_POLL_NS);
        } else if (m_inReadAgain > 0) {
            wake.deadline = std::min(wake.deadline, m_inReadAgain);
        } else {
            // Nothing is waiting: the next bytes wake the engine, and a block
            // begun ends on the capture's quiet time.
            wake.inputFd = fd;
            const int64_t quietAt = m_lastCaptureNs + CARD_CAPTURE_IDLE_NS;
            if (capturing && m_block == Block::ToHost && m_capture.size > 0 && quietAt > now)
                wake.deadline = std::min(wake.deadline, quietAt);
        }
    }
    if (m_opt.pace && inRate > 0 && capturing) {
        // A capture needs the input's bytes as they come (a block
        // completes when they are there), step by step; an input nobody
        // captures is only measured, window by window.
        wake.deadline = std::min(wake.deadline, m_inStart + TimeFor(m_inDelivered + StepBytes(inRate), inRate));
    }
    if (m_opt.pace && m_outActive) {
        const NextSend send = NextOutputSend(now);
        m_outPcr = send.pcr;
        const int64_t outDeadline = m_outStart + TimeFor(send.at, uint64_t(m_outRateAtStart) * 8);
        if (outDeadline <= wake.deadline) {
            wake.deadline = outDeadline;
            wake.timing = send.timing;
            wake.pcrItself = send.pcr && *send.pcr == send.at;
        }
    }
    return wake;
}

// Engine thread, under m_mutex.
NextSend AsiCard::NextOutputSend(int64_t now) {
    // A udp:// output: when the next datagram's first byte is due. A byte
    // stream: when the step holding the next byte is complete. (Waking one
    // step after the bytes played so far would carry every wake-up's
    // lateness into the next one.)
    const uint64_t bits = uint64_t(m_outRateAtStart) * 8;
    const size_t datagram = m_out->Datagram();
    if (datagram == 0) {
        const uint64_t step = StepBytes(bits);
        return {(m_outSent / step + 1) * step, NextSend::Timing::Batch, std::nullopt};
    }
    const uint64_t next = PlayTo(BytesAt(now - m_outStart, bits), m_outSent, datagram, m_out->Held());
    return NextDatagramSend(next, datagram, BytesAt(m_out->MayWaitNs(), bits), BytesAt(PCR_EARLY_NS, bits),
                            m_output.Pending(m_outSent), m_outGrid);
}

// Engine thread, under m_mutex, which the waits release and the sleeps drop.
void AsiCard::SleepUntilWake(EngineLock& lock, int64_t now, const Wake& wake) {
    using Timing = NextSend::Timing;
    if (!RealClock()) {
        m_kick.wait_for(lock, std::chrono::nanoseconds(wake.deadline - now));
    } else if (wake.timing == Timing::Pcr) {
        SleepToPcr(lock, now, wake);
    } else if (wake.timing == Timing::Each) {
        // (the schedule is active, its rate not 0)
        const int64_t stepNs = TimeFor(m_out->Datagram(), uint64_t(m_outRateAtStart) * 8);
        if (stepNs >= PLAIN_STEP_NS) WaitForKickUntil(lock, now, wake.deadline);
        else SleepPlainly(lock, wake.deadline);
    } else if (wake.inputFd >= 0) {
        WaitForInputUntil(lock, wake.inputFd, wake.deadline);
    } else {
        // Until the deadline itself: this pass's own work since `now` must
        // not push the next one later.
        WaitForKickUntil(lock, now, wake.deadline);
    }
}

// Engine thread, under m_mutex, which the wait releases.
bool AsiCard::WaitForKickUntil(EngineLock& lock, int64_t now, int64_t until) {
    if (until > now && !m_kicked && !m_stop) {
        // On the real clock a poll of the kick's eventfd alone: the
        // condition's wait takes the lock back as contended, which costs the
        // next unlock a system call, and a paced output waits once a
        // datagram.
        if (RealClock() && m_kickFd >= 0) WaitForInputUntil(lock, -1, until);
        else m_kick.wait_until(lock, SteadyPoint(until), [&] { return m_kicked || m_stop; });
    }
    return !m_kicked && !m_stop;
}

// Engine thread, under m_mutex, which the wait releases and the close sleep drops.
void AsiCard::SleepToPcr(EngineLock& lock, int64_t now, const Wake& wake) {
    if (!WaitForKickUntil(lock, now, wake.deadline - PCR_EARLY_NS)) return;
    lock.unlock();
    SleepUntilClosely(wake.deadline, wake.pcrItself);
    lock.lock();
}

// Engine thread, under m_mutex, dropped for the poll.
void AsiCard::WaitForInputUntil(EngineLock& lock, int fd, int64_t deadline) {
    // A kick from here on writes the eventfd; one before was seen by the
    // caller (m_kicked), under the same lock.
    m_pollWaiting = true;
    lock.unlock();
    pollfd fds[2] = {{fd, POLLIN, 0}, {m_kickFd, POLLIN, 0}};
    const int64_t left = std::max<int64_t>(0, deadline - Now());
    const timespec timeout{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
    ::ppoll(fds, 2, &timeout, nullptr);
    lock.lock();
    m_pollWaiting = false;
    if (m_kicked) {
        uint64_t count;
        [[maybe_unused]] const ssize_t n = ::read(m_kickFd, &count, sizeof count);
    }
}

// Engine thread, m_mutex dropped for the sleep.
void AsiCard::SleepPlainly(EngineLock& lock, int64_t deadline) {
    lock.unlock();
    const timespec until{static_cast<time_t>(deadline / 1'000'000'000), static_cast<long>(deadline % 1'000'000'000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
    lock.lock();
}

}  // namespace machine
