#include "card/card_client.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "card/card_device.h"
#include "card/output_pump.h"
#include "platform/user/setupapi.h"

std::atomic<uint32_t> StopFlag{1};
std::atomic<int32_t> SelectedDevice{-1};
std::atomic<uint32_t> DeviceOpen{0};

namespace {

// CardOpen, CardStart and CardClose: the play thread's end and the
// operator's Stop can both close at once, and a start must never run on a
// card that a close is taking apart.
std::mutex g_control;

// The handles and the calls that use them. A close marks the card closing
// (new calls are refused), waits until the calls in progress have left, and
// only then closes the handles; every call in progress is bounded.
std::mutex g_useMutex;
std::condition_variable g_usersLeft;
CardHandle g_card;
int g_users = 0;
std::atomic<bool> g_closing{false};

// A capture block armed and not read yet: the next CardRead waits for it
// instead of arming again, so a block is never lost or read while the card
// still writes it. Cleared by the reset in CardStart and by CardClose.
std::atomic<bool> g_readArmed{false};
// CardReads waiting on the card's event, which a close then signals (the
// output pump, which waits on the same event, has its own stop).
std::atomic<int> g_readsWaiting{0};

class CardUse {
public:
    CardUse()
    {
        std::lock_guard lock(g_useMutex);
        if (g_card.device && !g_closing.load(std::memory_order_relaxed)) {
            m_card = g_card;
            ++g_users;
        }
    }
    ~CardUse()
    {
        if (!m_card.device)
            return;
        std::lock_guard lock(g_useMutex);
        if (--g_users == 0)
            g_usersLeft.notify_all();
    }
    CardUse(const CardUse&) = delete;
    CardUse& operator=(const CardUse&) = delete;

    explicit operator bool() const { return m_card.device != nullptr; }
    HANDLE Device() const { return m_card.device; }
    HANDLE Event() const { return m_card.event; }

private:
    CardHandle m_card;
};

// The card's device interface with this index, opened for synchronous I/O
// with `access`; null on any failure. The detail buffer and the device set
// are freed on every path.
HANDLE OpenInterface(int index, DWORD access)
{
    HDEVINFO set = SetupDiGetClassDevsA(&CARD_INTERFACE_GUID, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return nullptr;
    HANDLE device = nullptr;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (SetupDiEnumDeviceInterfaces(set, nullptr, &CARD_INTERFACE_GUID, static_cast<DWORD>(index), &data)) {
        DWORD needed = 0;
        if (!SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &needed, nullptr) &&
            GetLastError() == ERROR_INSUFFICIENT_BUFFER && needed >= sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
            auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(std::calloc(1, needed));
            if (detail) {
                detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
                if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, needed, nullptr, nullptr)) {
                    HANDLE h = CreateFileA(detail->DevicePath, access,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                           FILE_ATTRIBUTE_NORMAL, nullptr);
                    if (h != INVALID_HANDLE_VALUE && h != nullptr)
                        device = h;
                }
                std::free(detail);
            }
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return device;
}

// Under g_control. Stop flags first (the pump and the puts see them at once),
// then cancel what the device still holds, join the pump, let other calls
// leave, and close the handles last.
void CloseLocked()
{
    OutputPumpRaiseStop();
    HANDLE device;
    HANDLE event;
    {
        std::lock_guard lock(g_useMutex);
        device = g_card.device;
        event = g_card.event;
        // Sequentially consistent with the waiting count below and in CardRead:
        // either the read sees the close or the close sees the read.
        g_closing.store(true);
    }
    if (device)
        CancelIoEx(device, nullptr);
    // A read waiting for its block sees the close at once (it looks at the
    // flag whenever the event releases it).
    if (event && g_readsWaiting.load() > 0)
        SetEvent(event);
    OutputPumpStop();
    CardHandle card;
    {
        std::unique_lock lock(g_useMutex);
        g_usersLeft.wait(lock, [] { return g_users == 0; });
        card = g_card;
        g_card = {};
        g_closing.store(false, std::memory_order_relaxed);
    }
    g_readArmed.store(false);
    if (card.device)
        CloseHandle(card.device);
    if (card.event)
        CloseHandle(card.event);
}

}  // namespace

