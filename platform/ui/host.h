// The host of the dialog manager: owns the UI thread's loop, its timers and
// its sends, and shows what dialogs ask for. The headless host keeps it all in
// memory for tests; the Qt host draws real windows.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/send_queue.h"
#include "platform/ui/timer_queue.h"
#include "platform/ui/ui_types.h"

namespace ui {

class Dialog;

class Host {
public:
    Host();
    virtual ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Runs the dialog modally on the UI thread; returns its EndDialog result.
    virtual int RunModal(Dialog& dialog) = 0;
    // A message box owned by owner (may be null); returns IDOK, IDCANCEL, IDYES or IDNO.
    virtual int ShowMessageBox(Dialog* owner, const std::string& caption, const std::string& text,
                               MessageButtons buttons) = 0;
    // Asks for one file name; nullopt when the operator cancels. The dialog
    // manager applies the default extension and the overwrite prompt itself.
    virtual std::optional<std::string> AskFileName(Dialog* owner, const FileDialogRequest& request) = 0;
    // A pop-up menu at the cursor; the chosen command or 0.
    virtual int ShowPopupMenu(Dialog& owner, const std::vector<MenuItem>& items) = 0;
    // Whether the desktop shows notification-area icons.
    virtual bool TrayAvailable() const = 0;
    // Why a dialog may not use path for the action it is about to take, in
    // words for a second line under the dialog's own message; empty when it
    // may. Asked by the action that uses the path (Record, not Stop or Exit).
    // A host that confines its operators (the web host under a root) says
    // so; the others allow every path.
    virtual std::string PathRefusal(const std::string& /*path*/) const { return {}; }
    // Whether several operators may be working the same dialogs at once (the
    // web host's pages): one Exit ends the program for all of them, so a
    // dialog asks before it ends a recording or a play that way.
    virtual bool SharedByOperators() const { return false; }

    // Notices from dialogs, on the UI thread, so a host can mirror state.
    virtual void WindowChanged(Dialog&) {}
    virtual void ControlChanged(Dialog&, int /*id*/) {}
    virtual void TimersChanged() {}
    virtual void TrayChanged(Dialog&) {}
    virtual void DialogEnded(Dialog&) {}

    // UI thread: ends every open modal run as Cancel does, innermost first,
    // after answering the message boxes, file dialogs and menus above them
    // as their Escape would.
    virtual void CancelModalRuns() = 0;
    // UI thread: the program is to end (a stop signal). The open modal runs
    // end as CancelModalRuns ends them, and from then on every modal run,
    // message box, file dialog and menu that a dialog opens gets its
    // Cancel or Escape answer at once, never shown: a handler goes on after
    // its box (a refused card's box is followed by another), and nobody may
    // be there to answer the next one (a web page closed).
    void Quit();
    bool Quitting() const { return quitting_; }

    // Runs fn on the UI thread at the next dispatch; any thread may call.
    void Post(std::function<void()> fn);
    // Called on the UI thread after each modal dialog's initialisation.
    void SetModalHook(std::function<void(Dialog&)> hook) { modalHook_ = std::move(hook); }

    TimerQueue& Timers() { return timers_; }
    const std::shared_ptr<SendQueue>& Sends() const { return sends_; }

    // UI thread: runs posted functions, serves sends and fires the timers
    // due on the application clock, each in order.
    void Dispatch();
    // UI thread: waits up to timeout (real time) until done() holds, serving
    // sends meanwhile (done() looked at as SendQueue::WaitServing says). True
    // when done() held.
    bool WaitServing(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                     std::chrono::milliseconds lookEvery = SendQueue::LOOK_EVERY);

    // Caption of message boxes: the program's file name without extension.
    const std::string& ProgramName() const { return programName_; }

protected:
    // Hosts with their own event loop hear here that something was posted or sent.
    virtual void Wake() {}
    size_t RunPosted();
    // Fires due timers one at a time, earliest first.
    void FireDueTimers(bool coalesce);
    void RunModalHook(Dialog& dialog);
    // Refuses all sends; hosts call it when their UI thread stops serving.
    void CloseSends() { sends_->Close(); }

private:
    std::shared_ptr<SendQueue> sends_;
    TimerQueue timers_;
    std::mutex postMutex_;
    std::deque<std::function<void()>> posted_;
    std::function<void(Dialog&)> modalHook_;
    std::string programName_;
    bool quitting_ = false;
};

}  // namespace ui
