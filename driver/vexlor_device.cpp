// VexlorDevice: construction, hardware resources, PnP and power, and the
// open, close and clean-up requests. Passive level throughout.
#include "driver/vexlor_device.h"

#include "driver/vexlor_driver.h"

namespace {

const GUID VEXLOR_GUID = {vexlor::VEXLOR_INTERFACE_GUID.data1, vexlor::VEXLOR_INTERFACE_GUID.data2,
                          vexlor::VEXLOR_INTERFACE_GUID.data3,
                          {vexlor::VEXLOR_INTERFACE_GUID.data4[0], vexlor::VEXLOR_INTERFACE_GUID.data4[1],
                           vexlor::VEXLOR_INTERFACE_GUID.data4[2], vexlor::VEXLOR_INTERFACE_GUID.data4[3],
                           vexlor::VEXLOR_INTERFACE_GUID.data4[4], vexlor::VEXLOR_INTERFACE_GUID.data4[5],
                           vexlor::VEXLOR_INTERFACE_GUID.data4[6], vexlor::VEXLOR_INTERFACE_GUID.data4[7]}};

constexpr ULONG MAP_REGISTERS = vexlor::COMMON_BUFFER_SIZE / PAGE_SIZE + 1;  // 513

DEVICE_DESCRIPTION CardDmaDescription() {
    DEVICE_DESCRIPTION d{};
    d.Version = DEVICE_DESCRIPTION_VERSION;
    d.Master = TRUE;
    d.ScatterGather = FALSE;
    d.DemandMode = TRUE;
    d.AutoInitialize = FALSE;
    d.Dma32BitAddresses = TRUE;
    d.IgnoreCount = FALSE;
    d.DmaChannel = 0;
    d.InterfaceType = PCIBus;
    d.DmaWidth = Width32Bits;
    d.DmaSpeed = Compatible;
    d.MaximumLength = vexlor::COMMON_BUFFER_SIZE;
    return d;
}

const char* PnpMinorName(UCHAR minor) {
    static const char* const names[] = {
        "IRP_MN_START_DEVICE",
        "IRP_MN_QUERY_REMOVE_DEVICE",
        "IRP_MN_REMOVE_DEVICE",
        "IRP_MN_CANCEL_REMOVE_DEVICE",
        "IRP_MN_STOP_DEVICE",
        "IRP_MN_QUERY_STOP_DEVICE",
        "IRP_MN_CANCEL_STOP_DEVICE",
        "IRP_MN_QUERY_DEVICE_RELATIONS",
        "IRP_MN_QUERY_INTERFACE",
        "IRP_MN_QUERY_CAPABILITIES",
        "IRP_MN_QUERY_RESOURCES",
        "IRP_MN_QUERY_RESOURCE_REQUIREMENTS",
        "IRP_MN_QUERY_DEVICE_TEXT",
        "IRP_MN_FILTER_RESOURCE_REQUIREMENTS",
        nullptr,  // 0x0E has no name
        "IRP_MN_READ_CONFIG",
        "IRP_MN_WRITE_CONFIG",
        "IRP_MN_EJECT",
        "IRP_MN_SET_LOCK",
        "IRP_MN_QUERY_ID",
        "IRP_MN_QUERY_PNP_DEVICE_STATE",
        "IRP_MN_QUERY_BUS_INFORMATION",
        "IRP_MN_DEVICE_USAGE_NOTIFICATION",
        "IRP_MN_SURPRISE_REMOVAL",
        "IRP_MN_QUERY_LEGACY_BUS_INFORMATION",
    };
    const char* name = minor < sizeof names / sizeof names[0] ? names[minor] : nullptr;
    return name ? name : "<unknown minor function>";
}

}  // namespace

VexlorDevice::VexlorDevice(PDEVICE_OBJECT device, PDEVICE_OBJECT physicalDevice, ULONG unit)
    : fw::PnpDevice(device, physicalDevice, &VEXLOR_GUID), unit(0) {
    VexlorTrace().Trace(fw::TRACE_LEVEL_INFO, "Entering VexlorDevice::VexlorDevice (constructor)\n");
    KeInitializeSpinLock(&eventLock);
    KeInitializeSpinLock(&transferLock);
    if (!NT_SUCCESS(ConstructorStatus())) return;
    this->unit = unit;
    // Without a device below there is nowhere to pass requests: the
    // device must not exist at all.
    const NTSTATUS attached = lowerDevice.Attach(device, physicalDevice);
    if (!NT_SUCCESS(attached)) {
        FailConstruction(attached);
        return;
    }
    SetLowerDevice(&lowerDevice);
    SetPnpPolicy(fw::PnpPolicy::Standard);
    SetPowerPolicy(fw::PowerPolicy::Standard);
}

