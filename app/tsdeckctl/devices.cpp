// tsdeckctl devices: boots the platform (machine file, kernel, card driver),
// the same boot as tsdeck's, and asks the card client and usbtx; a device
// that another process holds is shown as in use by it, not opened. Its own
// claims give way: a program that opens a card devices is measuring waits
// for the look to end, and the look ends early and says so.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/card_open_text.h"
#include "app/platform_boot.h"
#include "app/tsdeckctl/json_line.h"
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

// What the card captured while it measured, looked at after the capture
// stopped: the bytes read and the indicators they gave. Gives way to a
// program that wants the card.
struct StreamLook {
    uint64_t bytes = 0;
    TrCounts indicators{};
};

StreamLook LookAtStream() {
    StreamLook look;
    auto buffer = std::make_unique<uint8_t[]>(DMA_BLOCK_SIZE);
    TsStreamMonitor monitor;
    for (uint32_t blocks = 0; blocks < LOOK_BLOCKS && !DeviceClaimsWanted(); ++blocks) {
        const int n = CardRead(buffer.get(), DMA_BLOCK_SIZE);
        if (n <= 0 || static_cast<uint32_t>(n) > DMA_BLOCK_SIZE) break;
        monitor.Feed(buffer.get(), static_cast<size_t>(n));
        look.bytes += static_cast<uint64_t>(n);
    }
    if (look.bytes == 0) return look;
    monitor.End();
    look.indicators = monitor.Counts().indicators;
    return look;
}

// " P1 none in 8.4 MB", the first-priority indicators of the look; empty
// when nothing came.
std::string LookText(const StreamLook& look) {
    if (look.bytes == 0) return "";
    const std::string counts = TrCountsText(look.indicators, 1);
    char size[32];
    std::snprintf(size, sizeof size, " in %.1f MB", static_cast<double>(look.bytes) / 1e6);
    return "  " + (counts.empty() ? std::string("P1 none") : counts) + size;
}

// What the look found of one card, for the text line and the JSON alike.
struct CardSeen {
    enum State { InUse, OpenFailed, NotStarted, NotMeasured, Measured };
    int number = 0;  // from 1
    State state = OpenFailed;
    std::string text;  // InUse: who holds it; OpenFailed: the card client's text
    int hw = 0;
    uint32_t sw = 0;
    bool locked = false;
    int kbps = 0;
    StreamLook look;  // a locked input's
};

CardSeen LookAtCard(machine::Machine& machine, int i) {
    CardSeen c;
    c.number = i + 1;
    // The driver's interfaces come in the order of the machine's cards.
    if (auto holder = HeldElsewhere(machine, i)) {
        c.state = CardSeen::InUse;
        c.text = InUseText(*holder);
        return c;
    }
    const int rc = CardOpen(i);
    if (rc != 0) {
        // Claimed between the look and the open: say by whom.
        if (auto holder = HeldElsewhere(machine, i)) {
            c.state = CardSeen::InUse;
            c.text = InUseText(*holder);
        } else {
            c.text = CardOpenFailureText(rc, CARD_OPEN_FAILED_TEXT);
        }
        return c;
    }
    c.hw = CardHwVersion();
    c.sw = CardSwVersion();
    if (CardStart(true) != 0) {
        c.state = CardSeen::NotStarted;
        CardClose();
        return c;
    }
    if (!SettleUnlessWanted()) {
        CardStopTransfer();
        CardClose();
        c.state = CardSeen::NotMeasured;
        return c;
    }
    c.state = CardSeen::Measured;
    c.locked = CardInputLocked() != 0;
    c.kbps = CardInputRateKbps();
    CardStopTransfer();
    if (c.locked) c.look = LookAtStream();
    CardClose();
    return c;
}

