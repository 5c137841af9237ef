#include "ts/stream_analysis.h"

#include <cstdio>
#include <cmath>

#include "platform/user/file.h"

std::atomic<int> TsPacketSize{0};

namespace {

constexpr int SYNC_COUNT = 10;  // sync bytes at one spacing that make a stream
// Files this long are searched backward from 1 GiB before their end.
constexpr uint64_t LONG_FILE_LENGTH = 0xC0000000ull;
constexpr int64_t LONG_FILE_BACK_STEP = 0x40000000;

int CodeOf(const TsReadAbort& abort) {
    return abort.reason == TsReadAbort::seekBeforeStart ? TS_ERR_SEEK : TS_ERR_FILE;
}

// `size` is the measurement's own packet size: it starts from the size the
// last search found and is published only when a measurement has done with
// it, so measurements on two threads never see each other's steps.
int FindForward(TsReader& reader, int& size) {
    reader.SetDirection(TsReader::forward);
    reader.Seek(0, TsReader::begin);
    int count = 0;
    bool anyRead = false;
    for (;;) {
        int b = reader.ReadByte();
        if (b < 0) {
            // Past the first byte the data ran out before ten sync bytes lined
            // up: stop here rather than hop on past the end for ever.
            return anyRead ? TS_ERR_NO_SYNC : TS_ERR_EMPTY;
        }
        anyRead = true;
        if (b == TS_SYNC_BYTE) {
            if (size == 0) size = TS_PACKET_SIZE_188;
            if (size == TS_PACKET_SIZE_188) reader.Seek(187, TsReader::current);
            else if (size == TS_PACKET_SIZE_204) reader.Seek(203, TsReader::current);
            else return TS_ERR_BAD_PACKET_SIZE;
            if (++count == SYNC_COUNT) break;
        } else {
            if (count > 0) {
                // The hop from the last sync byte missed: try where the other
                // size would put the next sync byte, from that same sync byte.
                if (size == TS_PACKET_SIZE_188) {
                    size = TS_PACKET_SIZE_204;
                    reader.Seek(15, TsReader::current);
                } else if (size == TS_PACKET_SIZE_204) {
                    size = TS_PACKET_SIZE_188;
                    reader.Seek(-17, TsReader::current);
                }
            }
            count = 0;
        }
    }
    reader.Seek(-int64_t{SYNC_COUNT} * size, TsReader::current);
    return 1;
}

int FindBackward(TsReader& reader, int size) {
    reader.SetDirection(TsReader::backward);
    uint64_t length = reader.Length();
    reader.Seek(0, TsReader::end);
    try {
        reader.Seek(length >= LONG_FILE_LENGTH ? -LONG_FILE_BACK_STEP : -2, TsReader::current);
    } catch (const TsReadAbort& abort) {
        if (abort.reason != TsReadAbort::seekBeforeStart) throw;
        return TS_ERR_BACK_EMPTY;  // a file of one byte: nothing before its last byte
    }
    int count = 0;
    for (;;) {
        int b = reader.ReadByte();
        if (b < 0) return TS_ERR_BACK_EMPTY;
        if (b == TS_SYNC_BYTE) {
            if (size == TS_PACKET_SIZE_188) reader.Seek(-189, TsReader::current);
            else if (size == TS_PACKET_SIZE_204) reader.Seek(-205, TsReader::current);
            else return TS_ERR_BACK_PACKET_SIZE;
            if (++count == SYNC_COUNT) break;
        } else {
            reader.Seek(-2, TsReader::current);
            count = 0;
        }
    }
    reader.Seek(int64_t{SYNC_COUNT - 1} * size, TsReader::current);
    return 1;
}

void Emit(const TsDiagnostics& diagnostics, const char* text) {
    if (diagnostics) diagnostics(text);
}

int Measure(TsReader& reader, int& packetSize, int& spanMs, const TsDiagnostics& diagnostics,
            TsMeasureDetails& details) {
    int size = TsPacketSize.load(std::memory_order_relaxed);
    int rc = FindTsSyncForward(reader, size);
    // Where this search ended is where the next one starts, as ever.
    TsPacketSize.store(size, std::memory_order_relaxed);
    if (rc != 1) return rc;

    const int p = size;
    packetSize = p;
    spanMs = 0;
    uint8_t packet[TS_MAX_PACKET_SIZE];

    // Forward PCR scan: the first packet with a PCR decides the PCR PID.
    for (;;) {
        size_t n = reader.Read(packet, p);
        if (n != static_cast<size_t>(p)) return TS_ERR_NO_PCR;
        if (packet[0] != TS_SYNC_BYTE) return TS_ERR_FIRST_NOT_SYNC;
        if (ParsePcr(packet, details.firstPcr)) break;
    }
    details.pcrPid = TsPid(packet);
    details.firstPcrOffset = reader.Position() - p;
    char line[64];
    std::snprintf(line, sizeof line, "PCR_PID:[%#x]\n", details.pcrPid);
    Emit(diagnostics, line);

    rc = FindTsSyncBackward(reader, p);
    if (rc != 1) return rc;

    // Backward PCR scan: walks toward the start; it meets the first PCR packet
    // at the latest. Each packet must be there whole, but only its header is
    // looked at, in place, for every packet the window holds: on a file
    // without PCRs near its end this walk crosses the whole file, and copying
    // each packet out would cost as much again as reading it.
    const size_t step = static_cast<size_t>(p);
    for (;;) {
        size_t n = 0, before = 0, k = 0;
        bool found = false, notSync = false;
        PcrSample pcr;
        const int pid = details.pcrPid;
        const bool walked = reader.PeekInPlace(step, [&](const uint8_t* at, size_t available, size_t behind) {
            n = available;
            if (n != step) return;
            before = behind / step;
            // Where the file is in memory but not in the caches, the walk
            // waits on memory: it goes fastest when each step is a few
            // instructions, so that many headers ahead are being fetched at
            // once. So its place is kept in a register, not in k (a variable of
            // the caller's, stored each step), and a packet without an
            // adaptation field, which cannot carry a PCR, is passed over on its
            // sync byte and that one flag.
            const uint8_t* q = at;
            const uint8_t* const last = at - before * step;
            for (;; q -= step) {
                if (q[0] != TS_SYNC_BYTE) {
                    notSync = true;
                    break;
                }
                if ((q[3] & 0x20) && TsPid(q) == pid && ParsePcr(q, pcr)) {
                    found = true;
                    break;
                }
                if (q == last) break;
            }
            k = static_cast<size_t>(at - q) / step;
        });
        if (!walked) continue;  // the file was cut under the walk: the step again, from reads
        if (n != step) {
            std::snprintf(line, sizeof line, "2 can not read ts packet %d!=%d\n", p, static_cast<int>(n));
            Emit(diagnostics, line);
            return TS_ERR_LAST_SHORT;
        }
        if (notSync) return TS_ERR_LAST_NOT_SYNC;
        if (found) {
            details.lastPcr = pcr;
            reader.Seek(-static_cast<int64_t>(k) * p, TsReader::current);
            break;
        }
        reader.Seek(-static_cast<int64_t>(before + 1) * p, TsReader::current);
    }
    details.lastPcrOffset = reader.Position();

    // A PCR that wrapped once between the two samples still gives the true
    // distance modulo the wrap. But a last PCR below the first is just as
    // well a jump back (recordings joined or edited): the modulo would turn
    // one second back into a span of 26 hours. Only a wrapped distance that
    // a single recording can plausibly span counts as a wrap.
    int64_t ticks = details.lastPcr.Ticks() - details.firstPcr.Ticks();
    if (ticks < 0) {
        const int64_t wrapped = ticks + static_cast<int64_t>(PCR_WRAP_TICKS);
        if (wrapped < 0 || static_cast<uint64_t>(wrapped) >= PCR_MAX_WRAPPED_TICKS) {
            details.ticks = ticks;
            return TS_ERR_PCR_BACKWARD;
        }
        ticks = wrapped;
    }
    details.ticks = ticks;
    if (ticks == 0 || details.lastPcrOffset <= details.firstPcrOffset) return TS_ERR_NO_SPAN;

    // The distance rounded down to whole packets (the two packets need not lie
    // on one grid when bytes were lost in between).
    uint64_t distance = details.lastPcrOffset - details.firstPcrOffset;
    unsigned __int128 bits = static_cast<unsigned __int128>(distance / p) * p * 8;
    // Rounded to the nearest kbit/s: the card's rate register takes whole
    // kbit/s, and truncating would play a 3,999.9 kbit/s file 225 ppm slow.
    unsigned __int128 rate = (bits * PCR_TICKS_PER_MS + static_cast<uint64_t>(ticks) / 2) / static_cast<uint64_t>(ticks);
    spanMs = static_cast<int>(static_cast<uint64_t>(ticks) / PCR_TICKS_PER_MS);
    details.bitsPerSecond = static_cast<double>(bits) * static_cast<double>(SYSTEM_CLOCK_FREQ) / static_cast<double>(ticks);
    if (rate > static_cast<unsigned __int128>(INT32_MAX)) return TS_ERR_RATE_RANGE;
    return static_cast<int>(rate);
}

}  // namespace