VexlorDevice::~VexlorDevice() {
    VexlorTrace().Trace(fw::TRACE_LEVEL_INFO, "Entering VexlorDevice::~VexlorDevice() (destructor)\n");
    QuiesceInterrupt();
    // The buffer goes back through the adapter it came from, and only then
    // the adapter.
    commonBuffer.Free();
    dmaAdapter.Release();
    memoryRange.Release();
    portRange.Release();
    if (userEvent) ObDereferenceObject(userEvent);
    userEvent = nullptr;
}

// ---------------------------------------------------------------- resources

void VexlorDevice::QuiesceInterrupt() {
    interrupt.Disconnect();
    // A DPC queued by the last interrupt is taken off, one running is waited
    // for: nothing the DPC touches may go before it is over.
    if (dpcInitialised) {
        KeRemoveQueueDpc(&dpc);
        KeFlushQueuedDpcs();
    }
}

void VexlorDevice::ReleaseHardware() {
    QuiesceInterrupt();
    memoryRange.Release();
    portRange.Release();
}

NTSTATUS VexlorDevice::OnStartDevice(PIRP irp) {
    fw::TraceChannel& t = VexlorTrace();
    t.Trace(fw::TRACE_LEVEL_INFO, "Entering VexlorDevice::OnStartDevice\n");
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    PCM_RESOURCE_LIST translated = sl->Parameters.StartDevice.AllocatedResourcesTranslated;

    // A second start frees the old buffer through its old adapter and gives
    // that adapter back before it takes a new one.
    commonBuffer.Free();
    dmaAdapter.Release();
    if (!NT_SUCCESS(dmaAdapter.Initialize(lowerDevice.PhysicalDevice(), CardDmaDescription(), MAP_REGISTERS)))
        return STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(commonBuffer.Allocate(dmaAdapter.Adapter(), vexlor::COMMON_BUFFER_SIZE, false))) {
        commonBuffer.Free();
        return STATUS_UNSUCCESSFUL;
    }
    commonBufferBusAddress = commonBuffer.LogicalAddress().u.LowPart;
    commonBufferVa = static_cast<PUCHAR>(commonBuffer.VirtualAddress());

    NTSTATUS status = portRange.Initialize(translated, 0);
    if (NT_SUCCESS(status)) status = memoryRange.Initialize(translated, 0);
    if (NT_SUCCESS(status)) status = interrupt.Initialize(translated, 0);
    if (NT_SUCCESS(status)) {
        // A restart never initialises a DPC that is still queued: the last
        // release took it off and waited for it.
        KeInitializeDpc(&dpc, DpcForIsr, this);
        dpcInitialised = true;
        status = interrupt.Connect(Isr, this);
    }
    if (!NT_SUCCESS(status)) {
        ReleaseHardware();
        return status;
    }
    bufferPosition = 0;
    m_captureArmed.store(false);
    m_capturedBytes.store(vexlor::COMMON_BUFFER_SIZE);
    return STATUS_SUCCESS;
}

NTSTATUS VexlorDevice::OnStopDevice(PIRP irp) {
    VexlorTrace().Trace(fw::TRACE_LEVEL_INFO, "Entering VexlorDevice::OnStopDevice\n");
    ReleaseHardware();
    return STATUS_SUCCESS;
}

NTSTATUS VexlorDevice::OnRemoveDevice(PIRP irp) {
    VexlorTrace().Trace(fw::TRACE_LEVEL_INFO, "Entering VexlorDevice::OnRemoveDevice\n");
    AbortTransfer(STATUS_DELETE_PENDING);
    ReleaseHardware();
    return STATUS_SUCCESS;
}

NTSTATUS VexlorDevice::OnSurpriseRemoval(PIRP irp) {
    VexlorTrace().Trace(fw::TRACE_LEVEL_INFO, "Entering VexlorDevice::OnRemoveDevice\n");
    AbortTransfer(STATUS_DELETE_PENDING);
    // Only the interrupt goes now. Releasing the port range here would send
    // the rest of a sequence already running (a strobe's million delay
    // writes) to ports 0x00-0xFF, outside the card; the card's own ports
    // just read all ones and drop writes now.
    QuiesceInterrupt();
    return STATUS_SUCCESS;
}

NTSTATUS VexlorDevice::OnDevicePowerUp(PIRP) {
    VexlorTrace().Trace(fw::TRACE_LEVEL_INFO, "Entering VexlorDevice::OnDevicePowerUp\n");
    return STATUS_SUCCESS;
}

NTSTATUS VexlorDevice::OnDeviceSleep(PIRP) {
    VexlorTrace().Trace(fw::TRACE_LEVEL_INFO, "Entering VexlorDevice::OnDeviceSleep\n");
    return STATUS_SUCCESS;
}

