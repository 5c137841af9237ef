// Draws the program icon into DIR/SIZE/tsdeck.png for each size given: the
// same picture as the window icon (a blue rounded square with "TS").
//   tsdeck_icons DIR SIZE...
#include <QApplication>
#include <QDir>
#include <QFont>
#include <QPainter>
#include <QPixmap>

#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 3) {
        std::fputs("usage: tsdeck_icons DIR SIZE...\n", stderr);
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    for (int i = 2; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        if (size <= 0) return 2;
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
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
        const QString sub = dir + "/" + QString::number(size);
        if (!QDir().mkpath(sub) || !pixmap.save(sub + "/tsdeck.png", "PNG")) {
            std::fprintf(stderr, "tsdeck_icons: cannot write %s\n", qPrintable(sub));
            return 1;
        }
    }
    return 0;
}
