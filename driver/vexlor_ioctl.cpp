// The I/O control interface: DeviceControl and its buffered handlers.
// Passive level, in the caller's thread; no lock around register sequences.
#include <algorithm>

#include "driver/vexlor_device.h"
#include "driver/vexlor_driver.h"

using namespace vexlor;

namespace {

// One buffered request's system buffer and lengths. The buffer is as large
// as the larger of the two lengths; nothing outside it is read or written.
struct Buffered {
    PULONG words;
    ULONG inputLength;
    ULONG outputLength;
    ULONG Size() const { return std::max(inputLength, outputLength); }
    bool Reads(ULONG bytes) const { return words && inputLength >= bytes; }
    // The word at `index` lies inside the buffer.
    bool Holds(ULONG index) const { return words && Size() >= (index + 1) * sizeof(ULONG); }
};

Buffered BufferOf(PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    return {static_cast<PULONG>(irp->AssociatedIrp.SystemBuffer), sl->Parameters.DeviceIoControl.InputBufferLength,
            sl->Parameters.DeviceIoControl.OutputBufferLength};
}

// The result once the work is done: the reply only when the output holds it.
NTSTATUS Reply(PIRP irp, const Buffered& b, ULONG replySize) {
    if (b.words && b.outputLength >= replySize) {
        irp->IoStatus.Information = replySize;
        return STATUS_SUCCESS;
    }
    irp->IoStatus.Information = 0;
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS Refuse(PIRP irp) {
    irp->IoStatus.Information = 0;
    return STATUS_INVALID_PARAMETER;
}

void EnterHandler(const char* name, PIRP irp) {
    fw::TraceChannel& t = VexlorTrace();
    t.Trace(fw::TRACE_LEVEL_INFO, "Entering VexlorDevice::%s, ", name);
    t.DumpIrp(fw::TRACE_LEVEL_INFO, irp);
}

}  // namespace

NTSTATUS VexlorDevice::DeviceControl(PIRP irp) {
    fw::TraceChannel& t = VexlorTrace();
    t.Trace(fw::TRACE_LEVEL_INFO, "Entering VexlorDevice::Device Control, ");
    t.DumpIrp(fw::TRACE_LEVEL_INFO, irp);
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status;
    irp->IoStatus.Information = 0;
    switch (sl->Parameters.DeviceIoControl.IoControlCode) {
    case VEXLOR_IOCTL_DMAREAD:
    case VEXLOR_IOCTL_DMAWRITE:
        // An empty transfer has nothing to move: done at once, no register written.
        if (sl->Parameters.DeviceIoControl.OutputBufferLength == 0 || !irp->MdlAddress) {
            status = STATUS_SUCCESS;
            break;
        }
        return QueueRequest(irp);
    case VEXLOR_IOCTL_SET_EVENT: status = SetEvent(irp); break;
    case VEXLOR_IOCTL_DMAHEADADD: status = VEXLOR_IOCTL_DMAHEADADD_Handler(irp); break;
    case VEXLOR_IOCTL_INTCSR: status = VEXLOR_IOCTL_INTCSR_Handler(irp); break;
    case VEXLOR_IOCTL_INDIRECT_WRITE_READ: status = VEXLOR_IOCTL_INDIRECT_WRITE_READ_Handler(irp); break;
    case VEXLOR_IOCTL_INDIRECT_READ: status = VEXLOR_IOCTL_INDIRECT_READ_Handler(irp); break;
    case VEXLOR_IOCTL_INDIRECT_WRITE: status = VEXLOR_IOCTL_INDIRECT_WRITE_Handler(irp); break;
    case VEXLOR_IOCTL_SETFILEPOINTER: status = VEXLOR_IOCTL_SETFILEPOINTER_Handler(irp); break;
    case VEXLOR_IOCTL_REG_WRITE: status = VEXLOR_IOCTL_REG_WRITE_Handler(irp); break;
    case VEXLOR_IOCTL_REG_READ: status = VEXLOR_IOCTL_REG_READ_Handler(irp); break;
    default: status = STATUS_INVALID_PARAMETER; break;
    }
    ReleaseHold(irp);
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS VexlorDevice::SetEvent(PIRP irp) {
    const Buffered b = BufferOf(irp);
    if (!b.Reads(sizeof(EventRegistration))) return STATUS_INVALID_PARAMETER;
    const HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(b.words[0]));
    PVOID object = nullptr;
    // Looked up with the requester's access mode: a user handle must grant
    // the right to signal the event.
    const NTSTATUS status =
        ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, irp->RequestorMode, &object, nullptr);
    if (!NT_SUCCESS(status)) return status;
    KIRQL irql;
    KeAcquireSpinLock(&eventLock, &irql);
    PKEVENT previous = userEvent;
    userEvent = static_cast<PKEVENT>(object);
    KeReleaseSpinLock(&eventLock, irql);
    // The DPC signals under eventLock, so none can still be signalling the
    // replaced event now.
    if (previous) ObDereferenceObject(previous);
    return STATUS_SUCCESS;
}

