#include "machine/binding_text.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <vector>

#include "machine/ts_generator.h"

namespace machine {
namespace {

// Parses "MBIT" strictly: a positive decimal number and nothing else.
double ParseMbit(std::string_view s, std::string_view whole) {
    // strtod needs a NUL-terminated string, and a string_view gives no such promise, so the text
    // is copied first.
    std::string str(s);
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(str.c_str(), &end);
    // The text is rejected when any character is left over ("38x"), when errno reports overflow
    // ("1e400"), or when the value is "inf" or "nan". Zero and negative rates are rejected too.
    if (str.empty() || end != str.c_str() + str.size() || errno != 0 || !std::isfinite(v) || v <= 0)
        throw BindingError("bad rate \"" + str + "\" in \"" + std::string(whole) + "\" (Mbit/s expected)");
    return v;
}

// A host's address as a binding writes it, in its canonical form (one
// spelling, one lock): IPv6 without its brackets.
std::string ParseAddress(std::string_view host, bool v6, std::string_view whole) {
    const std::string w(whole), h(host);
    // INET6_ADDRSTRLEN is enough room for any text inet_ntop writes for an IPv6 address.
    char text[INET6_ADDRSTRLEN];
    if (v6) {
        in6_addr a6{};
        if (inet_pton(AF_INET6, h.c_str(), &a6) != 1)
            throw BindingError("\"" + w + "\": \"" + h + "\" is not an IPv6 address");
        // Writing the parsed address back gives one form for every spelling: "0:0:0:0:0:0:0:1"
        // comes back as "::1".
        return inet_ntop(AF_INET6, &a6, text, sizeof text);
    }
    in_addr a{};
    if (inet_pton(AF_INET, h.c_str(), &a) != 1)
        throw BindingError("\"" + w + "\": \"" + h + "\" is not an IPv4 address (IPv6 in brackets: [ADDR]:PORT)");
    // An IPv4 address is only checked, and the caller gets it back as written.
    return h;
}

// "ADDR:PORT" after udp://, rtp:// or srt://: a dotted IPv4 address, or an
// IPv6 address in brackets ("[::1]:5000", "[ff15::1]:5000"). With
// `anyHost`, ":PORT" alone leaves the address empty (a listener's any).
void ParseUdp(std::string_view rest, std::string_view whole, std::string& address, uint16_t& port,
              bool anyHost = false) {
    const std::string w(whole);
    std::string_view p;
    // The brackets let an IPv6 address hold its own colons. The port must follow "]:" at once, so
    // "[::1]5000" and "[::1]:" are refused.
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
            throw BindingError("\"" + w + "\": [IPV6]:PORT expected");
        address = ParseAddress(rest.substr(1, close - 1), true, whole);
        p = rest.substr(close + 2);
    } else {
        // The last colon separates the port. An unbracketed "::1:5000" therefore leaves "::1" to
        // be parsed as IPv4, and that error hints at the brackets.
        const auto colon = rest.rfind(':');
        if (colon == std::string_view::npos)
            throw BindingError("\"" + w + "\": ADDR:PORT expected (IPv6 in brackets: [ADDR]:PORT)");
        p = rest.substr(colon + 1);
        // Only an SRT listener passes anyHost. For ":9000" the colon is at 0, and the address is
        // left empty.
        if (colon == 0 && anyHost) address.clear();
        else address = ParseAddress(rest.substr(0, colon), false, whole);
    }
    unsigned v = 0;
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    // Port 0 is refused, and so is any trailing text ("5000x"). "70000" parses into the unsigned
    // value and then fails the 65535 bound.
    if (p.empty() || ec != std::errc() || ptr != p.data() + p.size() || v == 0 || v > 65535)
        throw BindingError("\"" + w + "\": bad port \"" + std::string(p) + "\"");
    port = static_cast<uint16_t>(v);
}

bool IsV6(const std::string& address) { return address.find(':') != std::string::npos; }

bool IsMulticast(const std::string& address) {
    in6_addr a6{};
    in_addr a{};
    if (inet_pton(AF_INET6, address.c_str(), &a6) == 1) return IN6_IS_ADDR_MULTICAST(&a6);
    return inet_pton(AF_INET, address.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 28) == 0xE;
}

// "?name=value&flag" after the address, as written; each name once.
struct Option {
    std::string name, value;
    bool hasValue = false;
};
// rest is cut back to the part before '?', so the caller then parses only ADDR:PORT. An item
// without '=' is a flag: its hasValue stays false. A bare trailing "?" gives one option with an
// empty name, and the caller refuses it.
std::vector<Option> SplitOptions(std::string_view& rest, std::string_view whole) {
    std::vector<Option> options;
    const auto q = rest.find('?');
    if (q == std::string_view::npos) return options;
    std::string_view query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    while (true) {
        const auto amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        Option o;
        const auto eq = item.find('=');
        o.name = std::string(item.substr(0, eq));
        if (eq != std::string_view::npos) {
            o.value = std::string(item.substr(eq + 1));
            o.hasValue = true;
        }
        // Duplicates are found by a linear scan, which is enough for a handful of options. "a&&b"
        // fails here too, because it holds two empty names.
        for (const Option& earlier : options)
            if (earlier.name == o.name)
                throw BindingError("\"" + std::string(whole) + "\": ?" + o.name + " given twice");
        options.push_back(std::move(o));
        if (amp == std::string_view::npos) break;
        query = query.substr(amp + 1);
    }
    return options;
}

// An option's error: names the option and what it takes.
[[noreturn]] void BadOption(std::string_view whole, const Option& o, const std::string& takes) {
    throw BindingError("\"" + std::string(whole) + "\": ?" + o.name + (o.hasValue ? "=" + o.value : "") + ": " + takes);
}

// A whole number in [lo, hi], decimal or 0x hexadecimal.
uint64_t OptionNumber(std::string_view whole, const Option& o, uint64_t lo, uint64_t hi, const std::string& takes) {
    std::string_view v = o.value;
    int base = 10;
    // The prefix is removed by hand because from_chars with base 16 does not accept "0x". For
    // example, "0x10" gives 16, while "0x" alone leaves v empty and is refused.
    if (v.starts_with("0x") || v.starts_with("0X")) {
        v.remove_prefix(2);
        base = 16;
    }
    uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n, base);
    // A flag with no value, a minus sign (from_chars refuses it for an unsigned type), trailing
    // text or a value out of [lo, hi] all report the same takes text.
    if (!o.hasValue || v.empty() || ec != std::errc() || ptr != v.data() + v.size() || n < lo || n > hi)
        BadOption(whole, o, takes);
    return n;
}

