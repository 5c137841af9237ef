// The card output pump: FeederThread moves whole packets from the PlayRing
// into the DmaRing and stuffs null packets when nothing waits and the line
// would soon run dry; DmaWriterThread hands the card one block at a time (as
// much of DMA_BLOCK_SIZE as ends on a packet's edge, or what the DmaRing
// holds when the card's queue runs low, likewise cut), waits for the card's
// event after each, and follows what the card's output has played from its
// count register. When the pump stops, the writer stops the card's output
// (on a whole packet) and reads its figures a last time.
//
// The card client drives it: CardStart (playout) starts it, CardClose and a
// new CardStart end it. All calls here come from the card client under its
// control lock, except OutputPumpCountPut and OutputPumpDrain, which the play
// engine's thread makes through CardPutPlayData and CardDrainPlayData.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "platform/user/win32.h"

// The null packet the feeder stuffs with: PID 0x1FFF, payload only,
// continuity counter 0, payload all 0xFF.
void MakeNullPacket(uint8_t (&packet)[188]);

// What the feeder moves in one pass with `playFill` bytes in the PlayRing:
// whole packets, at most FEEDER_MAX_CHUNK; 0 when less than a packet waits,
// unless the play engine is draining (then the partial tail as it stands).
uint32_t FeederChunk(uint32_t playFill, bool draining);

// Ends a pump still running, clears both rings, opens them for puts and
// starts FeederThread, then DmaWriterThread, over the open card.
void OutputPumpStart(HANDLE device, HANDLE event);
// Raises FeederStop, then DmaWriterStop, and joins both threads. The threads
// end within one pass: the stop wakes their waits (the DMA writer's by
// setting the card's event).
void OutputPumpStop();
// Raises FeederStop, then DmaWriterStop, without waiting.
void OutputPumpRaiseStop();

// CardPutPlayData's put into the PlayRing; wakes the feeder.
int32_t OutputPumpPut(const void* buffer, uint32_t length);
// See CardWaitPlayRoom.
bool OutputPumpWaitRoom(uint32_t length, uint32_t timeoutMs);

// Bytes the PlayRing accepted from the play engine in this run (counted by
// CardPutPlayData's put).
std::atomic<uint64_t>& OutputPumpAcceptedBytes();
// See CardPlayedBytes.
uint64_t OutputPumpPlayedBytes();
// See CardUnderrunBytes.
uint64_t OutputPumpUnderrunBytes();
// See CardDrainPlayData.
int OutputPumpDrain(uint32_t timeoutMs);

// See CardSetRateAt. `writeNow` writes REG_OUT_RATE when the change is due
// at once; its result is returned then, 0 when the change was scheduled.
int OutputPumpSetRateAt(uint32_t kbps, uint64_t position, const std::function<int(uint32_t)>& writeNow);
// REG_OUT_RATE is about to be written with this rate: a line that stood
// still first gets the stuffing the new rate's low-water mark asks for
// (waits a few milliseconds at most).
void OutputPumpBeforeRate(uint32_t kbps);
// REG_OUT_RATE was written with this rate.
void OutputPumpRateWritten(uint32_t kbps);
