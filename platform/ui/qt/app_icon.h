// The program icon (a blue rounded square with "TS"), drawn in code so that
// the window icon needs no image file beside the program, and the icon files
// desktops look for are drawn from the very same picture at build time.
#pragma once

class QPixmap;

namespace ui {

// The icon as a size x size pixmap on a transparent ground. The picture is
// laid out on a 32 x 32 grid and scaled to the size asked for.
QPixmap DrawAppIcon(int size);

}  // namespace ui
