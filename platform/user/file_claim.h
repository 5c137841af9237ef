// Claims on files shared by every process of the machine, whoever runs it and
// from whatever session: the locks are held on the file itself (open-file-
// description locks on bytes far beyond any stream's end), so a hard link, a
// symbolic link or another spelling of the path reaches the same claim, and
// the system drops them when the holder closes the file or dies.
//
// A file has one writer, and no writer empties a file that a reader holds:
//   - a writer holds WRITER for as long as it writes, and READERS while it may
//     still truncate (a card's output until it closes; a recording only across
//     its open, so that a recording can be played while it grows);
//   - a reader holds READERS shared.
// Beside each, a classic process lock on a byte of its own names the holder
// to a refused claimant (those report their process, the others do not).
//
// A holder that only looks (tsdeckctl devices) marks its claims as giving way:
// a claimant that meets one waits it out, bounded, and lets it know it is
// wanted so that it ends its look early.
#pragma once

#include <string>

// Who holds a claim, as far as the system lets us see.
struct ClaimHolder {
    long pid = 0;          // 0: not visible to us
    std::string program;   // the process's name, when readable
    std::string user;      // set only for a user other than ours
    bool givesWay = false; // a look that will end on its own

    // "tsdeckctl, pid 1234", "tsdeck, pid 99, user alice", "another process".
    std::string Text() const;
};

// The process named by pid (0: "another process"), with its user when that
// is not ours.
ClaimHolder HolderOfPid(long pid);

enum class FileClaimRole { Reader, Writer };

// How long a claimant waits for a holder that gives way, in milliseconds.
constexpr int CLAIM_GIVE_WAY_WAIT_MS = 4000;

// Claims the file open on fd (a regular file) in role; a writer also holds
// READERS until FileClaimTruncated. Returns 0, EBUSY with *holder set when
// another holds the file against this role, or another errno. Waits out a
// holder that gives way (bounded). Any thread; fd stays the caller's.
int ClaimFile(int fd, FileClaimRole role, ClaimHolder* holder);

// A writer that has emptied its file lets readers come (time-shift).
void FileClaimTruncated(int fd);

// The holder of a claim on the file at path that conflicts with role, by
// looking only (nothing is taken, nothing created); pid 0 and false when
// there is none.
bool FileClaimHeld(const std::string& path, FileClaimRole role, ClaimHolder* holder);

// This process only looks: every claim it takes from now gives way.
void SetClaimsGiveWay(bool giveWay);
bool ClaimsGiveWay();

// True when a claimant waits for a claim this process holds on fd.
bool FileClaimWanted(int fd);
