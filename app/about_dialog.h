// The About box: the program icon, its version text and an OK button.
#pragma once

#include "platform/ui/dialog.h"

class AboutDialog : public ui::Dialog {
public:
    enum ControlId : int { IDC_ABOUT_ICON = 1100, IDC_ABOUT_TEXT = 1101 };

    explicit AboutDialog(ui::Host& host);
    static const ui::DialogTemplate& Template100();
};
