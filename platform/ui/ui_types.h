// Small value types and named constants of the dialog manager.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ui {

// Dialog results and the command ids of the standard buttons.
enum : int { IDOK = 1, IDCANCEL = 2, IDABORT = 3, IDYES = 6, IDNO = 7 };

// Buttons of a message box.
enum class MessageButtons { Ok, OkCancel, YesNo };
// What a message box answers to Escape (or its close button): IDOK, IDCANCEL or IDNO.
int EscapeAnswer(MessageButtons buttons);

// System commands, as the system menu and the caption buttons send them.
enum : int { SC_MINIMIZE = 0xF020, SC_CLOSE = 0xF060, SC_RESTORE = 0xF120 };

enum class ControlKind {
    Static, GroupBox, PushButton, CheckBox, RadioButton, Edit, ComboBox,
    ListView, ProgressBar, TimePicker, IpAddress, Icon,
};

// Control style bits.
enum : uint32_t {
    STYLE_GROUP = 1u << 0,       // first control of a radio group
    STYLE_DEFAULT = 1u << 1,     // the default push button (Enter)
    STYLE_HIDDEN = 1u << 2,      // created invisible
    STYLE_DISABLED = 1u << 3,    // created disabled
    STYLE_READONLY = 1u << 4,    // edit: operator cannot type
    STYLE_CENTER = 1u << 5,      // static: centred text
    STYLE_RIGHT = 1u << 6,       // static: right-aligned text
    STYLE_SORTED = 1u << 7,      // combo box: items kept in sorted order
    STYLE_NUMBER = 1u << 8,      // edit: digits only
    STYLE_SINGLE_SEL = 1u << 9,  // list view: one selected row at most
};

// Dialog style bits.
enum : uint32_t {
    DS_CAPTION = 1u << 0,
    DS_SYSMENU = 1u << 1,
    DS_MINIMIZEBOX = 1u << 2,
};

// List view extended style bits.
enum : uint32_t {
    LVS_EX_GRIDLINES = 1u << 0,
    LVS_EX_FULLROWSELECT = 1u << 2,
};

// What a control reports to its dialog.
enum class Notify {
    Clicked,         // button, check box, radio button
    SelChange,       // combo box selection chosen by the operator
    EditChange,      // edit text changed by the operator (not by the program)
    ListClick,       // list view clicked (the selection is already updated)
    ListDoubleClick,
    TimeChange,      // time picker changed by the operator
    IpFieldChanged,  // one field of an IP address control changed
};

// A colour as 0x00BBGGRR (red in the low byte).
using Color = uint32_t;
constexpr Color RGB(uint8_t r, uint8_t g, uint8_t b) { return r | (g << 8) | (b << 16); }

// A rectangle in dialog units.
struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

// The value of a time picker; the operator edits hours, minutes and seconds.
struct PickerTime {
    int year = 1970, month = 1, day = 1;
    int hour = 0, minute = 0, second = 0;
    bool operator==(const PickerTime&) const = default;
};
// Builds a picker value from UTC seconds since 1970.
PickerTime PickerTimeFromUtc(int64_t seconds);

enum class Align { Left, Center, Right };

struct ListColumn {
    std::string text;
    Align align = Align::Left;
    int widthPx = 50;
};

struct ListRow {
    std::vector<std::string> texts;  // one per column; missing ones are empty
    uintptr_t data = 0;              // item data, for the dialog's own use
};

// Custom draw of a list view, asked for each cell the host draws.
enum class DrawStage { PrePaint, ItemPrePaint, SubItemPrePaint };
enum : uint32_t {
    CDRF_DODEFAULT = 0x0,
    CDRF_NEWFONT = 0x2,
    CDRF_NOTIFYITEMDRAW = 0x20,
    CDRF_NOTIFYSUBITEMDRAW = 0x20,
};
struct CustomDraw {
    DrawStage stage = DrawStage::PrePaint;
    int row = -1;
    int subItem = -1;
    uintptr_t itemData = 0;
    std::optional<Color> textColor;  // set by the handler to change the colour
};

// Save and open file dialogs.
struct FileDialogRequest {
    bool save = false;
    std::string defaultExt;   // appended when the chosen name has no extension
    std::string initialName;  // proposed file name
    std::string filter;       // "Description|pattern|...||"
    bool hideReadOnly = true;
    bool overwritePrompt = false;  // save: ask before replacing an existing file
};
struct FilterEntry {
    std::string description, pattern;
};
// Splits "Desc|*.ts|Desc2|*.a;*.b||" into its entries.
std::vector<FilterEntry> ParseFileFilter(const std::string& filter);

// A notification-area icon.
struct TrayIconData {
    int id = 0;
    int iconId = 0;
    std::string tip;
};
enum class TrayEvent { LeftClick, LeftDoubleClick, RightButtonDown, RightButtonUp };

struct MenuItem {
    int command = 0;  // 0: separator
    std::string text;
};

enum class ShowCommand { Hide, Show, Minimize, Restore };

// Counts code points of a UTF-8 text (what an edit's length limit counts).
size_t Utf8Length(const std::string& text);
// The first maxChars code points of a UTF-8 text.
std::string Utf8Prefix(const std::string& text, size_t maxChars);

}  // namespace ui
