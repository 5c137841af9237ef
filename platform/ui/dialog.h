// A dialog: a template plus a class with handlers. Dialog logic reaches its
// controls by id through the calls below and never touches a widget, so the
// same class runs on the headless host (tests) and the Qt host (operators).
//
// Everything here runs on the UI thread, except Handle(): worker threads send
// to the dialog through it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/control.h"
#include "platform/ui/data_exchange.h"
#include "platform/ui/dialog_template.h"
#include "platform/ui/host.h"
#include "platform/ui/send_queue.h"

namespace ui {

class Dialog {
public:
    Dialog(Host& host, DialogTemplate tpl);
    // A dialog destroyed while still open (an exception unwinding through a
    // run) loses its timers, tray icons and sends; its own OnDestroy cannot
    // run any more by then.
    virtual ~Dialog();
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;

    // Runs the dialog modally; returns the value given to EndDialog.
    int DoModal();
    // Ends the modal run with result; the window is destroyed when the run returns.
    void EndDialog(int result);

    Host& GetHost() const { return host_; }
    const DialogTemplate& Template() const { return template_; }
    bool IsOpen() const { return open_; }          // created and not yet destroyed
    bool Ended() const { return ended_; }
    int Result() const { return result_; }
    bool Destroying() const { return destroying_; }
    // A handle for worker threads; sends through it are refused once the
    // window's destruction has begun.
    WindowHandle Handle() const { return WindowHandle(target_); }

    // ---- The window.
    const std::string& Title() const { return title_; }
    void SetTitle(const std::string& title);
    // One line on what the dialog is doing now, with its figures (what is
    // recorded or played, how far, at what rate), for a host that can show
    // it beside the window; empty: nothing to say.
    const std::string& StatusLine() const { return statusLine_; }
    void SetStatusLine(const std::string& line);
    bool IsVisible() const { return visible_; }
    bool IsMinimized() const { return minimized_; }
    // Hide is only honoured while a tray icon of this dialog is shown:
    // otherwise nothing could bring the window back, so it is minimised instead.
    void ShowWindow(ShowCommand command);
    void SetIcon(int iconId);
    int IconId() const { return iconId_; }
    // Appends a separator and an item to the window's system menu.
    void AppendSystemMenuItem(int command, const std::string& text);
    const std::vector<MenuItem>& SystemMenu() const { return systemMenu_; }

    // ---- Controls by id. Unknown ids read as empty and ignore writes.
    bool HasControl(int id) const;
    const Control& Item(int id) const;
    std::vector<int> ControlIds() const;

    std::string ItemText(int id) const;
    void SetItemText(int id, const std::string& text);
    void EnableItem(int id, bool enable);
    bool IsItemEnabled(int id) const;
    void ShowItem(int id, bool show);
    bool IsItemVisible(int id) const;
    void CheckItem(int id, bool check);
    bool IsChecked(int id) const;
    // Checks checkId and clears the other radio buttons from firstId to lastId.
    void CheckRadioButton(int firstId, int lastId, int checkId);
    void SetLimit(int id, size_t maxChars);
    void SetReadOnly(int id, bool readOnly);
    void SetFocusItem(int id);
    int FocusItem() const { return focusId_; }

    // Combo boxes (drop-down lists); a sorted one inserts in order.
    int ComboAdd(int id, const std::string& text);
    void ComboReset(int id);
    int ComboCount(int id) const;
    std::string ComboItem(int id, int index) const;
    void ComboSelect(int id, int index);  // -1 or out of range: no selection
    int ComboSelection(int id) const;

    // List views in report style.
    void ListSetExStyle(int id, uint32_t mask, uint32_t bits);
    uint32_t ListExStyle(int id) const;
    void ListInsertColumn(int id, int index, const ListColumn& column);
    int ListColumnCount(int id) const;
    int ListInsertRow(int id, int index, const std::string& firstText);  // index clamped; returns it
    bool ListSetText(int id, int row, int column, const std::string& text);
    std::string ListText(int id, int row, int column) const;
    bool ListSetData(int id, int row, uintptr_t data);
    uintptr_t ListData(int id, int row) const;
    bool ListDeleteRow(int id, int row);
    void ListDeleteAll(int id);
    int ListRowCount(int id) const;
    int ListSelection(int id) const;
    void ListSelect(int id, int row);
    int ListHotItem(int id) const;
    void ListSetHotItem(int id, int row);
    // The text colour of a cell as the dialog's custom draw decides it;
    // nullopt draws the default colour.
    std::optional<Color> ListCellColor(int id, int row, int column);

