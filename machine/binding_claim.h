// A process's hold on one outside binding (a UDP address and port, a file),
// shared by every tsdeck process on the host.
//
// Each binding has a lock file in the lock directory ($XDG_RUNTIME_DIR/tsdeck,
// or /tmp/tsdeck-UID when that is unset), named after the binding itself, so
// that two machine files naming the same port or file meet at the same lock.
// The lock is an open-file-description lock on that file: the operating
// system drops it when the holder closes it or dies, however it dies. The
// holder writes its pid, program name and binding into the file for a
// refused claimant to name.
//
// Inside one process a binding is claimed once and counted: two devices of
// one machine that name the same binding share the claim, as they always did.
// All functions are thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "machine/port_binding.h"

namespace machine {

struct BindingHolder {
    long pid = 0;         // 0: the holder had not written its name yet
    std::string program;  // as the holder names itself
    std::string binding;  // the binding as the holder wrote it

    // "tsdeck, pid 1234" (or "another process" while unnamed).
    std::string Text() const;
};

// A claim refused because another process holds the binding.
class BindingHeld : public BindingError {
public:
    BindingHeld(const std::string& binding, BindingHolder holder);
    const BindingHolder& Holder() const { return m_holder; }

private:
    BindingHolder m_holder;
};

class BindingClaim {
public:
    // Claims the binding `lockName` (see ClaimName) shown as `binding`. Throws
    // BindingHeld when another process holds it, BindingError when the lock
    // directory or file cannot be used.
    static std::unique_ptr<BindingClaim> Take(const std::string& lockName, const std::string& binding);
    ~BindingClaim();  // the last claim of this process on the name unlocks it
    BindingClaim(const BindingClaim&) = delete;
    BindingClaim& operator=(const BindingClaim&) = delete;

private:
    explicit BindingClaim(std::string lockName) : m_lockName(std::move(lockName)) {}
    std::string m_lockName;
};

// The process holding `lockName`, when one other than this process does.
// Only looks: never takes the lock, so it cannot get in a claimant's way.
std::optional<BindingHolder> BindingHolderElsewhere(const std::string& lockName);

// The lock file's name for a binding, or nullopt for a binding that touches
// nothing outside the process (null, generator) or that several processes
// share by design (an input on a multicast group).
std::optional<std::string> ClaimName(const ParsedInputBinding& binding);
std::optional<std::string> ClaimName(const ParsedOutputBinding& binding);

// The directory the lock files live in, created (0700) when missing. Throws
// BindingError when it is not a directory of this user's that only this
// user may write to.
std::string BindingLockDirectory();

}  // namespace machine
