#include "app/tsdeckctl/play_window.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <cstdio>
#include <vector>

#include "app/player/pcr_pacer.h"
#include "app/recorder/record_segments.h"
#include "app/tsdeckctl/command_line.h"
#include "app/tsdeckctl/script_host.h"
#include "platform/user/file.h"
#include "ts/ts_packet.h"

namespace {

bool Digits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Milliseconds of ".mmm" (one to three digits); -1 when it is not that.
int Millis(const std::string& fraction) {
    if (fraction.empty() || fraction.size() > 3 || !Digits(fraction)) return -1;
    return std::stoi(fraction + std::string(3 - fraction.size(), '0'));
}

// Each PCR's time from the first, in ticks. Where the clock jumps (the
// discontinuity indicator, a step back, a gap longer than a receiver
// accepts) the time runs on at the rate before the jump, so a time past it
// is still a place in the file; a wrap of the 33-bit base is no jump.
std::vector<int64_t> PcrTimes(const PcrTimeline& timeline) {
    std::vector<int64_t> times;
    double ticksPerPacket = 0;
    for (size_t k = 0; k < timeline.points.size(); ++k) {
        if (k == 0) {
            times.push_back(0);
            continue;
        }
        const PcrPoint& a = timeline.points[k - 1];
        const PcrPoint& b = timeline.points[k];
        int64_t d = b.ticks - a.ticks;
        if (d < 0 && d + static_cast<int64_t>(PCR_WRAP_TICKS) <= PCR_PACE_MAX_GAP_TICKS)
            d += static_cast<int64_t>(PCR_WRAP_TICKS);
        const auto packets = static_cast<double>(b.packet - a.packet);
        if (b.discontinuity || d <= 0 || d > PCR_PACE_MAX_GAP_TICKS)
            d = static_cast<int64_t>(ticksPerPacket * packets);
        else if (packets > 0)
            ticksPerPacket = static_cast<double>(d) / packets;
        times.push_back(times.back() + d);
    }
    return times;
}

std::string Seconds(int64_t ticks) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(ticks) / SYSTEM_CLOCK_FREQ);
    return text;
}

}  // namespace

bool ParseStreamPlace(const std::string& text, StreamPlace& place, bool wallClock) {
    place = StreamPlace{};
    if (wallClock && text.size() >= 19 && text[4] == '-') {
        if (!ParseIsoTime(text, place.wallMs)) return false;
        place.kind = StreamPlace::Kind::WallClock;
        return true;
    }
    if (text.size() > 1 && text.back() == 'B') {
        const std::string n = text.substr(0, text.size() - 1);
        if (!Digits(n) || n.size() > 18) return false;
        place.kind = StreamPlace::Kind::Bytes;
        place.bytes = std::stoull(n);
        return true;
    }
    const size_t point = text.find('.');
    const std::string whole = text.substr(0, point);
    int millis = 0;
    if (point != std::string::npos && (millis = Millis(text.substr(point + 1))) < 0) return false;
    int64_t seconds = 0;
    if (Digits(whole)) {
        if (whole.size() > 9) return false;
        seconds = std::stoll(whole);
    } else {
        // HH:MM:SS, hours of any count up to 99999.
        const size_t c1 = whole.find(':'), c2 = whole.rfind(':');
        if (c1 == std::string::npos || c1 == c2) return false;
        const std::string h = whole.substr(0, c1), m = whole.substr(c1 + 1, c2 - c1 - 1), s = whole.substr(c2 + 1);
        if (!Digits(h) || h.size() > 5 || m.size() != 2 || s.size() != 2 || !Digits(m) || !Digits(s)) return false;
        if (std::stoi(m) > 59 || std::stoi(s) > 59) return false;
        seconds = std::stoll(h) * 3600 + std::stoi(m) * 60 + std::stoi(s);
    }
    place.kind = StreamPlace::Kind::Ticks;
    place.ticks = seconds * static_cast<int64_t>(SYSTEM_CLOCK_FREQ) + millis * static_cast<int64_t>(PCR_TICKS_PER_MS);
    return true;
}

