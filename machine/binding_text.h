// A port binding as the machine file writes it, parsed. Texts:
//   input:  null | generator[:MBIT] | file:PATH[@MBIT]
//           | udp://[@][SOURCE@]ADDR:PORT[?source=SOURCE&iface=NAME] (rtp:// alike)
//           | srt://[HOST]:PORT[?SRT OPTIONS]
//   output: null | file:PATH
//           | udp://ADDR:PORT[?batch=US&ttl=N&iface=NAME&packets=N&strip-null] (rtp:// alike,
//             and ssrc=N, rtp-clock=pcr)
//           | srt://[HOST]:PORT[?SRT OPTIONS]
// ADDR is a dotted IPv4 address or an IPv6 one in brackets ([::1]), unicast
// or multicast. A udp:// input takes TS datagrams and RTP alike (version 2,
// payload type 33, as IP encoders send TS); rtp:// takes RTP of any payload
// type; SOURCE (source-specific multicast) admits only that sender's
// datagrams to the group ADDR. An rtp:// output sends each datagram in RTP.
// SRT OPTIONS: mode=caller|listener (listener without HOST), latency=MS,
// passphrase=TEXT, pbkeylen=16|24|32, streamid=TEXT. Options join with '&'.
// Parsing opens nothing; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace machine {

constexpr double DEFAULT_GENERATOR_MBIT = 38.0;
constexpr int64_t DEFAULT_UDP_BATCH_US = 1000, MAX_UDP_BATCH_US = 10000;
constexpr unsigned DEFAULT_UDP_PACKETS = 7, MAX_UDP_PACKETS = 7;  // packets per datagram
constexpr unsigned DEFAULT_SRT_LATENCY_MS = 120;  // libsrt's own default

// What an srt:// binding asks of its connection.
struct SrtOptions {
    bool listener = false;       // mode=listener: waits for the caller on PORT
    unsigned latencyMs = DEFAULT_SRT_LATENCY_MS;
    std::string passphrase;      // "": unencrypted; else 10 to 79 characters (AES)
    unsigned pbkeylen = 0;       // AES key bytes, 16, 24 or 32; 0: libsrt's default (16)
    std::string streamId;        // up to 512 characters, sent by a caller
};

// A binding that cannot be parsed or opened.
class BindingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// The system's reason for the last call that failed (errno), as a
// BindingError about opening a binding says it.
std::string Errno();

struct ParsedInputBinding {
    enum class Kind { Null, Generator, File, Udp, Srt } kind = Kind::Null;
    double mbit = 0;       // generator, or file with "@MBIT"; 0 = the file's PCR rate
    std::string path;      // file
    std::string address;   // udp, srt: dotted IPv4, or IPv6 without its brackets
    uint16_t port = 0;     // udp, srt
    bool rtp = false;      // udp, written rtp://
    std::string source;    // udp: the one sender a multicast group is joined for ("": any)
    std::string iface;     // udp: the interface a multicast group is joined on ("": the system's choice)
    SrtOptions srt;        // srt
    std::string text;      // as written
};

struct ParsedOutputBinding {
    enum class Kind { Null, File, Udp, Srt } kind = Kind::Null;
    std::string path;
    std::string address;
    uint16_t port = 0;
    bool rtp = false;      // rtp://: each datagram in RTP
    // udp, "?batch=US": how long a datagram without a PCR may wait to leave
    // together with the next ones (0: each when its first packet is due).
    int64_t batchNs = DEFAULT_UDP_BATCH_US * 1000;
    int ttl = -1;                           // udp: 1 to 255; -1: the system's (1 for multicast)
    std::string iface;                      // udp: the interface multicast leaves by
    unsigned packets = DEFAULT_UDP_PACKETS; // udp: packets per datagram
    bool stripNull = false;                 // udp: null packets (PID 0x1FFF) left out
    std::optional<uint32_t> ssrc;           // rtp: the SSRC (else a random one)
    bool rtpClockPcr = false;               // rtp: timestamps from the PCR, else from the clock of sending
    SrtOptions srt;                         // srt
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
