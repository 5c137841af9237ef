// Shows a control's state, as the dialog keeps it, in the widget built for
// it: one function per kind of control. The program's writes are made with
// the widget's signals blocked, so that only the operator's changes reach
// the dialog. UI thread only.
#pragma once

#include "platform/ui/control.h"

class QButtonGroup;
class QWidget;

namespace ui::qt {

// radioGroup: the button group of a radio button (nullptr for other kinds).
void ShowControlState(QWidget* w, const Control& c, QButtonGroup* radioGroup);

}  // namespace ui::qt
