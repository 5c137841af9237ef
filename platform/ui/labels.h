// Which control's text names a field of a dialog template, as assistive
// technology hears it; every host names its fields the same way.
#pragma once

#include <vector>

#include "platform/ui/dialog_template.h"

namespace ui {

// For each control of the template (by index), the index of the control
// whose text names it when it is a field (edit, combo box, list view,
// progress bar, time picker, IP address): the static text just before it,
// else the text control on its left on the same line (the radio button that
// chooses it), else the static text just after it (a unit). -1: none, and
// for every control that is not a field.
std::vector<int> LabelSources(const DialogTemplate& tpl);

}  // namespace ui
