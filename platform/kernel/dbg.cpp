// DbgPrint and the kernel's debug log.
//
// DbgPrint formats with the sizes of the 32-bit system the drivers were
// written for: "l" is 32 bits (long is 64 here), "I64" and "ll" are 64 bits,
// "I" is pointer-sized, "w" makes %c and %s wide, %S is a wide string and
// %wZ/%Z take UNICODE_STRING/ANSI_STRING. Each conversion is rebuilt as a
// host printf conversion with the host type of that size.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <mutex>
#include <string>

#include "platform/kernel/dbg.h"
#include "platform/kernel/kernel_test.h"

namespace {

constexpr size_t DEBUG_LOG_LIMIT = 8u << 20;  // bytes kept in memory

struct DebugLog {
    std::mutex mutex;
    std::string text;
    FILE* file = nullptr;
    bool fileChecked = false;
};

DebugLog& Log() {
    static DebugLog* log = new DebugLog;  // outlives every static destructor that may still print
    return *log;
}

void AppendWide(std::string& out, const WCHAR* s, long maxChars) {
    if (!s) {
        out += "(null)";
        return;
    }
    for (long i = 0; (maxChars < 0 || i < maxChars) && s[i]; ++i) {
        const char16_t c = s[i];
        // Debug text is ASCII in practice; anything else is shown as '?'
        // rather than being cut into bytes that break the log's encoding.
        out += (c < 0x80) ? static_cast<char>(c) : '?';
    }
}

// Pads a converted string to the field width.
void Pad(std::string& out, const std::string& text, bool leftAlign, int width) {
    const int fill = width > static_cast<int>(text.size()) ? width - static_cast<int>(text.size()) : 0;
    if (!leftAlign) out.append(fill, ' ');
    out += text;
    if (leftAlign) out.append(fill, ' ');
}

std::string Format(const char* format, va_list args) {
    std::string out;
    for (const char* p = format; *p;) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        const char* specStart = p++;
        if (*p == '%') {
            out += '%';
            ++p;
            continue;
        }
        std::string flags;
        while (*p && std::string_view("-+ #0").find(*p) != std::string_view::npos) flags += *p++;
        int width = -1;
        if (*p == '*') {
            width = va_arg(args, int);
            if (width < 0) {
                flags += '-';
                width = -width;
            }
            ++p;
        } else if (*p >= '0' && *p <= '9') {
            width = 0;
            while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
        }
        int precision = -1;
        if (*p == '.') {
            ++p;
            precision = 0;
            if (*p == '*') {
                precision = va_arg(args, int);
                ++p;
            } else {
                while (*p >= '0' && *p <= '9') precision = precision * 10 + (*p++ - '0');
            }
        }
        enum { Default, Short, Char, Long32, Long64, Ptr, Wide } size = Default;
        if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            size = Long64;
            p += 3;
        } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
            size = Long32;
            p += 3;
        } else if (p[0] == 'I') {
            size = Ptr;
            p += 1;
        } else if (p[0] == 'l' && p[1] == 'l') {
            size = Long64;
            p += 2;
        } else if (p[0] == 'h' && p[1] == 'h') {
            size = Char;
            p += 2;
        } else if (p[0] == 'h') {
            size = Short;
            p += 1;
        } else if (p[0] == 'l') {
            size = Long32;
            p += 1;
        } else if (p[0] == 'w') {
            size = Wide;
            p += 1;
        } else if (p[0] == 'z') {
            size = Ptr;
            p += 1;
        }
        const char conv = *p;
        if (!conv) {
            out.append(specStart, p);
            break;
        }
        ++p;
        const bool leftAlign = flags.find('-') != std::string::npos;
        std::string hostFormat = "%" + flags;
        if (width >= 0) hostFormat += std::to_string(width);
        if (precision >= 0) hostFormat += "." + std::to_string(precision);
        char buf[128];
        switch (conv) {
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            const bool isSigned = conv == 'd' || conv == 'i';
            hostFormat += "ll";
            hostFormat += conv;
            long long sv = 0;
            unsigned long long uv = 0;
            switch (size) {
            case Long64:
                sv = va_arg(args, long long);
                uv = static_cast<unsigned long long>(sv);
                break;
            case Ptr:
                uv = va_arg(args, uintptr_t);
                sv = static_cast<long long>(static_cast<intptr_t>(uv));
                break;
            default: {
                // Default, Long32: 32 bits; h and hh narrow further.
                const unsigned int raw = va_arg(args, unsigned int);
                if (size == Short) {
                    uv = static_cast<uint16_t>(raw);
                    sv = static_cast<int16_t>(raw);
                } else if (size == Char) {
                    uv = static_cast<uint8_t>(raw);
                    sv = static_cast<int8_t>(raw);
                } else {
                    uv = raw;
                    sv = static_cast<int32_t>(raw);
                }
            }
            }
            if (isSigned)
                std::snprintf(buf, sizeof buf, hostFormat.c_str(), sv);
            else
                std::snprintf(buf, sizeof buf, hostFormat.c_str(), uv);
            out += buf;
            break;
        }
        case 'p': {
            // Pointers print as bare zero-padded hex, as the real debug print does.
            const uintptr_t v = reinterpret_cast<uintptr_t>(va_arg(args, void*));
            std::snprintf(buf, sizeof buf, "%0*llX", static_cast<int>(2 * sizeof(void*)),
                          static_cast<unsigned long long>(v));
            Pad(out, buf, leftAlign, width);
            break;
        }
        case 'c':
        case 'C': {
            const unsigned int c = va_arg(args, unsigned int);
            const bool wide = size == Wide || conv == 'C';
            std::string text(1, wide ? (c < 0x80 ? static_cast<char>(c) : '?') : static_cast<char>(c));
            Pad(out, text, leftAlign, width);
            break;
        }
        case 's':
        case 'S': {
            std::string text;
            if (size == Wide || conv == 'S') {
                AppendWide(text, va_arg(args, const WCHAR*), precision);
            } else {
                const char* s = va_arg(args, const char*);
                if (!s) s = "(null)";
                text = precision >= 0 ? std::string(s, strnlen(s, precision)) : std::string(s);
            }
            Pad(out, text, leftAlign, width);
            break;
        }
        case 'Z': {
            std::string text;
            if (size == Wide) {
                const UNICODE_STRING* u = va_arg(args, const UNICODE_STRING*);
                if (u && u->Buffer)
                    AppendWide(text, u->Buffer, u->Length / 2);
                else
                    text = "(null)";
            } else {
                const ANSI_STRING* a = va_arg(args, const ANSI_STRING*);
                text = (a && a->Buffer) ? std::string(a->Buffer, a->Length) : "(null)";
            }
            Pad(out, text, leftAlign, width);
            break;
        }
        default:
            // Unknown conversion: keep the text as written, consume nothing.
            out.append(specStart, p);
            break;
        }
    }
    return out;
}

