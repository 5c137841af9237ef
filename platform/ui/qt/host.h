// The Qt 6 Widgets host: draws dialog templates as real windows (dialog
// units scaled from the template's font), shows message boxes, file
// dialogs, pop-up menus and notification-area icons. The thread that creates
// it is its UI thread and must stay the only one touching it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/host.h"

class QWidget;

namespace ui {

class QtHost final : public Host {
public:
    // Creates the host and its QApplication, or returns nullptr with a
    // one-line reason in error when there is no display to draw on (Qt
    // itself would abort then). QT_QPA_PLATFORM=offscreen needs none.
    static std::unique_ptr<QtHost> Create(std::string& error);
    ~QtHost() override;

    // Saves what the dialog's window shows, with its caption drawn above, as PNG.
    bool SaveScreenshot(Dialog& dialog, const std::string& path);
    // The window of an open dialog and the widget of one of its controls
    // (nullptr when there is none), for tests that drive them with real
    // input events. Each widget's object name is its control id as well.
    QWidget* Window(Dialog& dialog);
    QWidget* ControlWidget(Dialog& dialog, int id);

    int RunModal(Dialog& dialog) override;
    int ShowMessageBox(Dialog* owner, const std::string& caption, const std::string& text,
                       MessageButtons buttons) override;
    std::optional<std::string> AskFileName(Dialog* owner, const FileDialogRequest& request) override;
    int ShowPopupMenu(Dialog& owner, const std::vector<MenuItem>& items) override;
    bool TrayAvailable() const override;

    void WindowChanged(Dialog& dialog) override;
    void ControlChanged(Dialog& dialog, int id) override;
    void TimersChanged() override;
    void TrayChanged(Dialog& dialog) override;
    void DialogEnded(Dialog& dialog) override;

    // The dialogs of the open modal runs, outermost first.
    std::vector<Dialog*> ModalDialogs() const;
    // Ends every open modal run as Cancel does, innermost first, after
    // closing the message boxes, file dialogs and menus shown above them;
    // each dialog's window is destroyed as its run returns.
    void CancelModalRuns() override;
    // Runs onReadable on the UI thread whenever fd has data, for as long as
    // the host lives; the caller reads the data and owns the descriptor.
    void WatchReadable(int fd, std::function<void()> onReadable);

    struct Impl;

protected:
    void Wake() override;

private:
    QtHost();
    std::unique_ptr<Impl> impl_;
};

// Whether a display can be reached as Qt would pick it; why not in reason.
bool DisplayReachable(std::string& reason);

}  // namespace ui
