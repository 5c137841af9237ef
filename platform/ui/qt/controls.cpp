/*
 * Builds one widget per template control, in template order, as children of the window, and sizes
 * each from dialog units measured on the window's font. Make picks the widget class by kind, and
 * Place sets its geometry. Place then records the widget by template index and, for the first
 * control with each non-negative id, by id. Radio buttons join QButtonGroups as they are built, so
 * the template's order decides which buttons share a group.
 */
#include "platform/ui/qt/controls.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QTableView>
#include <QTimeEdit>
#include <algorithm>

#include "platform/ui/qt/convert.h"
#include "platform/ui/qt/list_model.h"

namespace ui::qt {

WindowControls::WindowControls(QWidget& window, Dialog& dialog) : window_(window), dialog_(dialog) {
    QFontMetrics fm(window.font());
    // The mean advance of the 52 letters is the width base, and the font height is the height
    // base.
    baseX_ = fm.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 52.0;
    baseY_ = fm.height();
}

QSize WindowControls::WindowSize(const DialogTemplate& tpl) const {
    return QSize(Px(tpl.width, true), Px(tpl.height, false));
}

void WindowControls::BuildAll(const DialogTemplate& tpl) {
    // Place follows Make for every control, so built_[i] belongs to template control i.
    for (const ControlTemplate& t : tpl.controls) Place(Make(t), t);
    // Group boxes frame the others and must not cover them.
    for (auto& [id, w] : widgets_)
        if (qobject_cast<QGroupBox*>(w)) w->lower();
    // Anonymous group boxes are not in widgets_, so they are lowered from their own list.
    for (QGroupBox* g : anonymousGroups_) g->lower();
}

QWidget* WindowControls::Widget(int id) const {
    auto it = widgets_.find(id);
    return it == widgets_.end() ? nullptr : it->second;
}

QWidget* WindowControls::Built(size_t index) const { return index < built_.size() ? built_[index] : nullptr; }

QButtonGroup* WindowControls::RadioGroup(int id) const {
    auto it = radioGroups_.find(id);
    return it == radioGroups_.end() ? nullptr : it->second;
}

QWidget* WindowControls::Make(const ControlTemplate& t) {
    // A radio group runs until a control that is not a radio button.
    if (t.kind != ControlKind::RadioButton) radioGroup_ = nullptr;
    switch (t.kind) {
    case ControlKind::Static: return MakeStatic(t);
    case ControlKind::GroupBox: return MakeGroupBox(t);
    case ControlKind::PushButton: return MakePushButton(t);
    case ControlKind::CheckBox: return new QCheckBox(Q(t.text), &window_);
    case ControlKind::RadioButton: return MakeRadioButton(t);
    case ControlKind::Edit: return new QLineEdit(&window_);
    case ControlKind::ComboBox: return new QComboBox(&window_);
    case ControlKind::ListView: return MakeListView(t);
    case ControlKind::ProgressBar: {
        auto* p = new QProgressBar(&window_);
        p->setTextVisible(false);
        return p;
    }
    case ControlKind::TimePicker: return MakeTimePicker();
    case ControlKind::IpAddress: return MakeIpAddress();
    case ControlKind::Icon: return MakeIcon(t);
    }
    // Reached only for a kind value the switch does not list; such a control becomes a label.
    return MakeStatic(t);
}

QWidget* WindowControls::MakeStatic(const ControlTemplate& t) {
    auto* l = new QLabel(&window_);
    l->setWordWrap(true);
    // Centre wins over right. The text is top-aligned, so wrapped lines start at the top.
    l->setAlignment(((t.style & STYLE_CENTER) ? Qt::AlignHCenter
                     : (t.style & STYLE_RIGHT) ? Qt::AlignRight
                                               : Qt::AlignLeft) |
                    Qt::AlignTop);
    l->setText(Q(t.text));
    return l;
}

QWidget* WindowControls::MakeGroupBox(const ControlTemplate& t) {
    auto* g = new QGroupBox(Q(t.text), &window_);
    if (t.id < 0) anonymousGroups_.push_back(g);
    return g;
}

QWidget* WindowControls::MakePushButton(const ControlTemplate& t) {
    auto* b = new QPushButton(Q(t.text), &window_);
    // With auto-default off, a focused button does not become the default; only STYLE_DEFAULT
    // makes one.
    b->setAutoDefault(false);
    b->setDefault((t.style & STYLE_DEFAULT) != 0);
    return b;
}

QWidget* WindowControls::MakeRadioButton(const ControlTemplate& t) {
    auto* b = new QRadioButton(Q(t.text), &window_);
    // Auto-exclusive within its own group: this is what makes it a radio
    // button to assistive technology, and what moves the check with the
    // arrow keys.
    if ((t.style & STYLE_GROUP) || !radioGroup_) {
        radioGroup_ = new QButtonGroup(&window_);
        radioGroup_->setExclusive(true);
    }
    radioGroup_->addButton(b);
    // Each radio button is recorded under its id, so buttons sharing an id map to the group of the
    // last one built.
    radioGroups_[t.id] = radioGroup_;
    return b;
}

QWidget* WindowControls::MakeListView(const ControlTemplate& t) {
    auto* v = new QTableView(&window_);
    v->setModel(new ListModel(dialog_, t.id, v));
    v->setSelectionBehavior(QAbstractItemView::SelectRows);
    v->setSelectionMode(QAbstractItemView::SingleSelection);
    v->setEditTriggers(QAbstractItemView::NoEditTriggers);
    v->verticalHeader()->hide();
    v->verticalHeader()->setDefaultSectionSize(QFontMetrics(window_.font()).height() + 4);
    v->horizontalHeader()->setHighlightSections(false);
    return v;
}

QWidget* WindowControls::MakeTimePicker() {
    auto* t = new QTimeEdit(&window_);
    t->setDisplayFormat("HH:mm:ss");
    return t;
}

QWidget* WindowControls::MakeIpAddress() {
    auto* e = new QLineEdit(&window_);
    // Digits only, so "999" passes here. The operator API cuts each field to 0..255.
    e->setValidator(new QRegularExpressionValidator(QRegularExpression(R"(^\d{0,3}(\.\d{0,3}){0,3}$)"), e));
    return e;
}

QWidget* WindowControls::MakeIcon(const ControlTemplate& t) {
    auto* l = new QLabel(&window_);
    l->setPixmap(AppIcon(t.iconId).pixmap(32, 32));
    return l;
}

void WindowControls::Place(QWidget* w, const ControlTemplate& t) {
    QRect area = Area(t.rect);
    // A drop-down list's height in a template includes its open list; the
    // closed box is as high as its font needs.
    if (t.kind == ControlKind::ComboBox) area.setHeight(std::min(area.height(), w->sizeHint().height()));
    w->setGeometry(area);
    built_.push_back(w);
    // A repeated id keeps the first widget and object name, though built_ holds both widgets.
    if (t.id >= 0 && !widgets_.count(t.id)) {
        widgets_[t.id] = w;
        w->setObjectName(QString::number(t.id));
    }
}

int WindowControls::Px(int du, bool horizontal) const {
    // One horizontal unit is baseX_/4 pixels and one vertical unit is baseY_/8, rounded half up.
    // With baseY_ at 13, a 14-unit height gives 22.75 + 0.5, cut to 23.
    return static_cast<int>(du * (horizontal ? baseX_ / 4.0 : baseY_ / 8.0) + 0.5);
}

QRect WindowControls::Area(const Rect& r) const {
    return QRect(Px(r.x, true), Px(r.y, false), Px(r.w, true), Px(r.h, false));
}

}  // namespace ui::qt
