/*
 * Implements the dialog manager's Dialog: a template is turned into Control records at Create,
 * changed through by-id calls, and read by the host. Each change reports to the host through
 * Changed or WindowChanged, but only while open_ is set. Create and Destroy bracket a run;
 * EndDialog records the result, and Destroy cancels one not yet ended. Events from the host
 * (commands, system commands, tray events, timers) are ignored once the dialog has ended or is
 * being destroyed, and are dispatched to the virtual On... handlers.
 */
#include "platform/ui/dialog.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "platform/user/clock.h"

namespace ui {

namespace {
// What reads of an unknown id see.
const Control& EmptyControl() {
    // A single default-built Control, so reads by an unknown id get its defaults, such as empty
    // text and selection -1.
    static const Control empty;
    return empty;
}
bool FileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}
bool HasExtension(const std::string& path) {
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    // A dot counts only after the last slash and not as the first character of the name.
    // "dir/.cfg" has slash 3 and dot 4, so it has no extension; "a.b/c" has none either. "name."
    // does have one.
    return dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
}
}  // namespace

Dialog::Dialog(Host& host, DialogTemplate tpl) : host_(host), template_(std::move(tpl)) {
    title_ = template_.title;
    target_ = std::make_shared<SendTarget>();
    // The send target is shared, so that it can outlive the dialog when the send queue refers to
    // it.
    target_->queue = host_.Sends();
}

Dialog::~Dialog() {
    // So that no timer, tray icon or send refers to it afterwards.
    if (open_) Destroy();
}

int Dialog::DoModal() {
    // A program that is ending shows nothing more; the dialog is cancelled unseen.
    if (host_.Quitting()) return IDCANCEL;
    return host_.RunModal(*this);
}

void Dialog::EndDialog(int result) {
    if (!open_ || ended_) return;
    ended_ = true;
    result_ = result;
    // ended_ and result_ are set before the host is told, so both the host and the send queue's
    // Notify see the final result.
    host_.DialogEnded(*this);
    host_.Sends()->Notify();
}

void Dialog::Create() {
    controls_.clear();
    index_.clear();
    for (const ControlTemplate& t : template_.controls) {
        Control c;
        c.id = t.id;
        c.kind = t.kind;
        c.style = t.style;
        c.rect = t.rect;
        c.iconId = t.iconId;
        c.text = t.text;
        c.visible = !(t.style & STYLE_HIDDEN);
        c.enabled = !(t.style & STYLE_DISABLED);
        c.readOnly = (t.style & STYLE_READONLY) != 0;
        // Only the first control with a given non-negative id is indexed. A later duplicate is
        // kept for drawing but cannot be reached by id.
        if (t.id >= 0 && !index_.count(t.id)) index_[t.id] = controls_.size();
        controls_.push_back(std::move(c));
    }
    title_ = template_.title;
    // open_ is set before OnInitDialog, so the changes made there reach the host.
    open_ = true;
    ended_ = false;
    destroying_ = false;
    result_ = 0;
    visible_ = true;
    minimized_ = false;
    // A dialog object may run again (the process-wide confirmation does):
    // each run starts from its template.
    focusId_ = -1;
    iconId_ = 0;
    systemMenu_.clear();
    tray_.clear();
    // Sending is allowed again because a dialog that was destroyed may be created once more.
    target_->accepting.store(true, std::memory_order_release);
    // OnInitDialog returns false when it has put the focus somewhere itself.
    const bool defaultFocus = OnInitDialog();
    if (defaultFocus && focusId_ < 0) {
        // The default focus is the first enabled, visible control with an id that can take input,
        // in template order.
        for (const Control& c : controls_)
            if (c.enabled && c.visible && c.id >= 0 && c.kind != ControlKind::Static &&
                c.kind != ControlKind::GroupBox && c.kind != ControlKind::Icon) {
                focusId_ = c.id;
                break;
            }
    }
}

