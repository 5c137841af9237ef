// One dialog's window on the Qt host: its widgets (WindowControls), their
// events (ControlEvents) and names (ControlNames), and the window itself
// (caption, minimised or shown, modal to its owner, its keys, close box and
// system menu). UI thread only.
#pragma once

#include <QDialog>
#include <QPointer>
#include <memory>

#include "platform/ui/dialog.h"
#include "platform/ui/qt/accessibility.h"
#include "platform/ui/qt/control_events.h"
#include "platform/ui/qt/controls.h"

class QEventLoop;

namespace ui::qt {

class DialogWindow final : public QDialog {
public:
    explicit DialogWindow(Dialog& dialog);

    // The widget of a control, or nullptr.
    QWidget* Widget(int id) const { return controls_->Widget(id); }
    Dialog& Shown() const { return dialog_; }

    // Shows what the dialog says: every control and the window, one
    // control, the window alone.
    void SyncAll();
    void Sync(int id);
    void SyncWindow();

    // Shows the window for its modal run, centred on its owner (or nullptr).
    void ShowFirst(DialogWindow* owner);
    // While a modal run it owns is open: no input, and its focus kept for afterwards.
    void Block(bool blocked);
    // Runs the modal loop until the dialog ends (Ended quits it).
    void RunLoop();
    void Ended();
    // The run is over: the window hears the operator no more and hides.
    void Closing();

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void reject() override;
    void changeEvent(QEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;

private:
    void ShowSystemMenu(const QPoint& at);
    void MinimizedByOperator();
    void RestoredByOperator();

    Dialog& dialog_;
    std::unique_ptr<WindowControls> controls_;
    std::unique_ptr<ControlEvents> events_;
    ControlNames names_;
    QEventLoop* loop_ = nullptr;
    QPointer<QWidget> focusBeforeBlock_;
    bool shown_ = false, syncing_ = false, closing_ = false;
};

}  // namespace ui::qt
