/*
 * Acts as a person working a dialog. Each action checks that the control can take it, changes the
 * control as the real one would, moves focus, reports the change through ControlChanged and only
 * then sends the matching notification to Command, so the handler already reads the new state. A
 * refused action returns false and changes nothing.
 */
#include "platform/ui/operator.h"

#include <algorithm>

namespace ui {

Control* Operator::Usable(int id, ControlKind kind) {
    if (!dialog_.IsOpen() || dialog_.Ended() || !dialog_.IsVisible()) return nullptr;
    Control* c = dialog_.MutableControl(id);
    if (!c || c->kind != kind || !c->enabled || !c->visible) return nullptr;
    return c;
}

bool Operator::Click(int id) {
    // Unlike Usable, a click does not require the window to be visible.
    if (!dialog_.IsOpen() || dialog_.Ended()) return false;
    Control* c = dialog_.MutableControl(id);
    if (!c || !c->enabled || !c->visible) return false;
    switch (c->kind) {
    case ControlKind::PushButton:
        break;
    case ControlKind::CheckBox:
        c->checked = !c->checked;
        dialog_.ControlChanged(id);
        break;
    case ControlKind::RadioButton:
        // Clicking a radio button that is already checked changes nothing but still sends Clicked.
        if (!c->checked) {
            c->checked = true;
            dialog_.UncheckGroupOf(*c);
            dialog_.ControlChanged(id);
        }
        break;
    default:
        return false;
    }
    dialog_.focusId_ = id;
    dialog_.Command(id, Notify::Clicked);
    return true;
}

bool Operator::Type(int id, const std::string& text) {
    Control* c = Usable(id, ControlKind::Edit);
    if (!c || c->readOnly) return false;
    // The limit (0: none) is applied before digits are filtered: with limit 3 and STYLE_NUMBER,
    // "1a23" is cut to "1a2" and stored as "12".
    std::string typed = c->limit > 0 ? Utf8Prefix(text, c->limit) : text;
    if (c->style & STYLE_NUMBER)
        typed.erase(std::remove_if(typed.begin(), typed.end(), [](char ch) { return ch < '0' || ch > '9'; }),
                    typed.end());
    dialog_.focusId_ = id;
    // Unchanged text still moves the focus and succeeds, but sends no notification.
    if (typed == c->text) return true;
    c->text = typed;
    c->caret = Utf8Length(typed);
    dialog_.ControlChanged(id);
    dialog_.Command(id, Notify::EditChange);
    return true;
}

bool Operator::SetCaret(int id, size_t position) {
    Control* c = Usable(id, ControlKind::Edit);
    if (!c) return false;
    c->caret = std::min(position, Utf8Length(c->text));
    dialog_.focusId_ = id;
    return true;
}

bool Operator::Select(int id, int index) {
    Control* c = Usable(id, ControlKind::ComboBox);
    if (!c || index < 0 || index >= static_cast<int>(c->items.size())) return false;
    c->selection = index;
    c->text = c->items[index];
    dialog_.focusId_ = id;
    dialog_.ControlChanged(id);
    dialog_.Command(id, Notify::SelChange);
    return true;
}

bool Operator::ClickRow(int id, int row) {
    Control* c = Usable(id, ControlKind::ListView);
    // A negative row clears the selection and still notifies; only a row past the end is refused.
    if (!c || row >= static_cast<int>(c->rows.size())) return false;
    c->selection = row < 0 ? -1 : row;
    dialog_.focusId_ = id;
    dialog_.ControlChanged(id);
    dialog_.Command(id, Notify::ListClick);
    return true;
}

bool Operator::DoubleClickRow(int id, int row) {
    // A double-click first acts as a click, so the handler hears ListClick and then
    // ListDoubleClick.
    if (!ClickRow(id, row)) return false;
    dialog_.Command(id, Notify::ListDoubleClick);
    return true;
}

bool Operator::SetTime(int id, int hour, int minute, int second) {
    Control* c = Usable(id, ControlKind::TimePicker);
    if (!c || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) return false;
    c->time.hour = hour;
    c->time.minute = minute;
    c->time.second = second;
    dialog_.ControlChanged(id);
    dialog_.Command(id, Notify::TimeChange);
    return true;
}

bool Operator::SetIpField(int id, int field, int value) {
    Control* c = Usable(id, ControlKind::IpAddress);
    if (!c || field < 0 || field > 3) return false;
    // A negative value blanks the field (-1); a value above 255 is clamped, so 300 stores 255.
    int v = value < 0 ? -1 : std::min(value, 255);
    dialog_.focusId_ = id;
    if (c->ip[field] == v) return true;
    c->ip[field] = v;
    dialog_.ControlChanged(id);
    dialog_.Command(id, Notify::IpFieldChanged);
    return true;
}

// Moves focus even when the dialog is closed or ended, and notifies nobody.
bool Operator::Focus(int id) {
    Control* c = dialog_.MutableControl(id);
    if (!c || !c->enabled || !c->visible) return false;
    dialog_.focusId_ = id;
    return true;
}

void Operator::PressEnter() {
    if (!dialog_.IsOpen() || dialog_.Ended()) return;
    const Control* focused = dialog_.HasControl(dialog_.FocusItem()) ? &dialog_.Item(dialog_.FocusItem()) : nullptr;
    if (focused && focused->kind == ControlKind::PushButton && focused->enabled && focused->visible) {
        Click(focused->id);
        return;
    }
    // With no focused push button, Enter goes to the first STYLE_DEFAULT push button in ControlIds
    // order.
    for (int id : dialog_.ControlIds()) {
        const Control& c = dialog_.Item(id);
        if (c.kind == ControlKind::PushButton && (c.style & STYLE_DEFAULT)) {
            // A disabled default button swallows Enter, as it would on screen.
            if (c.enabled && c.visible) Click(id);
            return;
        }
    }
    // With no default button, IDOK goes straight to Command even when no such control exists, and
    // reaches OnOK when unhandled.
    dialog_.Command(IDOK, Notify::Clicked);
}

void Operator::PressEscape() {
    if (dialog_.IsOpen() && !dialog_.Ended()) dialog_.Command(IDCANCEL, Notify::Clicked);
}

}  // namespace ui
