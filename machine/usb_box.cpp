#include "machine/usb_box.h"

#include <sys/prctl.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "machine/asi_card.h"
#include "machine/machine_log.h"

namespace machine {
namespace {

using Int128 = unsigned __int128;

// Paced play into a byte stream moves 2 ms of the rate a step, and at least
// seven packets; a udp:// output's datagrams go as NextDatagramSend says.
// Unpaced play and catching up move up to IO_CHUNK per binding call.
constexpr int64_t STEP_NS = 2'000'000;
constexpr size_t MIN_STEP_BYTES = UDP_DATAGRAM_BYTES;
constexpr size_t IO_CHUNK = 256 * 1024;
constexpr int64_t MAX_WAIT_NS = 5'000'000;
// rate units are 1/1000 bit/s: bytes per ns = rate / 1000 / 8 / 10^9.
constexpr uint64_t NS_BYTES_DIVISOR = 8'000'000'000'000;
// 1/1024 Mbit/s in 1/1000 bit/s: 10^9 / 1024.
constexpr uint64_t MILLI_BPS_PER_UNIT_NUM = 1'000'000'000, MILLI_BPS_PER_UNIT_DEN = 1024;

uint64_t BytesAt(int64_t ns, uint64_t rate) {
    if (ns <= 0) return 0;
    return static_cast<uint64_t>(Int128(ns) * rate / NS_BYTES_DIVISOR);
}

int64_t TimeFor(uint64_t bytes, uint64_t rate) {
    return static_cast<int64_t>((Int128(bytes) * NS_BYTES_DIVISOR + rate - 1) / rate);
}

}  // namespace

UsbBox::UsbBox(UsbBoxOptions options) : m_opt(std::move(options)) {
    m_out = m_opt.output ? std::move(m_opt.output) : OpenOutput(ParsedOutputBinding{});
    m_cap = std::max(m_opt.fifoBytes, USB_BOX_PASS_BYTES);
    // Uninitialised: the box's memory holds whatever it holds until written.
    m_fifo.reset(new uint8_t[m_cap]);
}

UsbBox::~UsbBox() {
    Detach();
    StopEngine();
    CloseBindings();
}

bool UsbBox::FirstOpen() {
    if (m_opt.bindings.Empty()) return true;
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return !m_bindingBusy; });
        if (m_bound) {
            // Still playing out what the last handle left: carry on with it.
            m_releaseWhenEmpty = false;
            return true;
        }
    }
    // Opens and closes come one at a time (the bus), and the engine only
    // ever lets go: nothing binds meanwhile.
    auto opened = m_opt.bindings.Open();
    if (!opened) return false;
    std::unique_ptr<OutputBinding> nullOutput;
    std::lock_guard lock(m_mutex);
    nullOutput = std::exchange(m_out, std::move(opened->output));
    m_claims = std::move(opened->claims);
    m_bound = true;
    m_releaseWhenEmpty = false;
    return true;
}

void UsbBox::LastClose() {
    bool now;
    {
        std::lock_guard lock(m_mutex);
        m_dryAtNs = -1;  // the host's stream has ended: a dry line lacked nothing
        if (!m_bound) return;
        // Paced with no rate, the FIFO would never play out.
        now = m_size == 0 || (m_opt.pace && m_counters.rateMilliBps == 0) || m_stop;
        if (!now) m_releaseWhenEmpty = true;
    }
    if (now) CloseBindings();
    else m_kick.notify_all();
}

UsbBox::Taken UsbBox::TakeBindingsLocked() {
    Taken t;
    if (!m_bound) return t;
    t.output = std::exchange(m_out, OpenOutput(ParsedOutputBinding{}));
    t.claims = std::move(m_claims);
    m_bound = false;
    m_releaseWhenEmpty = false;
    return t;
}

void UsbBox::CloseBindings() {
    Taken taken;
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return !m_bindingBusy; });
        taken = TakeBindingsLocked();
    }
    taken.output.reset();  // closed before the claims go
}

bool UsbBox::BindingsOpen() {
    std::lock_guard lock(m_mutex);
    return m_bound;
}

usb::UsbPort UsbBox::Attach() {
    {
        std::lock_guard lock(m_mutex);
        if (m_engine.joinable() || m_stop) return m_port;
    }
    m_engine = std::thread([this] { Engine(); });
    const usb::UsbPort port = usb::UsbAttach(this);
    std::lock_guard lock(m_mutex);
    m_port = port;
    m_attached = true;
    m_counters.attached = true;
    return port;
}

