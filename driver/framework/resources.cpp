/*
 * Wraps resources a function driver uses. LowerDevice attaches to the device stack and forwards
 * requests, either without waiting or waiting for completion. FindResource picks the nth
 * descriptor of one type from a translated resource list, and the port, memory and interrupt
 * wrappers use it in Initialize. The DMA adapter and common-buffer wrappers allocate through the
 * adapter's operations. Each wrapper's release or free returns it to an empty state that can be
 * released again.
 */
#include "driver/framework/resources.h"

namespace fw {

// ---- LowerDevice ----

NTSTATUS LowerDevice::Attach(PDEVICE_OBJECT device, PDEVICE_OBJECT physicalDevice) {
    m_device = device;
    m_physical = physicalDevice;
    // m_lower stays null on failure, which Detach relies on.
    m_lower = IoAttachDeviceToDeviceStack(device, physicalDevice);
    return m_lower ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
}

void LowerDevice::Detach() {
    if (m_lower) IoDetachDevice(m_lower);
    // Clearing the pointer makes a second Detach do nothing.
    m_lower = nullptr;
}

NTSTATUS LowerDevice::PassDown(PIRP irp) {
    // The lower driver reuses this stack location; no completion routine is set, so the IRP is not
    // seen here again.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(m_lower, irp);
}

namespace {
NTSTATUS SignalOnCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    // The IRP's completion stops here, so the waiting caller must complete it.
    return STATUS_MORE_PROCESSING_REQUIRED;  // the request is ours again
}
}  // namespace

