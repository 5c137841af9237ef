// What an operator does to a dialog: click, type, check, select, press keys.
// The Qt host turns widget input into these calls and tests call them
// directly; either way the dialog's handlers see the same events. Each call
// returns false when the operator could not have done it (no such control,
// disabled, hidden, read-only, wrong kind).
#pragma once

#include <string>

#include "platform/ui/dialog.h"

namespace ui {

class Operator {
public:
    explicit Operator(Dialog& dialog) : dialog_(dialog) {}

    // Push buttons, check boxes (toggle) and radio buttons (check, clear the group).
    bool Click(int id);
    // Replaces an edit's text as typing would: cut at its limit, caret at the end.
    bool Type(int id, const std::string& text);
    // Puts the caret of an edit at a character position.
    bool SetCaret(int id, size_t position);
    // Chooses a combo-box entry.
    bool Select(int id, int index);
    // Clicks a list view row (-1: below the last row, clearing the selection).
    bool ClickRow(int id, int row);
    bool DoubleClickRow(int id, int row);
    // Sets a time picker's hours, minutes and seconds.
    bool SetTime(int id, int hour, int minute, int second);
    // Sets one field (0..3) of an IP address control; -1 blanks it, others are cut to 0..255.
    bool SetIpField(int id, int field, int value);
    bool Focus(int id);

    // Enter: the focused push button, else the default button, else the OK command.
    void PressEnter();
    // Escape: the Cancel command.
    void PressEscape();
    // The caption's close box.
    void CloseBox() { dialog_.SysCommand(SC_CLOSE); }
    void Minimize() { dialog_.SysCommand(SC_MINIMIZE); }
    void SysCommand(int command) { dialog_.SysCommand(command); }
    void Tray(int trayId, TrayEvent event) { dialog_.TrayNotify(trayId, event); }

private:
    Control* Usable(int id, ControlKind kind);
    Dialog& dialog_;
};

}  // namespace ui
