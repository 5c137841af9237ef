/*
 * Helpers for the dialog manager's value types: the Escape answer of a message box, turning UTC
 * seconds into a picker's date and time, splitting a file-dialog filter string into entries, and
 * counting or cutting UTF-8 text by code points.
 */
#include "platform/ui/ui_types.h"

#include <chrono>

namespace ui {

int EscapeAnswer(MessageButtons buttons) {
    // OkCancel falls to IDCANCEL.
    return buttons == MessageButtons::Ok ? IDOK : buttons == MessageButtons::YesNo ? IDNO : IDCANCEL;
}

PickerTime PickerTimeFromUtc(int64_t seconds) {
    using namespace std::chrono;
    sys_seconds tp{std::chrono::seconds(seconds)};
    // floor, not truncation, so negative seconds land on the previous day: -1 gives 1969-12-31
    // 23:59:59.
    sys_days day = floor<days>(tp);
    year_month_day ymd{day};
    hh_mm_ss hms{tp - day};
    PickerTime t;
    t.year = static_cast<int>(ymd.year());
    t.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    t.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
    t.hour = static_cast<int>(hms.hours().count());
    t.minute = static_cast<int>(hms.minutes().count());
    t.second = static_cast<int>(hms.seconds().count());
    return t;
}

std::vector<FilterEntry> ParseFileFilter(const std::string& filter) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t bar = filter.find('|', start);
        if (bar == std::string::npos) {
            // A trailing empty piece is dropped: "A|*.a||" yields "A", "*.a", "".
            if (start < filter.size()) parts.push_back(filter.substr(start));
            break;
        }
        parts.push_back(filter.substr(start, bar - start));
        start = bar + 1;
    }
    std::vector<FilterEntry> entries;
    // Pairs of description and pattern; an empty description ends the list ("||").
    for (size_t i = 0; i + 1 < parts.size(); i += 2) {
        if (parts[i].empty()) break;
        entries.push_back({parts[i], parts[i + 1]});
    }
    return entries;
}

size_t Utf8Length(const std::string& text) {
    size_t n = 0;
    // Counts every byte that is not a continuation byte (10xxxxxx), so "é" (two bytes) counts
    // once.
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string Utf8Prefix(const std::string& text, size_t maxChars) {
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // Cuts at the lead byte of the next code point, so no character is split; maxChars 0
            // gives an empty string.
            if (chars == maxChars) return text.substr(0, i);
            ++chars;
        }
    }
    return text;
}

}  // namespace ui
