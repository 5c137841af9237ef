// The card client: the user-mode side of the DVB-ASI card, reached only
// through the vexlor driver. One card is open at a time, in the process-wide
// CardHandle; every function returns an integer and none throws.
//
// Threads: CardOpen, CardStart and CardClose may be called from any thread
// and exclude each other. The other calls may run on any thread at the same
// time as each other and as CardClose: a close waits for calls in progress
// (all bounded) before it closes the handles, so no call ever uses a closed
// handle.
#pragma once

#include <atomic>
#include <cstdint>

#include "card/ts_ring.h"
#include "driver/vexlor_ioctl.h"
#include "platform/user/win32.h"

// Interface indices 0 to 3 are the only ones ever tried.
constexpr int CARD_MAX_DEVICES = 4;
// Reported as the software version ("S: 1004022").
constexpr uint32_t CARD_SW_VERSION = 0x01004022;

// The card's device interface class, as the SetupDi calls take it.
inline constexpr GUID CARD_INTERFACE_GUID = {
    vexlor::VEXLOR_INTERFACE_GUID.data1, vexlor::VEXLOR_INTERFACE_GUID.data2, vexlor::VEXLOR_INTERFACE_GUID.data3,
    {vexlor::VEXLOR_INTERFACE_GUID.data4[0], vexlor::VEXLOR_INTERFACE_GUID.data4[1],
     vexlor::VEXLOR_INTERFACE_GUID.data4[2], vexlor::VEXLOR_INTERFACE_GUID.data4[3],
     vexlor::VEXLOR_INTERFACE_GUID.data4[4], vexlor::VEXLOR_INTERFACE_GUID.data4[5],
     vexlor::VEXLOR_INTERFACE_GUID.data4[6], vexlor::VEXLOR_INTERFACE_GUID.data4[7]}};

// Every transfer with the card, in both directions.
constexpr uint32_t DMA_BLOCK_SIZE = vexlor::DMA_BLOCK_SIZE;
// The output path moves whole packets of this size and stuffs with null
// packets of this size.
constexpr uint32_t TS_PACKET_SIZE = 188;
// The largest run of whole packets that fits in one block: 2,788 packets.
constexpr uint32_t FEEDER_MAX_CHUNK = DMA_BLOCK_SIZE / TS_PACKET_SIZE * TS_PACKET_SIZE;
// The card's output FIFO holds this many whole blocks.
constexpr uint32_t CARD_OUT_FIFO_BLOCKS = 4;
// The card's capture memory (32 MiB) in blocks: the most a stopped capture
// can still deliver.
constexpr uint32_t CARD_CAPTURE_FIFO_BLOCKS = 64;

// How long CardRead waits for an armed block before it gives up with 0 (the
// arm stays outstanding for the next call).
constexpr uint32_t CARD_READ_WAIT_MS = 1000;

// The one open card. Both are null when closed.
struct CardHandle {
    HANDLE device = nullptr;
    HANDLE event = nullptr;  // auto-reset; the driver signals it on each card interrupt
};

// Run state shared by the recorder and the player (only one of them exists
// in a run). The card functions neither read nor write these words.
extern std::atomic<uint32_t> StopFlag;       // 1: idle or stop requested; 0: a recording or play runs
extern std::atomic<int32_t> SelectedDevice;  // index of the card open or being opened; -1: none
extern std::atomic<uint32_t> DeviceOpen;

