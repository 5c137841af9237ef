/*
 * Moves values between a dialog's members and its controls in one direction per object, chosen by
 * the saving flag given at construction. Every exchange call first checks failed_, so after the
 * first validation failure the remaining calls in a DoDataExchange pass do nothing. Copying out
 * compares with what a control already shows before writing.
 */
#include "platform/ui/data_exchange.h"

#include <cstdio>

#include "platform/ui/dialog.h"

namespace ui {

void DataExchange::Fail(int id, const std::string& message) {
    // Set before the message box, so the calls that follow in the same pass are skipped.
    failed_ = true;
    dialog_.MessageBox(message);
    dialog_.SetFocusItem(id);
}

void DataExchange::Text(int id, std::string& value, size_t maxChars) {
    if (failed_) return;
    if (saving_) {
        std::string text = dialog_.ItemText(id);
        // The limit counts UTF-8 characters, not bytes, so it matches the limit set on the control
        // when copying out.
        if (maxChars > 0 && Utf8Length(text) > maxChars) {
            char message[96];
            std::snprintf(message, sizeof message, MSG_TOO_LONG_FMT, maxChars);
            Fail(id, message);
            return;
        }
        value = std::move(text);
    } else {
        // Copying out clips the member itself: with maxChars 3, "abcde" is shown as "abc".
        if (maxChars > 0) dialog_.SetLimit(id, maxChars);
        // SetItemText leaves a control that already shows the text alone.
        dialog_.SetItemText(id, maxChars > 0 ? Utf8Prefix(value, maxChars) : value);
    }
}

bool DataExchange::ParseUnsigned(const std::string& text, uint32_t& value) {
    size_t i = 0, n = text.size();
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (i < n && blank(text[i])) ++i;
    size_t digits = 0;
    uint64_t v = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9') {
        v = v * 10 + static_cast<uint64_t>(text[i] - '0');
        // Too large for 32 bits is not a number this field can hold.
        if (v > 0xFFFFFFFFull) return false;
        ++i;
        ++digits;
    }
    while (i < n && blank(text[i])) ++i;
    // Only blanks may follow the digits: " 42 " parses, while "4 2", "+1" and "" fail.
    if (digits == 0 || i != n) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

void DataExchange::Unsigned(int id, uint32_t& value) {
    if (failed_) return;
    if (saving_) {
        uint32_t parsed;
        if (!ParseUnsigned(dialog_.ItemText(id), parsed)) {
            Fail(id, MSG_NOT_UNSIGNED);
            return;
        }
        value = parsed;
    } else {
        std::string text = std::to_string(value);
        uint32_t shown;
        // " 42" already says 42: rewriting it would only move the caret.
        if (ParseUnsigned(dialog_.ItemText(id), shown) && shown == value) return;
        dialog_.SetItemText(id, text);
    }
}

void DataExchange::Check(int id, int& value) {
    if (failed_) return;
    if (saving_) value = dialog_.IsChecked(id) ? 1 : 0;
    else dialog_.CheckItem(id, value != 0);
}

// Includes firstId whatever its own kind or style. Collection stops at the first later control
// that is not a radio button or that starts a new group. An unknown firstId gives an empty group.
void DataExchange::Radio(int firstId, int& index) {
    if (failed_) return;
    // The group: firstId and the radio buttons that follow it up to the next group.
    std::vector<int> ids = dialog_.ControlIds();
    std::vector<int> group;
    bool in = false;
    for (int id : ids) {
        const Control& c = dialog_.Item(id);
        if (id == firstId) {
            in = true;
        } else if (in && (c.kind != ControlKind::RadioButton || (c.style & STYLE_GROUP))) {
            break;
        }
        if (in) group.push_back(id);
    }
    if (saving_) {
        // With none checked the result is -1. If several are checked, the last one wins.
        index = -1;
        for (size_t i = 0; i < group.size(); ++i)
            if (dialog_.IsChecked(group[i])) index = static_cast<int>(i);
    } else {
        // An index of -1, or one past the group, unchecks every button.
        for (size_t i = 0; i < group.size(); ++i) dialog_.CheckItem(group[i], static_cast<int>(i) == index);
    }
}

void DataExchange::ComboIndex(int id, int& index) {
    if (failed_) return;
    if (saving_) index = dialog_.ComboSelection(id);
    else if (dialog_.ComboSelection(id) != index) dialog_.ComboSelect(id, index);
}

}  // namespace ui
