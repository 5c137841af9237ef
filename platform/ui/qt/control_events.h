// Routes what the operator does to a window's widgets to its dialog through
// the operator API, as the platform's own notifications would: one function
// per kind of control. Every connection ends with this object. UI thread only.
#pragma once

#include <QObject>
#include <functional>
#include <map>
#include <set>

#include "platform/ui/dialog.h"

class QWidget;

namespace ui::qt {

class ControlEvents {
public:
    // resync shows a control's state again once the dialog has heard of a
    // change the operator made to it.
    ControlEvents(Dialog& dialog, std::function<void(int id)> resync);
    ~ControlEvents();

    // Connects the signals of one control's widget.
    void Connect(ControlKind kind, QWidget* widget, int id);
    // Tells the dialog which of these controls has the focus as it moves,
    // until StopFollowingFocus.
    void FollowFocus(const std::map<int, QWidget*>& widgets);
    void StopFollowingFocus();

private:
    // One per kind of control the operator acts on; w is the kind's widget.
    void ConnectPushButton(QWidget* w, int id);
    void ConnectCheckBox(QWidget* w, int id);
    void ConnectRadioButton(QWidget* w, int id);
    void ConnectEdit(QWidget* w, int id);
    void ConnectComboBox(QWidget* w, int id);
    void ConnectListView(QWidget* w, int id);
    void ConnectTimePicker(QWidget* w, int id);
    void ConnectIpAddress(QWidget* w, int id);

    Dialog& dialog_;
    std::function<void(int)> resync_;
    QObject context_;  // the context of every connection made here
    std::set<int> checkedByToggle_, selectedByChange_;
    QMetaObject::Connection focus_;
};

}  // namespace ui::qt