void PrintCard(const CardSeen& c) {
    const unsigned hw = static_cast<unsigned>(c.hw);
    switch (c.state) {
    case CardSeen::InUse:
    case CardSeen::OpenFailed:
        std::printf("Device-%d  %s\n", c.number, c.text.c_str());
        break;
    case CardSeen::NotStarted:
        std::printf("Device-%d  H: %x S: %x  input: the card did not start\n", c.number, hw, c.sw);
        break;
    case CardSeen::NotMeasured:
        std::printf("Device-%d  H: %x S: %x  input: not measured (another program opened the card)\n", c.number, hw,
                    c.sw);
        break;
    case CardSeen::Measured:
        std::printf("Device-%d  H: %x S: %x  %s  %d.%03d Mbit/s%s\n", c.number, hw, c.sw,
                    c.locked ? "ASI Lock" : "ASI Unlock", c.kbps / 1000, c.kbps % 1000, LookText(c.look).c_str());
        break;
    }
}

// The versions as the text shows them, in hex; the input only when measured.
Json CardJson(const CardSeen& c) {
    static const char* const STATES[] = {"in_use", "open_failed", "not_started", "not_measured", "measured"};
    Json out = {{"device", c.number}, {"state", STATES[c.state]}};
    if (c.state == CardSeen::InUse) out["holder"] = c.text;
    if (c.state == CardSeen::OpenFailed) out["error"] = c.text;
    if (c.state >= CardSeen::NotStarted) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(c.hw));
        out["hw_version"] = hex;
        std::snprintf(hex, sizeof hex, "%x", c.sw);
        out["sw_version"] = hex;
    }
    if (c.state == CardSeen::Measured) {
        out["locked"] = c.locked;
        out["rate_kbps"] = c.kbps;
        // The look at a locked input: the bytes looked at and each
        // first-priority indicator's count, by the name the text gives it.
        if (c.look.bytes > 0) {
            Json p1 = Json::object();
            for (int i = 0; i < TR_FIRST_PRIORITY_INDICATORS; ++i)
                p1[TrIndicatorName(TrIndicatorAt(i))] = c.look.indicators[static_cast<size_t>(i)];
            out["looked_bytes"] = c.look.bytes;
            out["p1_errors"] = p1;
        }
    }
    return out;
}

// The USB output box, found as the player finds it: usbtx opens it and
// closes it again at once. "answers", "absent" or "in_use" with the holder.
std::pair<const char*, std::string> LookAtUsbBox(machine::Machine& machine) {
    if (machine::UsbBox* box = machine.Usb()) {
        if (auto holder = box->HeldElsewhere()) return {"in_use", InUseText(*holder)};
    }
    void* handle = nullptr;
    if (!OpenDevice(&handle, 0)) return {"absent", ""};
    CloseDevice(handle);
    return {"answers", ""};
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

int RunDevices(const VerbArgs& args) {
    SetClaimsGiveWay(true);
    std::string error;
    auto platform = PlatformBoot::Start(&error);
    if (!platform) {
        std::fprintf(stderr, "tsdeckctl devices: %s\n", error.c_str());
        return EXIT_FAILED;
    }
    const bool json = args.Has("--json");
    std::vector<CardSeen> cards;
    for (int i = 0; i < CardCount(); ++i) cards.push_back(LookAtCard(platform->Machine(), i));
    const auto [usbState, usbHolder] = LookAtUsbBox(platform->Machine());
    if (json) {
        const machine::MachineConfig& config = platform->Config();
        Json out = {{"machine", {{"source", config.source},
                                 {"origin", config.origin == machine::MachineFileOrigin::BuiltIn
                                                ? "built-in"
                                                : machine::MachineFileOriginText(config.origin)}}},
                    {"cards", Json::array()}};
        for (const CardSeen& c : cards) out["cards"].push_back(CardJson(c));
        out["usb"] = {{"state", usbState}};
        if (!usbHolder.empty()) out["usb"]["holder"] = usbHolder;
        std::fputs(JsonLine(out).c_str(), stdout);
    } else {
        ShowMachine(platform->Config());
        if (cards.empty()) std::puts("No found PCI device!");
        for (const CardSeen& c : cards) PrintCard(c);
        if (std::string(usbState) == "in_use") std::printf("USB Device-0  %s\n", usbHolder.c_str());
        else if (std::string(usbState) == "absent") std::puts("USB: No Found Play Device!");
        else std::puts("USB Device-0  the box answers");
    }
    std::fflush(stdout);
    return EXIT_OK;
}
