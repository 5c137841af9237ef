#include "platform/ui/qt/accessibility.h"

#include <QCoreApplication>
#include <QLabel>
#include <QStringList>
#include <QWidget>

#include "platform/ui/labels.h"
#include "platform/ui/qt/controls.h"
#include "platform/ui/qt/convert.h"

namespace ui::qt {

namespace {

// Names change rarely; each change is an event on the accessibility bus.
void SetName(QWidget* w, const QString& name) {
    if (w->accessibleName() != name) w->setAccessibleName(name);
}

}  // namespace

QString AccessibleText(const std::string& text) {
    QString t = Q(text), out;
    for (qsizetype i = 0; i < t.size(); ++i) {
        if (t[i] == '&' && i + 1 < t.size()) ++i;
        out += t[i];
    }
    return out;
}

void ControlNames::NameAll(const DialogTemplate& tpl, const WindowControls& controls) {
    const std::vector<int> labels = LabelSources(tpl);
    for (size_t i = 0; i < tpl.controls.size(); ++i) {
        const ControlTemplate& t = tpl.controls[i];
        // Anonymous controls have no name of their own.
        QWidget* w = t.id >= 0 ? controls.Widget(t.id) : nullptr;
        if (!w) continue;
        if (t.kind == ControlKind::Icon) w->setAccessibleName(QCoreApplication::applicationName());
        else if (labels[i] >= 0) NameField(tpl, i, static_cast<size_t>(labels[i]), w, controls);
    }
}

void ControlNames::NameField(const DialogTemplate& tpl, size_t i, size_t label, QWidget* w,
                             const WindowControls& controls) {
    const ControlTemplate& source = tpl.controls[label];
    // A label just before its field is its buddy: its mnemonic reaches the field.
    if (label + 1 == i)
        if (auto* l = qobject_cast<QLabel*>(controls.Built(label))) l->setBuddy(w);
    w->setAccessibleName(AccessibleText(source.text));
    if (source.id >= 0)
        if (QWidget* labelWidget = controls.Built(label)) nameSources_[w] = labelWidget;
}

void ControlNames::Follow(QWidget* w, const Control& c) {
    if (c.kind == ControlKind::ListView && !nameSources_.count(w)) NameListByHeadings(w, c);
    // Fields named by this control follow its text.
    for (auto& [named, label] : nameSources_)
        if (label == w) SetName(named, AccessibleText(c.text));
}

void ControlNames::NameListByHeadings(QWidget* list, const Control& c) {
    QStringList headings;
    for (const ListColumn& column : c.columns) headings << Q(column.text);
    SetName(list, headings.join(", "));
}

}  // namespace ui::qt
