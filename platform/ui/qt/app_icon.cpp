/*
 * Paints the program icon with QPainter on a transparent pixmap, in 32-unit coordinates that the
 * painter scales to the size asked for.
 */
#include "platform/ui/qt/app_icon.h"

#include <QColor>
#include <QFont>
#include <QPainter>
#include <QPixmap>

namespace ui {

QPixmap DrawAppIcon(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // For size 64 the factor is 2, so the 30-unit square becomes 60 pixels.
    p.scale(size / 32.0, size / 32.0);
    p.setBrush(QColor(0x1F, 0x4E, 0x9A));
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(1, 1, 30, 30, 6, 6);
    p.setPen(Qt::white);
    QFont font("DejaVu Sans");
    font.setBold(true);
    font.setPixelSize(14);
    p.setFont(font);
    p.drawText(QRect(0, 0, 32, 32), Qt::AlignCenter, "TS");
    p.end();
    return pixmap;
}

}  // namespace ui
