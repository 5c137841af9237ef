// What PnP and power requests carry: power states, raw and translated
// resource lists, device capabilities and the query types. Part of io.h;
// Windows names and layouts.
#pragma once

#include "platform/kernel/hal.h"

// ---- power ----
enum SYSTEM_POWER_STATE {
    PowerSystemUnspecified = 0,
    PowerSystemWorking,
    PowerSystemSleeping1,
    PowerSystemSleeping2,
    PowerSystemSleeping3,
    PowerSystemHibernate,
    PowerSystemShutdown,
    // PowerSystemMaximum is a count, not a state: it sizes DEVICE_CAPABILITIES::DeviceState with
    // one slot for each value from Unspecified (0) to Shutdown (6).
    PowerSystemMaximum
};
enum DEVICE_POWER_STATE {
    PowerDeviceUnspecified = 0,
    PowerDeviceD0,
    PowerDeviceD1,
    PowerDeviceD2,
    PowerDeviceD3,
    PowerDeviceMaximum
};
// Which member is meaningful depends on the POWER_STATE_TYPE sent with it; PoSetPowerState reads
// DeviceState only for DevicePowerState.
union POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
};
enum POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState = 1 };
// Shutdown has the value 6, not the next value after None, so code must compare against the names
// and not count through them.
enum POWER_ACTION { PowerActionNone = 0, PowerActionShutdown = 6 };

// ---- resources ----
using CM_RESOURCE_TYPE = UCHAR;
// Plain UCHAR constants rather than an enum, so they can be stored directly in the one-byte Type
// field of a partial descriptor.
constexpr CM_RESOURCE_TYPE CmResourceTypeNull = 0;
constexpr CM_RESOURCE_TYPE CmResourceTypePort = 1;
constexpr CM_RESOURCE_TYPE CmResourceTypeInterrupt = 2;
constexpr CM_RESOURCE_TYPE CmResourceTypeMemory = 3;
constexpr CM_RESOURCE_TYPE CmResourceTypeDma = 4;

enum CM_SHARE_DISPOSITION {
    CmResourceShareUndetermined = 0,
    CmResourceShareDeviceExclusive,
    CmResourceShareDriverExclusive,
    CmResourceShareShared
};
// Flags of an interrupt descriptor.
constexpr USHORT CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE = 0;
// Level-sensitive is zero, so it is only the absence of the LATCHED bit; test Flags &
// CM_RESOURCE_INTERRUPT_LATCHED rather than comparing Flags with LEVEL_SENSITIVE.
constexpr USHORT CM_RESOURCE_INTERRUPT_LATCHED = 1;
// Flags of a port descriptor.
constexpr USHORT CM_RESOURCE_PORT_MEMORY = 0;
// As with interrupts, the zero value means that the IO bit is absent, so a port is in memory space
// unless CM_RESOURCE_PORT_IO is set.
constexpr USHORT CM_RESOURCE_PORT_IO = 1;
// Flags of a memory descriptor.
constexpr USHORT CM_RESOURCE_MEMORY_READ_WRITE = 0;

// Naturally aligned here (the real header packs it to 4 bytes): a 64-bit
// start address read in place must not be misaligned.
struct CM_PARTIAL_RESOURCE_DESCRIPTOR {
    UCHAR Type;
    // Holds a CM_SHARE_DISPOSITION narrowed to one byte.
    UCHAR ShareDisposition;
    USHORT Flags;
    // Type selects the member to read; Generic, Port and Memory have the same layout, so Start and
    // Length can be read through Generic for any of those three types.
    union {
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Generic;
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Port;
        struct {
            ULONG Level;
            ULONG Vector;
            KAFFINITY Affinity;
        } Interrupt;
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Memory;
        struct {
            ULONG Channel;
            ULONG Port;
            ULONG Reserved1;
        } Dma;
        struct {
            ULONG Data[3];
        } DeviceSpecificData;
    } u;
};
using PCM_PARTIAL_RESOURCE_DESCRIPTOR = CM_PARTIAL_RESOURCE_DESCRIPTOR*;

struct CM_PARTIAL_RESOURCE_LIST {
    USHORT Version;
    USHORT Revision;
    ULONG Count;
    // The array is declared with one element but holds Count of them in the storage behind it; an
    // empty list still has room for one descriptor.
    CM_PARTIAL_RESOURCE_DESCRIPTOR PartialDescriptors[1];  // Count of them
};
using PCM_PARTIAL_RESOURCE_LIST = CM_PARTIAL_RESOURCE_LIST*;

struct CM_FULL_RESOURCE_DESCRIPTOR {
    INTERFACE_TYPE InterfaceType;
    ULONG BusNumber;
    // This ends in a variable-length array, so the size of a full descriptor depends on its Count,
    // and the next entry of CM_RESOURCE_LIST::List begins after this one's last partial
    // descriptor, not at List[i].
    CM_PARTIAL_RESOURCE_LIST PartialResourceList;
};
using PCM_FULL_RESOURCE_DESCRIPTOR = CM_FULL_RESOURCE_DESCRIPTOR*;

struct CM_RESOURCE_LIST {
    ULONG Count;
    CM_FULL_RESOURCE_DESCRIPTOR List[1];
};
using PCM_RESOURCE_LIST = CM_RESOURCE_LIST*;

// ---- PnP structures ----
struct DEVICE_CAPABILITIES {
    USHORT Size;
    USHORT Version;
    // The eighteen capability bits and the 14 reserved bits fill exactly one 32-bit ULONG.
    ULONG DeviceD1 : 1;
    ULONG DeviceD2 : 1;
    ULONG LockSupported : 1;
    ULONG EjectSupported : 1;
    ULONG Removable : 1;
    ULONG DockDevice : 1;
    ULONG UniqueID : 1;
    ULONG SilentInstall : 1;
    ULONG RawDeviceOK : 1;
    ULONG SurpriseRemovalOK : 1;
    ULONG WakeFromD0 : 1;
    ULONG WakeFromD1 : 1;
    ULONG WakeFromD2 : 1;
    ULONG WakeFromD3 : 1;
    ULONG HardwareDisabled : 1;
    ULONG NonDynamic : 1;
    ULONG WarmEjectSupported : 1;
    ULONG NoDisplayInUI : 1;
    ULONG Reserved : 14;
    ULONG Address;
    ULONG UINumber;
    // Indexed by SYSTEM_POWER_STATE: the device state that goes with each system state.
    DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];
    SYSTEM_POWER_STATE SystemWake;
    DEVICE_POWER_STATE DeviceWake;
    ULONG D1Latency;
    ULONG D2Latency;
    ULONG D3Latency;
};
using PDEVICE_CAPABILITIES = DEVICE_CAPABILITIES*;

enum BUS_QUERY_ID_TYPE { BusQueryDeviceID = 0, BusQueryHardwareIDs = 1, BusQueryCompatibleIDs = 2, BusQueryInstanceID = 3 };
// Values run in order from BusRelations at 0 to TargetDeviceRelation at 4.
enum DEVICE_RELATION_TYPE { BusRelations = 0, EjectionRelations, PowerRelations, RemovalRelations, TargetDeviceRelation };
