// What the play engine sends of a file when the output needs more than the
// file's bytes as they are. The card's output moves 188-byte packets, so a
// file of 204-byte packets goes to it as each packet's first 188 bytes (the
// 16 bytes after each packet dropped); a PCR-paced play puts null packets
// between the file's packets so that each leaves in the slot its PCRs give
// (PcrPacer). The output gets whole packets only: bytes before the file's
// first packet and a cut last packet are left out, and counted.
//
// The shaped stream goes to the sink in chunks of at most chunkBytes, one
// buffer reused for the whole play; the sink returns false to stop. Play
// thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "app/player/pcr_pacer.h"
#include "ts/pcr_timeline.h"

class OutputShaper {
public:
    using Sink = std::function<bool(const uint8_t* data, size_t n)>;
    struct Plan {
        TsGrid grid;                // the file's packets (a file on no grid is not shaped)
        int outPacketSize = 0;      // bytes of each packet sent: 188 (or the file's own)
        PcrPacer* pacer = nullptr;  // null: the packets back to back
    };

    explicit OutputShaper(size_t chunkBytes);
    // A file starts from its first byte.
    void StartFile(const Plan& plan);
    // The next n bytes of the file. False when the sink refused.
    bool Process(const uint8_t* data, size_t n, const Sink& sink);
    // The end of the file: whatever waits reaches the sink. A cut last
    // packet goes only when it holds a whole output packet (the first 188
    // bytes of a 204-byte packet); otherwise it is left out.
    bool Finish(const Sink& sink);
    // Bytes of the file left out since StartFile: before its first packet,
    // and a cut last packet at Finish.
    uint64_t LeftOut() const { return m_leftOut; }
    // Bytes of the file taken and not yet sent: a packet not yet whole.
    size_t Held() const { return carryFill_; }

private:
    bool Packet(const uint8_t* packet, size_t n, const Sink& sink);
    bool Put(const uint8_t* data, size_t n, const Sink& sink);
    bool Flush(const Sink& sink);

    Plan plan_;
    size_t chunkBytes_;
    std::unique_ptr<uint8_t[]> out_;
    size_t outFill_ = 0;
    std::unique_ptr<uint8_t[]> carry_;  // a packet cut by the end of a block
    size_t carryFill_ = 0;
    uint64_t skip_ = 0;                 // bytes before the first packet still to pass over
    uint64_t packet_ = 0;               // the file's packets sent
    uint64_t slot_ = 0;                 // the output's next slot (paced)
    uint64_t m_leftOut = 0;
    uint8_t null_[204];
};
