// Drives the vexlor driver through its user interface with arbitrary
// requests: control codes (the card's eleven and any other), input and output
// lengths, buffers and offsets into them, interleaved with reads, writes,
// cancels, close and reopen. The kernel, the driver module and one emulated
// card are booted once, on the first input, and serve every input after it.
//
// Checked after each input: nothing crashed or tripped a sanitizer; every
// request has ended once its handle is closed; the verifier reported nothing;
// the driver touched no port outside its card's range; the handle table is
// back where it was.
//
// Requests that may wait for the card (reads, writes, the DMA transfers) run
// on one helper thread, since the user layer's I/O is synchronous; the input
// waits for them only a few milliseconds, then cancels or closes. Every wait
// is bounded, so one input cannot hang the run.
#include <fuzzer/FuzzedDataProvider.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/vexlor_ioctl.h"
#include "machine/machine.h"
#include "platform/kernel/bus.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_test.h"
#include "platform/user/setupapi.h"
#include "platform/user/win32.h"

namespace {

using namespace vexlor;

constexpr uint32_t CODES[] = {
    VEXLOR_IOCTL_DMAHEADADD,    VEXLOR_IOCTL_INTCSR,         VEXLOR_IOCTL_INDIRECT_WRITE_READ,
    VEXLOR_IOCTL_SET_EVENT,     VEXLOR_IOCTL_DMAREAD,        VEXLOR_IOCTL_DMAWRITE,
    VEXLOR_IOCTL_INDIRECT_READ, VEXLOR_IOCTL_INDIRECT_WRITE, VEXLOR_IOCTL_SETFILEPOINTER,
    VEXLOR_IOCTL_REG_WRITE,     VEXLOR_IOCTL_REG_READ,
};

// Transfers stay small so that an input costs little; the card's block size
// is far above this, so short transfers and partial blocks are what is driven.
constexpr size_t MAX_TRANSFER = 64 * 1024;
constexpr size_t MAX_BUFFERED = 64;
// How long an input lets a waiting request run before it moves on.
constexpr int MAX_LINGER_MS = 1;
// How long a request may take to end once cancelled or closed: far more than
// it needs; beyond it the request is taken as left pending.
constexpr auto END_LIMIT = std::chrono::seconds(5);

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "driver_fuzz: %s\n", what.c_str());
    std::abort();
}

std::string CardPath() {
    const GUID guid = {VEXLOR_INTERFACE_GUID.data1, VEXLOR_INTERFACE_GUID.data2, VEXLOR_INTERFACE_GUID.data3,
                       {VEXLOR_INTERFACE_GUID.data4[0], VEXLOR_INTERFACE_GUID.data4[1], VEXLOR_INTERFACE_GUID.data4[2],
                        VEXLOR_INTERFACE_GUID.data4[3], VEXLOR_INTERFACE_GUID.data4[4], VEXLOR_INTERFACE_GUID.data4[5],
                        VEXLOR_INTERFACE_GUID.data4[6], VEXLOR_INTERFACE_GUID.data4[7]}};
    std::string path;
    HDEVINFO set = SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return path;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (SetupDiEnumDeviceInterfaces(set, nullptr, &guid, 0, &data)) {
        DWORD size = 0;
        SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &size, nullptr);
        std::vector<char> buffer(size);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, size, nullptr, nullptr)) path = detail->DevicePath;
    }
    SetupDiDestroyDeviceInfoList(set);
    return path;
}

// One helper thread that carries out the requests that may wait.
class Helper {
public:
    Helper() : m_thread([this] { Run(); }) {}
    ~Helper() {
        {
            std::lock_guard lock(m_mutex);
            m_quit = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    bool Busy() {
        std::lock_guard lock(m_mutex);
        return static_cast<bool>(m_job) || m_running;
    }
    void Start(std::function<void()> job) {
        {
            std::lock_guard lock(m_mutex);
            m_job = std::move(job);
        }
        m_wake.notify_all();
    }
    // True when the helper is idle within the limit.
    template <class Duration>
    bool WaitIdle(Duration limit) {
        std::unique_lock lock(m_mutex);
        return m_idle.wait_for(lock, limit, [this] { return !m_job && !m_running; });
    }

private:
    void Run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_quit || m_job; });
            if (m_quit) return;
            std::function<void()> job = std::move(m_job);
            m_job = nullptr;
            m_running = true;
            lock.unlock();
            job();
            lock.lock();
            m_running = false;
            m_idle.notify_all();
        }
    }
    std::mutex m_mutex;
    std::condition_variable m_wake, m_idle;
    std::function<void()> m_job;
    bool m_running = false;
    bool m_quit = false;
    std::thread m_thread;
};

struct Stack {
    std::unique_ptr<machine::Machine> machine;
    std::string path;
    HANDLE event = nullptr;
    uint64_t unownedPorts = 0;
    size_t openHandles = 0;
    std::unique_ptr<Helper> helper;
    // The helper is about to call, and the debug log's size just before.
    std::atomic<bool> dispatched{false};
    // What the driver traces on the helper's kind of request (this thread
    // never sends that kind), and how often it was there before.
    const char* marker = "";
    std::atomic<size_t> markerBefore{0};
};