    // Progress bars.
    void ProgressSetRange(int id, int lo, int hi);
    void ProgressSetPos(int id, int pos);  // clamped to the range
    int ProgressPos(int id) const;

    // Time pickers.
    void TimeSet(int id, const PickerTime& time);
    PickerTime TimeGet(int id) const;

    // IP address controls: the address with the first field in bits 31..24
    // (blank fields count as 0); IpGet returns how many fields are not blank.
    void IpSet(int id, uint32_t address);
    void IpClear(int id);
    int IpGet(int id, uint32_t& address) const;

    // ---- Data exchange: true when every value passed.
    bool UpdateData(bool saveAndValidate = true);

    // ---- Timers on the application clock.
    void SetTimer(int id, uint32_t intervalMs);
    bool KillTimer(int id);
    bool HasTimer(int id) const;

    // ---- User messages, owned by this dialog, captioned with the program's name.
    int MessageBox(const std::string& text, MessageButtons buttons = MessageButtons::Ok);
    // A save or open file dialog; the full path, or nullopt when cancelled.
    std::optional<std::string> ChooseFile(const FileDialogRequest& request);
    int PopupMenu(const std::vector<MenuItem>& items);

    // ---- Notification-area icons.
    bool TrayAdd(const TrayIconData& icon);
    bool TrayRemove(int trayId);
    const std::vector<TrayIconData>& TrayIcons() const { return tray_; }
    bool TrayShown() const { return !tray_.empty() && host_.TrayAvailable(); }

    // Waits (real time) until done() holds, serving sends from workers
    // meanwhile (done() looked at as SendQueue::WaitServing says).
    bool WaitServing(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                     std::chrono::milliseconds lookEvery = SendQueue::LOOK_EVERY);

    // ---- For hosts: creation, destruction and events (UI thread).
    void Create();
    void Destroy();
    void Command(int id, Notify code);
    void SysCommand(int command);
    void TrayNotify(int trayId, TrayEvent event);
    void Timer(int id);
    Control* MutableControl(int id);
    void ControlChanged(int id);  // a host or Operator changed a control's state

protected:
    // Handlers, overridden by dialog classes.
    virtual bool OnInitDialog() { return true; }
    virtual void DoDataExchange(DataExchange&) {}
    // Return true when handled; unhandled IDOK and IDCANCEL go to OnOK and OnCancel.
    virtual bool OnCommand(int /*id*/, Notify /*code*/) { return false; }
    // Default: copy in; on success end with IDOK.
    virtual void OnOK();
    // Default: end with IDCANCEL.
    virtual void OnCancel();
    virtual void OnTimer(int /*id*/) {}
    // Return true when handled; unhandled commands get the default handling.
    virtual bool OnSysCommand(int /*command*/) { return false; }
    virtual void OnTrayNotify(int /*trayId*/, TrayEvent /*event*/) {}
    virtual uint32_t OnCustomDraw(int /*id*/, CustomDraw& /*draw*/) { return CDRF_DODEFAULT; }
    // The window is being destroyed: sends to it are already refused.
    virtual void OnDestroy() {}

private:
    Control* Find(int id);
    const Control* Find(int id) const;
    void Changed(int id);
    void WindowChanged();
    void UncheckGroupOf(const Control& radio);

    Host& host_;
    DialogTemplate template_;
    std::vector<Control> controls_;
    std::map<int, size_t> index_;
    std::shared_ptr<SendTarget> target_;
    std::string title_;
    std::string statusLine_;
    bool open_ = false, ended_ = false, destroying_ = false;
    int result_ = 0;
    bool visible_ = true, minimized_ = false;
    int iconId_ = 0;
    int focusId_ = -1;
    std::vector<MenuItem> systemMenu_;
    std::vector<TrayIconData> tray_;

    friend class Operator;
};

}  // namespace ui