void Dialog::Destroy() {
    if (!open_ || destroying_) return;
    // destroying_ stops a second Destroy from OnDestroy or the destructor, and it stops new timers
    // and timer events.
    destroying_ = true;
    // Refuse sends first: a worker that sends now gets its answer at once and
    // can finish, even if OnDestroy waits for it.
    host_.Sends()->Refuse(target_.get());
    // Runs while open_ is still set, so the changes OnDestroy makes still reach the host. Timers
    // are killed only after it returns.
    OnDestroy();
    host_.Timers().KillAll(this);
    host_.TimersChanged();
    if (!tray_.empty()) {
        tray_.clear();
        host_.TrayChanged(*this);
    }
    open_ = false;
    // A dialog torn down without EndDialog ends as cancelled, but the host's DialogEnded is not
    // called here.
    if (!ended_) {
        ended_ = true;
        result_ = IDCANCEL;
    }
}

// ---- Window.

void Dialog::SetTitle(const std::string& title) {
    title_ = title;
    WindowChanged();
}

void Dialog::SetStatusLine(const std::string& line) {
    if (line == statusLine_) return;
    statusLine_ = line;
    WindowChanged();
}

void Dialog::ShowWindow(ShowCommand command) {
    switch (command) {
    case ShowCommand::Hide:
        if (TrayShown()) {
            visible_ = false;
        } else {
            // Without a tray icon nothing could bring a hidden window back, so Hide only
            // minimizes.
            minimized_ = true;
        }
        break;
    case ShowCommand::Show:
        visible_ = true;
        break;
    case ShowCommand::Minimize:
        visible_ = true;
        minimized_ = true;
        break;
    case ShowCommand::Restore:
        visible_ = true;
        minimized_ = false;
        break;
    }
    WindowChanged();
}

void Dialog::SetIcon(int iconId) {
    iconId_ = iconId;
    WindowChanged();
}

void Dialog::AppendSystemMenuItem(int command, const std::string& text) {
    // Each appended item is preceded by an entry with command 0 and empty text.
    systemMenu_.push_back({0, ""});
    systemMenu_.push_back({command, text});
    WindowChanged();
}

void Dialog::WindowChanged() {
    if (open_) host_.WindowChanged(*this);
}

// ---- Controls.

Control* Dialog::Find(int id) {
    auto it = index_.find(id);
    if (it == index_.end()) {
        // The report goes only to the mutable lookup, and only while open. The const Find stays
        // silent.
        if (open_) std::fprintf(stderr, "ui: dialog %d has no control %d\n", template_.id, id);
        return nullptr;
    }
    return &controls_[it->second];
}

const Control* Dialog::Find(int id) const {
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : &controls_[it->second];
}

Control* Dialog::MutableControl(int id) { return Find(id); }

void Dialog::Changed(int id) {
    if (open_) host_.ControlChanged(*this, id);
}

void Dialog::ControlChanged(int id) { Changed(id); }

bool Dialog::HasControl(int id) const { return Find(id) != nullptr; }

const Control& Dialog::Item(int id) const {
    const Control* c = Find(id);
    return c ? *c : EmptyControl();
}

std::vector<int> Dialog::ControlIds() const {
    std::vector<int> ids;
    for (const Control& c : controls_)
        if (c.id >= 0) ids.push_back(c.id);
    return ids;
}

std::string Dialog::ItemText(int id) const { return Item(id).text; }

void Dialog::SetItemText(int id, const std::string& text) {
    Control* c = Find(id);
    if (!c) return;
    // Writing the same text again would move an edit's caret and lose the
    // operator's place; the control already shows it.
    if (c->text == text) return;
    c->text = text;
    // The caret moves to the end of the new text, and the program write is counted.
    c->caret = Utf8Length(text);
    ++c->programWrites;
    Changed(id);
}

void Dialog::EnableItem(int id, bool enable) {
    if (Control* c = Find(id); c && c->enabled != enable) {
        c->enabled = enable;
        Changed(id);
    }
}
bool Dialog::IsItemEnabled(int id) const { return Item(id).enabled; }

void Dialog::ShowItem(int id, bool show) {
    if (Control* c = Find(id); c && c->visible != show) {
        c->visible = show;
        Changed(id);
    }
}
bool Dialog::IsItemVisible(int id) const { return Item(id).visible; }