void VexlorDevice::Delay(ULONG writes) {
    // The number of writes is the delay: the card's timing asks for them.
    for (ULONG i = 0; i < writes; ++i) portRange.Write(REG_DELAY, 0);
}

bool VexlorDevice::RunSubCommand(ULONG subCommand, ULONG value) {
    switch (subCommand) {
    case CARD_CMD_STROBE_OUT_RATE:
        portRange.Write(REG_OUT_RATE, 1);
        Delay(1000000);
        portRange.Write(REG_OUT_RATE, 0);
        break;
    case CARD_CMD_CYCLE_AUX_MASK:
        portRange.Write(REG_AUX_MASK, 0);
        Delay(1000000);
        portRange.Write(REG_AUX_MASK, 0xFFFF);
        break;
    case CARD_CMD_INIT_SDRAM:
        portRange.Write(REG_SDRAM_CTRL, 4);
        portRange.Write(REG_SDRAM_CTRL, 0);
        Delay(10000);
        portRange.Write(REG_SDRAM_CTRL, 8);
        portRange.Write(REG_SDRAM_CTRL, 0);
        portRange.Write(REG_WIN_WDATA, 2);
        Delay(1000);
        portRange.Write(REG_SDRAM_CTRL, 0x80);
        Delay(1000);
        portRange.Write(REG_SDRAM_CTRL, 0);
        portRange.Write(REG_SDRAM_READ_CFG, 0);
        portRange.Write(REG_SDRAM_WRITE_CFG, 0);
        portRange.Write(REG_WIN_WDATA, 1);
        break;
    case CARD_CMD_ARM_READ:
    case CARD_CMD_ARM_WRITE: {
        // A block to the card may be shorter than the common buffer's
        // block: the host hands what it has when the card's queue runs low.
        // The card moves words, and never more than the block it was given.
        ULONG length = DMA_BLOCK_SIZE;
        if (subCommand == CARD_CMD_ARM_WRITE && value != 0) {
            if (value % 4 != 0 || value > DMA_BLOCK_SIZE) return false;
            length = value;
        }
        // Released before the start: the block's DPC may run as soon as it is.
        m_captureArmed.store(subCommand == CARD_CMD_ARM_READ, std::memory_order_release);
        portRange.Write(REG_DMA_ADDR, commonBufferBusAddress);
        portRange.Write(REG_DMA_LEN, length);
        portRange.Write(REG_INTCSR, INTCSR_ARM);
        portRange.Write(REG_DMA_START, subCommand == CARD_CMD_ARM_READ ? DMA_START_CARD_TO_HOST : DMA_START_HOST_TO_CARD);
        break;
    }
    case CARD_CMD_SET_RUN:
        portRange.Write(REG_RUN, value);
        break;
    default:
        break;  // unknown sub-commands touch nothing and are no error
    }
    return true;
}

NTSTATUS VexlorDevice::VEXLOR_IOCTL_DMAHEADADD_Handler(PIRP irp) {
    EnterHandler("VEXLOR_IOCTL_DMAHEADADD_Handler", irp);
    const Buffered b = BufferOf(irp);
    if (!b.Reads(4)) return Refuse(irp);
    VexlorDriver::Instance()->dmaHeadValue = b.words[0];
    return Reply(irp, b, REPLY_DMAHEADADD);
}

NTSTATUS VexlorDevice::VEXLOR_IOCTL_INTCSR_Handler(PIRP irp) {
    EnterHandler("VEXLOR_IOCTL_INTCSR_Handler", irp);
    const Buffered b = BufferOf(irp);
    if (!b.Reads(8) || !RunSubCommand(b.words[1], b.words[0])) return Refuse(irp);
    b.words[0] = 0;
    return Reply(irp, b, REPLY_INTCSR);
}

