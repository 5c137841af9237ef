// The hardware resource objects a device claims at start: the attachment to
// the device below, I/O port and memory ranges, the interrupt, the DMA
// adapter and a common buffer. Each is empty until initialised and gives
// back what it holds on Release (and in its destructor).
#pragma once

#include "platform/kernel/wdm.h"

namespace fw {

// The device below ours in the stack. Passive level.
class LowerDevice {
public:
    // Attaches `device` above the stack of `physicalDevice`.
    NTSTATUS Attach(PDEVICE_OBJECT device, PDEVICE_OBJECT physicalDevice);
    void Detach();
    PDEVICE_OBJECT Device() const { return m_lower; }
    PDEVICE_OBJECT PhysicalDevice() const { return m_physical; }
    bool IsAttached() const { return m_lower != nullptr; }
    // Sends the request down unchanged (this stack location skipped).
    NTSTATUS PassDown(PIRP irp);
    // Sends the request down with this location copied and waits for the
    // lower drivers to complete it; the request is ours again afterwards.
    NTSTATUS ForwardAndWait(PIRP irp);

private:
    PDEVICE_OBJECT m_device = nullptr;
    PDEVICE_OBJECT m_lower = nullptr;
    PDEVICE_OBJECT m_physical = nullptr;
};

// The n-th resource of a type in a start request's list, or NULL.
PCM_PARTIAL_RESOURCE_DESCRIPTOR FindResource(PCM_RESOURCE_LIST list, UCHAR type, ULONG ordinal);

// An I/O port range; every access is one 32-bit port read or write.
class PortRange {
public:
    // STATUS_RESOURCE_TYPE_NOT_FOUND when the list has no such port range.
    NTSTATUS Initialize(PCM_RESOURCE_LIST translated, ULONG ordinal);
    void Release();
    bool IsValid() const { return m_length != 0; }
    ULONG Length() const { return m_length; }
    // True when the four bytes at `offset` lie inside the range.
    bool Contains(ULONG offset) const { return m_length >= 4 && offset <= m_length - 4; }
    ULONG Read(ULONG offset) const;
    void Write(ULONG offset, ULONG value) const;

private:
    ULONG m_base = 0;
    ULONG m_length = 0;
};

// A memory range mapped non-cached into system space.
class MemoryRange {
public:
    // STATUS_RESOURCE_TYPE_NOT_FOUND without the resource,
    // STATUS_INSUFFICIENT_RESOURCES when it cannot be mapped.
    NTSTATUS Initialize(PCM_RESOURCE_LIST translated, ULONG ordinal);
    void Release();
    bool IsValid() const { return m_base != nullptr; }
    PVOID Base() const { return m_base; }

private:
    PVOID m_base = nullptr;
    SIZE_T m_length = 0;
};

// The interrupt resource and, once connected, the interrupt object.
class InterruptObject {
public:
    NTSTATUS Initialize(PCM_RESOURCE_LIST translated, ULONG ordinal);
    // Passive level.
    NTSTATUS Connect(PKSERVICE_ROUTINE routine, PVOID context);
    // Passive level; returns when no service routine of ours runs any more.
    void Disconnect();
    bool IsConnected() const { return m_object != nullptr; }
    BOOLEAN Synchronize(PKSYNCHRONIZE_ROUTINE routine, PVOID context);

private:
    bool m_valid = false;
    ULONG m_vector = 0;
    KIRQL m_level = 0;
    KAFFINITY m_affinity = 0;
    KINTERRUPT_MODE m_mode = LevelSensitive;
    bool m_shared = true;
    PKINTERRUPT m_object = nullptr;
};

// A bus-master DMA adapter with the description it was obtained with.
class DmaAdapterObject {
public:
    // Passive level. STATUS_UNSUCCESSFUL when no adapter is returned.
    NTSTATUS Initialize(PDEVICE_OBJECT physicalDevice, const DEVICE_DESCRIPTION& description, ULONG mapRegisters);
    // Passive level. Everything allocated from it must be gone first.
    void Release();
    bool IsValid() const { return m_adapter != nullptr; }
    PDMA_ADAPTER Adapter() const { return m_adapter; }
    ULONG MapRegisters() const { return m_mapRegisters; }
    const DEVICE_DESCRIPTION& Description() const { return m_description; }

private:
    PDMA_ADAPTER m_adapter = nullptr;
    DEVICE_DESCRIPTION m_description{};
    ULONG m_mapRegisters = 0;
};

// A physically contiguous buffer the device reaches by bus address, with an
// MDL describing it. Freed through the adapter it came from.
class CommonBuffer {
public:
    // Passive level. STATUS_INSUFFICIENT_RESOURCES when it cannot be had.
    NTSTATUS Allocate(PDMA_ADAPTER adapter, ULONG length, bool cached);
    void Free();
    bool IsValid() const { return m_va != nullptr; }
    PVOID VirtualAddress() const { return m_va; }
    PHYSICAL_ADDRESS LogicalAddress() const { return m_logical; }
    ULONG Length() const { return m_length; }
    PMDL Mdl() const { return m_mdl; }
    PDMA_ADAPTER Adapter() const { return m_adapter; }

private:
    PDMA_ADAPTER m_adapter = nullptr;
    PVOID m_va = nullptr;
    PHYSICAL_ADDRESS m_logical{};
    ULONG m_length = 0;
    bool m_cached = false;
    PMDL m_mdl = nullptr;
};

}  // namespace fw
