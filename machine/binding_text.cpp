#include "machine/binding_text.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>

#include "machine/ts_generator.h"

namespace machine {
namespace {

// Parses "MBIT" strictly: a positive decimal number and nothing else.
double ParseMbit(std::string_view s, std::string_view whole) {
    std::string str(s);
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(str.c_str(), &end);
    if (str.empty() || end != str.c_str() + str.size() || errno != 0 || !std::isfinite(v) || v <= 0)
        throw BindingError("bad rate \"" + str + "\" in \"" + std::string(whole) + "\" (Mbit/s expected)");
    return v;
}

// "ADDR:PORT" after udp:// or rtp://: a dotted IPv4 address, or an IPv6
// address in brackets ("[::1]:5000", "[ff15::1]:5000"), kept without them
// and in its canonical form (one spelling, one lock).
void ParseUdp(std::string_view rest, std::string_view whole, std::string& address, uint16_t& port) {
    const std::string w(whole);
    std::string_view host, p;
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
            throw BindingError("\"" + w + "\": [IPV6]:PORT expected");
        host = rest.substr(1, close - 1);
        p = rest.substr(close + 2);
        in6_addr a6{};
        if (inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1)
            throw BindingError("\"" + w + "\": \"" + std::string(host) + "\" is not an IPv6 address");
        char text[INET6_ADDRSTRLEN];
        address = inet_ntop(AF_INET6, &a6, text, sizeof text);
    } else {
        const auto colon = rest.rfind(':');
        if (colon == std::string_view::npos)
            throw BindingError("\"" + w + "\": ADDR:PORT expected (IPv6 in brackets: [ADDR]:PORT)");
        host = rest.substr(0, colon);
        p = rest.substr(colon + 1);
        in_addr a{};
        if (inet_pton(AF_INET, std::string(host).c_str(), &a) != 1)
            throw BindingError("\"" + w + "\": \"" + std::string(host) +
                               "\" is not an IPv4 address (IPv6 in brackets: [ADDR]:PORT)");
        address = std::string(host);
    }
    unsigned v = 0;
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    if (p.empty() || ec != std::errc() || ptr != p.data() + p.size() || v == 0 || v > 65535)
        throw BindingError("\"" + w + "\": bad port \"" + std::string(p) + "\"");
    port = static_cast<uint16_t>(v);
}

}  // namespace

std::string Errno() { return std::strerror(errno); }

ParsedInputBinding ParseInputBinding(std::string_view text) {
    ParsedInputBinding s;
    s.text = std::string(text);
    if (text == "null") {
        s.kind = ParsedInputBinding::Kind::Null;
    } else if (text == "generator" || text.starts_with("generator:")) {
        s.kind = ParsedInputBinding::Kind::Generator;
        s.mbit = text == "generator" ? DEFAULT_GENERATOR_MBIT : ParseMbit(text.substr(10), text);
        if (s.mbit < GEN_MIN_MBIT || s.mbit > GEN_MAX_MBIT)
            throw BindingError("\"" + s.text + "\": the generator's rate must be between 0.2 and 1000 Mbit/s");
    } else if (text.starts_with("file:")) {
        s.kind = ParsedInputBinding::Kind::File;
        auto rest = text.substr(5);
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
        ParseUdp(text.substr(6), text, s.address, s.port);
    } else {
        throw BindingError("\"" + s.text +
                           "\" is not an input (null, generator[:MBIT], file:PATH[@MBIT], udp://ADDR:PORT, rtp://ADDR:PORT)");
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
        if (const auto q = rest.find('?'); q != std::string_view::npos) {
            const std::string_view option = rest.substr(q + 1);
            rest = rest.substr(0, q);
            unsigned us = 0;
            const std::string_view value = option.substr(std::min(option.size(), std::string_view("batch=").size()));
            auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), us);
            if (!option.starts_with("batch=") || value.empty() || ec != std::errc() ||
                ptr != value.data() + value.size() || us > MAX_UDP_BATCH_US)
                throw BindingError("\"" + s.text + "\": the only option is ?batch=MICROSECONDS, 0 to " +
                                   std::to_string(MAX_UDP_BATCH_US));
            s.batchNs = int64_t{us} * 1000;
        }
        ParseUdp(rest, text, s.address, s.port);
    } else {
        throw BindingError("\"" + s.text + "\" is not an output (null, file:PATH, udp://ADDR:PORT[?batch=US], rtp://ADDR:PORT[?batch=US])");
    }
    return s;
}

bool IsOutside(const ParsedInputBinding& binding) {
    return binding.kind == ParsedInputBinding::Kind::File || binding.kind == ParsedInputBinding::Kind::Udp;
}
bool IsOutside(const ParsedOutputBinding& binding) {
    return binding.kind == ParsedOutputBinding::Kind::File || binding.kind == ParsedOutputBinding::Kind::Udp;
}

}  // namespace machine
