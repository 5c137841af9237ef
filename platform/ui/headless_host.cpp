/*
 * Keeps modal runs and prompts in memory. Advance steps the virtual clock to each due timer in
 * turn and dispatches at every stop. RunModal creates the dialog and runs the modal hook, then
 * alternates Dispatch with at most one script, ending a run left open with IDABORT and an Errors()
 * entry. Prompts log each request and take the front of a queue of scripted answers, or a fixed
 * default when the queue is empty.
 */
#include "platform/ui/headless_host.h"

#include <algorithm>

namespace ui {

HeadlessHost::HeadlessHost(int64_t startSystemSeconds) : clock_(startSystemSeconds), installed_(clock_) {}

HeadlessHost::~HeadlessHost() { CloseSends(); }

void HeadlessHost::Advance(uint64_t ms) {
    // The end time is fixed before anything runs: from tick 1000, Advance(250) with timers due at
    // 1100 and 1200 stops at 1100, then at 1200, then at 1250.
    const uint64_t target = clock_.TickMs() + ms;
    Dispatch();
    for (;;) {
        std::optional<uint64_t> due = Timers().NextDue();
        // NextDue is read afresh after each dispatch, so a timer that a handler sets or re-arms
        // within the window also fires in this call.
        if (!due || *due > target) break;
        clock_.AdvanceTo(*due);
        Dispatch();
    }
    clock_.AdvanceTo(target);
    Dispatch();
}

void HeadlessHost::OnModal(int templateId, Script script) { scripts_.emplace_back(templateId, std::move(script)); }

int HeadlessHost::RunModal(Dialog& dialog) {
    const int id = dialog.Template().id;
    modalRuns_.push_back(id);
    openRuns_.push_back(&dialog);
    dialog.Create();
    RunModalHook(dialog);
    bool scripted = false;
    while (!dialog.Ended()) {
        Dispatch();
        if (dialog.Ended()) break;
        // Each run takes at most one script, and only when the front one matches this template or
        // is 0; a front script for another template stays queued for a later run.
        if (!scripted && !scripts_.empty() && (scripts_.front().first == 0 || scripts_.front().first == id)) {
            Script script = std::move(scripts_.front().second);
            scripts_.pop_front();
            scripted = true;
            script(dialog);
            continue;
        }
        errors_.push_back("dialog " + std::to_string(id) + " (\"" + dialog.Title() + "\") left open with " +
                          (scripted ? "its script done" : "no script"));
        dialog.EndDialog(IDABORT);
    }
    openRuns_.pop_back();
    int result = dialog.Result();
    dialog.Destroy();
    return result;
}

void HeadlessHost::CancelModalRuns() {
    for (auto it = openRuns_.rbegin(); it != openRuns_.rend(); ++it) (*it)->EndDialog(IDCANCEL);
}

void HeadlessHost::Open(Dialog& dialog) { dialog.Create(); }

void HeadlessHost::Close(Dialog& dialog) { dialog.Destroy(); }

int HeadlessHost::ShowMessageBox(Dialog* owner, const std::string& caption, const std::string& text,
                                 MessageButtons buttons) {
    messages_.push_back({owner ? owner->Template().id : 0, caption, text, buttons});
    if (!messageAnswers_.empty()) {
        int answer = messageAnswers_.front();
        messageAnswers_.pop_front();
        return answer;
    }
    return buttons == MessageButtons::YesNo ? IDYES : IDOK;
}

std::optional<std::string> HeadlessHost::AskFileName(Dialog*, const FileDialogRequest& request) {
    fileRequests_.push_back(request);
    if (fileAnswers_.empty()) return std::nullopt;
    std::optional<std::string> answer = std::move(fileAnswers_.front());
    fileAnswers_.pop_front();
    return answer;
}

int HeadlessHost::ShowPopupMenu(Dialog&, const std::vector<MenuItem>& items) {
    popupMenus_.push_back(items);
    if (menuAnswers_.empty()) return 0;
    int answer = menuAnswers_.front();
    menuAnswers_.pop_front();
    return answer;
}

}  // namespace ui
