/*
 * Keeps the web host's stack of open windows (dialog runs, message boxes and file dialogs),
 * innermost last, and gives a page's message only to the innermost window, and only when the
 * message names that window's number. A caller waits in Wait's nested QEventLoop until an answer,
 * a cancel or Ended calls Release, which quits that loop and marks the window unwinding until Wait
 * returns and Sessions resumes delivery. Mirrored dialogs reach the pages as diffs through Flush,
 * which runs either at once or at the next loop turn through the single-shot timer. Message and
 * file windows reach them as their stored open object. File-dialog paths are resolved against the
 * shown directory and checked against root before use.
 */
#include "platform/ui/web/windows.h"

#include <QEventLoop>
#include <algorithm>
#include <filesystem>

#include "platform/ui/web/host.h"
#include "platform/ui/web/sessions.h"

namespace ui::web {

namespace fs = std::filesystem;

namespace {

// A path a page names, relative to the directory the file dialog shows.
fs::path Resolve(const Window& w, const std::string& path) {
    fs::path p(path);
    // Absolute paths pass through unchanged, and relative ones join the shown directory:
    // "a/../b.txt" in "/home/u" becomes "/home/u/b.txt". lexically_normal does not touch the
    // filesystem, so symlinks are kept as written.
    if (p.is_relative()) p = fs::path(w.directory) / p;
    return p.lexically_normal();
}

// Lets the window's caller go on: its loop quits, and pages' messages wait
// until the caller is out of it.
void Release(Window& w) {
    // A window with no caller waiting on it has nothing to quit, and its unwinding flag stays
    // false.
    if (!w.loop) return;
    // This is set before the quit, so Unwinding reports true from now until Wait clears it after
    // exec returns.
    w.unwinding = true;
    w.loop->quit();
}

// The file dialog's answer (nullopt: cancelled); the first one counts.
void AnswerFile(Window& w, std::optional<std::string> path) {
    // Later answers are ignored, such as a Close that follows a pick, so the first path stands.
    if (w.answered) return;
    w.answered = true;
    w.path = std::move(path);
    Release(w);
}

// The message box's answer to a page's message, 0 when it answers nothing.
int MessageBoxAnswer(const Window& w, const ClientMessage& m) {
    if (m.type == ClientType::Answer) {
        // Only a button the box shows counts. With OkCancel, an IDYES from a page gives 0 and the
        // box stays open.
        const bool offered = w.buttons == MessageButtons::Ok         ? m.button == IDOK
                             : w.buttons == MessageButtons::OkCancel ? (m.button == IDOK || m.button == IDCANCEL)
                                                                     : (m.button == IDYES || m.button == IDNO);
        return offered ? m.button : 0;
    }
    // Closing the window or pressing any key but Enter gives the escape button. Enter gives IDYES
    // for YesNo and IDOK otherwise.
    if (m.type == ClientType::Close || (m.type == ClientType::Key && !m.enter)) return w.escape;
    if (m.type == ClientType::Key && m.enter) return w.buttons == MessageButtons::YesNo ? IDYES : IDOK;
    return 0;
}

}  // namespace

WindowList::WindowList(Sessions& pages, std::string root) : pages_(pages), root_(std::move(root)) {
    flushTimer_.setSingleShot(true);
    // The timer is single-shot and started with 0 in ScheduleFlush, so many changes in one turn
    // lead to a single Flush at the next turn.
    QObject::connect(&flushTimer_, &QTimer::timeout, [this] { Flush(); });
}

Window& WindowList::Open(Window::Kind kind) {
    auto window = std::make_unique<Window>();
    // Numbers start at 1 and are never reused, so 0 can mean "none" in owner and OwnerNumber.
    window->number = nextWindow_++;
    window->kind = kind;
    windows_.push_back(std::move(window));
    return *windows_.back();
}

void WindowList::Announce(Window& w) {
    // Pages that were told about other windows hear their changes first.
    Flush();
    // A mirrored dialog sends its full snapshot. A file dialog builds its listing, which also
    // fills open and broadcasts it. Any other window sends the open object its caller filled in.
    if (w.mirror) pages_.Broadcast(w.mirror->Snapshot());
    else if (w.kind == Window::Kind::File) ListFiles(w);
    else pages_.Broadcast(w.open);
}

void WindowList::Wait(Window& w, const std::function<bool()>& done) {
    if (done()) return;
    // Like a modal window on screen: the program waits here, its timers and
    // workers' sends still served, until a page answers.
    QEventLoop loop;
    w.loop = &loop;
    while (!done()) loop.exec();
    w.loop = nullptr;
    // Both fields are cleared before Resume, so messages delivered next are no longer held back
    // for this window.
    w.unwinding = false;
    // What pages sent meanwhile goes to the window that is innermost now.
    pages_.Resume();
}

void WindowList::Close(Window& w) {
    const int number = w.number;
    // The window is found by identity and destroyed here, which is why its number was copied
    // first: w dangles afterwards.
    std::erase_if(windows_, [&w](const auto& x) { return x.get() == &w; });
    pages_.Broadcast(CloseMessage(number));
}

Window* WindowList::WindowOf(const Dialog* d) const {
    for (auto& w : windows_)
        if (w->dialog == d) return w.get();
    return nullptr;
}

int WindowList::OwnerNumber(const Dialog* owner) const {
    if (Window* w = WindowOf(owner)) return w->number;
    // An owner with no window falls back to the innermost window, and to 0 when none is open.
    return windows_.empty() ? 0 : windows_.back()->number;
}

void WindowList::Ended(const Dialog& dialog) {
    if (Window* w = WindowOf(&dialog))
        Release(*w);
}

void WindowList::CancelAll() {
    std::vector<Dialog*> dialogs;
    for (auto& w : windows_) {
        switch (w->kind) {
        case Window::Kind::Message:
            // An answer already given is kept. Otherwise the box gets the escape button, as Escape
            // would give.
            if (!w->answer) w->answer = w->escape;
            break;
        case Window::Kind::File:
            // answered is set here instead of calling AnswerFile, so Release below runs just once
            // for this window.
            w->answered = true;
            w->path.reset();
            break;
        case Window::Kind::Dialog:
            dialogs.push_back(w->dialog);
            break;
        }
        Release(*w);
    }
    // The dialogs were gathered outermost first, so walking them in reverse ends the innermost one
    // first.
    for (auto it = dialogs.rbegin(); it != dialogs.rend(); ++it) (*it)->EndDialog(IDCANCEL);
}

void WindowList::Flush() {
    // A pending timed flush is stopped because this call covers it.
    flushTimer_.stop();
    // Only mirrored windows send anything here, and a nullopt Diff sends nothing.
    for (auto& w : windows_)
        if (w->mirror)
            if (std::optional<QJsonObject> diff = w->mirror->Diff()) pages_.Broadcast(*diff);
}

void WindowList::ScheduleFlush() {
    // Calls made while a flush is already pending add nothing.
    if (!flushTimer_.isActive()) flushTimer_.start(0);
}

std::vector<QJsonObject> WindowList::Snapshots() {
    std::vector<QJsonObject> snapshots;
    for (auto& w : windows_) {
        // A message or file window whose open object is still empty, not yet announced, is left
        // out.
        if (w->mirror) snapshots.push_back(w->mirror->Snapshot());
        else if (!w->open.isEmpty()) snapshots.push_back(w->open);
    }
    return snapshots;
}

void WindowList::Apply(const ClientMessage& m) {
    // A message naming any other window is dropped, but Flush still runs.
    Window* w = windows_.empty() ? nullptr : windows_.back().get();
    if (w && w->number == m.window) {
        switch (w->kind) {
        case Window::Kind::Dialog:
            // A dialog without a mirror takes no page messages.
            if (!IsDialogMessage(m.type) || !w->mirror) break;
            ApplyToDialog(m, *w->dialog);
            break;
        case Window::Kind::Message:
            AnswerMessageBox(*w, m);
            break;
        case Window::Kind::File:
            ApplyToFileDialog(*w, m);
            break;
        }
    }
    Flush();
}

bool WindowList::Unwinding() const {
    return std::any_of(windows_.begin(), windows_.end(), [](const auto& w) { return w->unwinding; });
}

// An empty root admits every path; otherwise PathInside decides.
bool WindowList::Allowed(const std::string& path) const { return root_.empty() || PathInside(root_, path); }

void WindowList::AnswerMessageBox(Window& w, const ClientMessage& m) {
    const int answer = MessageBoxAnswer(w, m);
    // 0 means the message gave no answer. Once answered, later messages change nothing.
    if (answer && !w.answer) {
        w.answer = answer;
        Release(w);
    }
}

void WindowList::ApplyToFileDialog(Window& w, const ClientMessage& m) {
    // Each message starts with no error, so an error shows only for the message that caused it.
    w.error.clear();
    std::error_code ec;
    switch (m.type) {
    case ClientType::Directory: {
        const fs::path p = Resolve(w, m.text);
        // The error_code overload makes an unreadable path count as "not a directory" instead of
        // throwing.
        if (Allowed(p.string()) && fs::is_directory(p, ec)) {
            std::string dir = p.string();
            // A trailing slash is dropped ("/tmp/" becomes "/tmp"), but "/" is kept.
            if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
            w.directory = dir;
        } else {
            w.error = "Not a directory: " + p.string();
        }
        ListFiles(w);
        break;
    }
    case ClientType::Filter:
        // The index is not checked here; ListFiles uses no pattern when it is out of range.
        w.filter = m.index;
        ListFiles(w);
        break;
    case ClientType::FilePick:
        PickFile(w, m);
        break;
    case ClientType::Close:
        AnswerFile(w, std::nullopt);
        break;
    case ClientType::Key:
        // Enter does nothing in a file dialog; any other key cancels it.
        if (!m.enter) AnswerFile(w, std::nullopt);
        break;
    default:
        break;
    }
}

void WindowList::PickFile(Window& w, const ClientMessage& m) {
    if (m.cancel) {
        AnswerFile(w, std::nullopt);
        return;
    }
    std::error_code ec;
    const fs::path p = Resolve(w, m.text);
    // A path outside the root gets the same message as a missing file.
    if (!Allowed(p.string())) {
        w.error = "File not found: " + p.string();
    } else if (fs::is_directory(p, ec)) {
        w.directory = p.string();
    } else if (!w.request.save && !fs::exists(p, ec)) {
        w.error = "File not found: " + p.string();
    } else if (p.filename().empty()) {
        w.error = "No file name";
    } else {
        AnswerFile(w, p.string());
        return;
    }
    // Every outcome except a successful pick lists again, so the page shows the new directory or
    // the error.
    ListFiles(w);
}

void WindowList::ListFiles(Window& w) {
    const auto filters = ParseFileFilter(w.request.filter);
    const std::string patterns =
        w.filter >= 0 && w.filter < static_cast<int>(filters.size()) ? filters[w.filter].pattern : std::string();
    std::vector<DirEntry> entries;
    // A read failure is reported only when no earlier error is set, so the earlier message is
    // kept.
    if (!ListDirectory(w.directory, patterns, entries) && w.error.empty())
        w.error = "Cannot read the directory " + w.directory;
    // Kept in open so that Snapshots gives new pages the same view.
    w.open = FileDialogSnapshot(w.number, w.owner, w.request, w.directory, w.filter, entries, w.error);
    pages_.Broadcast(w.open);
}

void StartFileDialog(Window& w, const FileDialogRequest& request, const std::string& root) {
    w.request = request;
    std::error_code ec;
    fs::path start = fs::current_path(ec);
    const fs::path initial(request.initialName);
    // With initialName "/data/in.csv" and /data a directory, the dialog starts in /data and the
    // name becomes "in.csv". A bare name has no parent and stays whole.
    if (initial.has_parent_path() && fs::is_directory(initial.parent_path(), ec)) {
        start = fs::absolute(initial.parent_path(), ec);
        w.request.initialName = initial.filename().string();
    }
    if (!root.empty() && !PathInside(root, start.string())) start = root;
    w.directory = start.lexically_normal().string();
    // The same trailing-slash trim as for a typed directory, keeping "/".
    if (w.directory.size() > 1 && w.directory.back() == '/') w.directory.pop_back();
}

}  // namespace ui::web
