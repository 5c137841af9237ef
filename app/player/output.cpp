// The player's choice of output: the interface and device lists, the
// network output's address and port, and PrepareOutput, which opens the
// chosen output at each Play.
#include <cstdio>

#include "app/card_open_text.h"
#include "app/player/dialog.h"
#include "card/card_client.h"
#include "usbtx/usbtx.h"

namespace {

constexpr const char* MSG_NO_DEVICE = "No Found Play Device!";
constexpr const char* MSG_RESERVED = "Reserved";
constexpr const char* MSG_STOP_FIRST = "Please stop playing first!";
constexpr const char* MSG_CARD_NOT_LISTED = "PCI card initial failed! please restart the appication";

// Opens the box for UsbHandle; a failed open leaves UsbHandle 0, never the
// library's invalid-handle value.
bool OpenUsbBox() {
    void* handle = nullptr;
    if (OpenDevice(&handle, UsbOpenMode) == 1) {
        UsbHandle.store(handle);
        return true;
    }
    UsbHandle.store(nullptr);
    return false;
}

}  // namespace

void PlayerDialog::ApplyOutputInterface() {
    UpdateData(true);
    const int selected = ComboSelection(IDC_INTERFACE);
    ThePlayerConfig.outputInterface = static_cast<uint8_t>(selected);  // none: 255
    const bool network = ThePlayerConfig.outputInterface == OUTPUT_RJ45;
    EnableItem(IDC_IP, network);
    EnableItem(IDC_PORT_EDIT, network);
    EnableItem(IDC_DEVICE, !network);
    Save();

    int count = 0;
    if (ThePlayerConfig.outputInterface == OUTPUT_PCI) {
        count = CardCount();
    } else if (ThePlayerConfig.outputInterface == OUTPUT_USB) {
        // Opened only to see that the box is there.
        if (OpenUsbBox()) {
            count = 1;
            if (void* handle = UsbHandle.exchange(nullptr)) CloseDevice(handle);
        }
    }
    ComboReset(IDC_DEVICE);
    DeviceOpen.store(0);
    if (network) return;
    if (count == 0) {
        Notice(MSG_NO_DEVICE);
        return;
    }
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "Device-%d", i);
        ComboAdd(IDC_DEVICE, name);
    }
    ComboSelect(IDC_DEVICE, 0);
    DeviceOpen.store(1);
}

void PlayerDialog::OnIpChanged() {
    UpdateData(true);
    uint32_t address = 0;
    IpGet(IDC_IP, address);
    ThePlayerConfig.ipAddress = address;
    Save();
}

void PlayerDialog::OnPortChanged() {
    // A text that is no unsigned number says so and keeps the last port,
    // which is saved again all the same.
    UpdateData(true);
    ThePlayerConfig.port = port;
    Save();
}

int PlayerDialog::PrepareOutput() {
    if (Playing()) {
        MessageBox(MSG_STOP_FIRST);
        return -1;
    }
    switch (ThePlayerConfig.outputInterface) {
    case OUTPUT_PCI: {
        if (DeviceOpen.load() == 0) {
            MessageBox(MSG_CARD_NOT_LISTED);
            return -2;
        }
        SelectedDevice.store(ComboSelection(IDC_DEVICE));
        const int result = CardOpen(SelectedDevice.load());
        if (result == 0) {
            char title[128];
            std::snprintf(title, sizeof title, "%s(H: %x S: %x)", "ZO Vezeze",
                          static_cast<unsigned>(CardHwVersion()), static_cast<unsigned>(CardSwVersion()));
            SetTitle(title);
            playOutput_ = PlayOutput::Card;
            return 0;
        }
        // A result without a text of its own shows no message.
        if (const char* message = CardOpenFailureText(result, nullptr))
            MessageBox(WithCardHolder(message, SelectedDevice.load()));
        SelectedDevice.store(-1);
        return -2;
    }
    case OUTPUT_USB:
        if (OpenUsbBox()) {
            playOutput_ = PlayOutput::Usb;
            return 0;
        }
        Notice(MSG_NO_DEVICE);
        return -3;
    default:
        Notice(MSG_RESERVED);
        return -4;
    }
}
