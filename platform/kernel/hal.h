// The hardware abstraction layer: port I/O, mapped device memory, DMA
// adapters with their common buffers and adapter channels, and the HAL's
// start and stop. Driver-facing; Windows names and signatures.
#pragma once

#include "platform/kernel/ke.h"

constexpr ULONG PAGE_SIZE = 4096;

// ---- lifecycle (called by KernelStart / KernelStop) ----
// Starts the DPC thread and the interrupt-delivery thread.
void HalStart();
// Stops and joins both threads (even with lines asserted) and resets every
// table: connected interrupts, queued DPCs, masked lines, mapped ranges,
// adapters and common buffers left behind, and the test knobs.
void HalStop();

// ---- port I/O ----
// The port number is the pointer's integer value, as on x86. A port that no
// present device owns reads all ones. Any level, any thread.
ULONG READ_PORT_ULONG(PULONG port);
void WRITE_PORT_ULONG(PULONG port, ULONG value);
// Narrow reads take their bytes out of the aligned 32-bit register. There are
// no narrow writes: the bus decodes whole registers only, and merging a byte
// into a register by reading it first could set off the read's side effects.
USHORT READ_PORT_USHORT(PUSHORT port);
UCHAR READ_PORT_UCHAR(PUCHAR port);

// ---- device memory ----
enum MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 };
// Host memory standing for a device's memory range (zeroed at mapping; the
// device does not see it). NULL for a zero length or when mapping fails.
PVOID MmMapIoSpace(PHYSICAL_ADDRESS physicalAddress, SIZE_T numberOfBytes, MEMORY_CACHING_TYPE cacheType);
void MmUnmapIoSpace(PVOID baseAddress, SIZE_T numberOfBytes);

// ---- DMA ----
enum INTERFACE_TYPE {
    InterfaceTypeUndefined = -1,
    Internal = 0,
    Isa,
    Eisa,
    MicroChannel,
    TurboChannel,
    PCIBus,
    VMEBus,
    NuBus,
    PCMCIABus,
    CBus,
    MPIBus,
    MPSABus,
    ProcessorInternal,
    InternalPowerBus,
    PNPISABus,
    PNPBus,
    MaximumInterfaceType
};
enum DMA_WIDTH { Width8Bits = 0, Width16Bits, Width32Bits, MaximumDmaWidth };
enum DMA_SPEED { Compatible = 0, TypeA, TypeB, TypeC, TypeF, MaximumDmaSpeed };

constexpr ULONG DEVICE_DESCRIPTION_VERSION = 0;
constexpr ULONG DEVICE_DESCRIPTION_VERSION1 = 1;
constexpr ULONG DEVICE_DESCRIPTION_VERSION2 = 2;

struct DEVICE_DESCRIPTION {
    ULONG Version;
    BOOLEAN Master;
    BOOLEAN ScatterGather;
    BOOLEAN DemandMode;
    BOOLEAN AutoInitialize;
    BOOLEAN Dma32BitAddresses;
    BOOLEAN IgnoreCount;
    BOOLEAN Reserved1;
    BOOLEAN Dma64BitAddresses;
    ULONG BusNumber;
    ULONG DmaChannel;
    INTERFACE_TYPE InterfaceType;
    DMA_WIDTH DmaWidth;
    DMA_SPEED DmaSpeed;
    ULONG MaximumLength;
    ULONG DmaPort;
};
using PDEVICE_DESCRIPTION = DEVICE_DESCRIPTION*;

// What an adapter-channel execution routine tells the adapter to do next.
enum IO_ALLOCATION_ACTION { KeepObject = 1, DeallocateObject = 2, DeallocateObjectKeepRegisters = 3 };
using PDRIVER_CONTROL = IO_ALLOCATION_ACTION (*)(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID mapRegisterBase,
                                                 PVOID context);

struct SCATTER_GATHER_ELEMENT {
    PHYSICAL_ADDRESS Address;
    ULONG Length;
    ULONG_PTR Reserved;
};
struct SCATTER_GATHER_LIST {
    ULONG NumberOfElements;
    ULONG_PTR Reserved;
    SCATTER_GATHER_ELEMENT Elements[1];
};
using PSCATTER_GATHER_LIST = SCATTER_GATHER_LIST*;
using PDRIVER_LIST_CONTROL = void (*)(PDEVICE_OBJECT deviceObject, PIRP irp, PSCATTER_GATHER_LIST scatterGather,
                                      PVOID context);

struct DMA_ADAPTER;
using PDMA_ADAPTER = DMA_ADAPTER*;

using PPUT_DMA_ADAPTER = void (*)(PDMA_ADAPTER dmaAdapter);
using PALLOCATE_COMMON_BUFFER = PVOID (*)(PDMA_ADAPTER dmaAdapter, ULONG length, PHYSICAL_ADDRESS* logicalAddress,
                                          BOOLEAN cacheEnabled);
