/*
 * Builds a temporary QMenu, maps each action to its command and runs it modally; dismissal, or an
 * action outside the map, returns 0.
 */
#include "platform/ui/qt/menu.h"

#include <QMenu>
#include <map>

#include "platform/ui/qt/convert.h"

namespace ui::qt {

int RunMenu(QWidget* parent, const std::vector<MenuItem>& items, const QPoint& at) {
    QMenu menu(parent);
    std::map<QAction*, int> commands;
    for (const MenuItem& item : items) {
        if (item.command == 0) menu.addSeparator();
        else commands[menu.addAction(Q(item.text))] = item.command;
    }
    QAction* chosen = menu.exec(at);
    return chosen && commands.count(chosen) ? commands[chosen] : 0;
}

}  // namespace ui::qt