const char* TsMeasureCodeText(int code) {
    if (code >= 0) return "measured";
    switch (code) {
    case TS_ERR_BAD_PACKET_SIZE:
    case TS_ERR_BACK_PACKET_SIZE:
        return "packet size neither 188 nor 204";
    case TS_ERR_EMPTY:
        return "empty file";
    case TS_ERR_NO_SYNC:
        return "no transport stream packets found";
    case TS_ERR_BACK_EMPTY:
        return "nothing to read at the end of the file";
    case TS_ERR_TOO_SHORT:
        return "ten packets or fewer";
    case TS_ERR_FIRST_NOT_SYNC:
    case TS_ERR_LAST_NOT_SYNC:
        return "packet without sync byte";
    case TS_ERR_NO_PCR:
        return "no PCR in the file";
    case TS_ERR_LAST_SHORT:
        return "short read at the end of the file";
    case TS_ERR_NO_SPAN:
        return "no time between the first and the last PCR";
    case TS_ERR_SEEK:
        return "seek before the start of the file";
    case TS_ERR_FILE:
        return "file error";
    case TS_ERR_RATE_RANGE:
        return "rate out of range";
    case TS_ERR_PCR_BACKWARD:
        return "the last PCR lies before the first (PCR jumped back)";
    default:
        return "unknown error";
    }
}

