// The player dialog. For now only its window: title and Exit; the playlist,
// the outputs and the play engine come with the player itself.
#pragma once

#include "platform/ui/dialog.h"

class PlayerDialog : public ui::Dialog {
public:
    explicit PlayerDialog(ui::Host& host);
    static const ui::DialogTemplate& Template131();

protected:
    bool OnInitDialog() override;
};