void UsbBox::Unplug() {
    if (Detach()) MachineLog("USB box unplugged");
}

bool UsbBox::Detach() {
    usb::UsbPort port;
    {
        std::lock_guard lock(m_mutex);
        if (!m_attached) return false;
        m_attached = false;
        port = m_port;
    }
    usb::UsbDetach(port);  // calls Unplugging, then waits for the transfers under way
    return true;
}

void UsbBox::Unplugging() {
    {
        std::lock_guard lock(m_mutex);
        m_unplugged = true;
        m_counters.attached = false;
        // No LastClose comes after this: let go once the FIFO has played out.
        if (m_bound) m_releaseWhenEmpty = true;
    }
    m_kick.notify_all();
    m_changed.notify_all();
}

void UsbBox::StopEngine() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_kick.notify_all();
    m_changed.notify_all();
    if (m_engine.joinable()) m_engine.join();
}

usb::UsbStatus UsbBox::BulkOut(int pipe, const uint8_t* data, size_t length, std::chrono::milliseconds timeout,
                               usb::UsbCancel& cancel) {
    if (pipe == USB_BOX_PIPE_RATE) {
        std::lock_guard lock(m_mutex);
        if (m_unplugged) return usb::UsbStatus::Unplugged;
        if (length != USB_BOX_RATE_BYTES && length != USB_BOX_EXACT_RATE_BYTES) {
            ++m_counters.refusedWrites;
            return usb::UsbStatus::Stall;
        }
        uint64_t value = 0;
        for (size_t i = 0; i < length; ++i) value = value << 8 | data[i];
        if (length == USB_BOX_RATE_BYTES) {
            m_counters.rate = static_cast<uint32_t>(value);
            m_counters.rateMilliBps =
                (value * MILLI_BPS_PER_UNIT_NUM + MILLI_BPS_PER_UNIT_DEN / 2) / MILLI_BPS_PER_UNIT_DEN;
        } else {
            m_counters.rateMilliBps = value;
            const Int128 units = Int128(value) * MILLI_BPS_PER_UNIT_DEN / MILLI_BPS_PER_UNIT_NUM;
            m_counters.rate = units > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(units);
        }
        ++m_counters.rateWrites;
        m_kick.notify_all();
        m_changed.notify_all();
        return usb::UsbStatus::Ok;
    }
    if (pipe != USB_BOX_PIPE_STREAM || length > m_cap) {
        std::lock_guard lock(m_mutex);
        ++m_counters.refusedWrites;
        return usb::UsbStatus::Stall;
    }

    // The cancel wakes this wait through m_changed; it is armed with no box
    // lock held, as UsbCancel asks.
    cancel.Arm([this] {
        std::lock_guard lock(m_mutex);
        m_changed.notify_all();
    });
    usb::UsbStatus status = usb::UsbStatus::Ok;
    {
        std::unique_lock lock(m_mutex);
        const bool ready = m_changed.wait_for(lock, timeout, [&] {
            return m_unplugged || m_stop || cancel.Cancelled() || FreeLocked() >= length;
        });
        if (m_unplugged || m_stop) {
            status = usb::UsbStatus::Unplugged;
        } else if (cancel.Cancelled()) {
            status = usb::UsbStatus::Cancelled;
        } else if (!ready) {
            status = usb::UsbStatus::Timeout;
        } else {
            const size_t tail = (m_head + m_size) % m_cap;
            const size_t first = std::min(length, m_cap - tail);
            if (length) {
                std::memcpy(m_fifo.get() + tail, data, first);
                std::memcpy(m_fifo.get(), data + first, length - first);
            }
            m_size += length;
            m_counters.receivedBytes += length;
            ++m_counters.streamWrites;
            m_kick.notify_all();
        }
        if (status != usb::UsbStatus::Ok) ++m_counters.refusedWrites;
    }
    cancel.Disarm();
    m_changed.notify_all();
    return status;
}

