// The headless host: every window, control, timer and answer lives in memory.
// Tests drive dialogs through ui::Operator, read them through ui::Dialog,
// answer message boxes and file dialogs from scripts and move the virtual
// clock, which fires the dialog timers that fall due in order.
//
// The thread that constructs the host is its UI thread.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/dialog.h"
#include "platform/ui/host.h"
#include "platform/user/clock.h"

namespace ui {

class HeadlessHost final : public Host {
public:
    // Installs the host's virtual clock as the application clock until destruction.
    explicit HeadlessHost(int64_t startSystemSeconds = 1767225600);
    ~HeadlessHost() override;

    platform::VirtualClock& Clock() { return clock_; }
    // Moves the virtual clock forward by ms, stopping at each time a timer
    // falls due to fire it (so handlers read the time they fell due at).
    void Advance(uint64_t ms);

    // Modal runs. Each modal run takes the next script, which acts as the
    // operator (it usually ends the dialog); a run whose script leaves the
    // dialog open, or with no script left, is ended with IDABORT and noted in
    // Errors() rather than hanging the test. templateId 0 matches any dialog.
    using Script = std::function<void(Dialog&)>;
    void OnModal(int templateId, Script script);
    const std::vector<int>& ModalRuns() const { return modalRuns_; }
    const std::vector<std::string>& Errors() const { return errors_; }

    // Modeless use in tests: creates and initialises the dialog, or destroys it.
    void Open(Dialog& dialog);
    void Close(Dialog& dialog);

    struct MessageRecord {
        int ownerTemplate;  // 0: no owner
        std::string caption, text;
        MessageButtons buttons;
    };
    const std::vector<MessageRecord>& Messages() const { return messages_; }
    void ClearMessages() { messages_.clear(); }
    // The answer of the next message box; unscripted boxes answer with their first button.
    void AnswerMessageBox(int answer) { messageAnswers_.push_back(answer); }

    // The answer of the next file dialog: a path, or nullopt to cancel.
    // Unscripted file dialogs are cancelled.
    void AnswerFileDialog(std::optional<std::string> path) { fileAnswers_.push_back(std::move(path)); }
    const std::vector<FileDialogRequest>& FileRequests() const { return fileRequests_; }

    void AnswerPopupMenu(int command) { menuAnswers_.push_back(command); }
    const std::vector<std::vector<MenuItem>>& PopupMenus() const { return popupMenus_; }

    void SetTrayAvailable(bool available) { trayAvailable_ = available; }
    // What PathRefusal answers, as a confining host would (every path
    // allowed until set).
    void SetPathRule(std::function<std::string(const std::string&)> rule) { pathRule_ = std::move(rule); }

    // Host. Its boxes and file dialogs answer at once: only the runs are open.
    void CancelModalRuns() override;
    int RunModal(Dialog& dialog) override;
    int ShowMessageBox(Dialog* owner, const std::string& caption, const std::string& text,
                       MessageButtons buttons) override;
    std::optional<std::string> AskFileName(Dialog* owner, const FileDialogRequest& request) override;
    int ShowPopupMenu(Dialog& owner, const std::vector<MenuItem>& items) override;
    bool TrayAvailable() const override { return trayAvailable_; }
    std::string PathRefusal(const std::string& path) const override {
        return pathRule_ ? pathRule_(path) : std::string();
    }

private:
    platform::VirtualClock clock_;
    platform::ScopedClock installed_;
    std::deque<std::pair<int, Script>> scripts_;
    std::vector<int> modalRuns_;
    std::vector<Dialog*> openRuns_;  // innermost last
    std::vector<std::string> errors_;
    std::vector<MessageRecord> messages_;
    std::deque<int> messageAnswers_;
    std::deque<std::optional<std::string>> fileAnswers_;
    std::vector<FileDialogRequest> fileRequests_;
    std::deque<int> menuAnswers_;
    std::vector<std::vector<MenuItem>> popupMenus_;
    bool trayAvailable_ = true;
    std::function<std::string(const std::string&)> pathRule_;
};

}  // namespace ui
