// Conversions between the dialog manager's values and Qt's, for the Qt
// host's windows: texts, colours, the template's font and the program icon.
#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QString>
#include <string>

#include "platform/ui/dialog_template.h"
#include "platform/ui/ui_types.h"

namespace ui::qt {

// UTF-8 texts of the dialog manager and Qt's strings, both ways.
QString Q(const std::string& s);
std::string S(const QString& s);

// The program icon; the picture is the one the installed icon files hold,
// whatever icon id a dialog names.
QIcon AppIcon(int iconId);

// A colour of the dialog manager (red in the low byte) as Qt's.
QColor FromColorRef(Color c);

// The font a template names, with what draws it here in front of it.
QFont TemplateFont(const DialogTemplate& tpl);

}  // namespace ui::qt
