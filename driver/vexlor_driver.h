// The vexlor driver object: entry, and one VexlorDevice per card.
#pragma once

#include "driver/framework/driver_class.h"
#include "driver/framework/trace_channel.h"

class VexlorDriver : public fw::DriverClass {
public:
    VexlorDriver();

    // Passive level.
    NTSTATUS DriverEntry(PUNICODE_STRING registryPath) override;
    NTSTATUS AddDevice(PDEVICE_OBJECT physicalDevice) override;

    static VexlorDriver* Instance() { return static_cast<VexlorDriver*>(DriverClass::Current()); }
    fw::TraceChannel& Trace() { return m_trace; }

    // Written by VEXLOR_IOCTL_DMAHEADADD; read by nothing else.
    volatile ULONG dmaHeadValue = 0;

private:
    ULONG nextUnit = 0;
    ULONG m_bBreakOnEntry = 0;
    fw::TraceChannel m_trace;
};

// The driver's trace channel ("Vexlor", to the kernel debug print).
fw::TraceChannel& VexlorTrace();
