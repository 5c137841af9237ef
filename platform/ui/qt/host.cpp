/*
 * Runs platform-neutral Dialog objects as Qt windows on the thread that created the host.
 * DisplayReachable probes the X or Wayland socket before any QApplication exists, so a missing
 * display becomes an error string. Create builds the application, an eventfd whose notifier runs
 * posted work and pending sends, and a single-shot timer that fires due dialog timers. Impl maps
 * each running Dialog to its DialogWindow and stacks the open modal runs; the innermost run owns
 * and blocks the next one, and change notifications for a dialog without a window do nothing.
 * Message boxes, file dialogs, menus and tray icons turn Qt results back into dialog-manager
 * codes.
 */
#include "platform/ui/qt/host.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QCursor>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QThreadPool>
#include <QTimer>
#include <map>

#include "platform/ui/dialog.h"
#include "platform/ui/qt/convert.h"
#include "platform/ui/qt/dialog_window.h"
#include "platform/ui/qt/menu.h"
#include "platform/user/clock.h"

namespace ui {

using qt::AppIcon;
using qt::DialogWindow;
using qt::Q;
using qt::S;

namespace {

// Tries a stream connect to the socket at path and closes the descriptor on every path out. It
// returns true only when connect succeeds, so a socket file with no server behind it counts as
// unreachable.
bool UnixSocketAccepts(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr was zero-filled and sun_path must keep a terminating zero, so a path as long as
    // sun_path or longer is refused rather than cut short.
    if (path.size() >= sizeof addr.sun_path) {
        ::close(fd);
        return false;
    }
    std::copy(path.begin(), path.end(), addr.sun_path);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

bool XDisplayReachable(const std::string& display) {
    // ":N" or ":N.S" is a local server on /tmp/.X11-unix/XN; a host name in
    // front means TCP, which Qt reports cleanly when it fails.
    if (display.empty()) return false;
    // Any name not starting with ':' is reported reachable without a probe.
    if (display[0] != ':') return true;
    // Example ":1.0": the dot is found at 2, so substr(1, 1) gives "1" and the probe is
    // /tmp/.X11-unix/X1. ":0" has no dot and gives "0". ":" and ":.0" give an empty number and
    // fail.
    size_t end = display.find('.', 1);
    std::string number = display.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    if (number.empty()) return false;
    return UnixSocketAccepts("/tmp/.X11-unix/X" + number);
}

// The name is either an absolute socket path or a name under XDG_RUNTIME_DIR. Without that
// variable a relative name cannot be resolved, so it fails.
bool WaylandReachable(const std::string& name) {
    if (name.empty()) return false;
    if (name[0] == '/') return UnixSocketAccepts(name);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime && UnixSocketAccepts(std::string(runtime) + "/" + name);
}

}  // namespace

// Mirrors Qt's platform choice. The prefixes offscreen, minimal and vnc need no display and pass
// at once. xcb needs X and wayland needs Wayland. With no platform set, either one suffices, and
// any other platform value passes unchecked. reason is written only when false is returned.
bool DisplayReachable(std::string& reason) {
    const char* qpa = std::getenv("QT_QPA_PLATFORM");
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    std::string platform = qpa ? qpa : "";
    // rfind(prefix, 0) == 0 is a starts-with test, so a platform value with options after its name
    // still matches.
    if (platform.rfind("offscreen", 0) == 0 || platform.rfind("minimal", 0) == 0 || platform.rfind("vnc", 0) == 0) return true;
    // Both probes run before the platform is looked at, so each branch below only reads x and w.
    bool x = display && XDisplayReachable(display);
    bool w = wayland && WaylandReachable(wayland);
    if (platform.rfind("xcb", 0) == 0 && !x) {
        reason = display ? std::string("no display: cannot reach X display ") + display : "no display: DISPLAY is not set";
        return false;
    }
    if (platform.rfind("wayland", 0) == 0 && !w) {
        reason = "no display: cannot reach the Wayland display";
        return false;
    }
    if (platform.empty() && !x && !w) {
        reason = (display || wayland) ? "no display: the display named by DISPLAY/WAYLAND_DISPLAY cannot be reached"
                                      : "no display: neither DISPLAY nor WAYLAND_DISPLAY is set";
        return false;
    }
    return true;
}

// QApplication holds on to argc and argv for its whole life, so they live here beside app rather
// than on Create's stack.
struct QtHost::Impl {
    int argc = 1;
    char arg0[8] = "tsdeck";
    char* argv[2] = {arg0, nullptr};
    std::unique_ptr<QApplication> app;
    // Workers wake the loop through an eventfd rather than by posting Qt
    // events: nothing a worker allocates then travels through Qt's queues.
    int wakeFd = -1;
    std::unique_ptr<QSocketNotifier> waker;
    std::unique_ptr<QTimer> timer;
    // Only dialogs whose RunModal is under way have an entry; WindowOf returns nullptr for every
    // other dialog.
    std::map<Dialog*, DialogWindow*> windows;
    std::vector<DialogWindow*> modalRuns;  // open modal runs, innermost last
    // Icons per dialog, keyed by tray id and owned here; they are deleted by TrayChanged or by the
    // destructor.
    std::map<Dialog*, std::map<int, QSystemTrayIcon*>> trays;
    // One notifier per WatchReadable call, kept until the host is destroyed.
    std::vector<std::unique_ptr<QSocketNotifier>> watches;

