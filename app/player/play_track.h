// Where a play stands on air. The output plays seconds behind the play
// thread (the card's rings and FIFO, the box's ring and FIFO): what the
// operator sees follows what the output has played, not what was handed to
// it. The play thread notes, as it hands bytes over, which bytes of which
// file they carry; the status finds, from the output's count of bytes
// played, the file and the position in it that are on air.
//
// Threads: the play thread calls FileStarts and Handed; the UI thread calls
// Begin before a run starts; At may be called from any thread. One lock,
// held briefly.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

struct OnAir {
    uint64_t fileBytes = 0;     // bytes of the playlist's files the output has played in this run
    int64_t filePosition = -1;  // the position in the file on air; -1 before any file
    int range = 0;              // the progress range of that file and the bar's position in it
    int progress = 0;
};

class PlayTrack {
public:
    // A new run: nothing handed over yet.
    void Begin();
    // A file starts from its first byte (a new file, or a loop's restart)
    // at this position of the output's stream; its length sets its progress range.
    void FileStarts(uint64_t outputPosition, uint64_t fileLength);
    // The output's stream up to outputEnd carries the file being played up to
    // filePosition, and the run's files' bytes handed over come to fileBytes.
    void Handed(uint64_t outputEnd, uint64_t filePosition, uint64_t fileBytes);
    // Where the run stands once the output has played outputPlayed bytes of
    // its stream. Calls follow the output's count forwards: what lies
    // before it is let go.
    OnAir At(uint64_t outputPlayed);

private:
    struct Mark {
        uint64_t output;      // position in the output's stream
        uint64_t fileBytes;   // the run's files' bytes handed over up to here
        uint64_t position;    // position in the file
        uint64_t file;        // which start of a file it belongs to
        uint64_t fileLength;  // that file's length
    };
    // Marks are let go by At; a run nobody looks at keeps at most this many.
    static constexpr size_t MAX_MARKS = 16384;

    static OnAir From(const Mark& mark, uint64_t position, uint64_t fileBytes);

    std::mutex m_mutex;
    std::deque<Mark> m_marks;  // in the order of their output positions
    uint64_t m_files = 0;
};

// The play of this process (one player per process).
extern PlayTrack ThePlayTrack;
