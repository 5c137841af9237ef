// usbtx: the USB output library. It feeds the USB transport-stream output
// box through the generic EZ-USB driver ("\\.\EZUSB-0"): a 32 MiB ring that
// WriteData fills and the library's sender thread empties into the box in
// bulk transfers, or (direct mode) one bulk transfer per WriteData. The box
// plays at the rate SetRate sets; the library does no pacing of its own.
//
// Threads: one producer calls GetState, WriteData and DrainData; OpenDevice,
// CloseDevice and SetRate may run on another thread (CloseDevice releases a
// producer that waits); GetSentBytes and GetPlayedBytes on any. One box per
// process. Every result is one byte: 1 for success or yes, 0 for failure or no.
#pragma once

#include <stdint.h>

#define USBTX_API __attribute__((visibility("default")))

#ifdef __cplusplus
inline constexpr uint32_t USBTX_RING_SIZE = 33'554'432;     // the ring's bytes
inline constexpr uint32_t USBTX_THRESHOLD = 4'194'304;      // sender's trigger, GetState's room, largest buffered block
inline constexpr uint32_t USBTX_CHUNK_SIZE = 60'160;        // one bulk transfer: 320 packets of 188 bytes
inline constexpr uint32_t USBTX_CHUNKS_PER_PASS = 15;       // transfers per ready check (902,400 bytes)
inline constexpr uint32_t USBTX_DIRECT_LIMIT = 65'536;      // direct blocks must be shorter
inline constexpr uint8_t USBTX_READY_REQUEST = 0xA4;        // vendor request: is the box ready for a pass?
inline constexpr uint32_t PIPE_STREAM = 0;
inline constexpr uint32_t PIPE_RATE = 1;
// The highest rate SetRate sends, bit/s: just under 4,194,304 Mbit/s.
inline constexpr double USBTX_MAX_RATE_BPS = 4'194'303e6;

extern "C" {
#endif

// Opens the box and stores the handle through `handle` (the invalid-handle
// value when the open failed; nothing is stored through a null pointer).
// directMode 0: buffered, starts the sender with an empty ring unless one is
// still held (a failed sender keeps the library stopped until CloseDevice).
// 1 when the device opened.
USBTX_API uint8_t OpenDevice(void** handle, uint8_t directMode);

// Stops and joins the sender (whatever the mode; bounded: the sender looks
// at the stop between bulk transfers, and each is bounded), drops what the
// ring still holds, stops the box and has it drop what it holds (so that
// GetPlayedBytes is final), and closes `handle`. 1 when that handle was closed.
USBTX_API uint8_t CloseDevice(void* handle);

// Buffered: copies the block into the ring; 0 when stopped, when longer
// than USBTX_THRESHOLD, or when it does not fit in the free space (nothing
// stored); length <= 0 takes nothing and returns 1.
// Direct: one bulk transfer of a block shorter than USBTX_DIRECT_LIMIT
// (a negative length returns 0); a failed transfer stops the library.
USBTX_API uint8_t WriteData(const void* data, int32_t length);

// Sends the rate (Mbit/s) to the box on a handle of its own, most
// significant byte first: as a 64-bit count of 1/1000 bit/s (the rate as
// given, to the millibit), or, to a box that refuses that form, as a 32-bit
// count of 1/1024 Mbit/s. 0 when the value is not finite or not in
// [0, 4194304), when no box opens, or when the transfer fails.
USBTX_API uint8_t SetRate(double mbps);

// SetRate when the byte at `position` of the stream (counting the bytes
// WriteData took since OpenDevice, from 0) leaves the box, so that the bytes
// before it play at the rate in force: the sender sends it then, judging by
// the fill the box reports. At once (SetRate's result) when that byte has
// left already or no buffered sender runs; else 1, and a later call for the
// same or an earlier position replaces what is pending from there on.
USBTX_API uint8_t SetRateAt(double mbps, uint64_t position);

// 1 when the caller may write a block of up to USBTX_THRESHOLD bytes (or
// the library is stopped); 0 when it should wait and ask again.
USBTX_API uint8_t GetState(void);

// Makes the sender send whatever is waiting, whatever its amount, and
// waits until the box has played every byte handed to WriteData (1), or
// until timeoutMs have passed or the library is or becomes stopped (0). A box
// that does not say its fill counts as having played what it was sent.
// Direct mode: the same wait on the blocks already sent, while the device is open.
USBTX_API uint8_t DrainData(uint32_t timeoutMs);

// Stores through `bytes` how many stream bytes the box has taken (bulk
// transfers that succeeded) since the last OpenDevice; the count stays after
// CloseDevice. 0 for a null pointer.
USBTX_API uint8_t GetSentBytes(uint64_t* bytes);

// Stores through `bytes` how many stream bytes have left the box since the
// last OpenDevice: while it runs, as of the box's last report of its fill
// (the sender asks before every pass, and at least every 10 ms); after
// CloseDevice, exactly, from what the close dropped. Kept after CloseDevice.
// 0 for a null pointer.
USBTX_API uint8_t GetPlayedBytes(uint64_t* bytes);

// Stores through `bytes` the box's underruns since the last OpenDevice: the
// bytes its line lacked because its FIFO ran empty while the stream went on
// (the time from running empty to the next bytes, at the rate then); 0 from
// a box that does not count them. Known as of the box's last report; kept
// after CloseDevice. 0 for a null pointer.
USBTX_API uint8_t GetUnderrunBytes(uint64_t* bytes);

#ifdef __cplusplus
}
#endif
