/*
 * Builds the player dialog's window from one fixed template with only an Exit button, then gives
 * it the versioned title when the window is initialised.
 */
#include "app/player_dialog.h"

#include "app/app_resources.h"
#include "app/app_version.h"

const ui::DialogTemplate& PlayerDialog::Template131() {
    using ui::ControlKind;
    // Built once on first call and shared by every dialog, so the returned reference stays valid.
    static const ui::DialogTemplate tpl{
        IDD_PLAYER, "ZO Vezeze", "宋体", 9, 346, 213, ui::DS_CAPTION | ui::DS_SYSMENU | ui::DS_MINIMIZEBOX,
        {
            {ui::IDCANCEL, ControlKind::PushButton, "Exit", 0, {286, 190, 50, 14}},
        }};
    return tpl;
}

PlayerDialog::PlayerDialog(ui::Host& host) : ui::Dialog(host, Template131()) {}

bool PlayerDialog::OnInitDialog() {
    SetTitle(VersionedTitle("ZO Vezeze"));
    SetItemText(ui::IDCANCEL, "Exit");
    return true;
}
