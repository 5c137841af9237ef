// Draws the program icon into DIR/SIZE/tsdeck.png for each size given: the
// same picture as the window icon.
//   tsdeck_icons DIR SIZE...
#include <QApplication>
#include <QDir>
#include <QPixmap>

#include <cstdio>
#include <cstdlib>

#include "platform/ui/qt/app_icon.h"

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
        const QPixmap pixmap = ui::DrawAppIcon(size);
        const QString sub = dir + "/" + QString::number(size);
        if (!QDir().mkpath(sub) || !pixmap.save(sub + "/tsdeck.png", "PNG")) {
            std::fprintf(stderr, "tsdeck_icons: cannot write %s\n", qPrintable(sub));
            return 1;
        }
    }
    return 0;
}
