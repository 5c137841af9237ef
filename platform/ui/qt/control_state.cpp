/*
 * Copies a Control's state into the widget WindowControls built for it. ShowControlState sets
 * enabled and visible, then casts the widget to its kind's class and hands it to one helper per
 * kind. Most helpers hold a QSignalBlocker while writing, so ControlEvents' lambdas do not hear
 * the program's own writes. The list view helper blocks only its selection model, and the progress
 * bar helper blocks nothing.
 */
#include "platform/ui/qt/control_state.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QGroupBox>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTableView>
#include <QTimeEdit>

#include "platform/ui/qt/convert.h"
#include "platform/ui/qt/list_model.h"

namespace ui::qt {

namespace {

void ShowButton(QAbstractButton* b, const Control& c, QButtonGroup* group) {
    QSignalBlocker block(b);
    b->setText(Q(c.text));
    // The program may clear every button of a group (or check two): the
    // group shows what the dialog says.
    if (group) group->setExclusive(false);
    b->setChecked(c.checked);
    if (group) group->setExclusive(true);
}

void ShowEdit(QLineEdit* e, const Control& c) {
    QSignalBlocker block(e);
    // A limit of zero or less gives 32767 as the widget's length.
    e->setMaxLength(c.limit > 0 ? static_cast<int>(c.limit) : 32767);
    e->setReadOnly(c.readOnly);
    // Only a changed text is written: setText moves the caret.
    if (S(e->text()) != c.text) e->setText(Q(c.text));
}

void ShowComboBox(QComboBox* b, const Control& c) {
    QSignalBlocker block(b);
    // The entries are rebuilt only when the count or any text differs. The current index is set
    // either way; a selection of -1 leaves no current entry.
    bool same = b->count() == static_cast<int>(c.items.size());
    for (int i = 0; same && i < b->count(); ++i) same = S(b->itemText(i)) == c.items[i];
    if (!same) {
        b->clear();
        for (const std::string& item : c.items) b->addItem(Q(item));
    }
    b->setCurrentIndex(c.selection);
}

void ShowListView(QTableView* v, const Control& c) {
    static_cast<ListModel*>(v->model())->Reset();
    for (int i = 0; i < static_cast<int>(c.columns.size()); ++i) v->setColumnWidth(i, c.columns[i].widthPx);
    v->setShowGrid((c.exStyle & LVS_EX_GRIDLINES) != 0);
    // Only the selection model is blocked, so selecting the row sends no selection change. Column
    // widths are applied by column index.
    QSignalBlocker block(v->selectionModel());
    if (c.selection >= 0) v->selectRow(c.selection);
    else v->clearSelection();
}

void ShowProgressBar(QProgressBar* p, const Control& c) {
    p->setRange(c.rangeMin, c.rangeMax);
    p->setValue(c.position);
}

void ShowTimePicker(QTimeEdit* t, const Control& c) {
    QSignalBlocker block(t);
    t->setTime(QTime(c.time.hour, c.time.minute, c.time.second));
}

void ShowIpAddress(QLineEdit* e, const Control& c) {
    QSignalBlocker block(e);
    QStringList parts;
    // Fields below zero are shown blank, so {192, 168, -1, 1} gives "192.168..1". With every one
    // of four fields blank the join gives "...", which is shown as an empty box.
    for (int v : c.ip) parts << (v < 0 ? QString() : QString::number(v));
    QString text = parts.join('.');
    if (text == "...") text.clear();
    // Not while the operator types in it: the fields would be rewritten under the caret.
    if (e->text() != text && !e->hasFocus()) e->setText(text);
}

}  // namespace

void ShowControlState(QWidget* w, const Control& c, QButtonGroup* radioGroup) {
    w->setEnabled(c.enabled);
    w->setVisible(c.visible);
    switch (c.kind) {
    case ControlKind::Static: static_cast<QLabel*>(w)->setText(Q(c.text)); break;
    case ControlKind::GroupBox: static_cast<QGroupBox*>(w)->setTitle(Q(c.text)); break;
    case ControlKind::PushButton: static_cast<QPushButton*>(w)->setText(Q(c.text)); break;
    case ControlKind::CheckBox: ShowButton(static_cast<QAbstractButton*>(w), c, nullptr); break;
    case ControlKind::RadioButton: ShowButton(static_cast<QAbstractButton*>(w), c, radioGroup); break;
    case ControlKind::Edit: ShowEdit(static_cast<QLineEdit*>(w), c); break;
    case ControlKind::ComboBox: ShowComboBox(static_cast<QComboBox*>(w), c); break;
    case ControlKind::ListView: ShowListView(static_cast<QTableView*>(w), c); break;
    case ControlKind::ProgressBar: ShowProgressBar(static_cast<QProgressBar*>(w), c); break;
    case ControlKind::TimePicker: ShowTimePicker(static_cast<QTimeEdit*>(w), c); break;
    case ControlKind::IpAddress: ShowIpAddress(static_cast<QLineEdit*>(w), c); break;
    // Any icon id draws the same picture, because AppIcon ignores it.
    case ControlKind::Icon: static_cast<QLabel*>(w)->setPixmap(AppIcon(c.iconId).pixmap(32, 32)); break;
    }
}

}  // namespace ui::qt
