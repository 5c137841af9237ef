#include "app/player/play_track.h"

#include "app/player/play_thread.h"

PlayTrack ThePlayTrack;

void PlayTrack::Begin() {
    std::lock_guard lock(m_mutex);
    m_marks.clear();
    m_files = 0;
}

void PlayTrack::FileStarts(uint64_t outputPosition, uint64_t fileLength) {
    std::lock_guard lock(m_mutex);
    const uint64_t fileBytes = m_marks.empty() ? 0 : m_marks.back().fileBytes;
    m_marks.push_back({outputPosition, fileBytes, 0, ++m_files, fileLength});
    if (m_marks.size() > MAX_MARKS) m_marks.pop_front();
}

void PlayTrack::Handed(uint64_t outputEnd, uint64_t filePosition, uint64_t fileBytes) {
    std::lock_guard lock(m_mutex);
    if (m_marks.empty()) return;
    Mark& last = m_marks.back();
    // Bytes of the file taken without output (a packet carried to the next
    // block, bytes before the first packet) move the position of the last mark.
    if (outputEnd == last.output) {
        last.position = filePosition;
        last.fileBytes = fileBytes;
        return;
    }
    m_marks.push_back({outputEnd, fileBytes, filePosition, last.file, last.fileLength});
    if (m_marks.size() > MAX_MARKS) m_marks.pop_front();
}

OnAir PlayTrack::From(const Mark& mark, uint64_t position, uint64_t fileBytes) {
    const ProgressRange progress = ProgressFor(mark.fileLength);
    OnAir air;
    air.fileBytes = fileBytes;
    air.filePosition = static_cast<int64_t>(position);
    air.range = progress.range;
    // The end of the file fills the bar, whatever the rounding of the scale.
    air.progress = position >= mark.fileLength
                       ? progress.range
                       : static_cast<int>(static_cast<double>(position) / (progress.scale > 0 ? progress.scale : 1.0));
    return air;
}

OnAir PlayTrack::At(uint64_t outputPlayed) {
    std::lock_guard lock(m_mutex);
    // Keep the last mark at or before the bytes played, and what follows.
    while (m_marks.size() >= 2 && m_marks[1].output < outputPlayed) m_marks.pop_front();
    if (m_marks.empty()) return OnAir{};
    const Mark& a = m_marks[0];
    if (m_marks.size() == 1 || outputPlayed <= a.output) return From(a, a.position, a.fileBytes);
    const Mark& b = m_marks[1];
    if (outputPlayed >= b.output) return From(b, b.position, b.fileBytes);
    // Not noted (a file's end without a mark): the file before it is still on air.
    if (b.file != a.file) return From(a, a.position, a.fileBytes);
    // Between two marks of one file the bytes went out evenly enough; where
    // the output carries the file's bytes as they are, exactly.
    const uint64_t done = outputPlayed - a.output, span = b.output - a.output;
    const auto between = [done, span](uint64_t x, uint64_t y) {
        using Wide = unsigned __int128;
        return y > x ? x + static_cast<uint64_t>(Wide(y - x) * done / span) : y;
    };
    return From(a, between(a.position, b.position), between(a.fileBytes, b.fileBytes));
}