std::string TsMeasureFoundText(int code, uint64_t searchedBytes) {
    if (code == TS_ERR_NO_SYNC)
        return "no transport stream packets in the first " + std::to_string(searchedBytes) + " bytes";
    return TsMeasureCodeText(code);
}

void TsDiagnosticsToStdout(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
}

int FindTsSyncForward(TsReader& reader, int& packetSize) {
    try {
        return FindForward(reader, packetSize);
    } catch (const TsReadAbort& abort) {
        return CodeOf(abort);
    }
}

int FindTsSyncForward(TsReader& reader) {
    int size = TsPacketSize.load(std::memory_order_relaxed);
    const int rc = FindTsSyncForward(reader, size);
    TsPacketSize.store(size, std::memory_order_relaxed);
    return rc;
}

int FindTsSyncBackward(TsReader& reader) { return FindTsSyncBackward(reader, TsPacketSize.load(std::memory_order_relaxed)); }

int FindTsSyncBackward(TsReader& reader, int packetSize) {
    try {
        return FindBackward(reader, packetSize);
    } catch (const TsReadAbort& abort) {
        // Stepping back past the start means fewer than ten packets stand
        // between the first sync byte and the end.
        return abort.reason == TsReadAbort::seekBeforeStart ? TS_ERR_TOO_SHORT : TS_ERR_FILE;
    }
}

int MeasureTsReader(TsReader& reader, int& packetSize, int& spanMs, const TsDiagnostics& diagnostics,
                    TsMeasureDetails* details) {
    TsMeasureDetails local;
    try {
        return Measure(reader, packetSize, spanMs, diagnostics, details ? *details : local);
    } catch (const TsReadAbort& abort) {
        return CodeOf(abort);
    }
}

int MeasureTsSource(TsSource& source, int& packetSize, int& spanMs, const TsDiagnostics& diagnostics,
                    TsMeasureDetails* details) {
    TsReader reader(source);
    return MeasureTsReader(reader, packetSize, spanMs, diagnostics, details);
}

int MeasureTsFile(File& file, int& packetSize, int& spanMs, const TsDiagnostics& diagnostics,
                  TsMeasureDetails* details) {
    FileTsSource source(file);
    return MeasureTsSource(source, packetSize, spanMs, diagnostics, details);
}