std::string OptionIface(std::string_view whole, const Option& o, const std::string& address) {
    // IF_NAMESIZE counts the terminating NUL, so a name must be shorter than it.
    if (!o.hasValue || o.value.empty() || o.value.size() >= IF_NAMESIZE || o.value.find('/') != std::string::npos)
        BadOption(whole, o, "an interface's name expected (as ip link shows it)");
    // The address must already be parsed, which is why callers handle options after ParseUdp.
    if (!IsMulticast(address)) BadOption(whole, o, "the interface of a multicast group; " + address + " is not one");
    return o.value;
}

void ParseSrt(std::string_view rest, std::string_view whole, std::string& address, uint16_t& port, SrtOptions& srt) {
    bool modeGiven = false;
    // Every option is checked before the address is parsed. An unknown or bad option is therefore
    // reported even when the address is also wrong.
    for (const Option& o : SplitOptions(rest, whole)) {
        if (o.name == "mode") {
            if (o.value != "caller" && o.value != "listener") BadOption(whole, o, "caller or listener");
            srt.listener = o.value == "listener";
            modeGiven = true;
        } else if (o.name == "latency") {
            srt.latencyMs = static_cast<unsigned>(OptionNumber(whole, o, 0, 60000, "milliseconds, 0 to 60000"));
        } else if (o.name == "passphrase") {
            if (o.value.size() < 10 || o.value.size() > 79) BadOption(whole, o, "10 to 79 characters");
            srt.passphrase = o.value;
        } else if (o.name == "pbkeylen") {
            srt.pbkeylen = static_cast<unsigned>(OptionNumber(whole, o, 16, 32, "16, 24 or 32 (AES-128, -192, -256)"));
            // The bounds allow any number from 16 to 32, and this check keeps only the multiples
            // of 8. For example, 20 passes the bounds and is refused here.
            if (srt.pbkeylen % 8 != 0) BadOption(whole, o, "16, 24 or 32 (AES-128, -192, -256)");
        } else if (o.name == "streamid") {
            if (!o.hasValue || o.value.size() > 512) BadOption(whole, o, "up to 512 characters");
            srt.streamId = o.value;
        } else {
            BadOption(whole, o, "not an srt:// option (mode, latency, passphrase, pbkeylen, streamid)");
        }
    }
    ParseUdp(rest, whole, address, port, true);
    if (!modeGiven) srt.listener = address.empty();
    if (!srt.listener && address.empty())
        throw BindingError("\"" + std::string(whole) + "\": a caller needs the listener's HOST");
    // srt.pbkeylen is 0 unless ?pbkeylen was given.
    if (srt.pbkeylen != 0 && srt.passphrase.empty())
        throw BindingError("\"" + std::string(whole) + "\": ?pbkeylen without ?passphrase");
}

}  // namespace

