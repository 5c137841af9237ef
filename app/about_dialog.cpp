/*
 * Describes the About box as one static template (program icon, version text, a default OK
 * button), built on the first call and handed to ui::Dialog by each constructor.
 */
#include "app/about_dialog.h"

#include "app/app_resources.h"

const ui::DialogTemplate& AboutDialog::Template100() {
    using ui::ControlKind;
    static const ui::DialogTemplate tpl{
        IDD_ABOUTBOX, "关于 tsdeck", "宋体", 9, 170, 62, ui::DS_CAPTION | ui::DS_SYSMENU,
        {
            {IDC_ABOUT_ICON, ControlKind::Icon, "", 0, {11, 14, 21, 20}, IDR_MAINFRAME},
            {IDC_ABOUT_TEXT, ControlKind::Static, "tsdeck 1.02 版", 0, {40, 14, 119, 8}},
            {ui::IDOK, ControlKind::PushButton, "确定", ui::STYLE_DEFAULT | ui::STYLE_GROUP, {113, 41, 50, 14}},
        }};
    return tpl;
}

AboutDialog::AboutDialog(ui::Host& host) : ui::Dialog(host, Template100()) {}
