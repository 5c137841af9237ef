// Pop-up menus of the dialog manager's items, shown by the Qt host.
#pragma once

#include <vector>

#include "platform/ui/ui_types.h"

class QPoint;
class QWidget;

namespace ui::qt {

// Shows the items (command 0: a separator) at a global position and waits
// for the operator; the command chosen, or 0 when none was.
int RunMenu(QWidget* parent, const std::vector<MenuItem>& items, const QPoint& at);

}  // namespace ui::qt