// errno is read when this is called, so it must come right after the failing call and before
// anything else that sets errno.
std::string Errno() { return std::strerror(errno); }

ParsedInputBinding ParseInputBinding(std::string_view text) {
    ParsedInputBinding s;
    s.text = std::string(text);
    if (text == "null") {
        s.kind = ParsedInputBinding::Kind::Null;
    } else if (text == "generator" || text.starts_with("generator:")) {
        s.kind = ParsedInputBinding::Kind::Generator;
        // The substring after "generator:" (10 characters) holds the rate; for example,
        // "generator:38.5" gives 38.5. The default rate is also checked against the bounds.
        s.mbit = text == "generator" ? DEFAULT_GENERATOR_MBIT : ParseMbit(text.substr(10), text);
        if (s.mbit < GEN_MIN_MBIT || s.mbit > GEN_MAX_MBIT)
            throw BindingError("\"" + s.text + "\": the generator's rate must be between 0.2 and 1000 Mbit/s");
    } else if (text.starts_with("file:")) {
        s.kind = ParsedInputBinding::Kind::File;
        auto rest = text.substr(5);
        // The last '@' always starts a rate. "file:/x/in.ts@20" gives path "/x/in.ts" and 20
        // Mbit/s, and "file:a@b" fails as a bad rate.
        auto at = rest.rfind('@');
        if (at != std::string_view::npos) {
            s.mbit = ParseMbit(rest.substr(at + 1), text);
            rest = rest.substr(0, at);
        }
        if (rest.empty()) throw BindingError("\"" + s.text + "\": file:PATH expected");
        s.path = std::string(rest);
    } else if (text.starts_with("udp://") || text.starts_with("rtp://")) {
        s.kind = ParsedInputBinding::Kind::Udp;
        s.rtp = text.starts_with("rtp://");
        std::string_view rest = text.substr(6);
        const std::vector<Option> options = SplitOptions(rest, text);
        // "@GROUP:PORT" as other tools write a group to join; "SOURCE@GROUP:PORT"
        // names its one sender.
        if (rest.starts_with('@')) rest.remove_prefix(1);
        if (const auto at = rest.find('@'); at != std::string_view::npos) {
            std::string_view src = rest.substr(0, at);
            const bool v6 = src.starts_with('[') && src.ends_with(']');
            s.source = ParseAddress(v6 ? src.substr(1, src.size() - 2) : src, v6, text);
            rest = rest.substr(at + 1);
        }
        ParseUdp(rest, text, s.address, s.port);
        // The options are handled after ParseUdp, so iface can check s.address.
        for (const Option& o : options) {
            if (o.name == "source") {
                // The sender may be given in only one place: before the group or as ?source, but
                // not both.
                if (!s.source.empty()) BadOption(text, o, "the source is already given before the group");
                const bool v6 = o.value.starts_with('[') && o.value.ends_with(']');
                try {
                    s.source = ParseAddress(v6 ? std::string_view(o.value).substr(1, o.value.size() - 2)
                                               : std::string_view(o.value), IsV6(o.value), text);
                } catch (const BindingError&) {
                    BadOption(text, o, "the sender's address expected");
                }
            } else if (o.name == "iface") {
                s.iface = OptionIface(text, o, s.address);
            } else {
                BadOption(text, o, "not an input's option (source, iface)");
            }
        }
        // These checks cover a source from either form. A source makes sense only for a multicast
        // group of its own family.
        if (!s.source.empty()) {
            if (!IsMulticast(s.address))
                throw BindingError("\"" + s.text + "\": a source is for a multicast group; " + s.address + " is not one");
            if (IsV6(s.source) != IsV6(s.address))
                throw BindingError("\"" + s.text + "\": the source " + s.source + " and the group " + s.address +
                                   " are of different families");
        }
    } else if (text.starts_with("srt://")) {
        s.kind = ParsedInputBinding::Kind::Srt;
        ParseSrt(text.substr(6), text, s.address, s.port, s.srt);
    } else {
        throw BindingError("\"" + s.text +
                           "\" is not an input (null, generator[:MBIT], file:PATH[@MBIT], udp://ADDR:PORT, "
                           "rtp://ADDR:PORT, srt://HOST:PORT)");
    }
    return s;
}

