// The one table of tsdeckctl's verbs: each one's options, operands and help.
// The parser takes the option names and which of them want a value from
// here, and --help prints the same rows, so a new option is added once.
#include "app/tsdeckctl/verbs.h"

// Going by the rows, each one gives the verb's name, its operand text, two counts, a flag, a
// one-line summary, its options, the long help, the exit-code text and the handler. The counts
// pair with the operand text: "FILE..." with 1 and -1, no operands with 0 and 0, and a single FILE
// with 1 and 1. Each option gives its name, the placeholder of its value or nullptr when it takes
// none, its help, an optional second spelling such as --verbose, and an optional flag. The
// function-local static is built once, on the first call, and C++ makes that first initialisation
// safe against concurrent callers.
const std::vector<Verb>& Verbs() {
    static const std::vector<Verb> verbs = {
        {"measure", "FILE...", 1, -1, false, "packet size, PCR PID, rate and play time of TS files",
         {
             {"--tsv", nullptr, "one header line, then one tab-separated line per file, for scripts", nullptr, true},
             {"--json", nullptr, "one JSON object per file and line, for scripts"},
             {"-v", nullptr, "the measurement's own diagnostic lines to standard error", "--verbose"},
         },
         "Measures each file as the player does when a file is added: packet size, PCR PID,\n"
         "the mean rate between the first and the last PCR, and the play time. One process,\n"
         "in the order given: each measurement starts from the packet size the previous one\n"
         "found, as in the player.\n",
         "Exit: 0 every file measured, 1 some not, 2 usage.\n", RunMeasure},
        {"check", "FILE...", 1, -1, false, "whether TS files will play cleanly: sync, continuity, PSI, PCR, rate",
         {
             {"--json", nullptr, "one JSON object per file and line"},
         },
         "Says, before going on air, whether each file will play cleanly: packet size and\n"
         "sync, continuity and transport errors per PID, PAT and PMT repetition, PCR\n"
         "intervals and jumps, the rates between PCRs, and the rate the player will use.\n"
         "The last line of each report is the verdict.\n",
         "Exit: 0 every file ok, 1 any has a problem or does not open, 2 usage.\n", RunCheck},
        {"devices", "", 0, 0, false, "the cards (versions, input lock and rate), the USB box",
         {
             {"--json", nullptr, "one JSON object: the cards and the USB box, for scripts"},
         },
         "Boots the machine as tsdeck does and lists the cards (versions, input lock and rate,\n"
         "each started in capture direction for a rate count) and whether the USB box answers.\n"
         "A device that another process holds is shown as in use by it.\n",
         "Exit: 0 when it ran, 1 the machine did not boot, 2 usage.\n", RunDevices},
        {"play", "FILE...", 1, -1, false, "play files as the player does (play --help)",
         {
             {"--mode", "single|single-loop|normal|loop", "the mode's button to press (default normal)"},
             {"--output", "pci|usb", "the card or the USB box (default pci)"},
             {"--device", "N", "the device, numbered from 1 (default 1)"},
             {"--rate", "MBIT",
              "every row's rate in Mbit/s (8, 8.5, 8M, 8Mbit/s; or 8000k), above 0 and at most 213.700"},
             {"--row", "N", "the row to start at, from 1"},
             {"--at", "TIME",
              "wait until TIME, then play: HH:MM[:SS] (the next such time of the local clock) or a date and time "
              "(2026-12-14T20:15:00); INT or TERM while waiting end it (130)"},
             {"--start", "T",
              "each file plays from the packet of its first PCR at or after T: seconds or HH:MM:SS[.mmm] on the "
              "file's PCRs from its first, a byte offset (188000B), or a date and time (2026-12-14T20:15:00) found "
              "in the index beside a recording of record --segment"},
             {"--for", "D",
              "each file plays for D from its start (seconds, HH:MM:SS[.mmm] on its PCRs, or bytes as 1880000B), "
              "ending on a whole packet"},
             {"--duration", "HH:MM:SS|SECONDS",
              "stop after this long on air, counted from the first file byte the output plays (from the start when "
              "none has played by then)"},
             {"--store", "PATH", "the playlist's store (default: a private one, removed at the end)"},
             {"--log", "FILE", "one JSON line per event: the start, the first byte on air, each underrun, the end"},
             {"--seamless", nullptr,
              "keep every PID's continuity counter running where a loop restarts a file or the play moves to the "
              "next, and flag the PCR's jump with the discontinuity indicator"},
             {"--pcr-paced", nullptr,
              "play each file at one rate at or above its peak between PCRs (printed before the summary), each "
              "packet when its PCRs say, null packets between: a receiver sees the file's own timing, VBR too. "
              "Every file needs PCRs; --rate does not go with it"},
             {"--json", nullptr, "the summary as one JSON object on standard output instead of the text line"},
         },
         "Plays the files as the player does: added to a playlist (each measured), then played\n"
         "by the mode's button to the card or the USB box. INT, TERM or the end of --duration\n"
         "stop the play at once. The summary gives the bytes the output played; apart, the\n"
         "files' bytes handed over to it, those of them it did not play, and those left out\n"
         "(no whole packets, or a file cut shorter while it played).\n",
         "Exit: 0 played to the end, 1 the output failed or a file ended early, 2 usage or\n"
         "refused, 130 signal.\n", RunPlay},
        {"record", "FILE", 1, 1, true, "record the card's input as the recorder does (record --help)",
         {
             {"--time", "HH:MM:SS|SECONDS", "stop after this long, at most 23:59:59", nullptr, true},
             {"--size", "MB", "stop at this many megabytes (5, 0.5, 5M, 5MB), above 0"},
             {"--device", "N", "the card, numbered from 1 (default 1)"},
             {"--buffer", "MB",
              "the queue blocks wait in for the disk, from 1 to 65536 (default 256; rounded up to 0.5 MB blocks) "
              "and within the memory the process may use; a disk further behind loses blocks, which are counted"},
             {"--sync-every", "MB",
              "sync the file to its device after this many megabytes or 2 s, whichever comes first (default 32; "
              "0: only at the end)"},
             {"--force", nullptr, "replace FILE if it exists (without it an existing file is refused)"},
             {"--log", "FILE",
              "one JSON line per event: lock, rate, continuity break, queue high-water, writer stall, write "
              "failure, the end; a log without its end line is a recording that was killed"},
             {"--no-check", nullptr,
              "write the bytes as they come, with no check and no counts (to measure what the check costs)"},
             {"--json", nullptr, "the summary as one JSON object on standard output instead of the text line"},
             {"--at", "TIME",
              "wait until TIME, then record: HH:MM[:SS] (the next such time of the local clock) or a date and time "
              "(2026-12-14T20:15:00); INT or TERM while waiting end it, nothing recorded (0)"},
             {"--segment", "HH:MM:SS|SECONDS",
              "a new file every period of the clock, at its boundaries from midnight (FILE is a strftime pattern, "
              "as rec-%Y%m%d-%H%M%S.ts), each with an index FILE.idx"},
             {"--keep", "N", "with --segment: remove this recording's older files beyond the last N"},
             {"--keep-for", "HH:MM:SS|SECONDS", "with --segment: remove this recording's files that ended longer ago"},
         },
         "Records the card's ASI input into FILE (a regular file, or a new one) as the recorder\n"
         "does, until the time or size limit, or until INT or TERM. The file starts on the first\n"
         "whole packet and ends after the last. The stream is checked as it passes: the status\n"
         "line and the summary count continuity errors (cc), sync losses, transport errors and\n"
         "lost blocks. Stop, a limit or a signal ends the recording within about 5 s whatever\n"
         "the disk does; what the disk has not taken by then is counted lost. The file is synced\n"
         "before the summary.\n",
         "Exit: 0 at the limit or on a signal with everything on disk, 1 refused, a write failure\n"
         "or nothing captured, 2 usage, 3 finished but data lost on the way to the disk.\n",
         RunRecord},
    };
    // Every call returns the same vector, which lives until the program exits, so callers may keep
    // references or pointers to its rows.
    return verbs;
}