int CardDeviceCommand(HANDLE device, uint32_t subCommand, uint32_t value)
{
    vexlor::RegCommand request{value, subCommand};
    DWORD returned = 0;
    if (!DeviceIoControl(device, vexlor::VEXLOR_IOCTL_INTCSR, &request, sizeof request, &request, sizeof request,
                         &returned, nullptr))
        return -1;
    return static_cast<int>(request.value);
}

int CardDeviceRegister(HANDLE device, uint32_t ioControlCode, uint32_t offset, uint32_t value)
{
    vexlor::RegAccess request{offset, value, 0};
    DWORD returned = 0;
    if (!DeviceIoControl(device, ioControlCode, &request, sizeof request, &request, sizeof request, &returned, nullptr))
        return -1;
    return static_cast<int>(request.result);
}

int CardCount()
{
    int count = 0;
    for (int i = 0; i < CARD_MAX_DEVICES; ++i) {
        // Counting asks for no access: a query handle neither claims the card
        // nor fails because another process is using it.
        HANDLE h = OpenInterface(i, 0);
        if (!h)
            break;
        CloseHandle(h);
        ++count;
    }
    return count;
}

int CardOpen(int index)
{
    if (index < 0 || index >= CARD_MAX_DEVICES)
        return -2;
    std::lock_guard control(g_control);
    CloseLocked();

    HANDLE device = OpenInterface(index, GENERIC_READ | GENERIC_WRITE);
    if (!device)
        return -2;
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!event) {
        CloseHandle(device);
        return -3;
    }
    // The driver takes the event's handle as one 32-bit word.
    vexlor::EventRegistration registration{static_cast<uint32_t>(reinterpret_cast<uintptr_t>(event))};
    DWORD returned = 0;
    if (!DeviceIoControl(device, vexlor::VEXLOR_IOCTL_SET_EVENT, &registration, sizeof registration, nullptr, 0,
                         &returned, nullptr)) {
        CloseHandle(device);
        CloseHandle(event);
        return -3;
    }
    if (CardDeviceCommand(device, vexlor::CARD_CMD_INIT_SDRAM, 0) == -1) {
        CloseHandle(device);
        CloseHandle(event);
        return -4;
    }
    std::lock_guard lock(g_useMutex);
    g_card = {device, event};
    return 0;
}

int CardClose()
{
    std::lock_guard control(g_control);
    CloseLocked();
    return 1;
}

int CardCommand(uint32_t subCommand, uint32_t value)
{
    CardUse use;
    return use ? CardDeviceCommand(use.Device(), subCommand, value) : -1;
}

int CardRegRead(uint32_t offset)
{
    CardUse use;
    return use ? CardDeviceRegister(use.Device(), vexlor::VEXLOR_IOCTL_REG_READ, offset, 0) : -1;
}

int CardRegWrite(uint32_t offset, uint32_t value)
{
    CardUse use;
    return use ? CardDeviceRegister(use.Device(), vexlor::VEXLOR_IOCTL_REG_WRITE, offset, value) : -1;
}

int CardStart(bool recordMode)
{
    std::lock_guard control(g_control);
    CardUse use;
    if (!use)
        return -1;
    // One pump at a time: two feeders would share one ring, and a DMA writer
    // left running would take the card's events from a capture.
    OutputPumpStop();

    const HANDLE device = use.Device();
    if (CardDeviceCommand(device, vexlor::CARD_CMD_SET_RUN, 0) == -1)
        return -1;
    CardDeviceRegister(device, vexlor::VEXLOR_IOCTL_REG_WRITE, vexlor::REG_RESET, 0);
    Sleep(1);
    CardDeviceRegister(device, vexlor::VEXLOR_IOCTL_REG_WRITE, vexlor::REG_RESET, 1);
    // The reset dropped any armed block; an interrupt of the earlier run that
    // arrives late must not release a wait of this one.
    g_readArmed.store(false);
    ResetEvent(use.Event());
    if (CardDeviceCommand(device, vexlor::CARD_CMD_SET_RUN, 1) == -1)
        return -1;
    CardDeviceRegister(device, vexlor::VEXLOR_IOCTL_REG_WRITE, vexlor::REG_DIRECTION, recordMode ? 1 : 0);
    if (!recordMode)
        OutputPumpStart(device, use.Event());
    return 0;
}

