#include "platform/ui/qt/control_events.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>
#include <QTimeEdit>

#include "platform/ui/operator.h"
#include "platform/ui/qt/convert.h"

namespace ui::qt {

ControlEvents::ControlEvents(Dialog& dialog, std::function<void(int id)> resync)
    : dialog_(dialog), resync_(std::move(resync)) {}

ControlEvents::~ControlEvents() { StopFollowingFocus(); }

void ControlEvents::Connect(ControlKind kind, QWidget* widget, int id) {
    // The kinds an operator acts on; the others only show.
    using Connector = void (ControlEvents::*)(QWidget*, int);
    static const std::map<ControlKind, Connector> connectors{
        {ControlKind::PushButton, &ControlEvents::ConnectPushButton},
        {ControlKind::CheckBox, &ControlEvents::ConnectCheckBox},
        {ControlKind::RadioButton, &ControlEvents::ConnectRadioButton},
        {ControlKind::Edit, &ControlEvents::ConnectEdit},
        {ControlKind::ComboBox, &ControlEvents::ConnectComboBox},
        {ControlKind::ListView, &ControlEvents::ConnectListView},
        {ControlKind::TimePicker, &ControlEvents::ConnectTimePicker},
        {ControlKind::IpAddress, &ControlEvents::ConnectIpAddress},
    };
    if (auto it = connectors.find(kind); it != connectors.end()) (this->*it->second)(widget, id);
}

void ControlEvents::FollowFocus(const std::map<int, QWidget*>& widgets) {
    focus_ = QObject::connect(qApp, &QApplication::focusChanged, &context_, [this, &widgets](QWidget*, QWidget* now) {
        for (auto& [id, w] : widgets)
            if (w == now || (now && w->isAncestorOf(now))) Operator(dialog_).Focus(id);
    });
}

void ControlEvents::StopFollowingFocus() { QObject::disconnect(focus_); }

void ControlEvents::ConnectPushButton(QWidget* w, int id) {
    auto* b = static_cast<QPushButton*>(w);
    QObject::connect(b, &QPushButton::clicked, &context_, [this, id] { Operator(dialog_).Click(id); });
}

void ControlEvents::ConnectCheckBox(QWidget* w, int id) {
    auto* b = static_cast<QCheckBox*>(w);
    // toggled, not clicked: a screen reader's or an automation tool's toggle
    // changes the state without a click, and the dialog must hear of it all
    // the same.
    QObject::connect(b, &QCheckBox::toggled, &context_, [this, id](bool on) {
        if (dialog_.Item(id).checked != on) Operator(dialog_).Click(id);
        resync_(id);
    });
}

void ControlEvents::ConnectRadioButton(QWidget* w, int id) {
    auto* b = static_cast<QRadioButton*>(w);
    QObject::connect(b, &QRadioButton::toggled, &context_, [this, id](bool on) {
        // Unchecked only because another of its group was checked: that
        // one's click has told the dialog already.
        if (!on) return;
        if (!dialog_.Item(id).checked) {
            Operator(dialog_).Click(id);
            checkedByToggle_.insert(id);
        }
        resync_(id);
    });
    QObject::connect(b, &QRadioButton::clicked, &context_, [this, id] {
        // A click on the checked button still reports the click.
        if (checkedByToggle_.erase(id) == 0) Operator(dialog_).Click(id);
        resync_(id);
    });
}

void ControlEvents::ConnectEdit(QWidget* w, int id) {
    auto* e = static_cast<QLineEdit*>(w);
    // textChanged covers typing, pasting and text set through the
    // accessibility bus; the program's own writes are made with the widget's
    // signals blocked, so they send no change notice.
    QObject::connect(e, &QLineEdit::textChanged, &context_, [this, id](const QString& text) {
        if (S(text) != dialog_.Item(id).text) Operator(dialog_).Type(id, S(text));
        resync_(id);
    });
}

void ControlEvents::ConnectComboBox(QWidget* w, int id) {
    auto* b = static_cast<QComboBox*>(w);
    // Any change of the current entry (mouse, keys, the accessibility bus) is
    // a selection; choosing the current entry again from the list is one too.
    QObject::connect(b, &QComboBox::currentIndexChanged, &context_, [this, id](int index) {
        if (index >= 0 && index != dialog_.Item(id).selection) {
            selectedByChange_.insert(id);
            Operator(dialog_).Select(id, index);
        }
    });
    QObject::connect(b, qOverload<int>(&QComboBox::activated), &context_, [this, id](int index) {
        if (selectedByChange_.erase(id) == 0) Operator(dialog_).Select(id, index);
    });
}

void ControlEvents::ConnectListView(QWidget* w, int id) {
    auto* v = static_cast<QTableView*>(w);
    QObject::connect(v, &QTableView::clicked, &context_,
                     [this, id](const QModelIndex& i) { Operator(dialog_).ClickRow(id, i.row()); });
    QObject::connect(v, &QTableView::doubleClicked, &context_,
                     [this, id](const QModelIndex& i) { Operator(dialog_).DoubleClickRow(id, i.row()); });
}

void ControlEvents::ConnectTimePicker(QWidget* w, int id) {
    auto* t = static_cast<QTimeEdit*>(w);
    QObject::connect(t, &QTimeEdit::timeChanged, &context_, [this, id](const QTime& time) {
        Operator(dialog_).SetTime(id, time.hour(), time.minute(), time.second());
    });
}

void ControlEvents::ConnectIpAddress(QWidget* w, int id) {
    auto* e = static_cast<QLineEdit*>(w);
    QObject::connect(e, &QLineEdit::textChanged, &context_, [this, id](const QString& text) {
        QStringList parts = text.split('.');
        for (int f = 0; f < 4; ++f) {
            QString part = f < parts.size() ? parts[f] : QString();
            Operator(dialog_).SetIpField(id, f, part.isEmpty() ? -1 : part.toInt());
        }
    });
}

}  // namespace ui::qt