std::string FindPlayWindow(const PcrTimeline& timeline, const StreamPlace& start, const StreamPlace& length,
                           PlayWindow& window) {
    window = PlayWindow{};
    using Kind = StreamPlace::Kind;
    if (start.kind == Kind::None && length.kind == Kind::None) return "";
    const int size = timeline.grid.packetSize;
    if (size == 0) return "no transport stream packets found";
    const auto p = static_cast<uint64_t>(size);
    const uint64_t phase = timeline.grid.phase;
    const uint64_t packets = timeline.packets;
    const std::vector<PcrPoint>& pcrs = timeline.points;
    const bool timed = start.kind == Kind::Ticks || length.kind == Kind::Ticks;
    if (timed && pcrs.empty()) return "no PCR to measure a time on: give the place in bytes (as 188000B)";
    const std::vector<int64_t> times = PcrTimes(timeline);

    // The start: the packet of the first PCR at or after it (the first whole
    // packet in a file without PCRs).
    uint64_t first = 0;
    size_t k0 = 0;  // the PCR the window starts on
    if (start.kind == Kind::Ticks) {
        while (k0 < pcrs.size() && times[k0] < start.ticks) ++k0;
        if (k0 == pcrs.size())
            return "the start " + Seconds(start.ticks) + " is past the file's last PCR (at " + Seconds(times.back()) + ")";
        first = pcrs[k0].packet;
    } else {
        const uint64_t from = start.kind == Kind::Bytes ? start.bytes : 0;
        first = from <= phase ? 0 : (from - phase + p - 1) / p;
        if (!pcrs.empty()) {
            while (k0 < pcrs.size() && pcrs[k0].packet < first) ++k0;
            if (k0 == pcrs.size())
                return "the start at byte " + std::to_string(from) + " is past the file's last PCR (at byte " +
                       std::to_string(phase + pcrs.back().packet * p) + ")";
            // A byte start of 0 (a --for alone) keeps the packets before the first PCR.
            if (start.kind == Kind::Bytes) first = pcrs[k0].packet;
        }
        if (first >= packets)
            return "the start at byte " + std::to_string(from) + " is past the file's last whole packet";
    }

    // The end: the first packet whose time is the start's plus the length or
    // later (each packet's time between the PCRs around it, by its place),
    // or the packet after the length in bytes, rounded up to a whole packet.
    uint64_t end = packets;
    if (length.kind == Kind::Bytes) {
        if (length.bytes == 0) return "--for must be above 0";
        end = std::min(packets, first + (length.bytes + p - 1) / p);
    } else if (length.kind == Kind::Ticks) {
        if (length.ticks <= 0) return "--for must be above 0";
        // A --for alone runs from the first packet, whose time is the first PCR's.
        const int64_t target = (start.kind == Kind::None ? 0 : times[k0]) + length.ticks;
        size_t k = k0 + 1;
        while (k < pcrs.size() && times[k] < target) ++k;
        if (k < pcrs.size()) {
            const PcrPoint& a = pcrs[k - 1];
            const int64_t span = times[k] - times[k - 1];
            const uint64_t between = pcrs[k].packet - a.packet;
            const auto need = static_cast<unsigned __int128>(target - times[k - 1]) * between;
            end = span <= 0 ? pcrs[k].packet
                            : a.packet + static_cast<uint64_t>((need + static_cast<uint64_t>(span) - 1) / static_cast<uint64_t>(span));
        } else if (pcrs.size() >= 2 && times.back() > times.front()) {
            // Past the last PCR the stream runs on at its last rate.
            const PcrPoint& a = pcrs[pcrs.size() - 2];
            const PcrPoint& b = pcrs.back();
            const int64_t span = times.back() - times[pcrs.size() - 2];
            if (span > 0) {
                const auto need = static_cast<unsigned __int128>(target - times.back()) * (b.packet - a.packet);
                end = std::min<uint64_t>(packets, b.packet + static_cast<uint64_t>((need + span - 1) / span));
            }
        }
        end = std::min(std::max(end, first + 1), packets);
    }
    window.begin = phase + first * p;
    window.end = length.kind == Kind::None ? UINT64_MAX : phase + end * p;
    return "";
}

std::string FindInIndex(const std::string& path, int64_t wallMs, uint64_t& offset) {
    std::ifstream index(path + ".idx");
    if (!index) return "no index " + path + ".idx (one is written beside each file of record --segment)";
    std::string line, first, last;
    while (std::getline(index, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string time, pcr;
        unsigned long long byte = 0;
        int64_t ms = 0;
        if (!(fields >> time >> pcr >> byte) || !ParseIsoTime(time, ms)) return path + ".idx: not an index line: " + line;
        if (first.empty()) first = time;
        last = time;
        // Lines are whole seconds: a time within one is that second's.
        if (ms + 999 >= wallMs) {
            if (first == time && ms > wallMs) return "the recording starts after that time (at " + time + ")";
            offset = byte;
            return "";
        }
    }
    if (first.empty()) return path + ".idx holds no time yet";
    return "the recording ends before that time (its last second " + last + ")";
}

int PlanPlayWindows(const Verb& verb, const std::vector<std::string>& files, const StreamPlace& start,
                    const StreamPlace& length, std::map<std::string, PlayWindow>& windows) {
    windows.clear();
    if (start.kind == StreamPlace::Kind::None && length.kind == StreamPlace::Kind::None) return EXIT_OK;
    for (const std::string& name : files) {
        const std::string path = Absolute(name);
        File file;
        FileError error(0, path, "open");
        if (!file.Open(path, File::modeRead | File::shareDenyNone | File::typeBinary | File::typeRegularOnly, &error)) {
            std::fprintf(stderr, "tsdeckctl %s: cannot open %s: %s\n", verb.name, name.c_str(),
                         std::strerror(error.systemError()));
            return EXIT_FAILED;
        }
        PcrTimeline timeline;
        std::string why;
        try {
            FileTsSource source(file);
            if (!ScanPcrTimeline(source, timeline)) why = "no transport stream packets found";
        } catch (const FileError& e) {
            why = std::strerror(e.systemError());
        }
        PlayWindow window;
        StreamPlace from = start;
        if (why.empty() && start.kind == StreamPlace::Kind::WallClock) {
            from.kind = StreamPlace::Kind::Bytes;
            why = FindInIndex(path, start.wallMs, from.bytes);
        }
        if (why.empty()) why = FindPlayWindow(timeline, from, length, window);
        if (!why.empty()) return UsageError(verb, name + ": " + why);
        windows[path] = window;
    }
    return EXIT_OK;
}
