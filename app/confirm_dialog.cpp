/*
 * Gives ConfirmDialog its static template. When the dialog opens, it copies the caller's public
 * strings into the title, the message and both buttons, so they must be set before the dialog is
 * shown.
 */
#include "app/confirm_dialog.h"

#include "app/app_resources.h"

const ui::DialogTemplate& ConfirmDialog::Template132() {
    using ui::ControlKind;
    static const ui::DialogTemplate tpl{
        IDD_CONFIRM, "Dialog", "MS Shell Dlg", 9, 186, 78, ui::DS_CAPTION | ui::DS_SYSMENU,
        {
            {IDC_CONFIRM_TEXT, ControlKind::Static, "", ui::STYLE_CENTER, {8, 12, 170, 30}},
            {ui::IDOK, ControlKind::PushButton, "OK", ui::STYLE_DEFAULT, {30, 53, 50, 14}},
            {ui::IDCANCEL, ControlKind::PushButton, "Cancel", 0, {106, 53, 50, 14}},
        }};
    return tpl;
}

ConfirmDialog::ConfirmDialog(ui::Host& host) : ui::Dialog(host, Template132()) {}

bool ConfirmDialog::OnInitDialog() {
    // Only the title falls back to the template's when empty. The message and both button labels
    // are always written, so an empty okText or cancelText leaves that button blank rather than
    // "OK" or "Cancel".
    if (!title.empty()) SetTitle(title);
    SetItemText(IDC_CONFIRM_TEXT, text);
    SetItemText(ui::IDOK, okText);
    SetItemText(ui::IDCANCEL, cancelText);
    return true;
}
