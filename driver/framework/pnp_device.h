// The PnP device class a function driver derives from. It owns the gate in
// front of every request (a hold per request; the PnP and power state
// checks for ordinary requests), the requests held back while the device
// cannot take them, the PnP and power handling, and the device's interface.
//
// Holds: every request that reaches the device takes one; whoever completes
// the request releases it exactly once with ReleaseHold (a second release,
// or a hold never released by the time the device is removed, is reported
// to the verifier). Stop and removal wait until the others have drained.
//
// The derived object lives in the device object's extension (see
// DriverClass::CreateDevice); its virtual operations below are the driver's
// slots, in this order. An operation the driver does not override completes
// its request with STATUS_NOT_IMPLEMENTED.
#pragma once

#include <atomic>
#include <unordered_map>

#include "driver/framework/resources.h"

namespace fw {

// What happens to ordinary requests while the device cannot take them.
enum class PnpPolicy { Standard /* hold them */, FailWhenNotStarted };
enum class PowerPolicy { Standard };

class PnpDevice {
public:
    // Registers a device interface of the class for the physical device
    // (enabled while the device is started); ConstructorStatus tells.
    PnpDevice(PDEVICE_OBJECT device, PDEVICE_OBJECT physicalDevice, const GUID* interfaceClass);
    virtual ~PnpDevice();
    PnpDevice(const PnpDevice&) = delete;
    PnpDevice& operator=(const PnpDevice&) = delete;

    // ---- the driver's slots ----
    virtual NTSTATUS Create(PIRP irp);
    virtual NTSTATUS Close(PIRP irp);
    virtual NTSTATUS Read(PIRP irp);
    virtual NTSTATUS Write(PIRP irp);
    virtual NTSTATUS DeviceControl(PIRP irp);
    virtual NTSTATUS CleanUp(PIRP irp);
    virtual NTSTATUS SystemControl(PIRP irp);
    virtual void StartIo(PIRP irp);
    virtual NTSTATUS OnStartDevice(PIRP irp);
    virtual NTSTATUS OnStopDevice(PIRP irp);
    virtual NTSTATUS OnRemoveDevice(PIRP irp);
    virtual NTSTATUS DefaultPnp(PIRP irp);
    virtual NTSTATUS DefaultPower(PIRP irp);
    virtual NTSTATUS OnDevicePowerUp(PIRP irp);
    virtual NTSTATUS OnDeviceSleep(PIRP irp);
    // Surprise removal releases what removal releases; the remove request
    // follows later (it calls OnRemoveDevice again).
    virtual NTSTATUS OnSurpriseRemoval(PIRP irp) { return OnRemoveDevice(irp); }

    // ---- services ----
    NTSTATUS ConstructorStatus() const { return m_constructorStatus; }
    PDEVICE_OBJECT DeviceObject() const { return m_device; }
    PDEVICE_OBJECT PhysicalDevice() const { return m_physical; }
    // Which device below PnP requests go to (the driver's attachment).
    void SetLowerDevice(LowerDevice* lower) { m_lower = lower; }
    void SetPnpPolicy(PnpPolicy policy) { m_pnpPolicy = policy; }
    void SetPowerPolicy(PowerPolicy policy) { m_powerPolicy = policy; }
    // Releases the hold `irp` took at the gate. Any level up to dispatch.
    void ReleaseHold(PIRP irp);
    void SetPowerState(DEVICE_POWER_STATE state) { m_powerState.store(state); }
    // Completes with the status and Information (no boost).
    static void Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);

protected:
    // A derived constructor whose own part fails (it cannot attach, say)
    // reports it here, so that ConstructorStatus tells and AddDevice fails.
    void FailConstruction(NTSTATUS status) { m_constructorStatus = status; }

public:
    // ---- entry from the driver object (DriverClass) ----
    static PnpDevice* FromDeviceObject(PDEVICE_OBJECT device);
    static NTSTATUS DispatchRoutine(PDEVICE_OBJECT device, PIRP irp);
    static void StartIoRoutine(PDEVICE_OBJECT device, PIRP irp);
    // Runs the destructor in place and deletes the device object.
    static void Destroy(PnpDevice* device);

private:
    enum : unsigned { STOP_PENDING = 1, REMOVE_PENDING = 2, REMOVED = 4, STARTED = 8, SURPRISE_REMOVED = 16,
                      POWER_TRANSITION = 32 };

    unsigned State() const { return m_state.load(std::memory_order_acquire); }
    // State changes happen under the cancel lock, so that a request being
    // held cannot miss the processing of the held queue.
    void SetState(unsigned bits, bool on);
    void TakeHold(PIRP irp);
    void WaitHolds(LONG target);
    NTSTATUS Dispatch(PIRP irp, bool* destroy);
    NTSTATUS Gate(PIRP irp);
    NTSTATUS Handler(PIRP irp);
    NTSTATUS DispatchCreate(PIRP irp);
    NTSTATUS DispatchClose(PIRP irp);
    NTSTATUS DispatchCleanUp(PIRP irp);
    NTSTATUS DispatchPnp(PIRP irp, bool* destroy);
    NTSTATUS DispatchPower(PIRP irp);
    NTSTATUS SetDevicePower(PIRP irp);
    NTSTATUS PowerUpAndWait();
    // Held requests: hold, take all back (fail or re-gate), cancel a file's.
    NTSTATUS HoldRequest(PIRP irp);
    void ProcessHeld(bool fail);
    void CancelHeldOfFile(PFILE_OBJECT file);
    static void HeldCancelRoutine(PDEVICE_OBJECT device, PIRP irp);
    // Requests waiting in the device queue (not the current one): cancelled.
    void CancelQueued();
    void EnableInterface(bool enable);
    void QueryCapabilities();
    NTSTATUS NotImplemented(PIRP irp);

    PDEVICE_OBJECT m_device;
    PDEVICE_OBJECT m_physical;
    LowerDevice* m_lower = nullptr;
    NTSTATUS m_constructorStatus = STATUS_SUCCESS;
    UNICODE_STRING m_interfaceName{};
    PnpPolicy m_pnpPolicy = PnpPolicy::Standard;
    PowerPolicy m_powerPolicy = PowerPolicy::Standard;
    std::atomic<unsigned> m_state{0};
    std::atomic<DEVICE_POWER_STATE> m_powerState{PowerDeviceD0};
    DEVICE_CAPABILITIES m_capabilities{};

    // Holds: the count starts with the device's own hold, released at removal.
    // Holds are released at dispatch level (StartIo, DPCs, cancel routines),
    // so nothing here may sleep: the count changes by interlocked operations,
    // and the holders and the count's events under a spin lock.
    std::atomic<LONG> m_holdCount{1};
    KEVENT m_oneHoldLeft;   // signalled at 1, reset at 2
    KEVENT m_noHoldLeft;    // signalled at 0
    KSPIN_LOCK m_holdLock = 0;  // the holders below, and the count's events
    std::unordered_map<PIRP, int> m_holders;

    std::atomic<LONG> m_openCount{0};
    KMUTEX m_deviceMutex;  // create, close, removal
    LIST_ENTRY m_held;     // HeldQueue, under the cancel lock
};

}  // namespace fw
