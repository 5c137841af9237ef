// What the web host and its page say to each other over the WebSocket, as
// JSON text messages.
//
// To the page: "open" (a window's full state: a dialog, a message box or a
// file dialog), "update" (the controls and window fields of a dialog that
// changed since the last message about it), "close", "ack" (the sender's
// message numbered seq has been applied and its effects sent), "bye".
//
// From the page: what an operator does, addressed to a window by its number.
// Every message is validated whole before anything is applied: a message that
// is too long, not JSON, of an unknown type, with an unknown or missing field
// or a value of the wrong type or range is refused, and the host closes the
// connection it came on.
#pragma once

#include <QJsonObject>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/dialog.h"

namespace ui::web {

// The longest message a page may send (UTF-8 bytes). A typed text is bounded
// by it too; no control of the dialogs takes anything near this much.
constexpr size_t MAX_MESSAGE_BYTES = 16 * 1024;

enum class ClientType {
    Click,      // w, id
    Type,       // w, id, text
    Select,     // w, id, index
    Row,        // w, id, row, double
    Time,       // w, id, h, m, s
    Ip,         // w, id, field, value
    Focus,      // w, id
    Key,        // w, key: "Enter" | "Escape"
    Close,      // w: the caption's close box
    Minimize,   // w
    SysMenu,    // w, command: an item of the window's system menu
    Answer,     // w, button: a message box's IDOK, IDCANCEL, IDYES or IDNO
    Directory,  // w, path: a file dialog changes to that directory
    FilePick,   // w, path (or cancel): a file dialog's answer
    Filter,     // w, index: a file dialog's file type
};

struct ClientMessage {
    ClientType type = ClientType::Click;
    int window = 0;
    int id = 0;
    std::string text;  // Type: the edit's new text; Directory, FilePick: the path
    int index = 0;     // Select, Filter
    int row = 0;
    bool doubleClick = false;
    int hour = 0, minute = 0, second = 0;
    int field = 0, value = 0;
    bool enter = false;  // Key: Enter, else Escape
    int command = 0;
    int button = 0;
    bool cancel = false;  // FilePick
    std::optional<int64_t> seq;  // the page's own number, acknowledged after applying
};

// Parses and validates one message; nullopt with the reason in why.
std::optional<ClientMessage> ParseClientMessage(std::string_view text, std::string& why);

// Whether the message addresses a dialog's controls (as opposed to a message
// box or a file dialog).
bool IsDialogMessage(ClientType type);

// Carries out a dialog message through the operator API. False when an
// operator could not have done it (disabled, hidden, unknown control): the
// page was behind the dialog, and nothing changed.
bool ApplyToDialog(const ClientMessage& message, Dialog& dialog);

// A control's or window's text as assistive technology reads it: without
// mnemonic marks ("&&" is a literal "&").
std::string AccessibleText(const std::string& text);

// Keeps what the pages were last told about one dialog, so that only what
// changed travels.
class DialogMirror {
public:
    DialogMirror(int window, Dialog& dialog);
    int Window() const { return window_; }
    // The full state as an "open" message; also the new base of Diff().
    QJsonObject Snapshot();
    // An "update" message with what changed since the last Snapshot or Diff,
    // or nullopt when nothing did.
    std::optional<QJsonObject> Diff();

private:
    QJsonObject WindowState() const;
    QJsonObject ControlState(size_t index) const;

    int window_;
    Dialog& dialog_;
    std::vector<int> labels_;
    QJsonObject lastWindow_;
    std::vector<QJsonObject> lastControls_;
};

// An "open" message for a message box.
QJsonObject MessageBoxSnapshot(int window, int ownerWindow, const std::string& caption, const std::string& text,
                               MessageButtons buttons);

// One entry of a directory as a file dialog lists it.
struct DirEntry {
    std::string name;
    bool directory = false;
    uint64_t size = 0;
};
// Lists a directory for a file dialog: sub-directories first, then the files
// matching one of the semicolon-separated patterns ("*.ts;*.trp"; empty or
// "*.*" matches all), each group by name. False when it cannot be read.
bool ListDirectory(const std::string& path, const std::string& patterns, std::vector<DirEntry>& entries);

// An "open" message for a file dialog showing directory with its entries.
QJsonObject FileDialogSnapshot(int window, int ownerWindow, const FileDialogRequest& request,
                               const std::string& directory, int filterIndex, const std::vector<DirEntry>& entries,
                               const std::string& error);

QJsonObject CloseMessage(int window);
QJsonObject AckMessage(int64_t seq);
// How many pages are connected now, so that each knows whether it is alone.
QJsonObject PagesMessage(int pages);

// A point of the pages' chart: when (system time in ms), the input's rate in
// bit/s and the errors counted so far.
struct ChartPoint {
    int64_t time = 0;
    uint64_t bitsPerSecond = 0;
    uint64_t errors = 0;
};
// A "chart" message: points for the page to add to its chart, oldest first.
QJsonObject ChartMessage(const std::deque<ChartPoint>& points);

// Compact JSON text of a message.
std::string ToText(const QJsonObject& message);

}  // namespace ui::web
