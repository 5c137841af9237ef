// The mode dialog that tsdeck shows first: Play or Record.
#pragma once

#include "platform/ui/dialog.h"

class ModeDialog : public ui::Dialog {
public:
    enum ControlId : int {
        IDC_MODE_GROUP = 1047,
        IDC_MODE_PLAY = 1000,    // first radio button of the group
        IDC_MODE_RECORD = 1001,
    };

    explicit ModeDialog(ui::Host& host);
    static const ui::DialogTemplate& Template133();

    // Set when the operator confirms: true for Play, false for Record.
    bool playMode = false;

protected:
    bool OnInitDialog() override;
    void OnOK() override;
};
