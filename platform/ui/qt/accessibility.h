// The names of a window's controls on the accessibility bus. Buttons, check
// boxes, radio buttons, group boxes and labels carry their own text. A field
// is named by its label (LabelSources), and follows the label's text; a
// label just before its field becomes its buddy, so that the label's
// mnemonic reaches it. Lists without a label are named by their column
// headings (when the columns arrive), the icon by the program. UI thread only.
#pragma once

#include <QString>
#include <map>
#include <string>

#include "platform/ui/control.h"

class QWidget;

namespace ui::qt {

class WindowControls;

class ControlNames {
public:
    // Names the fields and the icon once the window's widgets are built.
    void NameAll(const DialogTemplate& tpl, const WindowControls& controls);
    // After a control's state was shown in w: the fields it names follow its
    // text, and a list no label names takes its column headings.
    void Follow(QWidget* w, const Control& c);

private:
    void NameField(const DialogTemplate& tpl, size_t i, size_t label, QWidget* w, const WindowControls& controls);
    void NameListByHeadings(QWidget* list, const Control& c);

    std::map<QWidget*, QWidget*> nameSources_;  // a field and the label that names it
};

// A label's text as assistive technology reads it: without the mnemonic
// marks ("&&" is a literal "&").
QString AccessibleText(const std::string& text);

}  // namespace ui::qt
