#include "app/player/output_shaper.h"

#include <algorithm>
#include <cstring>

#include "card/output_pump.h"
#include "ts/ts_packet.h"

OutputShaper::OutputShaper(size_t chunkBytes)
    // Room for a packet more than a chunk: a block of packets that go as
    // they are follows the packet completed before it in one piece.
    : chunkBytes_(chunkBytes), out_(new uint8_t[chunkBytes + TS_MAX_PACKET_SIZE]), carry_(new uint8_t[TS_MAX_PACKET_SIZE]) {
    // The card's own stuffing packet; for 204-byte packets 16 more bytes of 0xFF.
    std::memset(null_, 0xFF, sizeof null_);
    uint8_t null188[188];
    MakeNullPacket(null188);
    std::memcpy(null_, null188, sizeof null188);
}

void OutputShaper::StartFile(const Plan& plan) {
    plan_ = plan;
    if (plan_.outPacketSize <= 0 || plan_.outPacketSize > plan_.grid.packetSize)
        plan_.outPacketSize = plan_.grid.packetSize;
    carryFill_ = 0;
    skip_ = plan_.grid.phase;
    m_leftOut = 0;
    packet_ = 0;
    slot_ = 0;
}

bool OutputShaper::Put(const uint8_t* data, size_t n, const Sink& sink) {
    while (n > 0) {
        const size_t take = std::min(n, chunkBytes_ - outFill_);
        std::memcpy(out_.get() + outFill_, data, take);
        outFill_ += take;
        data += take;
        n -= take;
        if (outFill_ == chunkBytes_ && !Flush(sink)) return false;
    }
    return true;
}

bool OutputShaper::Flush(const Sink& sink) {
    if (outFill_ == 0) return true;
    const size_t n = outFill_;
    outFill_ = 0;
    return sink(out_.get(), n);
}

bool OutputShaper::Packet(const uint8_t* packet, size_t n, const Sink& sink) {
    const size_t out = static_cast<size_t>(plan_.outPacketSize);
    if (plan_.pacer) {
        const uint64_t slot = plan_.pacer->SlotOf(packet_);
        for (; slot_ < slot; ++slot_)
            if (!Put(null_, out, sink)) return false;
        ++slot_;
    }
    ++packet_;
    return Put(packet, std::min(n, out), sink);
}

bool OutputShaper::Process(const uint8_t* data, size_t n, const Sink& sink) {
    if (plan_.grid.packetSize == 0) return Put(data, n, sink) && Flush(sink);
    const size_t p = static_cast<size_t>(plan_.grid.packetSize);
    const size_t skip = static_cast<size_t>(std::min<uint64_t>(skip_, n));
    skip_ -= skip;
    m_leftOut += skip;
    data += skip;
    n -= skip;
    if (carryFill_ > 0) {
        const size_t take = std::min(n, p - carryFill_);
        std::memcpy(carry_.get() + carryFill_, data, take);
        carryFill_ += take;
        data += take;
        n -= take;
        if (carryFill_ < p) return true;
        carryFill_ = 0;
        if (!Packet(carry_.get(), p, sink)) return false;
    }
    if (!plan_.pacer && static_cast<size_t>(plan_.outPacketSize) == p && n >= p && n <= chunkBytes_) {
        // Packets that go as they are: the run of whole ones goes to the
        // sink as it stands, with the packet completed before it (at most
        // one: every call ends with a flush), in one hand-over.
        const size_t whole = n / p * p;
        packet_ += whole / p;
        if (outFill_ == 0) {
            if (!sink(data, whole)) return false;
        } else {
            std::memcpy(out_.get() + outFill_, data, whole);
            outFill_ += whole;
            if (!Flush(sink)) return false;
        }
        data += whole;
        n -= whole;
    }
    for (; n >= p; data += p, n -= p)
        if (!Packet(data, p, sink)) return false;
    std::memcpy(carry_.get(), data, n);
    carryFill_ = n;
    return Flush(sink);
}

bool OutputShaper::Finish(const Sink& sink) {
    if (carryFill_ > 0) {
        const size_t n = carryFill_;
        carryFill_ = 0;
        // A part of a packet would put the output off its packet grid for
        // whatever follows.
        if (n < static_cast<size_t>(plan_.outPacketSize)) {
            m_leftOut += n;
        } else if (!Packet(carry_.get(), n, sink)) {
            return false;
        }
    }
    return Flush(sink);
}
