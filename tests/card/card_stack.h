// The whole stack under the card client, for its end-to-end tests: the
// machine's cards on the PCI bus, the kernel, and the real vexlor module.
// Also the stream helpers the tests compare with.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "card/card_client.h"
#include "machine/machine.h"
#include "machine/ts_generator.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_test.h"
#include "tests/support/memory_output.h"
#include "tests/support/stack_fixture.h"
#include "tests/support/text_count.h"

namespace cardtest {

// Bound of every wait; never reached when things work.
inline constexpr std::chrono::milliseconds WAIT{30000};
inline constexpr uint32_t DRAIN_TIMEOUT_MS = 30000;

class CardStack : public testsupport::StackFixture {
protected:
    using StackFixture::AddCard;

    // A card whose ASI output keeps every byte, paced at the rate CardSetRate sets.
    machine::AsiCard& AddPlayoutCard(machine::MemoryOutput** sink)
    {
        machine::CardOptions o;
        auto out = std::make_unique<machine::MemoryOutput>();
        *sink = out.get();
        o.output = std::move(out);
        return AddCard(std::move(o));
    }

    // Starts the kernel over the cards added so far, and no others.
    void Boot()
    {
        testsupport::BootOptions options;
        options.cards.clear();
        StackFixture::Boot(options);
    }

    void TearDown() override
    {
        CardClose();
        StackFixture::TearDown();
    }

    // Opens and create/close pairs the driver traced: the handles the card
    // client holds on the driver's devices.
    static int OpenDeviceHandles()
    {
        const std::string log = DbgLogRead();
        return static_cast<int>(testsupport::Occurrences(log, "VexlorDevice::Create Status")) -
               static_cast<int>(testsupport::Occurrences(log, "VexlorDevice::Close Status"));
    }
};

// ---- streams ----

inline const std::vector<uint8_t>& NullPacket()
{
    static const std::vector<uint8_t> packet = [] {
        std::vector<uint8_t> p(188, 0xFF);
        p[0] = 0x47;
        p[1] = 0x5F;
        p[2] = 0xFF;
        p[3] = 0x10;
        return p;
    }();
    return packet;
}

// A file's bytes: packets of PID 0x0100 numbered in their payload (no two
// alike, none a null packet); `length` need not be a multiple of 188.
inline std::vector<uint8_t> MakeFile(size_t length, uint8_t fileId)
{
    std::vector<uint8_t> f(length);
    for (size_t i = 0; i < length; ++i) {
        const uint64_t packet = i / 188;
        const size_t at = i % 188;
        uint8_t b;
        if (at == 0)
            b = 0x47;
        else if (at == 1)
            b = 0x01;
        else if (at == 2)
            b = 0x00;
        else if (at == 3)
            b = static_cast<uint8_t>(0x10 | (packet & 0x0F));
        else if (at == 4)
            b = fileId;
        else if (at < 13)
            b = static_cast<uint8_t>(packet >> (8 * (at - 5)));
        else
            b = static_cast<uint8_t>(at * 7 + packet);
        f[i] = b;
    }
    return f;
}

struct Stripped {
    std::vector<uint8_t> real;  // the output without its stuffing, up to the expected length
    bool onlyStuffingAfter = false;  // after the real bytes: null packets only (the last one may be cut)
};

// Takes null packets out of what the output emitted, starting at `from`,
// until `expected` real bytes were found; real data moves in whole packets
// except for a file's last, partial one.
inline Stripped StripStuffing(const std::vector<uint8_t>& out, size_t from, size_t expected)
{
    Stripped s;
    const auto& nul = NullPacket();
    size_t p = from;
    while (p < out.size() && s.real.size() < expected) {
        if (p + 188 <= out.size() && std::memcmp(&out[p], nul.data(), 188) == 0) {
            p += 188;
            continue;
        }
        const size_t n = std::min({size_t{188}, expected - s.real.size(), out.size() - p});
        s.real.insert(s.real.end(), out.begin() + p, out.begin() + p + n);
        p += n;
    }
    s.onlyStuffingAfter = true;
    for (; p < out.size(); p += 188) {
        const size_t n = std::min(size_t{188}, out.size() - p);
        if (std::memcmp(&out[p], nul.data(), n) != 0)
            s.onlyStuffingAfter = false;
    }
    return s;
}

// Puts a whole file into the PlayRing as the play engine does (1 MiB at a
// time, the same block again while there is no room); the last result.
inline int PutFile(const std::vector<uint8_t>& file)
{
    constexpr size_t PLAY_BLOCK = 1 << 20;
    for (size_t at = 0; at < file.size();) {
        const uint32_t n = static_cast<uint32_t>(std::min(PLAY_BLOCK, file.size() - at));
        const int r = CardPutPlayData(&file[at], n);
        if (r < 0)
            return r;
        if (r == 0) {
            std::this_thread::yield();
            continue;
        }
        at += n;
    }
    return static_cast<int>(file.size());
}

// Walks a captured generator stream: every payload packet of the data PID
// carries the next sequence number. Empty when it holds.
inline std::string CheckSequence(const std::vector<uint8_t>& ts, uint64_t* dataPackets = nullptr)
{
    size_t start = 0;
    while (start + 3 * 188 < ts.size() && !(ts[start] == 0x47 && ts[start + 188] == 0x47 && ts[start + 376] == 0x47))
        ++start;
    bool first = true;
    uint64_t last = 0, count = 0;
    for (size_t pos = start; pos + 188 <= ts.size(); pos += 188) {
        const uint8_t* p = &ts[pos];
        if (p[0] != 0x47)
            return "sync lost at byte " + std::to_string(pos);
        const uint16_t pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
        const uint8_t afc = (p[3] >> 4) & 3;
        if (pid != machine::GEN_DATA_PID || !(afc & 1))
            continue;
        const size_t payload = (afc & 2) ? 5 + p[4] : 4;
        if (payload + 8 > 188)
            continue;
        uint64_t seq = 0;
        for (int i = 0; i < 8; ++i)
            seq = seq << 8 | p[payload + i];
        if (!first && seq != last + 1)
            return "sequence " + std::to_string(seq) + " after " + std::to_string(last) + " at byte " +
                   std::to_string(pos);
        first = false;
        last = seq;
        ++count;
    }
    if (dataPackets)
        *dataPackets = count;
    return {};
}

}  // namespace cardtest
