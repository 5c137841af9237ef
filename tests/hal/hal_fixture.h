// A booted HAL on an empty bus, and a small device to put on it.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/kernel/bus.h"
#include "platform/kernel/hal.h"
#include "platform/kernel/hal_test.h"
#include "platform/kernel/ke.h"

class HalFixture : public ::testing::Test {
protected:
    void SetUp() override {
        bus::Reset();
        HalStart();
    }
    void TearDown() override {
        HalStop();
        bus::Reset();
    }
};

// Sixteen 32-bit registers at offsets 0, 4, ... 0x3C. Writing the ACK
// register lowers the device's line; Raise() sets STATUS and raises it, as
// a card does at the end of a block.
class RegisterDevice : public bus::PortDecoder {
public:
    static constexpr uint32_t STATUS = 0x00;
    static constexpr uint32_t ACK = 0x04;
    static constexpr uint32_t LENGTH = 0x40;

    explicit RegisterDevice(bool hasInterrupt = true) {
        bus::PciFunctionDesc desc;
        desc.hardwareId = "TEST\\REGS";
        desc.ports = this;
        desc.portLength = LENGTH;
        desc.hasInterrupt = hasInterrupt;
        slot = bus::PciAttach(desc);
        for (auto& f : bus::PciEnumerate())
            if (f.slot == slot) resources = f.resources;
    }
    ~RegisterDevice() override { bus::PciUnplug(slot); }

    uint32_t ReadPort32(uint32_t offset) override {
        std::lock_guard lock(mutex);
        return regs[offset / 4];
    }
    void WritePort32(uint32_t offset, uint32_t value) override {
        {
            std::lock_guard lock(mutex);
            regs[offset / 4] = value;
            if (offset == ACK) regs[STATUS / 4] = 0;
        }
        if (offset == ACK) bus::SetLineLevel(resources.interruptLine, false);
    }
    void Raise() {
        {
            std::lock_guard lock(mutex);
            regs[STATUS / 4] = 3;
        }
        bus::SetLineLevel(resources.interruptLine, true);
    }
    PULONG Port(uint32_t offset) const {
        return reinterpret_cast<PULONG>(static_cast<uintptr_t>(resources.portBase + offset));
    }

    bus::PciSlot slot = -1;
    bus::PciResources resources;

private:
    std::mutex mutex;
    std::array<uint32_t, LENGTH / 4> regs{};
};

// A one-shot gate: threads wait until it is opened.
class Gate {
public:
    void Open() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
    void Wait() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return open; });
    }
    bool IsOpen() {
        std::lock_guard lock(mutex);
        return open;
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
};
