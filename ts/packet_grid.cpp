#include "ts/packet_grid.h"

#include <algorithm>
#include <cstring>

namespace {

enum class Run { Found, Broken, Undecided };

// Whether `run` sync bytes stand `size` apart from data[at] (a sync byte) on.
Run RunAt(const uint8_t* data, size_t n, size_t at, size_t size, const TsGridRule& rule) {
    if (at + size > n && rule.dataEnds) return Run::Broken;  // not one whole packet before the end
    for (size_t k = 1; k < rule.run; ++k) {
        const size_t q = at + k * size;
        if (q >= n) return rule.dataEnds ? Run::Found : Run::Undecided;
        if (data[q] != TS_SYNC_BYTE) return Run::Broken;
    }
    return at + (rule.run - 1) * size >= rule.lastFrom ? Run::Found : Run::Broken;
}

}  // namespace

TsGridFind FindPacketGrid(const uint8_t* data, size_t n, size_t from, const TsGridRule& rule) {
    const int other = rule.firstSize == TS_PACKET_SIZE_204 ? TS_PACKET_SIZE_188 : TS_PACKET_SIZE_204;
    const int sizes[2] = {rule.firstSize, other};
    const size_t end = from >= n ? from : rule.span < n - from ? from + rule.span : n;
    size_t at = from;
    while (at < end) {
        const auto* sync = static_cast<const uint8_t*>(std::memchr(data + at, TS_SYNC_BYTE, end - at));
        if (!sync) break;
        at = static_cast<size_t>(sync - data);
        for (int size : sizes) {
            switch (RunAt(data, n, at, static_cast<size_t>(size), rule)) {
            case Run::Found: return TsGridFind{TsGrid{size, at}, 0};
            // An earlier offset goes first: this one waits for more bytes,
            // even where the other size would be decided.
            case Run::Undecided: return TsGridFind{TsGrid{}, at};
            case Run::Broken: break;
            }
        }
        ++at;
    }
    return TsGridFind{TsGrid{}, end};
}

TsGrid FindTsGrid(const uint8_t* data, size_t n) {
    // A file that is a stream starts with a packet, perhaps cut (a piece cut
    // out of a recording): its first sync byte lies within one packet of
    // the start, and the file's first bytes are all there is when it is
    // shorter than a run.
    return FindPacketGrid(data, n, 0, {.span = TS_MAX_PACKET_SIZE, .dataEnds = true}).grid;
}

TsGrid TsChunkGrid::Search(const uint8_t* data, size_t n, uint64_t position) const {
    if (n == 0) return TsGrid{};
    // Runs that begin in the tail end within REACH bytes of the chunk: look
    // at both together, for runs that end in the chunk.
    uint8_t seam[2 * REACH];
    const size_t t = m_tailLength, head = std::min(n, REACH);
    std::memcpy(seam, m_tail, t);
    std::memcpy(seam + t, data, head);
    TsGridFind hit = FindPacketGrid(seam, t + head, 0, {.lastFrom = t});
    if (hit.grid.packetSize != 0) return TsGrid{hit.grid.packetSize, position - t + hit.grid.phase};
    // A run from the tail that the chunk does not reach the end of is
    // looked at again with the next one.
    if (hit.undecided < t) return TsGrid{};
    // Offsets the seam decided had no run; the chunk goes on from the first it did not.
    hit = FindPacketGrid(data, n, hit.undecided - t);
    if (hit.grid.packetSize == 0) return TsGrid{};
    return TsGrid{hit.grid.packetSize, position + hit.grid.phase};
}

void TsChunkGrid::Keep(const uint8_t* data, size_t n) {
    if (n == 0) return;
    if (n >= REACH) {
        std::memcpy(m_tail, data + n - REACH, REACH);
        m_tailLength = REACH;
        return;
    }
    const size_t kept = std::min(m_tailLength, REACH - n);
    std::memmove(m_tail, m_tail + m_tailLength - kept, kept);
    std::memcpy(m_tail + kept, data, n);
    m_tailLength = kept + n;
}
