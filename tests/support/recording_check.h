// What a recording must be: whole transport-stream packets from its first
// byte to its last, and otherwise the captured blocks as the card delivered
// them. Header only; needs gtest.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "machine/asi_card.h"

namespace testsupport {

constexpr size_t RECORD_BLOCK = 512 * 1024;

// Every packetSize bytes from the first a sync byte, and nothing after the last packet.
inline ::testing::AssertionResult WholePackets(const std::vector<uint8_t>& bytes, size_t packetSize) {
    if (bytes.size() % packetSize != 0)
        return ::testing::AssertionFailure() << bytes.size() << " bytes are not whole " << packetSize << "-byte packets";
    for (size_t i = 0; i < bytes.size(); i += packetSize)
        if (bytes[i] != 0x47) return ::testing::AssertionFailure() << "no sync byte at " << i;
    return ::testing::AssertionSuccess();
}

// A recording of `captured` bytes taken from the card: whole packets, less
// than one packet cut at each end.
inline ::testing::AssertionResult RecordingOfBytes(const std::vector<uint8_t>& bytes, uint64_t captured,
                                                   size_t packetSize = 188) {
    if (auto whole = WholePackets(bytes, packetSize); !whole) return whole;
    if (bytes.size() > captured || bytes.size() + 2 * packetSize <= captured)
        return ::testing::AssertionFailure() << bytes.size() << " bytes for " << captured << " captured";
    return ::testing::AssertionSuccess();
}

// A recording of `blocks` whole captured blocks.
inline ::testing::AssertionResult RecordingOfBlocks(const std::vector<uint8_t>& bytes, uint64_t blocks,
                                                    size_t packetSize = 188) {
    return RecordingOfBytes(bytes, blocks * RECORD_BLOCK, packetSize);
}

// Byte for byte the blocks whose checksums are given (in the order
// captured; every one but the last whole) wherever one lies whole in the
// file; the file may end early.
inline ::testing::AssertionResult HoldsTheseBlocks(const std::vector<uint8_t>& bytes, const std::vector<uint64_t>& sums,
                                                   size_t packetSize = 188) {
    if (sums.size() < 2 || bytes.size() < 2 * RECORD_BLOCK) return ::testing::AssertionSuccess();
    // The first block's bytes before its first whole packet are not there.
    for (size_t lead = 0; lead < packetSize; ++lead) {
        if (machine::BlockChecksum(&bytes[RECORD_BLOCK - lead], RECORD_BLOCK) != sums[1]) continue;
        for (size_t i = 2; i < sums.size() && (i + 1) * RECORD_BLOCK - lead <= bytes.size(); ++i)
            if (machine::BlockChecksum(&bytes[i * RECORD_BLOCK - lead], RECORD_BLOCK) != sums[i])
                return ::testing::AssertionFailure() << "block " << i << " differs";
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "block 1 is not in the file";
}

// RecordingOfBlocks of these blocks, and HoldsTheseBlocks.
inline ::testing::AssertionResult RecordingOfTheseBlocks(const std::vector<uint8_t>& bytes,
                                                         const std::vector<uint64_t>& sums, size_t packetSize = 188) {
    if (auto shape = RecordingOfBlocks(bytes, sums.size(), packetSize); !shape) return shape;
    return HoldsTheseBlocks(bytes, sums, packetSize);
}

}  // namespace testsupport
