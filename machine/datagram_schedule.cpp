#include "machine/datagram_schedule.h"

#include <algorithm>

#include "ts/packet_grid.h"
#include "ts/ts_packet.h"

namespace machine {

uint64_t PlayTo(uint64_t due, uint64_t sent, size_t datagram, size_t held) {
    if (datagram == 0) return due;
    // Datagrams begin at schedule bytes begun + j * g: the one in hand (when
    // held > 0, begun under this schedule or an earlier one) and those after.
    const int64_t g = static_cast<int64_t>(datagram);
    const int64_t begun = static_cast<int64_t>(sent) - static_cast<int64_t>(held);
    const int64_t d = static_cast<int64_t>(due);
    const int64_t whole = d >= begun ? (d - begun) / g + 1 : (held > 0 ? 1 : 0);
    return static_cast<uint64_t>(begun + whole * g);
}

bool PacketGrid::Lock(const PendingBytes& bytes, uint64_t from) {
    // A stream that moved (a new one, a cut) has its next packet within one
    // packet of where the old grid ended: the search looks no further, so a
    // send's look stays short on bytes that are no packets. It reads a copy
    // of the bytes the runs of those offsets reach.
    uint8_t window[TS_GRID_SYNC_RUN * TS_MAX_PACKET_SIZE];
    const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof window, bytes.End() - std::min(from, bytes.End())));
    for (size_t i = 0; i < n; ++i) window[i] = bytes.At(from + i);
    const TsGrid grid = FindPacketGrid(window, n, 0, {.span = TS_MAX_PACKET_SIZE}).grid;
    m_size = static_cast<size_t>(grid.packetSize);
    if (m_size == 0) return false;
    m_phase = (from + grid.phase) % m_size;
    return true;
}

std::optional<uint64_t> PacketGrid::FirstPcr(const PendingBytes& bytes, uint64_t from, uint64_t to) {
    from = std::max(from, bytes.from);
    to = std::min(to, bytes.End());
    // What an earlier call found still holds for the bytes it covered.
    if (m_found && *m_found >= from && (from >= m_clearFrom && from <= m_clearTo))
        return *m_found < to ? m_found : std::nullopt;
    uint64_t start = from;
    if (from >= m_clearFrom && from <= m_clearTo) start = std::max(from, m_clearTo);
    else m_clearFrom = m_clearTo = from;
    m_found.reset();
    if (m_size == 0 && !Lock(bytes, start)) return std::nullopt;
    uint64_t p = start + (m_phase + m_size - start % m_size) % m_size;
    bool relocked = false;
    while (p < to && p + 6 <= bytes.End()) {
        if (bytes.At(p) != TS_SYNC_BYTE) {
            // The grid moved (a new stream, a cut): find it again, once.
            if (relocked || !Lock(bytes, p)) return std::nullopt;
            relocked = true;
            p += (m_phase + m_size - p % m_size) % m_size;
            continue;
        }
        uint8_t header[6];
        for (size_t i = 0; i < sizeof header; ++i) header[i] = bytes.At(p + i);
        if (TsCarriesPcr(header)) {
            m_clearTo = p;
            m_found = p;
            return p;
        }
        p += m_size;
        m_clearTo = p;
    }
    return std::nullopt;
}

NextSend NextDatagramSend(uint64_t next, size_t datagram, uint64_t lateBytes, uint64_t guardBytes,
                          const PendingBytes& bytes, PacketGrid& grid) {
    using Timing = NextSend::Timing;
    const uint64_t d = datagram;
    if (d == 0 || lateBytes < d) return {next, Timing::Each, std::nullopt};
    // The last datagram that may go with `next`: within lateBytes of it and
    // wholly in hand.
    uint64_t last = next;
    if (bytes.End() >= next + d) last = std::min(next + lateBytes / d * d, next + (bytes.End() - next) / d * d - d);
    const std::optional<uint64_t> pcr = grid.FirstPcr(bytes, next, last + d + guardBytes);
    if (!pcr) return {last, Timing::Batch, std::nullopt};
    const uint64_t p = next + (*pcr - next) / d * d;  // the datagram that holds it
    const uint64_t quiet = QUIET_BEFORE_PCR * d;
    if (p == next) return {next, Timing::Pcr, p};
    if (p - next > quiet) return {std::min(last, p - quiet - d), Timing::Pcr, p};
    return {p - d, Timing::Pcr, p};
}

}  // namespace machine
