// The SRT side of the port bindings: an srt:// input that receives a stream
// over SRT and an output that sends one, each as a caller (it connects to
// HOST:PORT, and again after a break) or a listener (it waits on PORT for a
// caller, and for the next one after a break), through libsrt in live mode:
// messages of up to seven packets (1316 bytes), as SRT's own tools send.
// The connection is made and watched by the binding's own thread; the
// engine's reads and writes never wait for it. What could not be sent or
// received for want of a connection is counted, beside SRT's own figures.
#pragma once

#include <cstdint>
#include <memory>

#include "machine/binding_text.h"

namespace machine {

class InputBinding;
class OutputBinding;

// SRT's figures for a binding's connections so far, added up over
// reconnections; `connected` says whether one is up now.
struct SrtCounts {
    bool connected = false;
    uint64_t connections = 0;    // made since the binding opened
    uint64_t packets = 0;        // SRT data packets received (input) or sent (output), retransmissions too
    uint64_t lost = 0;           // packets found missing, recovered or not
    uint64_t retransmitted = 0;  // packets sent again (received again, on an input)
    uint64_t dropped = 0;        // packets given up on: never delivered, too late
    uint64_t unconnectedBytes = 0;  // bytes the engine wrote while no connection was up (output), dropped
    double rttMs = 0;            // the current connection's round trip, last measured
};

// Open what a parsed srt:// binding names. A listener binds its port here
// (BindingError when it cannot); a caller connects in the background.
std::unique_ptr<InputBinding> OpenSrtInput(const ParsedInputBinding& binding);
std::unique_ptr<OutputBinding> OpenSrtOutput(const ParsedOutputBinding& binding);

}  // namespace machine
