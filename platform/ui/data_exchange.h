// Data exchange between a dialog's members and its controls.
//
// Copying in (saving) moves control contents into members and validates
// them; the first failure shows its message, puts the focus on the control
// and stops the exchange. Copying out moves members into controls and leaves
// a control whose text already matches alone, so a timer that copies in and
// out never disturbs what the operator is typing.
#pragma once

#include <cstdint>
#include <string>

namespace ui {

class Dialog;

// The message shown when an unsigned number field holds anything else.
inline constexpr const char* MSG_NOT_UNSIGNED = "“请填入一个正整数。”";
// Format of the message shown when a text is longer than its limit.
inline constexpr const char* MSG_TOO_LONG_FMT = "Enter no more than %zu characters.";

class DataExchange {
public:
    DataExchange(Dialog& dialog, bool saving) : dialog_(dialog), saving_(saving) {}
    bool Failed() const { return failed_; }

    // A text; maxChars > 0 limits both the control and the member.
    void Text(int id, std::string& value, size_t maxChars = 0);
    // An unsigned 32-bit decimal number; anything else fails with MSG_NOT_UNSIGNED
    // and leaves the member unchanged.
    void Unsigned(int id, uint32_t& value);
    // A check box: 0 or 1.
    void Check(int id, int& value);
    // A radio group, from its first button: index of the checked one, -1 for none.
    void Radio(int firstId, int& index);
    // A combo box selection index, -1 for none.
    void ComboIndex(int id, int& index);

    // Parses an unsigned decimal number as the exchange accepts it: optional
    // blanks around at least one digit, no sign, at most 4294967295.
    static bool ParseUnsigned(const std::string& text, uint32_t& value);

private:
    void Fail(int id, const std::string& message);
    Dialog& dialog_;
    bool saving_;
    bool failed_ = false;
};

}  // namespace ui
