// A test fixture that boots the whole stack: an emulated machine with the
// cards a test asks for, the kernel with the vexlor driver module, and
// helpers to open a card through its device interface. TearDown stops the
// kernel (every handle closed, every device removed) and then the machine.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_test.h"
#include "platform/user/win32.h"
#include "tests/support/memory_output.h"

namespace testsupport {

struct CardSetup {
    std::string input = "null";  // a binding text: null | generator[:MBIT] | file:PATH | udp://...
    bool pace = true;            // false: the card's ports run as fast as they can
    bool memoryOutput = false;   // keep every output byte (Output(i)); else the null output
    uint32_t hwVersion = machine::CARD_DEFAULT_HW_VERSION;
};

struct BootOptions {
    std::vector<CardSetup> cards{CardSetup{}};
    // REG_DWORD values under the driver's "Parameters" key.
    std::map<std::string, uint32_t> parameters;
    // Faults in force from the boot on (e.g. no interrupt resource).
    KernelFaults faults;
    bool loadDriver = true;
};

class StackFixture : public ::testing::Test {
protected:
    void TearDown() override;

    // A card built in code (an input or clock of the test's own), plugged in
    // at once; Boot adds the cards of its options after it.
    machine::AsiCard& AddCard(machine::CardOptions options);
    // Builds the machine, seeds the registry, starts the kernel.
    void Boot(const BootOptions& options = {});
    void Shutdown();

    machine::AsiCard& Card(size_t i) { return m_machine->Card(i); }
    // What card i's ASI output emitted (memoryOutput cards only).
    machine::MemoryOutput* Output(size_t i) { return m_outputs.at(i); }
    DevNode Node(size_t i) { return PnpNodeOfSlot(Card(i).Slot()); }
    // The device paths of the enabled card interfaces, in order.
    static std::vector<std::string> CardPaths();
    // Opens card `index` (interface order) for reading and writing;
    // INVALID_HANDLE_VALUE when it cannot.
    static HANDLE OpenCard(size_t index);

    // The card driver's trace lines and kernel messages since the last clear.
    static std::string Log() { return DbgLogRead(); }

private:
    std::unique_ptr<machine::Machine> m_machine;
    std::vector<machine::MemoryOutput*> m_outputs;
    bool m_booted = false;
};

// The registry path of the driver's parameters.
std::string VexlorParametersKey();

}  // namespace testsupport
