// VexlorDevice: one per card. Resources (vexlor_device.cpp), the I/O
// control interface (vexlor_ioctl.cpp), reads, writes and block transfers
// (vexlor_transfer.cpp), interrupt, DPC and cancel (vexlor_interrupt.cpp).
#pragma once

#include <atomic>

#include "driver/framework/dma_transfer.h"
#include "driver/framework/pnp_device.h"
#include "driver/framework/resources.h"
#include "driver/vexlor_ioctl.h"

class VexlorDevice : public fw::PnpDevice {
public:
    VexlorDevice(PDEVICE_OBJECT device, PDEVICE_OBJECT physicalDevice, ULONG unit);
    ~VexlorDevice() override;

    NTSTATUS Create(PIRP irp) override;
    NTSTATUS Close(PIRP irp) override;
    NTSTATUS Read(PIRP irp) override;
    NTSTATUS Write(PIRP irp) override;
    NTSTATUS DeviceControl(PIRP irp) override;
    NTSTATUS CleanUp(PIRP irp) override;
    NTSTATUS SystemControl(PIRP irp) override;
    void StartIo(PIRP irp) override;
    NTSTATUS OnStartDevice(PIRP irp) override;
    NTSTATUS OnStopDevice(PIRP irp) override;
    NTSTATUS OnRemoveDevice(PIRP irp) override;
    // The card is gone but requests that passed the gate before may still be
    // inside a register sequence: the ranges stay until the remove request,
    // which comes after the last close.
    NTSTATUS OnSurpriseRemoval(PIRP irp) override;
    NTSTATUS DefaultPnp(PIRP irp) override;
    NTSTATUS DefaultPower(PIRP irp) override;
    NTSTATUS OnDevicePowerUp(PIRP irp) override;
    NTSTATUS OnDeviceSleep(PIRP irp) override;

    // A failed construction leaves the stack before the device goes.
    void DetachFromStack() { lowerDevice.Detach(); }

private:
    // ---- resources ----
    void ReleaseHardware();
    // Passive level: the interrupt is gone and no DPC is queued or running.
    void QuiesceInterrupt();

    // ---- I/O control handlers (passive level, caller's thread) ----
    NTSTATUS VEXLOR_IOCTL_DMAHEADADD_Handler(PIRP irp);
    NTSTATUS VEXLOR_IOCTL_INTCSR_Handler(PIRP irp);
    NTSTATUS VEXLOR_IOCTL_INDIRECT_WRITE_READ_Handler(PIRP irp);
    NTSTATUS VEXLOR_IOCTL_INDIRECT_READ_Handler(PIRP irp);
    NTSTATUS VEXLOR_IOCTL_INDIRECT_WRITE_Handler(PIRP irp);
    NTSTATUS VEXLOR_IOCTL_SETFILEPOINTER_Handler(PIRP irp);
    NTSTATUS VEXLOR_IOCTL_REG_WRITE_Handler(PIRP irp);
    NTSTATUS VEXLOR_IOCTL_REG_READ_Handler(PIRP irp);
    NTSTATUS SetEvent(PIRP irp);
    // False: the sub-command's value is refused (nothing was written to the card).
    bool RunSubCommand(ULONG subCommand, ULONG value);
    void Delay(ULONG writes);

    // ---- reads, writes, transfers (dispatch level, from StartIo) ----
    NTSTATUS QueueRequest(PIRP irp);
    void SerialRead(PIRP irp);
    void SerialWrite(PIRP irp);
    // The copy both take: between the caller's locked buffer and the start of
    // the common buffer, at most its size; completes the request.
    void SerialCopy(PIRP irp, ULONG length, bool toCaller);
    void Serial_VEXLOR_IOCTL_DMAREAD_Handler(PIRP irp);
    void Serial_VEXLOR_IOCTL_DMAWRITE_Handler(PIRP irp);
    void SerialTransfer(PIRP irp, ULONG operation);
    static void OnDmaReady(PVOID device, PIRP irp, fw::DmaTransfer* transfer);
    void StartDma(ULONG busAddress, ULONG length);
    // The one path that ends a transfer request: the caller owns it (its
    // cancel routine is cleared or was handed over). Any level up to dispatch.
    void EndTransfer(PIRP irp, NTSTATUS status, ULONG_PTR information, bool canceled);
    // Under transferLock: the transfer in progress is `irp`'s; it ends now.
    // `armed` tells whether the card still had a segment of it to move.
    fw::DmaTransfer* TakeTransferLocked(PIRP irp, bool* armed);
    // The transfer request in progress (of `file`, when given), if clearing
    // its cancel routine makes it the caller's to end.
    PIRP ClaimTransfer(PFILE_OBJECT file);
    // Under transferLock: traces the segments and starts the card on the last.
    void ProgramSegmentLocked(fw::DmaTransfer* transfer);
    // DPC: the card ended the armed segment; move on or finish.
    void AdvanceTransfer();
    // Removal: the card is disarmed and a transfer in progress fails.
    void AbortTransfer(NTSTATUS status);
    struct DmaSegmentInfo {
        ULONG address;
        ULONG length;
    };

    // ---- interrupt ----
    static BOOLEAN Isr(PKINTERRUPT interrupt, PVOID context);
    static void DpcForIsr(PKDPC dpc, PVOID context, PVOID, PVOID);
    static void CancelRoutine(PDEVICE_OBJECT device, PIRP irp);

    // ---- members ----
    ULONG unit;
    fw::LowerDevice lowerDevice;
    fw::MemoryRange memoryRange;
    fw::PortRange portRange;
    fw::DmaAdapterObject dmaAdapter;
    fw::InterruptObject interrupt;
    KDPC dpc{};
    fw::CommonBuffer commonBuffer;
    fw::DmaTransfer* currentTransfer = nullptr;  // under transferLock
    ULONG commonBufferBusAddress = 0;
    PUCHAR commonBufferVa = nullptr;
    PKEVENT userEvent = nullptr;  // under eventLock
    // A capture block is armed (CARD_CMD_ARM_READ): the DPC that ends it
    // takes the card's count of the bytes it moved into m_capturedBytes,
    // which a read of the common buffer gives at most. A capture block ends
    // short when the input went quiet or the capture stopped. Until a block
    // has been captured a read gives the buffer as it stands.
    std::atomic<bool> m_captureArmed{false};
    std::atomic<ULONG> m_capturedBytes{vexlor::COMMON_BUFFER_SIZE};
    ULONG currentOperation = 0;
    ULONG bufferPosition = 0;

    KSPIN_LOCK eventLock = 0;     // userEvent: swapped by SET_EVENT, signalled by the DPC
    KSPIN_LOCK transferLock = 0;  // the transfer in progress: advanced by the DPC, ended once
    PIRP transferIrp = nullptr;   // under transferLock
    bool segmentArmed = false;    // under transferLock: the card moves a segment of it
    // Under transferLock, while SerialTransfer starts the transfer (until its
    // Initiate has returned): a cancel or clean-up then may not end it, as the
    // transfer object is still in use; it leaves word here instead and
    // SerialTransfer ends the request once the start is over.
    bool transferStarting = false;
    bool transferEndOwned = false;      // the cancel routine ran: the request is ours to end
    bool transferEndRequested = false;  // a clean-up or removal wants it ended
    // Under transferLock: the file object whose clean-up ran last. A transfer
    // of it that StartIo hands over afterwards (it left the queue before the
    // clean-up looked) is ended as soon as it starts. A new file object at
    // the same address clears it at its create.
    PFILE_OBJECT cleanedFile = nullptr;
    bool dpcInitialised = false;
};
