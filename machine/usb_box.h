// The emulated USB transport-stream output box.
//
// On the USB bus it has two bulk OUT pipes and one vendor request:
//   pipe 0  stream bytes into the box's FIFO (all or nothing; a transfer
//           waits, bounded by the host's time-out, for room);
//   pipe 1  the play rate, most significant byte first: 4 bytes in units of
//           1/1024 Mbit/s, or 8 bytes in units of 1/1000 bit/s (the exact
//           rate, which the first form can only approach);
//   vendor request 0xA4 (device to host): the reply's first byte is 1 when
//           the FIFO has room for a whole pass of the host's sender
//           (902,400 bytes), else 0; bytes 1..4 are the FIFO's fill in
//           bytes, most significant first. Shorter replies are cut.
//   vendor request 0xA5 (device to host): the box stops playing and drops
//           what its FIFO holds; the 4-byte reply is the count that will
//           never leave it (the FIFO's, and a datagram output's partial
//           datagram), most significant first: the host's stop.
// Anything else stalls. The box plays its FIFO into its output binding at
// the rate last set (nothing before a rate arrives), or as fast as the
// binding takes it when unpaced; it goes on playing what it holds whatever
// the host does with its handles.
//
// Threads: transfers arrive on the host's threads through the bus; the
// box's engine thread alone plays the FIFO and uses the binding. Test hooks
// are callable from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "machine/device_bindings.h"
#include "machine/port_binding.h"
#include "platform/kernel/usb_bus.h"

namespace machine {

constexpr int USB_BOX_PIPE_STREAM = 0;
constexpr int USB_BOX_PIPE_RATE = 1;
constexpr uint8_t USB_BOX_READY_REQUEST = 0xA4;
constexpr uint8_t USB_BOX_FLUSH_REQUEST = 0xA5;
constexpr size_t USB_BOX_RATE_BYTES = 4;        // 1/1024 Mbit/s
constexpr size_t USB_BOX_EXACT_RATE_BYTES = 8;  // 1/1000 bit/s
constexpr size_t USB_BOX_PASS_BYTES = 902'400;       // 15 transfers of 320 packets of 188 bytes
constexpr size_t USB_BOX_FIFO_BYTES = 4u << 20;      // room for four passes and some
// Ready reply: [0] room for a pass, [1..4] the bytes not yet on the line
// (the FIFO and a partial datagram held), [5..8] the low 32 bits of the
// starved bytes (see UsbBoxCounters); all most significant first. A host
// that asks for 5 gets the first two.
constexpr size_t USB_BOX_READY_REPLY_BYTES = 9;
constexpr size_t USB_BOX_FLUSH_REPLY_BYTES = 4;

struct UsbBoxOptions {
    std::unique_ptr<OutputBinding> output;  // the null output when empty
    // An output opened only while the host has the box open (its first
    // handle until its last, and then until the FIFO has played out), in
    // place of `output`; a box whose binding another process holds refuses
    // the open.
    DeviceBindings bindings;
    bool pace = true;                       // false: play as fast as the binding takes it
    size_t fifoBytes = USB_BOX_FIFO_BYTES;  // at least one pass
};

struct UsbBoxCounters {
    uint64_t receivedBytes = 0;   // taken on pipe 0
    uint64_t outputBytes = 0;     // played into the binding
    uint64_t underflowBytes = 0;  // due at the output but not in the FIFO (paced)
    // The line's time without bytes, in bytes at the rate then, from the
    // moment the FIFO ran dry to the next arrival that played: what the
    // output lacked while the stream went on. A stream that ends (or is
    // flushed) after it ran dry lacked nothing.
    uint64_t starvedBytes = 0;
    uint64_t streamWrites = 0;    // transfers taken on pipe 0
    uint64_t refusedWrites = 0;   // stalled, timed out, cancelled or unplugged
    uint64_t rateWrites = 0;
    uint64_t readyRequests = 0;
    uint64_t flushRequests = 0;
    uint64_t droppedBytes = 0;    // never played, by flush requests: the FIFO, and a partial datagram held
    uint32_t rate = 0;            // the last rate, 1/1024 Mbit/s (an exact one rounded down)
    uint64_t rateMilliBps = 0;    // the last rate, 1/1000 bit/s: what the box plays at
    size_t fifoFill = 0;
    bool attached = false;
};

class UsbBox : public usb::UsbDevice {
public:
    explicit UsbBox(UsbBoxOptions options = {});
    ~UsbBox() override;  // unplugs, then stops the engine
    UsbBox(const UsbBox&) = delete;
    UsbBox& operator=(const UsbBox&) = delete;

