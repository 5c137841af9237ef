// The host side of the card, for tests: a DMA region of our own, the card's
// registers through the bus, and the interrupt line through its listener.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "machine/asi_card.h"
#include "platform/kernel/bus.h"

namespace machine::test {

inline constexpr std::chrono::milliseconds WAIT{20000};  // bound on every wait; never reached when things work

// A clock that the test moves by hand; the card's waits stay on real time.
struct ManualClock {
    std::atomic<int64_t> now{1'000'000'000};
    CardClock Fn() {
        return [this] { return now.load(); };
    }
    void Advance(int64_t ns) { now.fetch_add(ns); }
};

class Host {
public:
    explicit Host(size_t bufferBytes = 2 * CARD_BLOCK_SIZE) : buffer(bufferBytes) {
        busAddress = bus::AllocateBusAddress(bufferBytes);
        bus::RegisterDmaRegion(busAddress, buffer.data(), bufferBytes);
        bus::SetLineListener([this](int line) {
            std::lock_guard lock(mutex);
            ++rises;
            cv.notify_all();
        });
    }
    void Use(AsiCard& c) { card = &c; }
    uint32_t Read(uint32_t reg) { return bus::PortRead32(card->PortBase() + reg); }
    void Write(uint32_t reg, uint32_t v) { bus::PortWrite32(card->PortBase() + reg, v); }

    // The card memory bring-up, as the driver sends it.
    void InitSdram() {
        for (auto [r, v] : {std::pair{REG_SDRAM_CTRL, 4u}, {REG_SDRAM_CTRL, 0u}, {REG_SDRAM_CTRL, 8u},
                            {REG_SDRAM_CTRL, 0u}, {REG_WIN_WDATA, 2u}, {REG_SDRAM_CTRL, 0x80u},
                            {REG_SDRAM_CTRL, 0u}, {REG_SDRAM_READ_CFG, 0u}, {REG_SDRAM_WRITE_CFG, 0u},
                            {REG_WIN_WDATA, 1u}})
            Write(r, v);
    }
    // The card client's start sequence.
    void Start(bool capture) {
        Write(REG_RUN, 0);
        Write(REG_RESET, 0);
        Write(REG_RESET, 1);
        Write(REG_RUN, 1);
        Write(REG_DIRECTION, capture ? 1 : 0);
    }
    void Arm(bool toHost, uint64_t address, uint32_t length = CARD_BLOCK_SIZE) {
        Write(REG_DMA_ADDR, static_cast<uint32_t>(address));
        Write(REG_DMA_LEN, length);
        Write(REG_INTCSR, INTCSR_ARMED);
        Write(REG_DMA_START, toHost ? DMA_START_TO_HOST : DMA_START_FROM_HOST);
    }
    // Waits for the line's next rise after `seen` rises, then services it
    // as the interrupt routine does. Returns what REG_INTCSR read.
    uint32_t AwaitInterrupt(int seen) {
        std::unique_lock lock(mutex);
        if (!cv.wait_for(lock, WAIT, [&] { return rises > seen; })) return 0xDEAD;
        lock.unlock();
        uint32_t v = Read(REG_INTCSR);
        Write(REG_INTCSR, 0);
        return v;
    }
    int Rises() {
        std::lock_guard lock(mutex);
        return rises;
    }

    std::vector<uint8_t> buffer;
    uint64_t busAddress = 0;
    AsiCard* card = nullptr;
    std::mutex mutex;
    std::condition_variable cv;
    int rises = 0;
};

}  // namespace machine::test
