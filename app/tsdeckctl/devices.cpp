// tsdeckctl devices: boots the platform (machine file, kernel, card driver),
// the same boot as tsdeck's, and asks the card client and usbtx; a device
// that another process holds is shown as in use by it, not opened. Its own
// claims give way: a program that opens a card devices is measuring waits
// for the look to end, and the look ends early and says so.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "app/card_open_text.h"
#include "app/platform_boot.h"
#include "app/tsdeckctl/verbs.h"
#include "platform/user/file_claim.h"
#include "card/card_client.h"
#include "ts/ts_stream_monitor.h"
#include "usbtx/usbtx.h"

namespace {

// The card measures its input over half-second windows: after this long in
// capture direction, a full window has closed.
constexpr DWORD INPUT_SETTLE_MS = 1100;
// How often the settle looks whether a program wants the card.
constexpr DWORD WANTED_POLL_MS = 10;

// The look at a locked input's stream takes at most this many blocks of what
// the card captured while it measured: a few megabytes, a few milliseconds.
constexpr uint32_t LOOK_BLOCKS = 16;

// What devices shows for a failed CardOpen without a text of its own.
constexpr const char* CARD_OPEN_FAILED_TEXT = "PCI card initial failed.";

// A device whose binding another process holds is shown as in use, not
// opened: the open would be refused, and it is that process's.
std::optional<machine::BindingHolder> HeldElsewhere(machine::Machine& machine, int card) {
    if (card >= 0 && static_cast<size_t>(card) < machine.CardCount()) return machine.Card(card).HeldElsewhere();
    return std::nullopt;
}

std::string InUseText(const machine::BindingHolder& holder) {
    return "in use by " + holder.Text() + (holder.binding.empty() ? "" : " (" + holder.binding + ")");
}

// Waits for the input's measure; false as soon as a program wants the card.
bool SettleUnlessWanted() {
    for (DWORD waited = 0; waited < INPUT_SETTLE_MS; waited += WANTED_POLL_MS) {
        if (DeviceClaimsWanted()) return false;
        Sleep(WANTED_POLL_MS);
    }
    return !DeviceClaimsWanted();
}

// After the capture stopped: the first-priority indicators of what the card
// captured while it measured, as " P1 none in 8.4 MB"; empty when nothing
// came. Gives way to a program that wants the card.
std::string LookAtStream() {
    auto buffer = std::make_unique<uint8_t[]>(DMA_BLOCK_SIZE);
    TsStreamMonitor monitor;
    uint64_t bytes = 0;
    for (uint32_t blocks = 0; blocks < LOOK_BLOCKS && !DeviceClaimsWanted(); ++blocks) {
        const int n = CardRead(buffer.get(), DMA_BLOCK_SIZE);
        if (n <= 0 || static_cast<uint32_t>(n) > DMA_BLOCK_SIZE) break;
        monitor.Feed(buffer.get(), static_cast<size_t>(n));
        bytes += static_cast<uint64_t>(n);
    }
    if (bytes == 0) return "";
    monitor.End();
    const std::string counts = TrCountsText(monitor.Counts().indicators, 1);
    char size[32];
    std::snprintf(size, sizeof size, " in %.1f MB", static_cast<double>(bytes) / 1e6);
    return "  " + (counts.empty() ? std::string("P1 none") : counts) + size;
}

void ListCards(machine::Machine& machine) {
    const int count = CardCount();
    if (count == 0) {
        std::puts("No found PCI device!");
        return;
    }
    for (int i = 0; i < count; ++i) {
        // The driver's interfaces come in the order of the machine's cards.
        if (auto holder = HeldElsewhere(machine, i)) {
            std::printf("Device-%d  %s\n", i + 1, InUseText(*holder).c_str());
            continue;
        }
        const int rc = CardOpen(i);
        if (rc != 0) {
            // Claimed between the look and the open: say by whom.
            if (auto holder = HeldElsewhere(machine, i)) {
                std::printf("Device-%d  %s\n", i + 1, InUseText(*holder).c_str());
                continue;
            }
            std::printf("Device-%d  %s\n", i + 1, CardOpenFailureText(rc, CARD_OPEN_FAILED_TEXT));
            continue;
        }
        const int hw = CardHwVersion();
        const uint32_t sw = CardSwVersion();
        if (CardStart(true) != 0) {
            std::printf("Device-%d  H: %x S: %x  input: the card did not start\n", i + 1, static_cast<unsigned>(hw), sw);
            CardClose();
            continue;
        }
        if (!SettleUnlessWanted()) {
            CardStopTransfer();
            CardClose();
            std::printf("Device-%d  H: %x S: %x  input: not measured (another program opened the card)\n", i + 1,
                        static_cast<unsigned>(hw), sw);
            continue;
        }
        const int locked = CardInputLocked();
        const int kbps = CardInputRateKbps();
        CardStopTransfer();
        const std::string look = locked ? LookAtStream() : "";
        CardClose();
        std::printf("Device-%d  H: %x S: %x  %s  %d.%03d Mbit/s%s\n", i + 1, static_cast<unsigned>(hw), sw,
                    locked ? "ASI Lock" : "ASI Unlock", kbps / 1000, kbps % 1000, look.c_str());
    }
}

// The USB output box, found as the player finds it: usbtx opens it and
// closes it again at once.
void ListUsbBox(machine::Machine& machine) {
    if (machine::UsbBox* box = machine.Usb()) {
        if (auto holder = box->HeldElsewhere()) {
            std::printf("USB Device-0  %s\n", InUseText(*holder).c_str());
            return;
        }
    }
    void* handle = nullptr;
    if (!OpenDevice(&handle, 0)) {
        std::puts("USB: No Found Play Device!");
        return;
    }
    CloseDevice(handle);
    std::puts("USB Device-0  the box answers");
}

// Which machine file the lookup chose, so that "why this card?" has an
// answer on the first line.
void ShowMachine(const machine::MachineConfig& config) {
    if (config.origin == machine::MachineFileOrigin::BuiltIn)
        std::printf("Machine: %s\n", config.source.c_str());
    else
        std::printf("Machine: %s (%s)\n", config.source.c_str(), machine::MachineFileOriginText(config.origin));
}

}  // namespace

int RunDevices(const VerbArgs&) {
    SetClaimsGiveWay(true);
    std::string error;
    auto platform = PlatformBoot::Start(&error);
    if (!platform) {
        std::fprintf(stderr, "tsdeckctl devices: %s\n", error.c_str());
        return EXIT_FAILED;
    }
    ShowMachine(platform->Config());
    ListCards(platform->Machine());
    ListUsbBox(platform->Machine());
    std::fflush(stdout);
    return EXIT_OK;
}