ParsedOutputBinding ParseOutputBinding(std::string_view text) {
    ParsedOutputBinding s;
    s.text = std::string(text);
    if (text == "null") {
        s.kind = ParsedOutputBinding::Kind::Null;
    } else if (text.starts_with("file:")) {
        s.kind = ParsedOutputBinding::Kind::File;
        s.path = std::string(text.substr(5));
        if (s.path.empty()) throw BindingError("\"" + s.text + "\": file:PATH expected");
    } else if (text.starts_with("udp://") || text.starts_with("rtp://")) {
        s.kind = ParsedOutputBinding::Kind::Udp;
        s.rtp = text.starts_with("rtp://");
        std::string_view rest = text.substr(6);
        const std::vector<Option> options = SplitOptions(rest, text);
        // Output options are also handled after the address, which OptionIface needs.
        ParseUdp(rest, text, s.address, s.port);
        for (const Option& o : options) {
            if (o.name == "batch") {
                // The option is in microseconds and is stored in nanoseconds, so batch=500 gives
                // 500000 ns.
                s.batchNs = static_cast<int64_t>(OptionNumber(text, o, 0, MAX_UDP_BATCH_US,
                                                              "microseconds, 0 to " + std::to_string(MAX_UDP_BATCH_US))) * 1000;
            } else if (o.name == "ttl") {
                s.ttl = static_cast<int>(OptionNumber(text, o, 1, 255, "1 to 255 hops"));
            } else if (o.name == "iface") {
                s.iface = OptionIface(text, o, s.address);
            } else if (o.name == "packets") {
                s.packets = static_cast<unsigned>(OptionNumber(text, o, 1, MAX_UDP_PACKETS, "1 to 7 packets a datagram"));
            } else if (o.name == "strip-null") {
                if (o.hasValue) BadOption(text, o, "takes no value");
                s.stripNull = true;
            } else if (o.name == "ssrc" && s.rtp) {
                s.ssrc = static_cast<uint32_t>(OptionNumber(text, o, 0, UINT32_MAX, "0 to 4294967295 (or 0x hexadecimal)"));
            } else if (o.name == "rtp-clock" && s.rtp) {
                if (o.value != "pcr" && o.value != "send") BadOption(text, o, "pcr or send");
                s.rtpClockPcr = o.value == "pcr";
            } else {
                BadOption(text, o, s.rtp ? "not an rtp:// output's option (batch, ttl, iface, packets, strip-null, ssrc, rtp-clock)"
                                         : "not a udp:// output's option (batch, ttl, iface, packets, strip-null; ssrc and "
                                           "rtp-clock are rtp://'s)");
            }
        }
    } else if (text.starts_with("srt://")) {
        s.kind = ParsedOutputBinding::Kind::Srt;
        ParseSrt(text.substr(6), text, s.address, s.port, s.srt);
    } else {
        throw BindingError("\"" + s.text + "\" is not an output (null, file:PATH, udp://ADDR:PORT[?OPTIONS], "
                           "rtp://ADDR:PORT[?OPTIONS], srt://HOST:PORT[?OPTIONS])");
    }
    return s;
}

// Null and the generator are the only input kinds that give false.
bool IsOutside(const ParsedInputBinding& binding) {
    return binding.kind == ParsedInputBinding::Kind::File || binding.kind == ParsedInputBinding::Kind::Udp ||
           binding.kind == ParsedInputBinding::Kind::Srt;
}
bool IsOutside(const ParsedOutputBinding& binding) {
    return binding.kind == ParsedOutputBinding::Kind::File || binding.kind == ParsedOutputBinding::Kind::Udp ||
           binding.kind == ParsedOutputBinding::Kind::Srt;
}

}  // namespace machine
