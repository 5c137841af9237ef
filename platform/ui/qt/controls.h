// The widgets of one dialog window, one per control of its template, placed
// in dialog units scaled from the window's font. Building gives each widget
// its look; what the operator does to them is ControlEvents' job, what they
// show ShowControlState's, their names on the accessibility bus ControlNames'.
// UI thread only.
#pragma once

#include <QRect>
#include <QSize>
#include <cstddef>
#include <map>
#include <vector>

#include "platform/ui/dialog.h"

class QButtonGroup;
class QGroupBox;
class QWidget;

namespace ui::qt {

class WindowControls {
public:
    // Measures the dialog units on the window's font, which must be set.
    WindowControls(QWidget& window, Dialog& dialog);

    // The window's size for its template.
    QSize WindowSize(const DialogTemplate& tpl) const;
    // Builds every control of the template in order; group boxes are put
    // below the others, which they frame.
    void BuildAll(const DialogTemplate& tpl);

    // The widget of a control by id (the first one built with it), or nullptr.
    QWidget* Widget(int id) const;
    // The widget built for the template's control at index i (anonymous ones included).
    QWidget* Built(size_t index) const;
    // Every control with an id, by id.
    const std::map<int, QWidget*>& ById() const { return widgets_; }
    // The button group a radio button belongs to, or nullptr.
    QButtonGroup* RadioGroup(int id) const;

private:
    QWidget* Make(const ControlTemplate& t);
    QWidget* MakeStatic(const ControlTemplate& t);
    QWidget* MakeGroupBox(const ControlTemplate& t);
    QWidget* MakePushButton(const ControlTemplate& t);
    QWidget* MakeRadioButton(const ControlTemplate& t);
    QWidget* MakeListView(const ControlTemplate& t);
    QWidget* MakeTimePicker();
    QWidget* MakeIpAddress();
    QWidget* MakeIcon(const ControlTemplate& t);
    void Place(QWidget* w, const ControlTemplate& t);

    int Px(int du, bool horizontal) const;
    QRect Area(const Rect& r) const;

    QWidget& window_;
    Dialog& dialog_;
    double baseX_ = 6, baseY_ = 13;
    std::map<int, QWidget*> widgets_;
    std::vector<QWidget*> built_;  // one per template control, in order
    std::vector<QGroupBox*> anonymousGroups_;
    QButtonGroup* radioGroup_ = nullptr;  // the group the next radio button joins
    std::map<int, QButtonGroup*> radioGroups_;
};

}  // namespace ui::qt