void Append(const std::string& text) {
    DebugLog& log = Log();
    std::lock_guard lock(log.mutex);
    log.text += text;
    // A program that runs for days traces every request: keep the newest
    // part only (the file, when there is one, keeps everything).
    if (log.text.size() > DEBUG_LOG_LIMIT) log.text.erase(0, log.text.size() - DEBUG_LOG_LIMIT / 2);
    if (!log.fileChecked) {
        log.fileChecked = true;
        if (const char* path = std::getenv("TSDECK_DBGLOG"); path && *path) log.file = std::fopen(path, "a");
    }
    if (log.file) {
        std::fwrite(text.data(), 1, text.size(), log.file);
        std::fflush(log.file);
    }
}

}  // namespace

ULONG DbgPrint(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = Format(format ? format : "", args);
    va_end(args);
    Append(text);
    return 0;
}

void DbgBreakPoint() {
    // No debugger can attach to this kernel; the break is recorded so that a
    // reader of the log sees where it would have stopped.
    Append("*** DbgBreakPoint (no debugger attached, continuing)\n");
}

std::string DbgLogRead() {
    DebugLog& log = Log();
    std::lock_guard lock(log.mutex);
    return log.text;
}

void DbgLogClear() {
    DebugLog& log = Log();
    std::lock_guard lock(log.mutex);
    log.text.clear();
}
