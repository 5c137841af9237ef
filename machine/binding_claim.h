// A process's hold on one outside binding (a UDP address and port, a file),
// shared by every process on the machine, whoever runs it and from whatever
// session.
//
// A file is claimed on the file itself (see platform/user/file_claim.h): an
// output is its one writer, an input one of its readers, and a hard link, a
// symbolic link (dangling or not: an output's is followed to the file it
// creates) or another spelling meets the same claim. A UDP endpoint is
// claimed by binding an abstract local socket named after its normalised
// address (so udp://127.0.0.1:P and udp://[::ffff:127.0.0.1]:P meet); the
// system keeps one of each name per network namespace, as it does ports, and
// tells a claimant the holder's process. Either way the system drops the
// claim when its holder closes it or dies, and nothing is left on disk.
//
// Inside one process a binding is claimed once and counted: two devices of
// one machine that name the same binding share the claim, as they always did.
// All functions are thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "machine/port_binding.h"
#include "platform/user/file_claim.h"

namespace machine {

struct BindingHolder : ClaimHolder {
    std::string binding;  // the binding as the claimant names it
};

// A claim refused because another process holds the binding.
class BindingHeld : public BindingError {
public:
    BindingHeld(const std::string& binding, BindingHolder holder);
    const BindingHolder& Holder() const { return m_holder; }

private:
    BindingHolder m_holder;
};

// What a binding is claimed as.
struct ClaimKey {
    enum class Kind { File, Udp } kind = Kind::File;
    std::string path;  // File: as the binding spells it
    FileClaimRole role = FileClaimRole::Reader;
    std::string name;  // Udp: the abstract socket's name
};

class BindingClaim {
public:
    // Claims the binding shown as `binding`. Throws BindingHeld when another
    // process holds it (after waiting out, bounded, a holder that only
    // looks), BindingError when the claim cannot be made.
    static std::unique_ptr<BindingClaim> Take(const ClaimKey& key, const std::string& binding);
    ~BindingClaim();  // the last claim of this process on the binding lets go
    BindingClaim(const BindingClaim&) = delete;
    BindingClaim& operator=(const BindingClaim&) = delete;

private:
    explicit BindingClaim(std::string id) : m_id(std::move(id)) {}
    std::string m_id;  // "" for a binding with nothing to claim (a pipe)
};

// The process holding the binding against key, when one other than this
// process does. Only looks: takes nothing, creates nothing.
std::optional<BindingHolder> BindingHolderElsewhere(const ClaimKey& key);

// The process whose claim holds a UDP input on port, whatever its address:
// the one the system refused a bind for. nullopt when none of ours does.
std::optional<BindingHolder> UdpInputHolderOnPort(uint16_t port);

// True when a claimant waits for a claim this process holds (one that gives
// way: see SetClaimsGiveWay).
bool ClaimsWanted();

// nullopt for a binding that touches nothing outside the process (null,
// generator) or that several processes share by design (a multicast input).
std::optional<ClaimKey> ClaimKeyOf(const ParsedInputBinding& binding);
std::optional<ClaimKey> ClaimKeyOf(const ParsedOutputBinding& binding);

}  // namespace machine