    DialogWindow* WindowOf(Dialog* d) {
        auto it = windows.find(d);
        return it == windows.end() ? nullptr : it->second;
    }
};

QtHost::QtHost() : impl_(std::make_unique<Impl>()) {}

std::unique_ptr<QtHost> QtHost::Create(std::string& error) {
    // The display check comes before QApplication is constructed, because Qt aborts on a missing
    // display. Only one Qt application may exist in a process.
    if (!DisplayReachable(error)) return nullptr;
    if (QCoreApplication::instance()) {
        error = "a Qt application exists already in this process";
        return nullptr;
    }
    std::unique_ptr<QtHost> host(new QtHost());
    Impl& impl = *host->impl_;
    impl.app = std::make_unique<QApplication>(impl.argc, impl.argv);
    // Hiding a dialog's window must not end the application; modal runs use their own event loops.
    impl.app->setQuitOnLastWindowClosed(false);
    impl.app->setWindowIcon(AppIcon(128));
    // Nonblocking, so the drain loop in the notifier ends when read fails on an empty counter
    // instead of stalling the UI thread.
    impl.wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl.wakeFd < 0) {
        error = "cannot create the UI thread's wake-up descriptor";
        return nullptr;
    }
    impl.waker = std::make_unique<QSocketNotifier>(impl.wakeFd, QSocketNotifier::Read);
    impl.timer = std::make_unique<QTimer>();
    // Fires once; TimersChanged arms it again for the next due time after each firing.
    impl.timer->setSingleShot(true);
    QtHost* self = host.get();
    QObject::connect(impl.waker.get(), &QSocketNotifier::activated, [self] {
        uint64_t count;
        // Reads until the counter is empty, so many wakes from workers collapse into one pass over
        // posted work and sends.
        while (::read(self->impl_->wakeFd, &count, sizeof count) == sizeof count) {
        }
        self->RunPosted();
        self->Sends()->ServeAll();
    });
    QObject::connect(impl.timer.get(), &QTimer::timeout, [self] {
        // Fires the timers already due, then arms the timer for whichever is next.
        self->FireDueTimers(true);
        self->TimersChanged();
    });
    // Binds the sends to this thread, and lets other threads nudge its loop through Wake.
    host->Sends()->BindToCurrentThread();
    host->Sends()->SetWake([self] { self->Wake(); });
    return host;
}

QtHost::~QtHost() {
    // No wake may reach the event loop once it is going away.
    Sends()->SetWake(nullptr);
    // Sends are closed before the Qt objects go, while the loop could still serve them.
    CloseSends();
    for (auto& [dialog, icons] : impl_->trays)
        for (auto& [id, icon] : icons) delete icon;
    impl_->trays.clear();
    // The timer and notifier are destroyed before the descriptor is closed, so no notifier watches
    // a closed fd. The application is reset last.
    impl_->timer.reset();
    impl_->waker.reset();
    impl_->watches.clear();
    if (impl_->wakeFd >= 0) ::close(impl_->wakeFd);
    impl_->wakeFd = -1;
    // Qt runs some of its own work (font and file look-ups) on its global
    // pool; its threads idle on for half a minute unless they are ended here.
    QThreadPool::globalInstance()->waitForDone(10000);
    impl_->app.reset();
}

void QtHost::Wake() {
    // Any thread: the notifier fires on the UI thread at its next loop turn.
    if (impl_->wakeFd < 0) return;
    // Adding 1 to the counter makes the descriptor readable until the notifier drains it.
    uint64_t one = 1;
    // A full counter (never, in practice) still leaves the descriptor readable.
    [[maybe_unused]] ssize_t n = ::write(impl_->wakeFd, &one, sizeof one);
}

// Order matters. The window is registered before dialog.Create, so change notifications raised
// during Create already find it. The owner is blocked before the new window shows. The result is
// read before Destroy. The run is popped before the owner is unblocked. After return the window is
// deleted, so pointers from Window or ControlWidget are no longer valid.
int QtHost::RunModal(Dialog& dialog) {
    // The owner is the modal run this one starts from: the innermost open one.
    DialogWindow* owner = impl_->modalRuns.empty() ? nullptr : impl_->modalRuns.back();
    auto* window = new DialogWindow(dialog);
    impl_->windows[&dialog] = window;
    impl_->modalRuns.push_back(window);
    dialog.Create();
    window->SyncAll();
    if (owner) owner->Block(true);
    window->ShowFirst(owner);
    RunModalHook(dialog);
    // Returns once Ended quits the loop. Nested RunModal calls made from inside it push and pop
    // their own entries, so back() is this window again at the pop below.
    window->RunLoop();
    int result = dialog.Result();
    dialog.Destroy();
    window->Closing();
    impl_->modalRuns.pop_back();
    if (owner) owner->Block(false);
    impl_->windows.erase(&dialog);
    delete window;
    return result;
}

void QtHost::WindowChanged(Dialog& dialog) {
    // Each of these three notifications is ignored for a dialog that has no window.
    if (DialogWindow* w = impl_->WindowOf(&dialog)) w->SyncWindow();
}

void QtHost::ControlChanged(Dialog& dialog, int id) {
    if (DialogWindow* w = impl_->WindowOf(&dialog)) w->Sync(id);
}

void QtHost::DialogEnded(Dialog& dialog) {
    if (DialogWindow* w = impl_->WindowOf(&dialog)) w->Ended();
}

void QtHost::TimersChanged() {
    // The timer is null once the destructor has reset it.
    if (!impl_->timer) return;
    std::optional<uint64_t> due = Timers().NextDue();
    if (!due) {
        impl_->timer->stop();
        return;
    }
    uint64_t now = platform::TickMs();
    // At most a second, so that a clock moved by a test is noticed too.
    uint64_t wait = *due > now ? std::min<uint64_t>(*due - now, 1000) : 0;
    impl_->timer->start(static_cast<int>(wait));
}

bool QtHost::TrayAvailable() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

void QtHost::TrayChanged(Dialog& dialog) {
    // operator[] creates an empty entry for a dialog seen for the first time. Stale icons are
    // removed even when no tray is available.
    auto& icons = impl_->trays[&dialog];
    // Remove icons the dialog no longer has.
    for (auto it = icons.begin(); it != icons.end();) {
        bool kept = false;
        for (const TrayIconData& t : dialog.TrayIcons()) kept |= t.id == it->first;
        if (!kept) {
            delete it->second;
            it = icons.erase(it);
        } else {
            ++it;
        }
    }
    if (!TrayAvailable()) return;
    for (const TrayIconData& t : dialog.TrayIcons()) {
        // Only ids not yet shown get a new icon; an icon whose id stays keeps its image and
        // tooltip.
        if (icons.count(t.id)) continue;
        auto* icon = new QSystemTrayIcon(AppIcon(t.iconId));
        icon->setToolTip(Q(t.tip));
        const int trayId = t.id;
        Dialog* d = &dialog;
        // icon is the context object, so the connection ends when the icon is deleted. Only double
        // click, single click and context activation are forwarded; other reasons are dropped.
        QObject::connect(icon, &QSystemTrayIcon::activated, icon, [d, trayId](QSystemTrayIcon::ActivationReason r) {
            switch (r) {
            case QSystemTrayIcon::DoubleClick: d->TrayNotify(trayId, TrayEvent::LeftDoubleClick); break;
            case QSystemTrayIcon::Trigger: d->TrayNotify(trayId, TrayEvent::LeftClick); break;
            case QSystemTrayIcon::Context: d->TrayNotify(trayId, TrayEvent::RightButtonDown); break;
            default: break;
            }
        });
        icon->show();
        icons[t.id] = icon;
    }
}

int QtHost::ShowMessageBox(Dialog* owner, const std::string& caption, const std::string& text,
                           MessageButtons buttons) {
    // A dialog without a window leaves the box without a parent.
    QMessageBox box(owner ? impl_->WindowOf(owner) : nullptr);
    box.setWindowTitle(Q(caption));
    box.setText(Q(text));
    box.setIcon(QMessageBox::NoIcon);
    switch (buttons) {
    case MessageButtons::Ok: box.setStandardButtons(QMessageBox::Ok); break;
    case MessageButtons::OkCancel: box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel); break;
    case MessageButtons::YesNo: box.setStandardButtons(QMessageBox::Yes | QMessageBox::No); break;
    }
    switch (box.exec()) {
    case QMessageBox::Ok: return IDOK;
    case QMessageBox::Yes: return IDYES;
    case QMessageBox::No: return IDNO;
    // Any other outcome, such as Cancel, Escape or the close box, is mapped through EscapeAnswer
    // for this button set.
    default: return EscapeAnswer(buttons);
    }
}

