// A port binding as the machine file writes it, parsed. Texts:
//   input:  null | generator[:MBIT] | file:PATH[@MBIT] | udp://ADDR:PORT | rtp://ADDR:PORT
//   output: null | file:PATH | udp://ADDR:PORT[?batch=US] | rtp://ADDR:PORT[?batch=US]
// ADDR is a dotted IPv4 address or an IPv6 one in brackets ([::1]), unicast
// or multicast. A udp:// input takes TS datagrams and RTP alike (version 2,
// payload type 33, as IP encoders send TS); rtp:// takes RTP of any payload
// type. An rtp:// output sends each datagram in RTP. Parsing opens nothing;
// any thread.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace machine {

constexpr double DEFAULT_GENERATOR_MBIT = 38.0;
constexpr int64_t DEFAULT_UDP_BATCH_US = 1000, MAX_UDP_BATCH_US = 10000;

// A binding that cannot be parsed or opened.
class BindingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// The system's reason for the last call that failed (errno), as a
// BindingError about opening a binding says it.
std::string Errno();

struct ParsedInputBinding {
    enum class Kind { Null, Generator, File, Udp } kind = Kind::Null;
    double mbit = 0;       // generator, or file with "@MBIT"; 0 = the file's PCR rate
    std::string path;      // file
    std::string address;   // udp: dotted IPv4, or IPv6 without its brackets
    uint16_t port = 0;     // udp
    bool rtp = false;      // udp, written rtp://
    std::string text;      // as written
};

struct ParsedOutputBinding {
    enum class Kind { Null, File, Udp } kind = Kind::Null;
    std::string path;
    std::string address;
    uint16_t port = 0;
    bool rtp = false;      // rtp://: each datagram in RTP
    // udp, "?batch=US": how long a datagram without a PCR may wait to leave
    // together with the next ones (0: each when its first packet is due).
    int64_t batchNs = DEFAULT_UDP_BATCH_US * 1000;
    std::string text;
};

// Parse a binding text; throw BindingError saying what is wrong.
ParsedInputBinding ParseInputBinding(std::string_view text);
ParsedOutputBinding ParseOutputBinding(std::string_view text);

// True for a binding that reaches outside the process (a file, a UDP
// socket): a machine opens those only while a device is open (see
// DeviceBindings). null and the generator are the card's own.
bool IsOutside(const ParsedInputBinding& binding);
bool IsOutside(const ParsedOutputBinding& binding);

}  // namespace machine
