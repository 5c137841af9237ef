/*
 * A QDialog that mirrors one Dialog and turns window-level input into operator calls. The
 * constructor sets the font before WindowControls measures it, then sizes the window and builds
 * widgets, names and signal connections in that order. Sync and SyncWindow push the dialog's state
 * into the widgets and the window. The syncing_ and closing_ flags keep those writes, and the
 * shutdown, from being reported back as the operator's. RunLoop blocks in a local event loop until
 * Ended quits it.
 */
#include "platform/ui/qt/dialog_window.h"

#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QTimer>
#include <QWindow>

#include "platform/ui/operator.h"
#include "platform/ui/qt/control_state.h"
#include "platform/ui/qt/convert.h"
#include "platform/ui/qt/menu.h"

namespace ui::qt {

DialogWindow::DialogWindow(Dialog& dialog) : dialog_(dialog) {
    const DialogTemplate& tpl = dialog.Template();
    setFont(TemplateFont(tpl));
    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (tpl.style & DS_SYSMENU) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (tpl.style & DS_MINIMIZEBOX) flags |= Qt::WindowMinimizeButtonHint;
    setWindowFlags(flags);
    controls_ = std::make_unique<WindowControls>(*this, dialog);
    setFixedSize(controls_->WindowSize(tpl));
    controls_->BuildAll(tpl);
    names_.NameAll(tpl, *controls_);
    events_ = std::make_unique<ControlEvents>(dialog, [this](int id) { Sync(id); });
    for (size_t i = 0; i < tpl.controls.size(); ++i)
        events_->Connect(tpl.controls[i].kind, controls_->Built(i), tpl.controls[i].id);
    // FollowFocus keeps a reference to this map, which lives as long as controls_.
    events_->FollowFocus(controls_->ById());
}

void DialogWindow::SyncAll() {
    // Only controls with an id are synced.
    for (auto& [id, w] : controls_->ById()) Sync(id);
    SyncWindow();
}

void DialogWindow::Sync(int id) {
    QWidget* w = controls_->Widget(id);
    if (!w) return;
    const Control& c = dialog_.Item(id);
    ShowControlState(w, c, controls_->RadioGroup(id));
    names_.Follow(w, c);
}

void DialogWindow::SyncWindow() {
    // While this is set, changeEvent ignores the state changes these calls cause.
    syncing_ = true;
    setWindowTitle(Q(dialog_.Title()));
    if (dialog_.IconId()) setWindowIcon(AppIcon(dialog_.IconId()));
    // Before ShowFirst only the title and icon follow the dialog.
    if (shown_) {
        if (!dialog_.IsVisible()) {
            hide();
            // Clearing the minimised state makes a later showNormal start from a normal window.
            setWindowState(windowState() & ~Qt::WindowMinimized);
        } else if (dialog_.IsMinimized()) {
            if (!isVisible()) show();
            if (!isMinimized()) showMinimized();
        } else if (!isVisible() || isMinimized()) {
            showNormal();
            raise();
            activateWindow();
        }
    }
    syncing_ = false;
}

void DialogWindow::ShowFirst(DialogWindow* owner) {
    shown_ = true;
    // Modal in every sense: the window system keeps input from every other
    // window, and the owner is disabled besides (as the platform the dialogs
    // come from does), so that nothing that reaches its widgets directly,
    // such as an accessibility action, gets through.
    setWindowModality(Qt::ApplicationModal);
    if (owner) {
        // winId creates the native window, so windowHandle is non-null when the transient parent
        // is set.
        winId();
        if (windowHandle() && owner->windowHandle()) windowHandle()->setTransientParent(owner->windowHandle());
        move(owner->geometry().center() - rect().center());
    }
    show();
    SyncWindow();
    // Widget returns nullptr when the focus item has no widget, and then nothing takes focus.
    if (QWidget* w = controls_->Widget(dialog_.FocusItem())) w->setFocus();
}

void DialogWindow::Block(bool blocked) {
    if (blocked) {
        // The focus comes back on unblocking only if that widget is still enabled.
        focusBeforeBlock_ = focusWidget();
        setEnabled(false);
        return;
    }
    setEnabled(true);
    if (focusBeforeBlock_ && focusBeforeBlock_->isEnabled()) focusBeforeBlock_->setFocus();
    if (isVisible()) activateWindow();
}

void DialogWindow::RunLoop() {
    QEventLoop loop;
    loop_ = &loop;
    // A dialog already ended never enters the loop, and Ended does nothing while no loop runs.
    if (!dialog_.Ended()) loop.exec(QEventLoop::DialogExec);
    loop_ = nullptr;
}

void DialogWindow::Ended() {
    if (loop_) loop_->quit();
}

void DialogWindow::Closing() {
    // Set first, so the events that follow are not reported back as the operator's.
    closing_ = true;
    events_->StopFollowingFocus();
    hide();
}

void DialogWindow::keyPressEvent(QKeyEvent* e) {
    if (e->modifiers() == Qt::AltModifier && e->key() == Qt::Key_Space) {
        ShowSystemMenu(mapToGlobal(QPoint(0, 0)));
        return;
    }
    // Keypad Enter carries KeypadModifier, so it counts as unmodified; every other key goes to
    // QDialog.
    if (e->modifiers() == Qt::NoModifier || e->modifiers() == Qt::KeypadModifier) {
        if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
            Operator(dialog_).PressEnter();
            return;
        }
        if (e->key() == Qt::Key_Escape) {
            Operator(dialog_).PressEscape();
            return;
        }
    }
    QDialog::keyPressEvent(e);
}

void DialogWindow::closeEvent(QCloseEvent* e) {
    // Qt never closes the window itself; the close box only reaches the dialog as CloseBox.
    e->ignore();
    if (!closing_) Operator(dialog_).CloseBox();
}

void DialogWindow::reject() {
    // Escape replaces QDialog's own hiding on reject.
    if (!closing_) Operator(dialog_).PressEscape();
}

void DialogWindow::changeEvent(QEvent* e) {
    QDialog::changeEvent(e);
    if (e->type() != QEvent::WindowStateChange || syncing_ || closing_) return;
    // Only state changes the dialog does not yet know of are reported: a minimise, or a restore
    // from its minimised state.
    if (isMinimized() && !dialog_.IsMinimized()) MinimizedByOperator();
    else if (!isMinimized() && dialog_.IsMinimized()) RestoredByOperator();
}

void DialogWindow::MinimizedByOperator() {
    // The minimise button: the dialog decides (the player hides in the tray).
    QTimer::singleShot(0, this, [this] {
        if (!closing_) Operator(dialog_).Minimize();
        SyncWindow();
    });
}

void DialogWindow::RestoredByOperator() {
    // Restored from the taskbar: the dialog must know, or the next change of
    // its window would minimise it again.
    Operator(dialog_).SysCommand(SC_RESTORE);
}

void DialogWindow::contextMenuEvent(QContextMenuEvent* e) { ShowSystemMenu(e->globalPos()); }

// Desktops here have no per-window system menu: its items are offered in the
// window's context menu instead, and on Alt+Space as well.
void DialogWindow::ShowSystemMenu(const QPoint& at) {
    const auto& items = dialog_.SystemMenu();
    if (items.empty() || closing_) return;
    // A command of 0 sends nothing.
    if (const int command = RunMenu(this, items, at)) dialog_.SysCommand(command);
}

}  // namespace ui::qt