// The event can live on the stack because the thread waits until completion. The caller must be at
// passive level and must complete the IRP afterwards.
NTSTATUS LowerDevice::ForwardAndWait(PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalOnCompletion, &done, TRUE, TRUE, TRUE);
    IoCallDriver(m_lower, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

// ---- resource lists ----

PCM_PARTIAL_RESOURCE_DESCRIPTOR FindResource(PCM_RESOURCE_LIST list, UCHAR type, ULONG ordinal) {
    // The ordinal counts matches of the type across all full descriptors in order. Example: with
    // two port descriptors, ordinal 1 returns the second and ordinal 2 returns null. A null list
    // also returns null.
    if (!list) return nullptr;
    for (ULONG f = 0; f < list->Count; ++f) {
        // Full descriptors follow one another; each one's size depends on its count.
        PCM_FULL_RESOURCE_DESCRIPTOR full = &list->List[0];
        // Each full descriptor is found by stepping from the first past every earlier one's
        // partial descriptors.
        for (ULONG skip = 0; skip < f; ++skip)
            full = reinterpret_cast<PCM_FULL_RESOURCE_DESCRIPTOR>(
                &full->PartialResourceList.PartialDescriptors[full->PartialResourceList.Count]);
        PCM_PARTIAL_RESOURCE_LIST partial = &full->PartialResourceList;
        for (ULONG i = 0; i < partial->Count; ++i) {
            PCM_PARTIAL_RESOURCE_DESCRIPTOR d = &partial->PartialDescriptors[i];
            if (d->Type != type) continue;
            if (ordinal == 0) return d;
            --ordinal;
        }
    }
    return nullptr;
}

// ---- PortRange ----

NTSTATUS PortRange::Initialize(PCM_RESOURCE_LIST translated, ULONG ordinal) {
    PCM_PARTIAL_RESOURCE_DESCRIPTOR d = FindResource(translated, CmResourceTypePort, ordinal);
    // A zero-length port is treated as absent; only the low 32 bits of the start are kept.
    if (!d || d->u.Port.Length == 0) return STATUS_RESOURCE_TYPE_NOT_FOUND;
    m_base = d->u.Port.Start.u.LowPart;
    m_length = d->u.Port.Length;
    return STATUS_SUCCESS;
}

void PortRange::Release() {
    m_base = 0;
    m_length = 0;
}

ULONG PortRange::Read(ULONG offset) const {
    // The port address is base plus offset, with a 32-bit access.
    return READ_PORT_ULONG(reinterpret_cast<PULONG>(static_cast<uintptr_t>(m_base + offset)));
}

void PortRange::Write(ULONG offset, ULONG value) const {
    WRITE_PORT_ULONG(reinterpret_cast<PULONG>(static_cast<uintptr_t>(m_base + offset)), value);
}

// ---- MemoryRange ----

NTSTATUS MemoryRange::Initialize(PCM_RESOURCE_LIST translated, ULONG ordinal) {
    PCM_PARTIAL_RESOURCE_DESCRIPTOR d = FindResource(translated, CmResourceTypeMemory, ordinal);
    if (!d) return STATUS_RESOURCE_TYPE_NOT_FOUND;
    // The range is mapped non-cached; the length is stored only after the mapping succeeds, which
    // Release needs for unmapping.
    m_base = MmMapIoSpace(d->u.Memory.Start, d->u.Memory.Length, MmNonCached);
    if (!m_base) return STATUS_INSUFFICIENT_RESOURCES;
    m_length = d->u.Memory.Length;
    return STATUS_SUCCESS;
}

void MemoryRange::Release() {
    if (m_base) MmUnmapIoSpace(m_base, m_length);
    m_base = nullptr;
    m_length = 0;
}

// ---- InterruptObject ----

NTSTATUS InterruptObject::Initialize(PCM_RESOURCE_LIST translated, ULONG ordinal) {
    PCM_PARTIAL_RESOURCE_DESCRIPTOR d = FindResource(translated, CmResourceTypeInterrupt, ordinal);
    // m_valid records whether a descriptor was found, and Connect refuses without one.
    m_valid = d != nullptr;
    if (!d) return STATUS_RESOURCE_TYPE_NOT_FOUND;
    m_vector = d->u.Interrupt.Vector;
    m_level = static_cast<KIRQL>(d->u.Interrupt.Level);
    m_affinity = d->u.Interrupt.Affinity;
    // The latched flag selects Latched, otherwise LevelSensitive; the interrupt is shared unless
    // the descriptor is device-exclusive.
    m_mode = (d->Flags & CM_RESOURCE_INTERRUPT_LATCHED) ? Latched : LevelSensitive;
    m_shared = d->ShareDisposition != CmResourceShareDeviceExclusive;
    return STATUS_SUCCESS;
}

NTSTATUS InterruptObject::Connect(PKSERVICE_ROUTINE routine, PVOID context) {
    if (!m_valid) return STATUS_RESOURCE_TYPE_NOT_FOUND;
    // An interrupt that is already connected is not connected again.
    if (m_object) return STATUS_SUCCESS;
    return IoConnectInterrupt(&m_object, routine, context, nullptr, m_vector, m_level, m_level, m_mode,
                              m_shared ? TRUE : FALSE, m_affinity, FALSE);
}

void InterruptObject::Disconnect() {
    if (m_object) IoDisconnectInterrupt(m_object);
    m_object = nullptr;
}

BOOLEAN InterruptObject::Synchronize(PKSYNCHRONIZE_ROUTINE routine, PVOID context) {
    // Without a connected interrupt, the routine runs directly with no interrupt synchronization.
    return m_object ? KeSynchronizeExecution(m_object, routine, context) : routine(context);
}

// ---- DmaAdapterObject ----

NTSTATUS DmaAdapterObject::Initialize(PDEVICE_OBJECT physicalDevice, const DEVICE_DESCRIPTION& description,
                                      ULONG mapRegisters) {
    // The description is kept in a member because IoGetDmaAdapter takes a pointer; m_mapRegisters
    // goes in as the request and comes back as the number granted.
    m_description = description;
    m_mapRegisters = mapRegisters;
    m_adapter = IoGetDmaAdapter(physicalDevice, &m_description, &m_mapRegisters);
    return m_adapter ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

void DmaAdapterObject::Release() {
    if (m_adapter) m_adapter->DmaOperations->PutDmaAdapter(m_adapter);
    m_adapter = nullptr;
}

// ---- CommonBuffer ----

NTSTATUS CommonBuffer::Allocate(PDMA_ADAPTER adapter, ULONG length, bool cached) {
    // m_length is set before the MDL is allocated, so that Free can release the buffer with the
    // right length if the MDL fails.
    m_adapter = adapter;
    m_cached = cached;
    m_va = adapter->DmaOperations->AllocateCommonBuffer(adapter, length, &m_logical, cached ? TRUE : FALSE);
    if (!m_va) {
        m_adapter = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_length = length;
    m_mdl = IoAllocateMdl(m_va, length, FALSE, FALSE, nullptr);
    if (!m_mdl) {
        Free();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The MDL describes a nonpaged buffer, so it is filled directly without locking pages.
    MmBuildMdlForNonPagedPool(m_mdl);
    return STATUS_SUCCESS;
}

void CommonBuffer::Free() {
    if (m_mdl) IoFreeMdl(m_mdl);
    m_mdl = nullptr;
    // Freeing passes the same length, logical address, virtual address and cache flag as the
    // allocation.
    if (m_va) m_adapter->DmaOperations->FreeCommonBuffer(m_adapter, m_length, m_logical, m_va, m_cached ? TRUE : FALSE);
    m_va = nullptr;
    m_adapter = nullptr;
    m_length = 0;
    m_logical.QuadPart = 0;
}

}  // namespace fw
