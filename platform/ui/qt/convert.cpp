/*
 * Conversions for the Qt host: UTF-8 strings both ways, the drawn icon, colour byte order, and a
 * font with fallback families.
 */
#include "platform/ui/qt/convert.h"

#include <QPixmap>
#include <QStringList>

#include "platform/ui/qt/app_icon.h"

namespace ui::qt {

QString Q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

std::string S(const QString& s) { return s.toUtf8().toStdString(); }

QIcon AppIcon(int /*iconId*/) { return QIcon(DrawAppIcon(32)); }

// Red is the low byte and blue the third, so 0x00FF0000 becomes (0, 0, 255).
QColor FromColorRef(Color c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

QFont TemplateFont(const DialogTemplate& tpl) {
    QFont font;
    QStringList families;
    // Template font names of the original platform, with what draws them here.
    if (tpl.fontName == "宋体" || tpl.fontName == "SimSun") {
        families << "SimSun" << "Noto Sans CJK SC" << "DejaVu Sans";
    } else {
        // The first installed family in the list draws the text.
        families << Q(tpl.fontName) << "DejaVu Sans" << "Noto Sans CJK SC";
    }
    font.setFamilies(families);
    // Zero or negative points fall back to 9.
    font.setPointSize(tpl.fontPoints > 0 ? tpl.fontPoints : 9);
    return font;
}

}  // namespace ui::qt