Stack& Boot() {
    static Stack* stack = [] {
        auto* s = new Stack;
        VfSetMode(VfMode::Record);
        s->machine = std::make_unique<machine::Machine>();
        machine::CardOptions card;
        // A paced generator: short transfers from the card end within an
        // input, long ones wait and are cancelled.
        card.input = machine::OpenInput(machine::ParseInputBinding("generator:213"));
        s->machine->AddCard(std::move(card));
        KernelConfig config;
        config.modules.push_back({machine::CARD_HARDWARE_ID, "libvexlor.so", "vexlor"});
        if (KernelStart(config) != STATUS_SUCCESS) Fail("the kernel did not start");
        s->path = CardPath();
        if (s->path.empty()) Fail("no card interface after boot (is libvexlor.so next to the program?)");
        s->event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        s->helper = std::make_unique<Helper>();
        s->unownedPorts = bus::UnownedPortAccesses();
        s->openHandles = KernelOpenHandles();
        VfTakeReports();
        DbgLogClear();
        // The platform's threads must be stopped before its statics go.
        std::atexit([] {
            Stack& t = Boot();
            t.helper.reset();
            KernelStop();
            t.machine.reset();
        });
        return s;
    }();
    return *stack;
}

HANDLE Open(const Stack& s) {
    return CreateFileA(s.path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Buffers that outlive a request the helper runs: the input's own storage.
struct Buffers {
    std::vector<uint8_t> in, out;
};

uint32_t PickCode(FuzzedDataProvider& p) {
    if (p.ConsumeBool()) return CODES[p.ConsumeIntegralInRange<size_t>(0, std::size(CODES) - 1)];
    // Any other code; often the card's device type and a neighbouring function.
    if (p.ConsumeBool()) return VexlorCode(p.ConsumeIntegralInRange<uint32_t>(0x7F0, 0x81F), p.ConsumeIntegralInRange<uint32_t>(0, 3));
    return p.ConsumeIntegral<uint32_t>();
}

// A buffer of the chosen length, filled from the input, or none.
uint8_t* Fill(FuzzedDataProvider& p, std::vector<uint8_t>& v, size_t length, Stack& s) {
    if (length == 0 && p.ConsumeBool()) {
        v.clear();
        return nullptr;
    }
    v.assign(length + 8, 0);
    const size_t offset = p.ConsumeIntegralInRange<size_t>(0, 8);  // unaligned starts as well
    std::vector<uint8_t> bytes = p.ConsumeBytes<uint8_t>(length);
    std::copy(bytes.begin(), bytes.end(), v.begin() + offset);
    // The sub-commands that strobe a line write the delay register a million
    // times (the card's timing); they are straight-line and would make one
    // input cost seconds, so the fuzzer drives the others.
    if (length >= 8 && offset + 8 <= v.size()) {
        uint32_t sub;
        std::memcpy(&sub, v.data() + offset + 4, 4);
        if (sub == CARD_CMD_STROBE_OUT_RATE || sub == CARD_CMD_CYCLE_AUX_MASK) {
            sub = 0x100 | sub;
            std::memcpy(v.data() + offset + 4, &sub, 4);
        }
    }
    // The event registration names a real event now and then.
    if (length >= 4 && p.ConsumeIntegralInRange<int>(0, 3) == 0) {
        const uint32_t handle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s.event));
        std::memcpy(v.data() + offset, &handle, 4);
    }
    return v.data() + offset;
}

void Linger(FuzzedDataProvider& p, Helper& helper) {
    const int ms = p.ConsumeIntegralInRange<int>(0, MAX_LINGER_MS);
    helper.WaitIdle(std::chrono::milliseconds(ms));
}

size_t Occurrences(const std::string& text, const char* what) {
    size_t n = 0;
    const size_t length = std::strlen(what);
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + length)) ++n;
    return n;
}

