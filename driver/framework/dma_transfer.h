// A DMA transfer over a caller's buffer through a common buffer used as the
// bounce buffer: one segment per step, at most the bounce buffer's size.
//
// Lifecycle: Create, Initiate (asks the adapter for its channel; the driver's
// callback runs at dispatch level once it is granted, with the first segment
// prepared), then Advance after the device moved each segment, and Finish,
// which gives the channel back and frees the object whatever state it is in
// (also before the grant, or from inside the callback).
#pragma once

#include <atomic>

#include "driver/framework/resources.h"

namespace fw {

class DmaTransfer;
// Dispatch level. `context` is the one given to Initiate.
using DmaReadyCallback = void (*)(PVOID context, PIRP irp, DmaTransfer* transfer);

struct DmaSegment {
    PHYSICAL_ADDRESS address;
    ULONG length;
};

enum DmaDirection : ULONG { DMA_FROM_DEVICE = 0, DMA_TO_DEVICE = 1 };

class DmaTransfer {
public:
    // From non-paged pool; NULL when there is no memory. Any level up to dispatch.
    static DmaTransfer* Create(DmaAdapterObject* adapter);
    // Dispatch level. Failure statuses: STATUS_INVALID_PARAMETER (no buffer),
    // STATUS_INSUFFICIENT_RESOURCES (buffer not mappable), or the adapter's.
    NTSTATUS Initiate(PDEVICE_OBJECT device, PMDL mdl, DmaDirection direction, DmaReadyCallback callback,
                      PVOID context, CommonBuffer* bounce, PIRP irp);
    // Bytes not yet moved by the device (the whole length until advanced).
    ULONG BytesRemaining() const { return m_remaining; }
    // The current step's segments (one with a bounce buffer).
    ULONG SegmentCount() const { return m_remaining ? 1 : 0; }
    DmaSegment Segment(ULONG index) const { return m_segment; }
    // The device moved `bytes` of the current segment: a transfer from the
    // device brings them into the caller's buffer; the next segment is
    // prepared (a transfer to the device copies it into the bounce buffer).
    void Advance(ULONG bytes);
    // Terminates (the channel goes back) and frees. Dispatch level or below.
    static void Finish(DmaTransfer* transfer);

private:
    enum State : int { Idle, Waiting, Running, Held, Abandoned, FinishRequested };
    DmaTransfer() = default;
    static IO_ALLOCATION_ACTION Granted(PDEVICE_OBJECT device, PIRP irp, PVOID mapRegisterBase, PVOID context);
    static void Destroy(DmaTransfer* transfer);
    void PrepareSegment();

    DmaAdapterObject* m_adapter = nullptr;
    CommonBuffer* m_bounce = nullptr;
    DmaDirection m_direction = DMA_FROM_DEVICE;
    DmaReadyCallback m_callback = nullptr;
    PVOID m_context = nullptr;
    PIRP m_irp = nullptr;
    PUCHAR m_buffer = nullptr;  // the caller's buffer in system space
    ULONG m_length = 0;
    ULONG m_offset = 0;     // bytes of the caller's buffer done
    ULONG m_remaining = 0;
    DmaSegment m_segment{};
    std::atomic<int> m_state{Idle};
};

}  // namespace fw
