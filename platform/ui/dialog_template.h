// Dialog templates: what a dialog looks like before its class fills it in.
#pragma once

#include <string>
#include <vector>

#include "platform/ui/ui_types.h"

namespace ui {

struct ControlTemplate {
    int id = -1;  // -1: a static control nobody addresses
    ControlKind kind = ControlKind::Static;
    std::string text;
    uint32_t style = 0;
    Rect rect;        // dialog units
    int iconId = 0;   // Icon controls
};

struct DialogTemplate {
    int id = 0;
    std::string title;
    std::string fontName = "MS Shell Dlg";
    int fontPoints = 9;
    int width = 0, height = 0;  // dialog units
    uint32_t style = DS_CAPTION | DS_SYSMENU;
    std::vector<ControlTemplate> controls;
};

}  // namespace ui