// Closes the handle and checks that whatever it had in progress ended.
//
// A request the helper has started but that has not reached the driver yet
// can arrive after the handle's clean-up, and then nothing ends it: the user
// layer lets a call that found its handle finish. That is a race of the
// caller (closing a handle while another thread starts I/O on it), not of the
// driver, so the close waits until the driver has the request: its dispatch
// routine has traced its entry.
void Close(Stack& s, HANDLE& h) {
    if (h == INVALID_HANDLE_VALUE) return;
    if (s.helper->Busy()) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (s.helper->Busy() && !s.dispatched.load() && std::chrono::steady_clock::now() < end)
            std::this_thread::yield();
        while (s.helper->Busy() && Occurrences(DbgLogRead(), s.marker) <= s.markerBefore.load() &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::yield();
    }
    // With DRIVER_FUZZ_CANCEL_BEFORE_CLOSE set, the close cancels first, as a
    // careful caller does: that runs past a clean-up that misses a transfer
    // still being set up (see docs/fuzzing.md) to look for other faults.
    static const bool cancelFirst = std::getenv("DRIVER_FUZZ_CANCEL_BEFORE_CLOSE") != nullptr;
    if (cancelFirst) CancelIoEx(h, nullptr);
    if (!CloseHandle(h)) Fail("CloseHandle failed on an open card handle");
    h = INVALID_HANDLE_VALUE;
    if (!s.helper->WaitIdle(END_LIMIT)) {
        const std::string log = DbgLogRead();
        Fail("a request was left pending after its handle was closed; the log's end:\n" +
             log.substr(log.size() > 3000 ? log.size() - 3000 : 0));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Stack& s = Boot();
    FuzzedDataProvider p(data, size);
    auto buffers = std::make_shared<Buffers>();
    HANDLE h = Open(s);
    if (h == INVALID_HANDLE_VALUE) Fail("the card does not open");

    for (int step = 0; step < 32 && p.remaining_bytes() > 0; ++step) {
        switch (p.ConsumeIntegralInRange<int>(0, 9)) {
        case 0:
        case 1:
        case 2: {  // a control request that does not wait: on this thread
            if (h == INVALID_HANDLE_VALUE) break;
            uint32_t code = PickCode(p);
            if (code == VEXLOR_IOCTL_DMAREAD || code == VEXLOR_IOCTL_DMAWRITE) code = VEXLOR_IOCTL_REG_READ;
            const size_t inLength = p.ConsumeIntegralInRange<size_t>(0, MAX_BUFFERED);
            const size_t outLength = p.ConsumeIntegralInRange<size_t>(0, MAX_BUFFERED);
            std::vector<uint8_t> in, out;
            uint8_t* inPtr = Fill(p, in, inLength, s);
            uint8_t* outPtr = p.ConsumeBool() ? inPtr : Fill(p, out, outLength, s);
            const DWORD outSize = static_cast<DWORD>(outPtr == inPtr ? std::min(inLength, outLength) : outLength);
            DWORD bytes = 0;
            if (DeviceIoControl(h, code, inPtr, inPtr ? static_cast<DWORD>(inLength) : 0, outPtr, outPtr ? outSize : 0,
                                &bytes, nullptr) &&
                bytes > (outPtr ? outSize : 0))
                Fail("a control request returned more bytes than its output holds");
            break;
        }
        case 3:
        case 4: {  // a request that may wait: a transfer, a read or a write, on the helper
            if (h == INVALID_HANDLE_VALUE || s.helper->Busy()) break;
            const int kind = p.ConsumeIntegralInRange<int>(0, 3);
            const size_t length = p.ConsumeIntegralInRange<size_t>(0, MAX_TRANSFER);
            buffers->out.assign(length + 8, 0);
            const size_t offset = p.ConsumeIntegralInRange<size_t>(0, 8);
            uint8_t* buffer = buffers->out.data() + offset;
            const DWORD n = static_cast<DWORD>(length);
            static const char* const MARKERS[] = {"Code=0x222012", "Code=0x222015", "Entering VexlorDevice::Read,",
                                                   "Entering VexlorDevice::Write,"};
            s.dispatched = false;
            s.marker = MARKERS[kind];
            s.helper->Start([&s, h, kind, buffer, n, buffers] {
                s.markerBefore = Occurrences(DbgLogRead(), s.marker);
                s.dispatched = true;
                DWORD bytes = 0;
                bool ok = false;
                switch (kind) {
                case 0: ok = DeviceIoControl(h, VEXLOR_IOCTL_DMAREAD, nullptr, 0, buffer, n, &bytes, nullptr); break;
                case 1: ok = DeviceIoControl(h, VEXLOR_IOCTL_DMAWRITE, nullptr, 0, buffer, n, &bytes, nullptr); break;
                case 2: ok = ReadFile(h, buffer, n, &bytes, nullptr); break;
                default: ok = WriteFile(h, buffer, n, &bytes, nullptr); break;
                }
                if (ok && bytes > n) Fail("a transfer returned more bytes than its buffer holds");
            });
            Linger(p, *s.helper);
            break;
        }
        case 5:  // let what runs go on a little
            Linger(p, *s.helper);
            break;
        case 6:
            if (h != INVALID_HANDLE_VALUE) CancelIoEx(h, nullptr);
            break;
        case 7:  // the card's event, with a short bounded wait
            WaitForSingleObject(s.event, p.ConsumeIntegralInRange<DWORD>(0, 1));
            break;
        case 8:
        case 9:  // close, and open again
            Close(s, h);
            if (p.ConsumeBool()) {
                h = Open(s);
                if (h == INVALID_HANDLE_VALUE) Fail("the card does not open again");
            }
            break;
        }
    }
    Close(s, h);

    const std::vector<std::string> reports = VfTakeReports();
    if (!reports.empty()) Fail("verifier: " + reports.front());
    if (bus::UnownedPortAccesses() != s.unownedPorts) Fail("the driver reached a port outside its card's range");
    if (KernelOpenHandles() != s.openHandles) Fail("handles left open after the input");
    ResetEvent(s.event);
    DbgLogClear();
    return 0;
}
