/*
 * Builds the first dialog of tsdeck, the choice between Play and Record, from a fixed template.
 * Initialisation then replaces the title with one carrying the program's version and sets the
 * control texts without their mnemonic ampersands. Play starts checked, and OK stores the choice
 * in playMode before closing.
 */
#include "app/mode_dialog.h"

#include <cstdio>

#include "app/app_resources.h"
#include "app/app_version.h"

const ui::DialogTemplate& ModeDialog::Template133() {
    using ui::ControlKind;
    // The template's own title is an old fixed text; initialisation replaces it.
    static const ui::DialogTemplate tpl{
        IDD_MODE, "DI Vuzoru&Dorirede(V1.0)", "MS Shell Dlg", 9, 170, 86, ui::DS_CAPTION | ui::DS_SYSMENU,
        {
            {IDC_MODE_GROUP, ControlKind::GroupBox, "Select &Mode", 0, {10, 7, 150, 44}},
            {IDC_MODE_PLAY, ControlKind::RadioButton, "&Play", ui::STYLE_GROUP, {30, 25, 50, 12}},
            {IDC_MODE_RECORD, ControlKind::RadioButton, "&Record", 0, {95, 25, 55, 12}},
            {ui::IDOK, ControlKind::PushButton, "OK", ui::STYLE_DEFAULT | ui::STYLE_GROUP, {28, 61, 50, 14}},
            {ui::IDCANCEL, ControlKind::PushButton, "Cancel", 0, {92, 61, 50, 14}},
        }};
    return tpl;
}

ModeDialog::ModeDialog(ui::Host& host) : ui::Dialog(host, Template133()) {}

bool ModeDialog::OnInitDialog() {
    char title[128];
    // The minor version is zero-padded to two digits, so 2 and 7 give a title ending "V2.07)".
    std::snprintf(title, sizeof title, "%s%d.%02d)", "DI Vuzoru&Dorirede(V", APP_VERSION_MAJOR, APP_VERSION_MINOR);
    SetTitle(title);
    SetItemText(IDC_MODE_GROUP, "Select Mode");
    SetItemText(IDC_MODE_PLAY, "Play");
    SetItemText(IDC_MODE_RECORD, "Record");
    SetItemText(ui::IDOK, "OK");
    SetItemText(ui::IDCANCEL, "Cancel");
    // Play is the default choice.
    CheckRadioButton(IDC_MODE_PLAY, IDC_MODE_RECORD, IDC_MODE_PLAY);
    return true;
}

void ModeDialog::OnOK() {
    // Only OK sets playMode; Cancel leaves it at its previous value.
    playMode = IsChecked(IDC_MODE_PLAY);
    EndDialog(ui::IDOK);
}