std::optional<std::string> QtHost::AskFileName(Dialog* owner, const FileDialogRequest& request) {
    QFileDialog dialog(owner ? impl_->WindowOf(owner) : nullptr);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    // The dialog manager asks before replacing, the same way on every host.
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
    dialog.setAcceptMode(request.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(request.save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    QStringList filters;
    for (const FilterEntry& f : ParseFileFilter(request.filter))
        filters << Q(f.description) + " (" + Q(f.pattern).replace(';', ' ') + ")";
    if (!filters.isEmpty()) dialog.setNameFilters(filters);
    if (!request.defaultExt.empty()) dialog.setDefaultSuffix(Q(request.defaultExt));
    if (!request.initialName.empty()) dialog.selectFile(Q(request.initialName));
    // Cancel or an empty selection gives nullopt; otherwise only the first selected file is
    // returned.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return S(dialog.selectedFiles().first());
}

int QtHost::ShowPopupMenu(Dialog& owner, const std::vector<MenuItem>& items) {
    // Shows the menu at the mouse cursor's current global position.
    return qt::RunMenu(impl_->WindowOf(&owner), items, QCursor::pos());
}

std::vector<Dialog*> QtHost::ModalDialogs() const {
    std::vector<Dialog*> dialogs;
    for (DialogWindow* w : impl_->modalRuns) dialogs.push_back(&w->Shown());
    return dialogs;
}

// Qt's boxes and menus are closed first. DialogWindows are skipped by the filter and are ended
// below through EndDialog.
void QtHost::CancelModalRuns() {
    // Qt's own boxes run their loops inside the innermost dialog's: they
    // close first, as their Cancel (or No, or Escape) would.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!w->isVisible()) continue;
        if (auto* menu = qobject_cast<QMenu*>(w)) menu->close();
        else if (auto* box = qobject_cast<QDialog*>(w); box && !dynamic_cast<DialogWindow*>(w)) box->reject();
    }
    // The runs are walked over a copy in reverse, innermost first, so changes to modalRuns while
    // ending them cannot disturb the walk.
    std::vector<DialogWindow*> runs = impl_->modalRuns;
    for (auto it = runs.rbegin(); it != runs.rend(); ++it) (*it)->Shown().EndDialog(IDCANCEL);
}

// There is no way to stop a watch; the notifier lives until the host's destructor clears watches.
void QtHost::WatchReadable(int fd, std::function<void()> onReadable) {
    auto notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, std::move(onReadable));
    impl_->watches.push_back(std::move(notifier));
}