void Dialog::CheckItem(int id, bool check) {
    if (Control* c = Find(id); c && c->checked != check) {
        c->checked = check;
        Changed(id);
    }
}
bool Dialog::IsChecked(int id) const { return Item(id).checked; }

void Dialog::CheckRadioButton(int firstId, int lastId, int checkId) {
    // Works by id range, so every control whose id lies in firstId..lastId is set, whatever its
    // kind or group.
    for (Control& c : controls_) {
        if (c.id < firstId || c.id > lastId) continue;
        bool check = c.id == checkId;
        if (c.checked != check) {
            c.checked = check;
            Changed(c.id);
        }
    }
}

void Dialog::UncheckGroupOf(const Control& radio) {
    // A group runs from a radio button with STYLE_GROUP to the next control
    // that starts a group or is not a radio button.
    auto self = std::find_if(controls_.begin(), controls_.end(), [&](const Control& c) { return &c == &radio; });
    // A Control not held in controls_, such as a copy or EmptyControl, has no group.
    if (self == controls_.end()) return;
    auto first = self;
    // Walks back to the button that starts the group, and stops early at a control that is not a
    // radio button.
    while (first != controls_.begin() && !(first->style & STYLE_GROUP)) {
        auto prev = std::prev(first);
        if (prev->kind != ControlKind::RadioButton) break;
        first = prev;
    }
    for (auto it = first; it != controls_.end(); ++it) {
        if (it != first && ((it->style & STYLE_GROUP) || it->kind != ControlKind::RadioButton)) break;
        if (&*it != &radio && it->checked) {
            it->checked = false;
            Changed(it->id);
        }
    }
}

void Dialog::SetLimit(int id, size_t maxChars) {
    if (Control* c = Find(id); c && c->limit != maxChars) {
        c->limit = maxChars;
        Changed(id);
    }
}

void Dialog::SetReadOnly(int id, bool readOnly) {
    if (Control* c = Find(id); c && c->readOnly != readOnly) {
        c->readOnly = readOnly;
        Changed(id);
    }
}

void Dialog::SetFocusItem(int id) {
    // Unknown ids leave the focus where it was.
    if (Find(id)) focusId_ = id;
}

// ---- Combo boxes.

int Dialog::ComboAdd(int id, const std::string& text) {
    Control* c = Find(id);
    if (!c) return -1;
    auto pos = c->items.end();
    // upper_bound places a new text after any equal ones. Items {a, c} with c selected (1): adding
    // b returns 1, and the selection becomes 2 so that it still names c.
    if (c->style & STYLE_SORTED) pos = std::upper_bound(c->items.begin(), c->items.end(), text);
    int index = static_cast<int>(pos - c->items.begin());
    c->items.insert(pos, text);
    if (c->selection >= index) ++c->selection;
    Changed(id);
    return index;
}

void Dialog::ComboReset(int id) {
    if (Control* c = Find(id)) {
        c->items.clear();
        c->selection = -1;
        c->text.clear();
        Changed(id);
    }
}

int Dialog::ComboCount(int id) const { return static_cast<int>(Item(id).items.size()); }

std::string Dialog::ComboItem(int id, int index) const {
    const Control& c = Item(id);
    return index >= 0 && index < static_cast<int>(c.items.size()) ? c.items[index] : std::string();
}

void Dialog::ComboSelect(int id, int index) {
    Control* c = Find(id);
    if (!c) return;
    // An index out of range clears both the selection and the shown text.
    c->selection = index >= 0 && index < static_cast<int>(c->items.size()) ? index : -1;
    c->text = c->selection >= 0 ? c->items[c->selection] : std::string();
    Changed(id);
}

int Dialog::ComboSelection(int id) const { return Item(id).selection; }

// ---- List views.

void Dialog::ListSetExStyle(int id, uint32_t mask, uint32_t bits) {
    if (Control* c = Find(id)) {
        // Only the bits in mask change. With exStyle 0110, mask 0011 and bits 0001, the result is
        // 0101.
        c->exStyle = (c->exStyle & ~mask) | (bits & mask);
        Changed(id);
    }
}
uint32_t Dialog::ListExStyle(int id) const { return Item(id).exStyle; }

