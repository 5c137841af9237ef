// What an ASI port is bound to: the input's source of bytes and the output's
// sink, opened from a parsed binding text (binding_text.h). The card model
// paces both; a binding only moves bytes. The USB box reuses the output
// bindings. Each binding is used by one thread (its engine).
//
// The units behind this header: binding_text (the texts), udp_binding (the
// sockets and RTP), srt_binding (SRT through libsrt), datagram_schedule (when a paced output's datagrams
// leave), engine_clock (the engines' clock), and port_binding itself (the
// null, generator and file bindings, and opening any binding).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "machine/binding_text.h"
#include "machine/datagram_schedule.h"
#include "machine/engine_clock.h"
#include "machine/srt_binding.h"
#include "machine/udp_binding.h"

namespace machine {

class InputBinding {
public:
    virtual ~InputBinding() = default;
    // Bit rate at which the source plays (the card paces its reads by it);
    // 0 for a source whose bytes arrive on their own (udp, null).
    virtual uint64_t RateBitsPerSecond() const = 0;
    // A paced source fills exactly max bytes; an arriving source hands over
    // what has arrived, up to max, without blocking.
    virtual size_t Read(uint8_t* dst, size_t max) = 0;
    // An input that took RTP: its sequence numbers so far (datagrams 0: no RTP).
    virtual RtpCounts Rtp() const { return {}; }
    // An srt:// input: SRT's figures so far (nullopt for any other input).
    virtual std::optional<SrtCounts> Srt() { return std::nullopt; }
    // A paced source whose stream is whole 188-byte packets from its first
    // byte may pass over n bytes that nobody takes without making them; it
    // returns how far into its packet the next byte lies. nullopt: the
    // bytes must be read (the card measures lock from them).
    virtual std::optional<size_t> Skip(uint64_t) { return std::nullopt; }
    // False for a source that never has anything (the card does not poll it).
    virtual bool Arrives() const { return RateBitsPerSecond() == 0; }
    // An arriving source whose arrivals can be waited for: a descriptor
    // that polls readable once bytes have arrived (-1: none, the card polls
    // the source instead), and about how many bytes it holds unread before
    // it must drop some (0: not known).
    virtual int ReadyFd() const { return -1; }
    virtual size_t HoldsBytes() const { return 0; }
};

class OutputBinding {
public:
    virtual ~OutputBinding() = default;
    virtual void Write(const uint8_t* data, size_t n) = 0;
    // A sink that sends whole datagrams: their size, and the bytes of the
    // next one it holds unsent; 0 and 0 for a byte stream. Asked on the
    // engine's thread, between writes.
    virtual size_t Datagram() const { return 0; }
    virtual size_t Held() const { return 0; }
    // How long a datagram may wait to leave together with later ones.
    virtual int64_t MayWaitNs() const { return 0; }
    // Nothing follows the held bytes for now (the stream ended or ran dry):
    // they leave as a shorter datagram instead of waiting for the rest.
    virtual void EndDatagram() {}
    // An srt:// output: SRT's figures so far (nullopt for any other output).
    virtual std::optional<SrtCounts> Srt() { return std::nullopt; }
};

// Open what a binding text names; throw BindingError (naming the binding) on failure.
std::unique_ptr<InputBinding> OpenInput(const ParsedInputBinding& binding);
std::unique_ptr<OutputBinding> OpenOutput(const ParsedOutputBinding& binding);

// What can be told about a binding without opening it: an input file can be
// read (and has a rate), an output file's directory takes files and the file,
// if there, can be written. Throws BindingError as OpenInput or OpenOutput
// would.
void CheckInput(const ParsedInputBinding& binding);
void CheckOutput(const ParsedOutputBinding& binding);

// The rate of a TS file from its first and last PCR on one PID, in bit/s;
// 0 when the file has no two PCRs to measure by.
uint64_t MeasureFilePcrRate(const std::string& path);

}  // namespace machine