usb::UsbStatus UsbBox::Control(const usb::UsbSetup& setup, uint8_t* data, size_t* transferred) {
    *transferred = 0;
    std::unique_lock lock(m_mutex);
    if (m_unplugged) return usb::UsbStatus::Unplugged;
    // A vendor request to the device, device to host.
    if (setup.requestType != (usb::USB_DIR_IN | usb::USB_TYPE_VENDOR)) return usb::UsbStatus::Stall;
    uint8_t reply[USB_BOX_READY_REPLY_BYTES];
    size_t length = 0;
    auto put32 = [&reply](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) reply[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    };
    if (setup.request == USB_BOX_READY_REQUEST) {
        reply[0] = FreeLocked() >= USB_BOX_PASS_BYTES ? 1 : 0;
        put32(1, static_cast<uint32_t>(m_size + m_held));
        put32(5, static_cast<uint32_t>(m_counters.starvedBytes));
        length = USB_BOX_READY_REPLY_BYTES;
        ++m_counters.readyRequests;
    } else if (setup.request == USB_BOX_FLUSH_REQUEST) {
        // The engine may be playing bytes from the FIFO's head with the lock
        // dropped: they are played, and the rest goes.
        m_changed.wait(lock, [&] { return !m_bindingBusy || m_unplugged || m_stop; });
        if (m_unplugged) return usb::UsbStatus::Unplugged;
        // A datagram output's partial datagram never leaves either: it goes
        // with the binding. (The binding is not being written: Held is safe.)
        const size_t dropped = m_size + m_out->Held();
        m_head = (m_head + m_size) % m_cap;
        m_size = 0;
        // Nothing was due that the box did not have: no underflow, and a
        // dry line before it lacked nothing that came.
        m_outActive = false;
        m_dryAtNs = -1;
        m_held = 0;
        m_counters.droppedBytes += dropped;
        ++m_counters.flushRequests;
        put32(0, static_cast<uint32_t>(dropped));
        length = USB_BOX_FLUSH_REPLY_BYTES;
        m_kick.notify_all();
    } else {
        return usb::UsbStatus::Stall;
    }
    const size_t n = std::min<size_t>(setup.length, length);
    if (n) std::memcpy(data, reply, n);
    *transferred = n;
    m_changed.notify_all();
    return usb::UsbStatus::Ok;
}

UsbBoxCounters UsbBox::CountersLocked() const {
    UsbBoxCounters c = m_counters;
    c.fifoFill = m_size;
    return c;
}

UsbBoxCounters UsbBox::Counters() {
    std::lock_guard lock(m_mutex);
    return CountersLocked();
}

bool UsbBox::WaitUntil(const std::function<bool(const UsbBoxCounters&)>& pred, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return pred(CountersLocked()); });
}