using PFREE_COMMON_BUFFER = void (*)(PDMA_ADAPTER dmaAdapter, ULONG length, PHYSICAL_ADDRESS logicalAddress,
                                     PVOID virtualAddress, BOOLEAN cacheEnabled);
using PALLOCATE_ADAPTER_CHANNEL = NTSTATUS (*)(PDMA_ADAPTER dmaAdapter, PDEVICE_OBJECT deviceObject,
                                               ULONG numberOfMapRegisters, PDRIVER_CONTROL executionRoutine,
                                               PVOID context);
using PFLUSH_ADAPTER_BUFFERS = BOOLEAN (*)(PDMA_ADAPTER dmaAdapter, PMDL mdl, PVOID mapRegisterBase, PVOID currentVa,
                                           ULONG length, BOOLEAN writeToDevice);
using PFREE_ADAPTER_CHANNEL = void (*)(PDMA_ADAPTER dmaAdapter);
using PFREE_MAP_REGISTERS = void (*)(PDMA_ADAPTER dmaAdapter, PVOID mapRegisterBase, ULONG numberOfMapRegisters);
using PMAP_TRANSFER = PHYSICAL_ADDRESS (*)(PDMA_ADAPTER dmaAdapter, PMDL mdl, PVOID mapRegisterBase, PVOID currentVa,
                                           PULONG length, BOOLEAN writeToDevice);
using PGET_DMA_ALIGNMENT = ULONG (*)(PDMA_ADAPTER dmaAdapter);
using PREAD_DMA_COUNTER = ULONG (*)(PDMA_ADAPTER dmaAdapter);
using PGET_SCATTER_GATHER_LIST = NTSTATUS (*)(PDMA_ADAPTER dmaAdapter, PDEVICE_OBJECT deviceObject, PMDL mdl,
                                              PVOID currentVa, ULONG length, PDRIVER_LIST_CONTROL executionRoutine,
                                              PVOID context, BOOLEAN writeToDevice);
using PPUT_SCATTER_GATHER_LIST = void (*)(PDMA_ADAPTER dmaAdapter, PSCATTER_GATHER_LIST scatterGather,
                                          BOOLEAN writeToDevice);

struct DMA_OPERATIONS {
    ULONG Size;
    PPUT_DMA_ADAPTER PutDmaAdapter;
    PALLOCATE_COMMON_BUFFER AllocateCommonBuffer;
    PFREE_COMMON_BUFFER FreeCommonBuffer;
    PALLOCATE_ADAPTER_CHANNEL AllocateAdapterChannel;
    PFLUSH_ADAPTER_BUFFERS FlushAdapterBuffers;
    PFREE_ADAPTER_CHANNEL FreeAdapterChannel;
    PFREE_MAP_REGISTERS FreeMapRegisters;
    PMAP_TRANSFER MapTransfer;
    PGET_DMA_ALIGNMENT GetDmaAlignment;
    PREAD_DMA_COUNTER ReadDmaCounter;
    PGET_SCATTER_GATHER_LIST GetScatterGatherList;
    PPUT_SCATTER_GATHER_LIST PutScatterGatherList;
};
using PDMA_OPERATIONS = DMA_OPERATIONS*;

struct DMA_ADAPTER {
    USHORT Version;
    USHORT Size;
    PDMA_OPERATIONS DmaOperations;
};

// Gets a bus-master adapter for the device. *numberOfMapRegisters is the
// number asked for on entry (0: as many as MaximumLength needs) and the
// number granted on return, which may be fewer:
// min(asked, MaximumLength / PAGE_SIZE + 1). NULL for a description this HAL
// cannot serve (not a bus master, a zero MaximumLength). Passive level.
//
// Through DmaOperations:
// - AllocateCommonBuffer / FreeCommonBuffer: page-aligned, zeroed host memory
//   with a bus address below 4 GiB; the device reaches exactly
//   [logical, logical + length) while it is allocated. Passive level.
// - AllocateAdapterChannel: dispatch level. The execution routine runs at
//   dispatch level with (device, device->CurrentIrp, mapRegisterBase,
//   context), inside the call when the channel and the map registers are
//   free, else from the DPC thread once they are given back. Its result is
//   honoured: KeepObject keeps channel and registers until
//   FreeAdapterChannel; DeallocateObjectKeepRegisters gives the channel back
//   and keeps the registers until FreeMapRegisters; DeallocateObject gives
//   back both.
// - MapTransfer / FlushAdapterBuffers: the device reaches the mapped host
//   range (at most the registers' worth of pages) from MapTransfer until
//   FlushAdapterBuffers.
// - GetDmaAlignment: 1. ReadDmaCounter: 0 (bus masters keep no count).
// - GetScatterGatherList: STATUS_NOT_SUPPORTED (no scatter/gather adapters).
PDMA_ADAPTER IoGetDmaAdapter(PDEVICE_OBJECT physicalDeviceObject, PDEVICE_DESCRIPTION deviceDescription,
                             PULONG numberOfMapRegisters);
