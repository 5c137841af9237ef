/*
 * Gives the recorder its window: a static template holding only an Exit button, and, on opening, a
 * title that carries the version.
 */
#include "app/recorder_dialog.h"

#include "app/app_resources.h"
#include "app/app_version.h"

const ui::DialogTemplate& RecorderDialog::Template102() {
    using ui::ControlKind;
    // Built once on first call; every recorder dialog shares this one template object.
    static const ui::DialogTemplate tpl{
        IDD_RECORDER, "ZE Direvazo", "MS Shell Dlg", 9, 262, 190, ui::DS_CAPTION | ui::DS_SYSMENU | ui::DS_MINIMIZEBOX,
        {
            {ui::IDCANCEL, ControlKind::PushButton, "Exit", 0, {200, 166, 50, 14}},
        }};
    return tpl;
}

RecorderDialog::RecorderDialog(ui::Host& host) : ui::Dialog(host, Template102()) {}

bool RecorderDialog::OnInitDialog() {
    SetTitle(VersionedTitle("ZE Direvazo"));
    SetItemText(ui::IDCANCEL, "Exit");
    return true;
}
