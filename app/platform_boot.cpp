#include "app/platform_boot.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "card/card_client.h"
#include "machine/binding_claim.h"
#include "platform/kernel/kernel.h"
#include "platform/usb/ezusb_driver.h"
#include "platform/user/module_path.h"

namespace {
// The machine booted in this process, for the dialogs' lines on who holds a
// card; set while the platform runs.
std::atomic<machine::Machine*> g_booted{nullptr};
}  // namespace

namespace {

// The card's driver: a module next to the program (the build tree), else in
// lib/tsdeck beside the program's bin directory (an installed tree).
constexpr const char* CARD_DRIVER_MODULE = "libvexlor.so";
constexpr const char* CARD_DRIVER_INSTALLED = "/../lib/tsdeck/libvexlor.so";
constexpr const char* CARD_DRIVER_SERVICE = "vexlor";

std::string CardDriverModule()
{
    const std::string programDirectory = platform::ModuleDirectory();
    if (access((programDirectory + "/" + CARD_DRIVER_MODULE).c_str(), R_OK) == 0)
        return CARD_DRIVER_MODULE;
    const std::string installed = programDirectory + CARD_DRIVER_INSTALLED;
    return access(installed.c_str(), R_OK) == 0 ? installed : CARD_DRIVER_MODULE;
}

}  // namespace

PlatformBoot::PlatformBoot()
{
    machine::MachineConfig config;
    try {
        config = machine::LoadMachineConfig(platform::ModuleDirectory());
    } catch (const machine::MachineConfigError& e) {
        throw PlatformBootError(e.what());
    }
    Boot(config);
}

PlatformBoot::PlatformBoot(const machine::MachineConfig& config)
{
    Boot(config);
}

void PlatformBoot::Boot(const machine::MachineConfig& config)
{
    if (KernelRunning())
        throw PlatformBootError("the platform is already running in this process");
    try {
        // Opens every binding before a card is plugged in; throws with the
        // file, line and key when a binding cannot be opened.
        m_machine = std::make_unique<machine::Machine>(config);
    } catch (const machine::MachineConfigError& e) {
        throw PlatformBootError(e.what());
    }
    KernelConfig kernel;
    kernel.modules.push_back({machine::CARD_HARDWARE_ID, CardDriverModule(), CARD_DRIVER_SERVICE});
    // The generic USB driver: \\.\EZUSB-0 opens while the machine's box is plugged in.
    kernel.drivers.push_back(EzusbDriverConfig());
    const NTSTATUS status = KernelStart(kernel);
    if (!NT_SUCCESS(status)) {
        m_machine.reset();
        char text[96];
        std::snprintf(text, sizeof text, "the kernel did not start (status 0x%08X)", static_cast<unsigned>(status));
        throw PlatformBootError(text);
    }
    g_booted.store(m_machine.get());
}

PlatformBoot::~PlatformBoot()
{
    // A card still open has its pump threads running on the driver: end
    // them while the driver is there to answer.
    CardClose();
    // The driver lets go of the cards before they leave the bus.
    KernelStop();
    g_booted.store(nullptr);
    m_machine.reset();
}

std::unique_ptr<PlatformBoot> PlatformBoot::Start(std::string* error)
{
    try {
        return std::make_unique<PlatformBoot>();
    } catch (const std::exception& e) {
        if (error)
            *error = e.what();
        return nullptr;
    }
}

bool DeviceClaimsWanted() { return machine::ClaimsWanted(); }

std::string CardHolderLine(int card) {
    machine::Machine* booted = g_booted.load();
    if (!booted || card < 0 || static_cast<size_t>(card) >= booted->CardCount()) return "";
    auto holder = booted->Card(card).HeldElsewhere();
    if (!holder) return "";
    return "Held by " + holder->Text() + (holder->binding.empty() ? "" : " (" + holder->binding + ")");
}