QWidget* QtHost::Window(Dialog& dialog) { return impl_->WindowOf(&dialog); }

QWidget* QtHost::ControlWidget(Dialog& dialog, int id) {
    DialogWindow* w = impl_->WindowOf(&dialog);
    return w ? w->Widget(id) : nullptr;
}

bool QtHost::SaveScreenshot(Dialog& dialog, const std::string& path) {
    DialogWindow* w = impl_->WindowOf(&dialog);
    if (!w) return false;
    // grab renders only the client area. The image is made 26 px taller for the caption strip
    // drawn above it.
    QPixmap body = w->grab();
    // Offscreen windows have no frame: draw the caption so the title shows.
    const int caption = 26;
    QImage image(body.width(), body.height() + caption, QImage::Format_ARGB32);
    image.fill(QColor(0xF0, 0xF0, 0xF0));
    QPainter p(&image);
    p.fillRect(0, 0, image.width(), caption, QColor(0x1F, 0x4E, 0x9A));
    // Icon id 0 falls back to 128, the same id Create gives the application icon.
    p.drawPixmap(4, 3, AppIcon(dialog.IconId() ? dialog.IconId() : 128).pixmap(20, 20));
    p.setPen(Qt::white);
    QFont f = w->font();
    f.setBold(true);
    p.setFont(f);
    // The title starts at x 30, right of the 20 px icon, and keeps 4 px clear at the right edge.
    p.drawText(QRect(30, 0, image.width() - 34, caption), Qt::AlignVCenter | Qt::AlignLeft, Q(dialog.Title()));
    p.drawPixmap(0, caption, body);
    p.end();
    return image.save(Q(path), "PNG");
}

}  // namespace ui