void Dialog::ListInsertColumn(int id, int index, const ListColumn& column) {
    Control* c = Find(id);
    if (!c) return;
    index = std::clamp(index, 0, static_cast<int>(c->columns.size()));
    c->columns.insert(c->columns.begin() + index, column);
    for (ListRow& r : c->rows)
        if (static_cast<int>(r.texts.size()) > index) r.texts.insert(r.texts.begin() + index, std::string());
    Changed(id);
}

int Dialog::ListColumnCount(int id) const { return static_cast<int>(Item(id).columns.size()); }

int Dialog::ListInsertRow(int id, int index, const std::string& firstText) {
    Control* c = Find(id);
    if (!c) return -1;
    // The index is clamped: -5 inserts first, and anything past the end appends. The returned
    // value is where the row went.
    index = std::clamp(index, 0, static_cast<int>(c->rows.size()));
    ListRow row;
    row.texts.push_back(firstText);
    c->rows.insert(c->rows.begin() + index, std::move(row));
    // Selection and hot item follow the row they named.
    if (c->selection >= index) ++c->selection;
    if (c->hotItem >= index) ++c->hotItem;
    Changed(id);
    return index;
}

bool Dialog::ListSetText(int id, int row, int column, const std::string& text) {
    Control* c = Find(id);
    if (!c || row < 0 || row >= static_cast<int>(c->rows.size()) || column < 0) return false;
    auto& texts = c->rows[row].texts;
    if (static_cast<int>(texts.size()) <= column) texts.resize(column + 1);
    // Unchanged text counts as success but does not notify the host.
    if (texts[column] == text) return true;
    texts[column] = text;
    Changed(id);
    return true;
}

std::string Dialog::ListText(int id, int row, int column) const {
    const Control& c = Item(id);
    if (row < 0 || row >= static_cast<int>(c.rows.size()) || column < 0) return {};
    const auto& texts = c.rows[row].texts;
    return column < static_cast<int>(texts.size()) ? texts[column] : std::string();
}

bool Dialog::ListSetData(int id, int row, uintptr_t data) {
    Control* c = Find(id);
    if (!c || row < 0 || row >= static_cast<int>(c->rows.size())) return false;
    c->rows[row].data = data;
    Changed(id);
    return true;
}

uintptr_t Dialog::ListData(int id, int row) const {
    const Control& c = Item(id);
    return row >= 0 && row < static_cast<int>(c.rows.size()) ? c.rows[row].data : 0;
}

bool Dialog::ListDeleteRow(int id, int row) {
    Control* c = Find(id);
    if (!c || row < 0 || row >= static_cast<int>(c->rows.size())) return false;
    c->rows.erase(c->rows.begin() + row);
    auto follow = [row](int& index) {
        // Rows 0..4 with selection 3: deleting row 1 makes it 2, and deleting row 3 makes it -1.
        if (index == row) index = -1;
        else if (index > row) --index;
    };
    follow(c->selection);
    follow(c->hotItem);
    Changed(id);
    return true;
}

void Dialog::ListDeleteAll(int id) {
    if (Control* c = Find(id)) {
        c->rows.clear();
        c->selection = -1;
        c->hotItem = -1;
        Changed(id);
    }
}

int Dialog::ListRowCount(int id) const { return static_cast<int>(Item(id).rows.size()); }
int Dialog::ListSelection(int id) const { return Item(id).selection; }

void Dialog::ListSelect(int id, int row) {
    if (Control* c = Find(id)) {
        c->selection = row >= 0 && row < static_cast<int>(c->rows.size()) ? row : -1;
        Changed(id);
    }
}

int Dialog::ListHotItem(int id) const { return Item(id).hotItem; }

void Dialog::ListSetHotItem(int id, int row) {
    if (Control* c = Find(id)) {
        c->hotItem = row >= 0 && row < static_cast<int>(c->rows.size()) ? row : -1;
        Changed(id);
    }
}

