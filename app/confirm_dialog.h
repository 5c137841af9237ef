// A two-button confirmation with texts set by the caller before DoModal.
// DoModal returns IDOK (1) or IDCANCEL (2).
#pragma once

#include <string>

#include "platform/ui/dialog.h"

class ConfirmDialog : public ui::Dialog {
public:
    enum ControlId : int { IDC_CONFIRM_TEXT = 1034 };

    explicit ConfirmDialog(ui::Host& host);
    static const ui::DialogTemplate& Template132();

    std::string title;       // empty: the template's title "Dialog" stays
    std::string text;
    std::string okText;
    std::string cancelText;

protected:
    bool OnInitDialog() override;
};
