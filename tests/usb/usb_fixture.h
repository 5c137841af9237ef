// A booted kernel with the generic USB driver, and a USB box whose output
// checks every byte against a known stream. Shared by the driver, box and
// library tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "machine/usb_box.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_test.h"
#include "platform/kernel/usb_bus.h"
#include "platform/usb/ezusb_driver.h"
#include "platform/usb/ezusb_ioctl.h"
#include "platform/user/win32.h"

namespace usbtest {

constexpr std::chrono::milliseconds WAIT{60'000};  // a bound for waits that succeed at once when nothing is wrong

// The test stream: byte i of a stream that repeats nowhere near the ring's
// or the FIFO's sizes, so that a lost, doubled or overwritten block shows.
inline uint64_t Mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}
inline void FillPattern(uint8_t* dst, uint64_t pos, size_t n) {
    for (size_t i = 0; i < n;) {
        const uint64_t p = pos + i;
        const uint64_t word = Mix(p >> 3);
        for (unsigned b = static_cast<unsigned>(p & 7); b < 8 && i < n; ++b, ++i)
            dst[i] = static_cast<uint8_t>(word >> (b * 8));
    }
}

// Compares what the box plays with the pattern; counts and waits.
class PatternOutput : public machine::OutputBinding {
public:
    void Write(const uint8_t* data, size_t n) override {
        m_expected.resize(n);
        FillPattern(m_expected.data(), m_pos, n);
        const bool same = std::memcmp(m_expected.data(), data, n) == 0;
        std::lock_guard lock(m_mutex);
        if (!same && m_firstMismatch == UINT64_MAX) m_firstMismatch = m_pos;
        m_pos += n;
        m_count = m_pos;
        m_cv.notify_all();
    }
    uint64_t Count() {
        std::lock_guard lock(m_mutex);
        return m_count;
    }
    // The stream position of the first write that differed, or UINT64_MAX.
    uint64_t FirstMismatch() {
        std::lock_guard lock(m_mutex);
        return m_firstMismatch;
    }
    bool WaitBytes(uint64_t n) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, WAIT, [&] { return m_count >= n; });
    }

private:
    uint64_t m_pos = 0;                 // engine thread only
    std::vector<uint8_t> m_expected;    // engine thread only
    std::mutex m_mutex;
    std::condition_variable m_cv;
    uint64_t m_count = 0;
    uint64_t m_firstMismatch = UINT64_MAX;
};

class UsbStack : public ::testing::Test {
protected:
    void SetUp() override {
        VfSetMode(VfMode::Abort);
        usb::Reset();
        KernelConfig config;
        config.drivers.push_back(EzusbDriverConfig());
        ASSERT_EQ(KernelStart(config), STATUS_SUCCESS);
    }
    void TearDown() override {
        box.reset();
        KernelStop();
        usb::Reset();
    }
    // Plugs a box; paced with no rate set, it holds what it gets.
    machine::UsbBox& Plug(bool pace, size_t fifoBytes = machine::USB_BOX_FIFO_BYTES) {
        auto out = std::make_unique<PatternOutput>();
        output = out.get();
        machine::UsbBoxOptions o;
        o.output = std::move(out);
        o.pace = pace;
        o.fifoBytes = fifoBytes;
        box = std::make_unique<machine::UsbBox>(std::move(o));
        box->Attach();
        return *box;
    }
    static HANDLE OpenBox() {
        return CreateFileA(EZUSB_DEVICE_PATH, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    bool WaitCounters(const std::function<bool(const machine::UsbBoxCounters&)>& pred) {
        return box->WaitUntil(pred, WAIT);
    }

    std::unique_ptr<machine::UsbBox> box;
    PatternOutput* output = nullptr;
};

}  // namespace usbtest
