// The state of one control, kept by the dialog manager. Hosts draw from it;
// dialogs change it through their Dialog's by-id calls.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "platform/ui/dialog_template.h"

namespace ui {

struct Control {
    int id = -1;
    ControlKind kind = ControlKind::Static;
    uint32_t style = 0;
    Rect rect;
    int iconId = 0;

    std::string text;
    bool enabled = true;
    bool visible = true;
    bool checked = false;  // check boxes and radio buttons

    // Edit.
    size_t limit = 0;      // characters; 0: no limit
    bool readOnly = false;
    size_t caret = 0;      // caret position in characters
    uint64_t programWrites = 0;  // texts the program replaced (typing is not counted)

    // Combo box: items; list view and combo box: selection (-1: none).
    std::vector<std::string> items;
    int selection = -1;

    // List view.
    std::vector<ListColumn> columns;
    std::vector<ListRow> rows;
    int hotItem = -1;
    uint32_t exStyle = 0;

    // Progress bar.
    int rangeMin = 0, rangeMax = 100, position = 0;

    // Time picker.
    PickerTime time;

    // IP address control: four fields, -1 for a blank field.
    std::array<int, 4> ip{-1, -1, -1, -1};
};

}  // namespace ui
