// The recorder dialog. For now only its window: title and Exit; the card,
// the limits and the recording come with the recorder itself.
#pragma once

#include "platform/ui/dialog.h"

class RecorderDialog : public ui::Dialog {
public:
    explicit RecorderDialog(ui::Host& host);
    static const ui::DialogTemplate& Template102();

protected:
    bool OnInitDialog() override;
};