NTSTATUS VexlorDevice::VEXLOR_IOCTL_INDIRECT_WRITE_READ_Handler(PIRP irp) {
    EnterHandler("VEXLOR_IOCTL_INDIRECT_WRITE_READ_Handler", irp);
    const Buffered b = BufferOf(irp);
    if (!b.Reads(8)) return Refuse(irp);
    portRange.Write(REG_WIN_ADDR, b.words[0]);
    portRange.Write(REG_WIN_WDATA, b.words[1]);
    portRange.Write(REG_WIN_CMD, WIN_CMD_WRITE);
    portRange.Write(REG_WIN_ADDR, b.words[0]);
    portRange.Write(REG_WIN_CMD, WIN_CMD_READ);
    const ULONG result = portRange.Read(REG_WIN_RDATA);
    if (b.Holds(2)) b.words[2] = result;
    return Reply(irp, b, REPLY_REG_ACCESS);
}

NTSTATUS VexlorDevice::VEXLOR_IOCTL_INDIRECT_READ_Handler(PIRP irp) {
    EnterHandler("VEXLOR_IOCTL_INDIRECT_READ_Handler", irp);
    const Buffered b = BufferOf(irp);
    if (!b.Reads(4)) return Refuse(irp);
    portRange.Write(REG_WIN_ADDR, b.words[0]);
    portRange.Write(REG_WIN_CMD, WIN_CMD_READ);
    const ULONG result = portRange.Read(REG_WIN_RDATA);
    if (b.Holds(2)) b.words[2] = result;
    return Reply(irp, b, REPLY_REG_ACCESS);
}

NTSTATUS VexlorDevice::VEXLOR_IOCTL_INDIRECT_WRITE_Handler(PIRP irp) {
    EnterHandler("VEXLOR_IOCTL_INDIRECT_WRITE_Handler", irp);
    const Buffered b = BufferOf(irp);
    if (!b.Reads(8)) return Refuse(irp);
    portRange.Write(REG_WIN_ADDR, b.words[0]);
    portRange.Write(REG_WIN_WDATA, b.words[1]);
    portRange.Write(REG_WIN_CMD, WIN_CMD_WRITE);
    return Reply(irp, b, REPLY_REG_ACCESS);
}

NTSTATUS VexlorDevice::VEXLOR_IOCTL_SETFILEPOINTER_Handler(PIRP irp) {
    EnterHandler("VEXLOR_IOCTL_SETFILEPOINTER_Handler", irp);
    const Buffered b = BufferOf(irp);
    if (!b.Reads(4)) return Refuse(irp);
    bufferPosition = b.words[0] > SETFILEPOINTER_MAX ? 0 : b.words[0];
    // Never more bytes back than the output holds.
    irp->IoStatus.Information = std::min<ULONG>(REPLY_SETFILEPOINTER, b.outputLength);
    return STATUS_SUCCESS;
}

NTSTATUS VexlorDevice::VEXLOR_IOCTL_REG_WRITE_Handler(PIRP irp) {
    EnterHandler("VEXLOR_IOCTL_REG_WRITE_Handler", irp);
    const Buffered b = BufferOf(irp);
    // The offset must name four bytes inside the card's port range.
    if (!b.Reads(8) || !portRange.Contains(b.words[0])) return Refuse(irp);
    portRange.Write(b.words[0], b.words[1]);
    const ULONG result = portRange.Read(b.words[0]);
    if (b.Holds(2)) b.words[2] = result;
    return Reply(irp, b, REPLY_REG_ACCESS);
}

NTSTATUS VexlorDevice::VEXLOR_IOCTL_REG_READ_Handler(PIRP irp) {
    EnterHandler("VEXLOR_IOCTL_REG_READ_Handler", irp);
    const Buffered b = BufferOf(irp);
    if (!b.Reads(4) || !portRange.Contains(b.words[0])) return Refuse(irp);
    const ULONG result = portRange.Read(b.words[0]);
    if (b.Holds(2)) b.words[2] = result;
    return Reply(irp, b, REPLY_REG_ACCESS);
}