std::optional<Color> Dialog::ListCellColor(int id, int row, int column) {
    const Control* c = Find(id);
    if (!c || row < 0 || row >= static_cast<int>(c->rows.size())) return std::nullopt;
    // The three stages of a custom draw, as a list view asks them per cell.
    CustomDraw draw;
    draw.stage = DrawStage::PrePaint;
    uint32_t flags = OnCustomDraw(id, draw);
    // Without CDRF_NOTIFYITEMDRAW from the prepaint stage there is no color, and the host uses its
    // default.
    if (!(flags & CDRF_NOTIFYITEMDRAW)) return std::nullopt;
    // The item stage starts from a fresh CustomDraw, so nothing from the prepaint answer carries
    // over.
    draw = CustomDraw{};
    draw.stage = DrawStage::ItemPrePaint;
    draw.row = row;
    draw.itemData = ListData(id, row);
    flags = OnCustomDraw(id, draw);
    std::optional<Color> color = draw.textColor;
    if (flags & CDRF_NOTIFYSUBITEMDRAW) {
        // draw is not reset here, so the sub-item callback sees the item's textColor and may keep
        // or replace it.
        draw.stage = DrawStage::SubItemPrePaint;
        draw.subItem = column;
        draw.itemData = ListData(id, row);
        OnCustomDraw(id, draw);
        color = draw.textColor;
    }
    return color;
}

// ---- Progress bars, time pickers, IP address controls.

void Dialog::ProgressSetRange(int id, int lo, int hi) {
    if (Control* c = Find(id)) {
        c->rangeMin = lo;
        // A reversed range collapses to lo: lo 10 with hi 5 gives 10..10, and the position is
        // clamped to 10.
        c->rangeMax = std::max(lo, hi);
        c->position = std::clamp(c->position, c->rangeMin, c->rangeMax);
        Changed(id);
    }
}

void Dialog::ProgressSetPos(int id, int pos) {
    if (Control* c = Find(id)) {
        int p = std::clamp(pos, c->rangeMin, c->rangeMax);
        if (p != c->position) {
            c->position = p;
            Changed(id);
        }
    }
}

int Dialog::ProgressPos(int id) const { return Item(id).position; }

void Dialog::TimeSet(int id, const PickerTime& time) {
    if (Control* c = Find(id)) {
        c->time = time;
        Changed(id);
    }
}

PickerTime Dialog::TimeGet(int id) const { return Item(id).time; }

void Dialog::IpSet(int id, uint32_t address) {
    if (Control* c = Find(id)) {
        // Field 0 takes the highest byte, so 0x0A000001 shows as 10, 0, 0, 1.
        for (int i = 0; i < 4; ++i) c->ip[i] = static_cast<int>((address >> (24 - 8 * i)) & 0xFF);
        Changed(id);
    }
}

void Dialog::IpClear(int id) {
    if (Control* c = Find(id)) {
        c->ip = {-1, -1, -1, -1};
        Changed(id);
    }
}

int Dialog::IpGet(int id, uint32_t& address) const {
    const Control& c = Item(id);
    address = 0;
    int filled = 0;
    for (int i = 0; i < 4; ++i) {
        // Blank fields add no bits but still hold their place: {10, -1, 0, 1} returns 3, with
        // address 0x0A000001.
        if (c.ip[i] < 0) continue;
        ++filled;
        address |= static_cast<uint32_t>(c.ip[i] & 0xFF) << (24 - 8 * i);
    }
    return filled;
}

// ---- Data exchange, timers, messages.

bool Dialog::UpdateData(bool saveAndValidate) {
    // saveAndValidate true copies in and validates. On failure the message has already been shown
    // and the focus moved.
    DataExchange dx(*this, saveAndValidate);
    DoDataExchange(dx);
    return !dx.Failed();
}

void Dialog::SetTimer(int id, uint32_t intervalMs) {
    // A closed dialog, or one being destroyed, gets no timer, so none can outlive Destroy's
    // KillAll.
    if (!open_ || destroying_) return;
    host_.Timers().Set(this, id, intervalMs, platform::TickMs());
    host_.TimersChanged();
}