NTSTATUS VexlorDevice::DefaultPnp(PIRP irp) {
    VexlorTrace().Trace(fw::TRACE_LEVEL_INFO, "Entering VexlorDevice::DefaultPnp with IRP minor function=%s\n",
                        PnpMinorName(IoGetCurrentIrpStackLocation(irp)->MinorFunction));
    IoSkipCurrentIrpStackLocation(irp);
    const NTSTATUS status = IoCallDriver(lowerDevice.Device(), irp);
    ReleaseHold(irp);
    return status;
}

NTSTATUS VexlorDevice::DefaultPower(PIRP irp) {
    VexlorTrace().Trace(fw::TRACE_LEVEL_INFO, "Entering VexlorDevice::DefaultPower\n");
    PoStartNextPowerIrp(irp);
    IoCopyCurrentIrpStackLocationToNext(irp);
    ReleaseHold(irp);
    return PoCallDriver(lowerDevice.Device(), irp);
}

NTSTATUS VexlorDevice::SystemControl(PIRP irp) {
    VexlorTrace().Trace(fw::TRACE_LEVEL_INFO, "Entering VexlorDevice::SystemControl\n");
    IoSkipCurrentIrpStackLocation(irp);
    const NTSTATUS status = IoCallDriver(lowerDevice.Device(), irp);
    ReleaseHold(irp);
    return status;
}

// ---------------------------------------------------------------- open, close, clean-up

NTSTATUS VexlorDevice::Create(PIRP irp) {
    fw::TraceChannel& t = VexlorTrace();
    t.Trace(fw::TRACE_LEVEL_INFO, "Entering VexlorDevice::Create, ");
    t.DumpIrp(fw::TRACE_LEVEL_INFO, irp);
    {
        KIRQL irql;
        KeAcquireSpinLock(&transferLock, &irql);
        if (cleanedFile == IoGetCurrentIrpStackLocation(irp)->FileObject) cleanedFile = nullptr;
        KeReleaseSpinLock(&transferLock, irql);
    }
    ReleaseHold(irp);
    Complete(irp, STATUS_SUCCESS);
    t.Trace(fw::TRACE_LEVEL_INFO, "VexlorDevice::Create Status 0x%08x\n", static_cast<unsigned>(STATUS_SUCCESS));
    return STATUS_SUCCESS;
}

NTSTATUS VexlorDevice::Close(PIRP irp) {
    fw::TraceChannel& t = VexlorTrace();
    t.Trace(fw::TRACE_LEVEL_INFO, "Entering VexlorDevice::Close, ");
    t.DumpIrp(fw::TRACE_LEVEL_INFO, irp);
    ReleaseHold(irp);
    Complete(irp, STATUS_SUCCESS);
    t.Trace(fw::TRACE_LEVEL_INFO, "VexlorDevice::Close Status 0x%08x\n", static_cast<unsigned>(STATUS_SUCCESS));
    return STATUS_SUCCESS;
}

NTSTATUS VexlorDevice::CleanUp(PIRP irp) {
    fw::TraceChannel& t = VexlorTrace();
    t.Trace(fw::TRACE_LEVEL_INFO, "Entering CleanUp, ");
    t.DumpIrp(fw::TRACE_LEVEL_INFO, irp);
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    PDEVICE_OBJECT device = DeviceObject();
    {
        KIRQL irql;
        KeAcquireSpinLock(&transferLock, &irql);
        cleanedFile = file;
        KeReleaseSpinLock(&transferLock, irql);
    }

    LIST_ENTRY canceled;
    InitializeListHead(&canceled);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PLIST_ENTRY head = &device->DeviceQueue.DeviceListHead;
    for (PLIST_ENTRY e = head->Flink; e != head;) {
        PLIST_ENTRY next = e->Flink;
        PIRP queued = CONTAINING_RECORD(e, IRP, Tail.Overlay.DeviceQueueEntry.DeviceListEntry);
        // Clean-up's to complete only when both taking it off the queue and
        // clearing its cancel routine say so; otherwise its canceller has it.
        if (IoGetCurrentIrpStackLocation(queued)->FileObject == file &&
            KeRemoveEntryDeviceQueue(&device->DeviceQueue, &queued->Tail.Overlay.DeviceQueueEntry) &&
            IoSetCancelRoutine(queued, nullptr)) {
            InsertTailList(&canceled, &queued->Tail.Overlay.ListEntry);
        }
        e = next;
    }
    IoReleaseCancelSpinLock(irql);

    while (!IsListEmpty(&canceled)) {
        PIRP queued = CONTAINING_RECORD(RemoveHeadList(&canceled), IRP, Tail.Overlay.ListEntry);
        Complete(queued, STATUS_CANCELLED);
        ReleaseHold(queued);
    }
    // A block transfer of this file object in progress ends too.
    if (PIRP transfer = ClaimTransfer(file)) EndTransfer(transfer, STATUS_CANCELLED, 0, true);

    ReleaseHold(irp);
    Complete(irp, STATUS_SUCCESS);
    return STATUS_SUCCESS;
}