void UsbBox::Engine() {
    const bool pace = m_opt.pace;
    // The kernel's default timer slack (50 µs) would make every paced
    // wake-up late.
    if (pace) ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::unique_lock lock(m_mutex);

    // Runs a binding call with the lock dropped; the binding stays in place
    // meanwhile (FirstOpen and CloseBindings wait for it).
    auto unlocked = [&](auto&& call) { RunBindingUnlocked(lock, m_bindingBusy, m_changed, call); };

    // Plays up to n bytes from the head of the FIFO straight out of it, with
    // the lock dropped while the binding writes: transfers only fill the
    // free part, so the bytes stay put until they are dropped afterwards.
    // Returns the bytes played (at most up to the FIFO's end).
    auto play = [&](size_t n) {
        n = std::min(n, m_cap - m_head);
        const uint8_t* p = m_fifo.get() + m_head;
        OutputBinding* output = m_out.get();
        size_t held = 0;
        unlocked([&] {
            output->Write(p, n);
            held = output->Held();
        });
        m_held = held;
        m_head = (m_head + n) % m_cap;
        m_size -= n;
        m_counters.outputBytes += n;
        m_changed.notify_all();
        return n;
    };

    // The stream ran dry: a partial datagram leaves now rather than wait for
    // bytes that may never come.
    auto endDatagram = [&] {
        if (m_held == 0) return;
        OutputBinding* output = m_out.get();
        unlocked([&] { output->EndDatagram(); });
        m_held = 0;
        m_changed.notify_all();
    };

    while (!m_stop) {
        const int64_t now = SteadyNowNs();
        const uint64_t rate = m_counters.rateMilliBps;
        if (!pace) {
            while (m_size > 0 && !m_stop) play(std::min(m_size, IO_CHUNK));
        } else if (rate == 0) {
            m_outActive = false;  // no rate yet (or rate 0): the box holds its FIFO
        } else {
            if (m_outActive && rate != m_outRate) m_outActive = false;  // a new rate, a new schedule
            if (!m_outActive && m_size > 0) {
                if (m_dryAtNs >= 0) {
                    // The stream went on after a gap: the line lacked that time's bytes.
                    m_counters.starvedBytes += BytesAt(now - m_dryAtNs, m_dryRate);
                    m_dryAtNs = -1;
                }
                m_outActive = true;
                m_outGrid = {};  // positions count from the new start
                m_outStart = now;
                m_outSent = 0;
                m_outRate = rate;
            }
            while (m_outActive && !m_stop) {
                // A udp:// output's datagram goes when its first byte is due.
                const uint64_t due = BytesAt(now - m_outStart, m_outRate);
                const uint64_t playTo = PlayTo(due, m_outSent, m_out->Datagram(), m_out->Held());
                const size_t n = static_cast<size_t>(std::min<uint64_t>({playTo - m_outSent, m_size, IO_CHUNK}));
                if (n > 0) {
                    m_outSent += play(n);
                    if (m_counters.rateMilliBps != m_outRate) break;  // a new rate arrived meanwhile
                    continue;
                }
                if (due > m_outSent) {
                    // The FIFO ran dry: the bytes that were due are missing,
                    // and the schedule starts again with the next arrival.
                    m_counters.underflowBytes += due - m_outSent;
                    m_outActive = false;
                    m_dryAtNs = m_outStart + TimeFor(m_outSent, m_outRate);
                    m_dryRate = m_outRate;
                    endDatagram();
                }
                break;
            }
        }
        if (m_stop) break;
        if (m_releaseWhenEmpty && (m_size == 0 || (pace && m_counters.rateMilliBps == 0))) {
            // The last handle went and the FIFO has played out: the binding goes,
            // after what it holds.
            if (m_size == 0) endDatagram();
            Taken taken = TakeBindingsLocked();
            unlocked([&] {
                taken.output.reset();  // closed before the claims go
                taken.claims.clear();
            });
            continue;
        }
        if (!pace || !m_outActive) {
            // Nothing is due until bytes or a rate arrive, or the binding should go.
            const bool woken = m_kick.wait_for(lock, std::chrono::nanoseconds(MAX_WAIT_NS * 20), [&] {
                return m_stop || (m_size > 0 && (!pace || m_counters.rateMilliBps != 0)) || m_releaseWhenEmpty;
            });
            // Unpaced, a stream that stopped coming for that long has ended
            // for now (a paced one ends its datagram when it runs dry).
            if (!woken && !pace && m_size == 0) endDatagram();
        } else {
            NextSend send;
            if (const size_t datagram = m_out->Datagram(); datagram > 0) {
                const uint64_t next = PlayTo(BytesAt(now - m_outStart, m_outRate), m_outSent, datagram, m_out->Held());
                const size_t first = std::min(m_size, m_cap - m_head);
                const PendingBytes pending{m_outSent, m_fifo.get() + m_head, first, m_fifo.get(), m_size - first};
                send = NextDatagramSend(next, datagram, BytesAt(m_out->MayWaitNs(), m_outRate),
                                        BytesAt(PCR_EARLY_NS, m_outRate), pending, m_outGrid);
            } else {
                const uint64_t step = std::max<uint64_t>(MIN_STEP_BYTES, BytesAt(STEP_NS, m_outRate));
                send = {(m_outSent / step + 1) * step, NextSend::Timing::Batch, std::nullopt};
            }
            const int64_t due = m_outStart + TimeFor(send.at, m_outRate);
            const int64_t deadline = std::min(now + MAX_WAIT_NS, due);
            auto changed = [&] { return m_stop || m_counters.rateMilliBps != m_outRate; };
            if (const int64_t wait = deadline - SteadyNowNs(); wait > 0) {
                // A datagram with a PCR (or the short call before it): as the
                // card does, wait to a little before and sleep the rest
                // closely with the lock free.
                const bool close = send.timing == NextSend::Timing::Pcr && deadline == due;
                if (!close || wait > PCR_EARLY_NS)
                    m_kick.wait_for(lock, std::chrono::nanoseconds(wait - (close ? PCR_EARLY_NS : 0)), changed);
                if (close && !changed()) {
                    lock.unlock();
                    SleepUntilClosely(deadline, send.pcr && *send.pcr == send.at);
                    lock.lock();
                }
            }
        }
    }
}

}  // namespace machine