bool Dialog::KillTimer(int id) {
    bool killed = host_.Timers().Kill(this, id);
    // The host hears about timers only when one was actually removed.
    if (killed) host_.TimersChanged();
    return killed;
}

bool Dialog::HasTimer(int id) const { return host_.Timers().Has(this, id); }

int Dialog::MessageBox(const std::string& text, MessageButtons buttons) {
    // While quitting nothing is shown, and the answer is whatever EscapeAnswer gives for these
    // buttons.
    if (host_.Quitting()) return EscapeAnswer(buttons);
    return host_.ShowMessageBox(this, host_.ProgramName(), text, buttons);
}

std::optional<std::string> Dialog::ChooseFile(const FileDialogRequest& request) {
    for (;;) {
        if (host_.Quitting()) return std::nullopt;
        std::optional<std::string> path = host_.AskFileName(this, request);
        if (!path || path->empty()) return std::nullopt;
        // The default extension is appended before the overwrite check, so the existence test uses
        // the final path.
        if (!request.defaultExt.empty() && !HasExtension(*path)) *path += "." + request.defaultExt;
        if (request.save && request.overwritePrompt && FileExists(*path)) {
            int answer = host_.ShowMessageBox(this, host_.ProgramName(),
                                              *path + " already exists.\nDo you want to replace it?",
                                              MessageButtons::YesNo);
            // No: the operator chooses again, as in the file dialog itself.
            if (answer != IDYES) continue;
        }
        return path;
    }
}

int Dialog::PopupMenu(const std::vector<MenuItem>& items) {
    // 0 when quitting, with no menu shown.
    return host_.Quitting() ? 0 : host_.ShowPopupMenu(*this, items);
}

bool Dialog::TrayAdd(const TrayIconData& icon) {
    if (!open_) return false;
    auto it = std::find_if(tray_.begin(), tray_.end(), [&](const TrayIconData& t) { return t.id == icon.id; });
    // Tray ids are unique per dialog, so a second add with the same id is refused.
    if (it != tray_.end()) return false;
    tray_.push_back(icon);
    host_.TrayChanged(*this);
    return true;
}

bool Dialog::TrayRemove(int trayId) {
    auto it = std::find_if(tray_.begin(), tray_.end(), [&](const TrayIconData& t) { return t.id == trayId; });
    if (it == tray_.end()) return false;
    tray_.erase(it);
    // Nothing can bring a hidden window back without its icon.
    if (!visible_ && !TrayShown()) visible_ = true;
    host_.TrayChanged(*this);
    WindowChanged();
    return true;
}

bool Dialog::WaitServing(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                         std::chrono::milliseconds lookEvery) {
    return host_.WaitServing(done, timeout, lookEvery);
}

// ---- Events.

void Dialog::Command(int id, Notify code) {
    if (!open_ || ended_) return;
    // A handler returning true has taken the command, and then no default OK or Cancel runs.
    if (OnCommand(id, code)) return;
    if (code != Notify::Clicked) return;
    if (id == IDOK) OnOK();
    else if (id == IDCANCEL) OnCancel();
}

void Dialog::SysCommand(int command) {
    if (!open_ || ended_) return;
    if (OnSysCommand(command)) return;
    switch (command) {
    case SC_MINIMIZE: ShowWindow(ShowCommand::Minimize); break;
    case SC_RESTORE: ShowWindow(ShowCommand::Restore); break;
    // Close goes through Command as a Cancel click, so an OnCommand override sees it like the
    // button.
    case SC_CLOSE: Command(IDCANCEL, Notify::Clicked); break;
    default: break;
    }
}

void Dialog::TrayNotify(int trayId, TrayEvent event) {
    if (open_ && !ended_) OnTrayNotify(trayId, event);
}

void Dialog::Timer(int id) {
    // Checks destroying_ rather than ended_, so timers keep firing between EndDialog and Destroy.
    if (open_ && !destroying_) OnTimer(id);
}

void Dialog::OnOK() {
    // A failed validation keeps the dialog open.
    if (UpdateData(true)) EndDialog(IDOK);
}

void Dialog::OnCancel() { EndDialog(IDCANCEL); }

}  // namespace ui
