/*
 * Builds and tears down an emulated machine and kernel for each test, and finds the card
 * interfaces a test can open. Boot creates the machine unless AddCard already has, plugs in one
 * card per CardSetup, writes the driver parameters to the registry, sets the faults and starts the
 * kernel. Shutdown stops the kernel before the machine is destroyed and then clears the registry
 * and debug log. m_outputs is indexed like the machine's cards and holds a MemoryOutput pointer or
 * null for each card.
 */
#include "tests/support/stack_fixture.h"

#include <vector>

#include "driver/vexlor_ioctl.h"
#include "platform/user/setupapi.h"

namespace testsupport {

std::string VexlorParametersKey() { return KernelServiceKeyPath("vexlor") + "\\Parameters"; }

machine::AsiCard& StackFixture::AddCard(machine::CardOptions options) {
    if (!m_machine) m_machine = std::make_unique<machine::Machine>();
    // A null entry keeps m_outputs indexed like the cards, since a card built in code has no kept
    // output.
    m_outputs.push_back(nullptr);
    return m_machine->AddCard(std::move(options));
}

void StackFixture::Boot(const BootOptions& options) {
    // A failed ASSERT returns from this void function, so a second Boot changes nothing.
    ASSERT_FALSE(m_booted) << "Boot twice";
    if (!m_machine) m_machine = std::make_unique<machine::Machine>();
    for (const CardSetup& cardSetup : options.cards) {
        machine::CardOptions card;
        card.hwVersion = cardSetup.hwVersion;
        card.pace = cardSetup.pace;
        card.input = machine::OpenInput(machine::ParseInputBinding(cardSetup.input));
        machine::MemoryOutput* memory = nullptr;
        if (cardSetup.memoryOutput) {
            auto output = std::make_unique<machine::MemoryOutput>();
            // The pointer is taken before the move, since output is empty afterwards.
            memory = output.get();
            card.output = std::move(output);
        }
        m_outputs.push_back(memory);
        m_machine->AddCard(std::move(card));
    }
    for (const auto& [name, value] : options.parameters) RegistrySetDword(VexlorParametersKey(), name, value);
    KernelSetFaults(options.faults);
    KernelConfig config;
    if (options.loadDriver) config.modules.push_back({machine::CARD_HARDWARE_ID, "libvexlor.so", "vexlor"});
    // On failure the assert returns before m_booted is set, so Shutdown does not stop a kernel
    // that never started.
    ASSERT_EQ(KernelStart(config), STATUS_SUCCESS);
    m_booted = true;
}

void StackFixture::Shutdown() {
    if (m_booted) KernelStop();
    m_booted = false;
    m_outputs.clear();
    m_machine.reset();
    RegistryClear();
    DbgLogClear();
}

void StackFixture::TearDown() { Shutdown(); }

std::vector<std::string> StackFixture::CardPaths() {
    // Copies the driver's interface GUID, field by field, into the platform GUID type that
    // SetupAPI takes.
    const GUID guid = {vexlor::VEXLOR_INTERFACE_GUID.data1, vexlor::VEXLOR_INTERFACE_GUID.data2,
                       vexlor::VEXLOR_INTERFACE_GUID.data3,
                       {vexlor::VEXLOR_INTERFACE_GUID.data4[0], vexlor::VEXLOR_INTERFACE_GUID.data4[1],
                        vexlor::VEXLOR_INTERFACE_GUID.data4[2], vexlor::VEXLOR_INTERFACE_GUID.data4[3],
                        vexlor::VEXLOR_INTERFACE_GUID.data4[4], vexlor::VEXLOR_INTERFACE_GUID.data4[5],
                        vexlor::VEXLOR_INTERFACE_GUID.data4[6], vexlor::VEXLOR_INTERFACE_GUID.data4[7]}};
    std::vector<std::string> paths;
    HDEVINFO set = SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return paths;
    for (DWORD i = 0;; ++i) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &guid, i, &data)) break;
        DWORD size = 0;
        // This first call only reports the needed size; it is expected to fail with no buffer, so
        // its result is ignored.
        SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &size, nullptr);
        std::vector<char> buffer(size);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
        // SetupAPI wants cbSize to be the fixed struct size, not the size of the whole buffer.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, size, nullptr, nullptr)) paths.push_back(detail->DevicePath);
    }
    SetupDiDestroyDeviceInfoList(set);
    return paths;
}

HANDLE StackFixture::OpenCard(size_t index) {
    const std::vector<std::string> paths = CardPaths();
    // An index past the enumerated interfaces gives the same result as a failed open.
    if (index >= paths.size()) return INVALID_HANDLE_VALUE;
    return CreateFileA(paths[index].c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace testsupport
