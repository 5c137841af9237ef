// Stream analysis: packet size detection, PCR search and bit-rate measurement
// of a TS file. Runs on the caller's thread; measurements on several threads
// at once do not disturb each other (each works on a packet size of its own).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "ts/ts_packet.h"
#include "ts/ts_reader.h"

class File;

// Packet size found by the last forward sync search: 0 at program start, then
// 188 or 204. Not reset between measurements: each one starts from the size
// the previous one found. A measurement takes it once at its start and
// stores what its search found once; every step in between uses its own copy.
extern std::atomic<int> TsPacketSize;

// Result codes of the measurement (a rate is >= 0).
enum TsMeasureCode : int {
    TS_ERR_BAD_PACKET_SIZE = -1,   // TsPacketSize held a value other than 0, 188 or 204
    TS_ERR_EMPTY = -2,             // the forward sync search read nothing: empty file
    TS_ERR_NO_SYNC = -3,           // the data ended before ten sync bytes at one spacing
    TS_ERR_BACK_PACKET_SIZE = -4,  // backward sync search: TsPacketSize neither 188 nor 204
    TS_ERR_BACK_EMPTY = -5,        // backward sync search: its first read yielded nothing
    TS_ERR_TOO_SHORT = -6,         // backward sync search reached the start of the file:
                                   // ten packets or fewer from the first sync byte on
    TS_ERR_FIRST_NOT_SYNC = -7,    // forward PCR scan: a packet without 0x47
    TS_ERR_NO_PCR = -8,            // forward PCR scan: the file ends before any PCR
    TS_ERR_LAST_NOT_SYNC = -9,     // backward PCR scan: a packet without 0x47
    TS_ERR_LAST_SHORT = -10,       // backward PCR scan: short read
    TS_ERR_NO_SPAN = -11,          // no time or no distance between the two PCRs
                                   // (one PCR packet, or equal PCRs): no rate
    TS_ERR_SEEK = -12,             // a step would seek before the start of the file
    TS_ERR_FILE = -13,             // a system call on the file failed
    TS_ERR_RATE_RANGE = -14,       // the rate does not fit in 31 bits
    TS_ERR_PCR_BACKWARD = -15,     // the last PCR lies before the first and the clock
                                   // cannot have wrapped in between: the PCR jumped
                                   // back (joined or edited recordings)
};

// A short operator's description of a TsMeasureCode ("no PCR in the file").
const char* TsMeasureCodeText(int code);
// The same, but a file in which no packets were found says how far it was
// searched (the forward search reads to the end): "no transport stream
// packets in the first 18800 bytes".
std::string TsMeasureFoundText(int code, uint64_t searchedBytes);

// Receives the measurement's diagnostic lines (each ends with '\n'). An empty
// function drops them.
using TsDiagnostics = std::function<void(std::string_view line)>;
// Writes the lines to standard output, as the player does (nobody sees them there).
void TsDiagnosticsToStdout(std::string_view line);

// What the measurement found besides the rate; fields are filled as far as it got.
struct TsMeasureDetails {
    int pcrPid = -1;             // -1 until the first PCR is found
    uint64_t firstPcrOffset = 0; // start of the first PCR packet
    uint64_t lastPcrOffset = 0;  // start of the last PCR packet on the PCR PID
    PcrSample firstPcr;
    PcrSample lastPcr;
    int64_t ticks = 0;           // first to last PCR in 27 MHz ticks, one wrap allowed;
                                 // after TS_ERR_PCR_BACKWARD the negative difference
    double bitsPerSecond = 0;    // on success the rate unrounded (whole packets over the span)
};

// A last PCR below the first is read as one wrap of the PCR clock only when
// the wrapped distance is under this (2^32 x 300 ticks, about 13 h 15 min):
// a longer one is a jump back, not a wrap.
constexpr uint64_t PCR_MAX_WRAPPED_TICKS = (uint64_t{1} << 32) * 300;

// Measures an open file (read access). Returns the mean bit rate between the
// first PCR and the last PCR on the same PID in kbit/s (units of 1000 bit/s),
// or a negative TsMeasureCode. packetSize receives TsPacketSize and spanMs 0 as
// soon as the forward sync search succeeded (untouched after -1, -2 and -3);
// on success spanMs is the time between the two PCRs in ms. The file's
// position is left undefined. Never raises.
int MeasureTsFile(File& file, int& packetSize, int& spanMs,
                  const TsDiagnostics& diagnostics = TsDiagnosticsToStdout, TsMeasureDetails* details = nullptr);
// The same through a reader of the caller's (tests vary its window).
int MeasureTsReader(TsReader& reader, int& packetSize, int& spanMs,
                    const TsDiagnostics& diagnostics = TsDiagnosticsToStdout, TsMeasureDetails* details = nullptr);
// The same over any source (memory, for tests and fuzzing).
int MeasureTsSource(TsSource& source, int& packetSize, int& spanMs,
                    const TsDiagnostics& diagnostics = TsDiagnosticsToStdout, TsMeasureDetails* details = nullptr);

// Finds ten sync bytes at one packet spacing from the start, switching
// between 188 and 204 as the hops demand. Returns 1 with the reader at the
// first of them, or -1, -2, -3. packetSize: the size to start from, and the
// size the search ended with; without it, TsPacketSize.
int FindTsSyncForward(TsReader& reader, int& packetSize);
int FindTsSyncForward(TsReader& reader);
// Finds ten sync bytes at one spacing walking back from the end (from 1 GiB
// before the end for files of 3 GiB and more). Returns 1 with the reader one
// packet before the sync byte nearest the end, or -4, -5, -6.
int FindTsSyncBackward(TsReader& reader, int packetSize);
int FindTsSyncBackward(TsReader& reader);
