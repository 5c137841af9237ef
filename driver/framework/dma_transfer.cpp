#include "driver/framework/dma_transfer.h"

#include <algorithm>
#include <new>

namespace fw {

namespace {
constexpr ULONG TRANSFER_TAG = 0x78666B44;  // 'DkfX'
}

DmaTransfer* DmaTransfer::Create(DmaAdapterObject* adapter) {
    void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(DmaTransfer), TRANSFER_TAG);
    if (!memory) return nullptr;
    auto* transfer = new (memory) DmaTransfer;
    transfer->m_adapter = adapter;
    return transfer;
}

void DmaTransfer::Destroy(DmaTransfer* transfer) {
    transfer->~DmaTransfer();
    ExFreePoolWithTag(transfer, TRANSFER_TAG);
}

void DmaTransfer::PrepareSegment() {
    const ULONG length = std::min(m_bounce->Length(), m_remaining);
    m_segment.address = m_bounce->LogicalAddress();
    m_segment.length = length;
    if (m_direction == DMA_TO_DEVICE && length) RtlCopyMemory(m_bounce->VirtualAddress(), m_buffer + m_offset, length);
}

NTSTATUS DmaTransfer::Initiate(PDEVICE_OBJECT device, PMDL mdl, DmaDirection direction, DmaReadyCallback callback,
                               PVOID context, CommonBuffer* bounce, PIRP irp) {
    if (!mdl || !bounce || !bounce->IsValid() || !m_adapter || !m_adapter->IsValid()) return STATUS_INVALID_PARAMETER;
    m_buffer = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    if (!m_buffer) return STATUS_INSUFFICIENT_RESOURCES;
    m_bounce = bounce;
    m_direction = direction;
    m_callback = callback;
    m_context = context;
    m_irp = irp;
    m_length = MmGetMdlByteCount(mdl);
    m_remaining = m_length;
    m_offset = 0;
    // The grant may run inside the call: the state says so before it.
    m_state.store(Waiting);
    PDMA_ADAPTER adapter = m_adapter->Adapter();
    // The bounce buffer is contiguous and the adapter's own: no map registers.
    const NTSTATUS status = adapter->DmaOperations->AllocateAdapterChannel(adapter, device, 0, Granted, this);
    if (!NT_SUCCESS(status)) m_state.store(Idle);
    return status;
}

IO_ALLOCATION_ACTION DmaTransfer::Granted(PDEVICE_OBJECT, PIRP, PVOID, PVOID context) {
    auto* transfer = static_cast<DmaTransfer*>(context);
    int expected = Waiting;
    if (!transfer->m_state.compare_exchange_strong(expected, Running)) {
        // Finished before the grant: nothing is left to do but give it back.
        Destroy(transfer);
        return DeallocateObject;
    }
    transfer->PrepareSegment();
    transfer->m_callback(transfer->m_context, transfer->m_irp, transfer);
    expected = Running;
    if (transfer->m_state.compare_exchange_strong(expected, Held)) return KeepObject;
    // Finished inside the callback (or meanwhile): the channel goes back with
    // this return, and the object with it.
    Destroy(transfer);
    return DeallocateObject;
}

void DmaTransfer::Advance(ULONG bytes) {
    bytes = std::min({bytes, m_segment.length, m_remaining});
    if (m_direction == DMA_FROM_DEVICE && bytes)
        RtlCopyMemory(m_buffer + m_offset, m_bounce->VirtualAddress(), bytes);
    m_offset += bytes;
    m_remaining -= bytes;
    PrepareSegment();
}

void DmaTransfer::Finish(DmaTransfer* transfer) {
    if (!transfer) return;
    for (;;) {
        int state = transfer->m_state.load();
        switch (state) {
        case Idle:
            Destroy(transfer);
            return;
        case Waiting:
            if (transfer->m_state.compare_exchange_strong(state, Abandoned)) return;  // the grant frees it
            break;
        case Running:
            if (transfer->m_state.compare_exchange_strong(state, FinishRequested)) return;  // so does the grant's end
            break;
        case Held: {
            PDMA_ADAPTER adapter = transfer->m_adapter->Adapter();
            KIRQL old;
            const bool raise = KeGetCurrentIrql() < DISPATCH_LEVEL;
            if (raise) KeRaiseIrql(DISPATCH_LEVEL, &old);
            adapter->DmaOperations->FreeAdapterChannel(adapter);
            if (raise) KeLowerIrql(old);
            Destroy(transfer);
            return;
        }
        default:
            return;  // already on its way out
        }
    }
}

}  // namespace fw