// Number of cards the driver serves, 0 to 4. Leaves no handle open. Counts
// with query handles (no access): a card another process is using counts.
int CardCount();
// Opens card `index`: 0; -2 when the device cannot be opened; -3 when the
// event cannot be handed to the driver; -4 when the memory initialisation
// fails. A card already open is closed first (an index out of range changes
// nothing); after any negative result no card is open.
int CardOpen(int index);
// Stops the output pump (the card's output stops on a whole packet), ends
// every request and call in progress and closes the card. Safe in any state and repeatedly; always 1.
int CardClose();
// A command request: the first word the driver returns, or -1.
int CardCommand(uint32_t subCommand, uint32_t value);
// Register read: the value, or -1 (a register holding 0xFFFFFFFF reads the same).
int CardRegRead(uint32_t offset);
// Register write: the value read back after the write, or -1.
int CardRegWrite(uint32_t offset, uint32_t value);
// Stops and resets the card and starts it in one direction: 0, or -1 when a
// run command fails. In playout mode (recordMode false) it also starts the
// output pump, after ending any pump still running.
int CardStart(bool recordMode);
// 0, or -1 when the stop command fails.
int CardStopTransfer();
// One captured block: the bytes read (0 when none arrived within
// CARD_READ_WAIT_MS or the read failed), or -1 when arming fails. A block
// that did not arrive stays armed; the next call waits for it. A block is
// short when the input went quiet for a while (the card ends it with what
// it holds) and after CardStopTransfer, which ends the block being filled;
// once a stopped card's FIFO is empty a block comes back at once with 0.
// CardStart's reset empties the capture FIFO: what the card delivers after
// it arrived after the start.
int CardRead(void* buffer, uint32_t length);
// Stream bytes for playout, into the PlayRing: length, 0 (no room, offer it
// again), -1 (longer than the ring) or -2 (output stopped). Play engine only.
int CardPutPlayData(const void* buffer, uint32_t length);
// Waits until a put of `length` bytes would be accepted, the output has
// stopped (true both), or `timeoutMs` passed (false). Woken by the feeder
// as it takes bytes, not by a clock.
bool CardWaitPlayRoom(uint32_t length, uint32_t timeoutMs);
// Waits until every byte accepted by CardPutPlayData has left the card's
// output, the last partial packet included: 0; -1 at the time-out or when the
// output is stopped. Play engine only, after its last put.
int CardDrainPlayData(uint32_t timeoutMs);
// Bytes accepted by CardPutPlayData since the last playout CardStart that
// have left the card's output, to the byte (the card's count of the bytes it
// played, as last read: at most some milliseconds behind, exact once the
// output stopped at CardClose). Null stuffing is not counted. Kept after
// CardClose until the next playout CardStart.
uint64_t CardPlayedBytes();
// Bytes the card's line lacked since the last playout CardStart because the
// play fell behind: null packets put in between two of its bytes (the line
// kept fed; counted once the next bytes come), and bytes due while the
// card's output FIFO was empty from the play's first byte on (read from the
// card). Kept after CardClose until the next playout CardStart.
uint64_t CardUnderrunBytes();
// Bytes accepted by CardPutPlayData since the last playout CardStart.
uint64_t CardAcceptedBytes();
// Writes REG_OUT_RATE with the rate in bytes per second (held at 0xFFFFFFFF
// rather than wrapping); the register write's result.
int CardSetRate(uint32_t kbps);
// The rate from the byte at `position` of the played stream on (counted as
// CardAcceptedBytes counts): the card takes the new rate on that very byte
// of its output (armed with REG_OUT_RATE_NEXT and REG_OUT_RATE_AT once the
// byte's place in the output stream is known), so that the bytes before it
// go out at the rate in force. Written at once (the write's result) when that byte has left
// already; else 0, and a later call for the same or an earlier position
// replaces what is pending from there on. A playout CardStart drops what is
// pending. Play engine only.
int CardSetRateAt(uint32_t kbps, uint64_t position);
// REG_HW_VERSION, or -1.
int CardHwVersion();
uint32_t CardSwVersion();
// 1 when the ASI input is locked; 0 when not or when the status cannot be read.
int CardInputLocked();
// The input rate in kbit/s from REG_IN_STATUS's count (0 when the status
// cannot be read).
int CardInputRateKbps();

// The arithmetic behind CardSetRate and the status words, for callers that
// already hold a value.
uint32_t CardRateRegisterValue(uint32_t kbps);
int CardStatusLocked(int status);
int CardStatusRateKbps(int status);