int CardStopTransfer()
{
    return CardCommand(vexlor::CARD_CMD_SET_RUN, 0) == -1 ? -1 : 0;
}

int CardRead(void* buffer, uint32_t length)
{
    CardUse use;
    if (!use)
        return -1;
    if (!g_readArmed.load()) {
        if (CardDeviceCommand(use.Device(), vexlor::CARD_CMD_ARM_READ, 0) == -1)
            return -1;
        g_readArmed.store(true);
    }
    // Bounded: the card may never answer (no input). The close releases
    // the wait through the event, so a slow stream's read sleeps until its
    // block is there.
    g_readsWaiting.fetch_add(1);
    const bool signalled = !g_closing.load() && WaitForSingleObject(use.Event(), CARD_READ_WAIT_MS) == WAIT_OBJECT_0;
    g_readsWaiting.fetch_sub(1);
    if (!signalled || g_closing.load(std::memory_order_relaxed))
        return 0;
    g_readArmed.store(false);
    DWORD got = 0;
    if (!ReadFile(use.Device(), buffer, length, &got, nullptr))
        return 0;
    return static_cast<int>(got);
}

int CardPutPlayData(const void* buffer, uint32_t length)
{
    return OutputPumpPut(buffer, length);
}

bool CardWaitPlayRoom(uint32_t length, uint32_t timeoutMs)
{
    return OutputPumpWaitRoom(length, timeoutMs);
}

int CardDrainPlayData(uint32_t timeoutMs)
{
    return OutputPumpDrain(timeoutMs);
}

uint64_t CardPlayedBytes()
{
    return OutputPumpPlayedBytes();
}

uint64_t CardUnderrunBytes()
{
    return OutputPumpUnderrunBytes();
}

uint64_t CardAcceptedBytes()
{
    return OutputPumpAcceptedBytes().load(std::memory_order_relaxed);
}

uint32_t CardRateRegisterValue(uint32_t kbps)
{
    // kbit/s to bytes per second; 64 bits so that a high rate is held at the
    // register's top instead of wrapping to a slow one.
    const uint64_t bytesPerSecond = static_cast<uint64_t>(kbps) * 1000 / 8;
    return bytesPerSecond > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(bytesPerSecond);
}

int CardSetRate(uint32_t kbps)
{
    OutputPumpBeforeRate(kbps);
    const int result = CardRegWrite(vexlor::REG_OUT_RATE, CardRateRegisterValue(kbps));
    if (result != -1)
        OutputPumpRateWritten(kbps);
    return result;
}

int CardSetRateAt(uint32_t kbps, uint64_t position)
{
    return OutputPumpSetRateAt(kbps, position, [](uint32_t rate) { return CardSetRate(rate); });
}

int CardHwVersion()
{
    return CardRegRead(vexlor::REG_HW_VERSION);
}

uint32_t CardSwVersion()
{
    return CARD_SW_VERSION;
}

// A failed status read (-1) is no lock and no rate, not a lock at the
// highest count.
int CardStatusLocked(int status)
{
    return status != -1 && (static_cast<uint32_t>(status) & 0x80000000u) ? 1 : 0;
}

int CardStatusRateKbps(int status)
{
    if (status == -1)
        return 0;
    const uint32_t count = static_cast<uint32_t>(status) & 0xFFFFu;
    return static_cast<int>(count * 3008u / 1000u);
}

int CardInputLocked()
{
    return CardStatusLocked(CardRegRead(vexlor::REG_IN_STATUS));
}

int CardInputRateKbps()
{
    return CardStatusRateKbps(CardRegRead(vexlor::REG_IN_STATUS));
}
