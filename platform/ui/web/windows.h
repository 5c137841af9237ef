// The web host's open windows, innermost last: dialogs' modal runs, message
// boxes and file dialogs; what the pages are told of them, and what a page's
// message does to the innermost one (only it takes input, as a modal run
// blocks its owners). UI thread only.
#pragma once

#include <QJsonObject>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/web/protocol.h"

class QEventLoop;

namespace ui::web {

class Sessions;

// One open window.
struct Window {
    enum class Kind { Dialog, Message, File };
    int number = 0;
    int owner = 0;  // the window it is modal to (0: none)
    Kind kind = Kind::Dialog;
    Dialog* dialog = nullptr;
    std::unique_ptr<DialogMirror> mirror;
    QEventLoop* loop = nullptr;  // the loop its caller waits in
    bool unwinding = false;      // its wait is over, its caller not yet out of it
    QJsonObject open;            // message and file windows: what a page shows
    // Message box.
    MessageButtons buttons = MessageButtons::Ok;
    int escape = IDOK;
    std::optional<int> answer;
    // File dialog.
    FileDialogRequest request;
    std::string directory, error;
    int filter = 0;
    bool answered = false;
    std::optional<std::string> path;
};

class WindowList {
public:
    // root: non-empty, the directory every path the file dialog gives must
    // resolve inside (the current directory is in it). A path typed into a
    // dialog is judged by the action that uses it (Host::PathRefusal).
    WindowList(Sessions& pages, std::string root);

    // A new window of that kind, innermost now; the caller fills it in and announces it.
    Window& Open(Window::Kind kind);
    // Tells the pages of a window opened: its full state, after every
    // other window's changes.
    void Announce(Window& w);
    // Waits in a nested loop until done() holds; the loop quits at each
    // answer, cancel or end of the window.
    void Wait(Window& w, const std::function<bool()>& done);
    // Forgets the window and tells the pages it closed.
    void Close(Window& w);

    // The number of the window a dialog shows in, else of the innermost one (0: none).
    int OwnerNumber(const Dialog* owner) const;
    // The dialog's modal run ended: its wait is over.
    void Ended(const Dialog& dialog);
    // Answers every message box and file dialog as Escape would, then ends
    // every dialog's run as Cancel does, innermost first.
    void CancelAll();

    // Whether a window's wait is over but its caller not yet out of it: a
    // page's next message must wait, or it would reach the window that is
    // about to close instead of the one under it.
    bool Unwinding() const;

    // Sends every dialog's changes to every page, now or at the loop's next turn.
    void Flush();
    void ScheduleFlush();
    // The full state of every open window, outermost first, for a new page.
    std::vector<QJsonObject> Snapshots();
    // Applies a page's message to the innermost window, if it addresses it,
    // and sends what changed.
    void Apply(const ClientMessage& m);

private:
    Window* WindowOf(const Dialog* d) const;
    void AnswerMessageBox(Window& w, const ClientMessage& m);
    void ApplyToFileDialog(Window& w, const ClientMessage& m);
    void PickFile(Window& w, const ClientMessage& m);
    void ListFiles(Window& w);

    // Whether a path from a page may be used.
    bool Allowed(const std::string& path) const;

    Sessions& pages_;
    std::string root_;
    std::vector<std::unique_ptr<Window>> windows_;  // innermost last
    int nextWindow_ = 1;
    QTimer flushTimer_;
};

// Where a file dialog starts: in the directory its initial name names, if
// that is one (the name then keeps only its last part), else in the current one.
// Under a root, a start outside it is moved to the root.
void StartFileDialog(Window& w, const FileDialogRequest& request, const std::string& root);

}  // namespace ui::web
