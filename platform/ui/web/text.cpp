/*
 * Converts between the dialog manager's UTF-8 std::string texts and Qt's QString, both ways.
 */
#include "platform/ui/web/text.h"

namespace ui::web {

QString Q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

std::string S(const QString& s) { return s.toUtf8().toStdString(); }

}  // namespace ui::web