    // Starts the engine and plugs the box into the USB bus. Once.
    usb::UsbPort Attach();
    // Takes the box off the bus (surprise removal): transfers under way fail
    // and later ones never arrive. The engine goes on playing the FIFO until
    // the box is destroyed. Safe to repeat.
    void Unplug();

    usb::UsbPort Port() const { return m_port; }
    UsbBoxCounters Counters();
    // Waits (real time, bounded) until the counters satisfy `pred`;
    // re-checked whenever a transfer or a ready request arrived or bytes
    // were played.
    bool WaitUntil(const std::function<bool(const UsbBoxCounters&)>& pred, std::chrono::milliseconds timeout);

    // usb::UsbDevice (the host's threads)
    usb::UsbStatus BulkOut(int pipe, const uint8_t* data, size_t length, std::chrono::milliseconds timeout,
                           usb::UsbCancel& cancel) override;
    usb::UsbStatus Control(const usb::UsbSetup& setup, uint8_t* data, size_t* transferred) override;
    void Unplugging() override;
    // Opens options.bindings (false: held by another process or failing, as
    // the machine log says). LastClose lets them go once the FIFO has played
    // out: the box plays what it holds whatever the host does with its handles.
    bool FirstOpen() override;
    void LastClose() override;

    // The process that holds options.bindings, when another does (any thread).
    std::optional<BindingHolder> HeldElsewhere() const { return m_opt.bindings.HeldElsewhere(); }
    // True while options.bindings are open (any thread).
    bool BindingsOpen();

private:
    void Engine();
    // Takes options.bindings out under the lock (the null output in its
    // place) for the caller to close once the lock is dropped: the binding
    // first, the claims after it.
    struct Taken {
        std::vector<std::unique_ptr<BindingClaim>> claims;
        std::unique_ptr<OutputBinding> output;
    };
    Taken TakeBindingsLocked();
    void CloseBindings();
    bool Detach();  // true when it was on the bus
    void StopEngine();
    UsbBoxCounters CountersLocked() const;
    size_t FreeLocked() const { return m_cap - m_size; }

    UsbBoxOptions m_opt;
    usb::UsbPort m_port = -1;
    bool m_attached = false;  // guarded by m_mutex

    mutable std::mutex m_mutex;  // FIFO, rate, counters, flags
    std::condition_variable m_kick;     // the engine: bytes or a rate arrived, or stop
    std::condition_variable m_changed;  // transfers waiting for room, and test waiters
    bool m_stop = false;
    bool m_unplugged = false;
    std::thread m_engine;

    std::unique_ptr<uint8_t[]> m_fifo;
    size_t m_cap = 0, m_head = 0, m_size = 0;

    // paced play: a schedule from m_outStart at the rate it started with
    bool m_outActive = false;
    int64_t m_outStart = 0;
    uint64_t m_outSent = 0;
    uint64_t m_outRate = 0;  // 1/1000 bit/s
    // The FIFO ran dry at this time, at this rate, and nothing has played
    // since; -1 when not.
    int64_t m_dryAtNs = -1;
    uint64_t m_dryRate = 0;
    size_t m_held = 0;  // the binding's partial datagram, as of its last write
    PacketGrid m_outGrid;    // of a datagram output's bytes

    UsbBoxCounters m_counters;

    // The output binding, used by the engine with m_mutex dropped while
    // m_bindingBusy; replaced only when it is not.
    std::unique_ptr<OutputBinding> m_out;
    bool m_bindingBusy = false;
    std::vector<std::unique_ptr<BindingClaim>> m_claims;
    bool m_bound = false;             // options.bindings are open
    bool m_releaseWhenEmpty = false;  // the last handle closed: let them go when the FIFO is empty
};

}  // namespace machine
