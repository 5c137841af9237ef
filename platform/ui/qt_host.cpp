/*
 * Holds the Qt Widgets host with its helpers, a list model and the dialog window in one file.
 * DialogWindow builds one widget per template control, sized in dialog units scaled by the
 * template font, and forwards each operator action to the Dialog through Operator. The dialog's
 * state flows back through Sync, which rewrites widgets with their signals blocked so that writing
 * state does not echo as input. RunModal creates, syncs and shows a window, then spins a nested
 * QEventLoop until DialogEnded quits it. An eventfd woken from any thread runs posted work on the
 * UI thread, and a single-shot timer fires dialog timers.
 */
#include "platform/ui/qt_host.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QAbstractTableModel>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QCursor>
#include <QDialog>
#include <QEventLoop>
#include <QFileDialog>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QSignalBlocker>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTableView>
#include <QThreadPool>
#include <QTimeEdit>
#include <QTimer>
#include <map>

#include "platform/ui/dialog.h"
#include "platform/ui/operator.h"
#include "platform/user/clock.h"

namespace ui {

namespace {

// The size is passed explicitly, so embedded zero bytes survive the UTF-8 conversion.
QString Q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string S(const QString& s) { return s.toUtf8().toStdString(); }

// Connects to the socket and closes the descriptor on every path; a socket file without a
// listening server fails.
bool UnixSocketAccepts(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path keeps its terminating zero, so over-long paths are refused.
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
    if (display[0] != ':') return true;
    size_t end = display.find('.', 1);
    // ":2.1" gives "2" and probes /tmp/.X11-unix/X2; ":" gives an empty number and fails.
    std::string number = display.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    if (number.empty()) return false;
    return UnixSocketAccepts("/tmp/.X11-unix/X" + number);
}

bool WaylandReachable(const std::string& name) {
    if (name.empty()) return false;
    // An absolute name is the socket itself; a relative one needs XDG_RUNTIME_DIR.
    if (name[0] == '/') return UnixSocketAccepts(name);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime && UnixSocketAccepts(std::string(runtime) + "/" + name);
}

// The program icon, drawn so that no image file has to travel with the program.
QIcon AppIcon(int /*iconId*/) {
    // iconId is ignored, so every id yields this same 32×32 picture.
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(0x1F, 0x4E, 0x9A));
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(1, 1, 30, 30, 6, 6);
    p.setPen(Qt::white);
    QFont f("DejaVu Sans");
    f.setBold(true);
    f.setPixelSize(14);
    p.setFont(f);
    p.drawText(QRect(0, 0, 32, 32), Qt::AlignCenter, "TS");
    return QIcon(pixmap);
}

// Red sits in the low byte, green in the next and blue in the third, and the top byte is dropped.
// Example: 0x00FF00 gives green 255.
QColor FromColorRef(Color c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

QFont TemplateFont(const DialogTemplate& tpl) {
    QFont font;
    QStringList families;
    // Template font names of the original platform, with what draws them here.
    if (tpl.fontName == "宋体" || tpl.fontName == "SimSun") {
        families << "SimSun" << "Noto Sans CJK SC" << "DejaVu Sans";
    } else {
        families << Q(tpl.fontName) << "DejaVu Sans" << "Noto Sans CJK SC";
    }
    // Families are tried in order, so the later names only draw what the first cannot.
    font.setFamilies(families);
    // A template size of 0 or less falls back to 9 points.
    font.setPointSize(tpl.fontPoints > 0 ? tpl.fontPoints : 9);
    return font;
}

// Rows of a list view, read straight from the dialog's control state.
class ListModel final : public QAbstractTableModel {
public:
    ListModel(Dialog& dialog, int id, QObject* parent) : QAbstractTableModel(parent), dialog_(dialog), id_(id) {}
    int rowCount(const QModelIndex& parent) const override {
        // A flat table: cells have no children.
        return parent.isValid() ? 0 : dialog_.ListRowCount(id_);
    }
    int columnCount(const QModelIndex& parent) const override {
        return parent.isValid() ? 0 : dialog_.ListColumnCount(id_);
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid()) return {};
        const Control& c = dialog_.Item(id_);
        switch (role) {
        case Qt::DisplayRole:
            return Q(dialog_.ListText(id_, index.row(), index.column()));
        case Qt::TextAlignmentRole:
            return static_cast<int>(AlignOf(c, index.column()) | Qt::AlignVCenter);
        case Qt::ForegroundRole:
            // No colour means an empty variant and the view's default pen.
            if (auto color = dialog_.ListCellColor(id_, index.row(), index.column())) return FromColorRef(*color);
            return {};
        case Qt::BackgroundRole:
            if (index.row() == c.hotItem) return QColor(0xE5, 0xF3, 0xFF);
            return {};
        default:
            return {};
        }
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        const Control& c = dialog_.Item(id_);
        // Vertical headers and out-of-range sections return nothing.
        if (orientation != Qt::Horizontal || section < 0 || section >= static_cast<int>(c.columns.size())) return {};
        if (role == Qt::DisplayRole) return Q(c.columns[section].text);
        if (role == Qt::TextAlignmentRole) return static_cast<int>(AlignOf(c, section) | Qt::AlignVCenter);
        return {};
    }
    void Reset() {
        beginResetModel();
        endResetModel();
    }

private:
    static Qt::Alignment AlignOf(const Control& c, int column) {
        // Columns outside the list, and alignments other than Center and Right, read as left.
        if (column < 0 || column >= static_cast<int>(c.columns.size())) return Qt::AlignLeft;
        switch (c.columns[column].align) {
        case Align::Center: return Qt::AlignHCenter;
        case Align::Right: return Qt::AlignRight;
        default: return Qt::AlignLeft;
        }
    }
    Dialog& dialog_;
    int id_;
};

}  // namespace

bool DisplayReachable(std::string& reason) {
    const char* qpa = std::getenv("QT_QPA_PLATFORM");
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    std::string platform = qpa ? qpa : "";
    if (platform.rfind("offscreen", 0) == 0 || platform.rfind("minimal", 0) == 0 || platform.rfind("vnc", 0) == 0) return true;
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

// One dialog's window.
class DialogWindow final : public QDialog {
public:
    // baseX_ is the average width of the 52 letters and baseY_ is the font height; Px turns dialog
    // units into pixels with them.
    DialogWindow(QtHost& host, Dialog& dialog) : host_(host), dialog_(dialog) {
        const DialogTemplate& tpl = dialog.Template();
        setFont(TemplateFont(tpl));
        QFontMetrics fm(font());
        baseX_ = fm.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 52.0;
        baseY_ = fm.height();
        // CustomizeWindowHint shows only the buttons named here. The close box and system menu
        // come only with DS_SYSMENU and minimise only with DS_MINIMIZEBOX; there is never a
        // maximise button. setFixedSize keeps the operator from resizing.
        Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
        if (tpl.style & DS_SYSMENU) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
        if (tpl.style & DS_MINIMIZEBOX) flags |= Qt::WindowMinimizeButtonHint;
        setWindowFlags(flags);
        setFixedSize(Px(tpl.width, true), Px(tpl.height, false));
        // Widgets are created in template order, so a later control is stacked above an earlier
        // one until group boxes are lowered below.
        for (const ControlTemplate& t : tpl.controls) Build(t);
        // Group boxes frame the others and must not cover them.
        for (auto& [id, w] : widgets_)
            if (qobject_cast<QGroupBox*>(w)) w->lower();
        for (QGroupBox* g : anonymousGroups_) g->lower();
        // focusChanged is application-wide. The control whose widget is, or contains, the newly
        // focused widget is reported, which covers inner widgets such as a combo box's editor.
        // Closing disconnects it.
        focusConnection_ = connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
            for (auto& [id, w] : widgets_)
                if (w == now || (now && w->isAncestorOf(now))) Operator(dialog_).Focus(id);
        });
    }

    void SyncAll() {
        for (auto& [id, w] : widgets_) Sync(id);
        SyncWindow();
    }

    void Sync(int id) {
        // Ids without a widget, including the negative ids of anonymous controls, are ignored.
        auto it = widgets_.find(id);
        if (it == widgets_.end()) return;
        QWidget* w = it->second;
        const Control& c = dialog_.Item(id);
        w->setEnabled(c.enabled);
        w->setVisible(c.visible);
        switch (c.kind) {
        case ControlKind::Static:
            static_cast<QLabel*>(w)->setText(Q(c.text));
            break;
        case ControlKind::GroupBox:
            static_cast<QGroupBox*>(w)->setTitle(Q(c.text));
            break;
        case ControlKind::PushButton:
            static_cast<QPushButton*>(w)->setText(Q(c.text));
            break;
        case ControlKind::CheckBox:
        case ControlKind::RadioButton: {
            auto* b = static_cast<QAbstractButton*>(w);
            QSignalBlocker block(b);
            b->setText(Q(c.text));
            b->setChecked(c.checked);
            break;
        }
        case ControlKind::Edit: {
            auto* e = static_cast<QLineEdit*>(w);
            QSignalBlocker block(e);
            // A limit of 0 or less becomes 32767.
            e->setMaxLength(c.limit > 0 ? static_cast<int>(c.limit) : 32767);
            e->setReadOnly(c.readOnly);
            // Only a changed text is written: setText moves the caret.
            if (S(e->text()) != c.text) e->setText(Q(c.text));
            break;
        }
        case ControlKind::ComboBox: {
            auto* b = static_cast<QComboBox*>(w);
            QSignalBlocker block(b);
            // The items are compared first, and only a differing list rebuilds the combo;
            // otherwise just the index is set, and -1 leaves no item chosen.
            bool same = b->count() == static_cast<int>(c.items.size());
            for (int i = 0; same && i < b->count(); ++i) same = S(b->itemText(i)) == c.items[i];
            if (!same) {
                b->clear();
                for (const std::string& item : c.items) b->addItem(Q(item));
            }
            b->setCurrentIndex(c.selection);
            break;
        }
        case ControlKind::ListView: {
            auto* v = static_cast<QTableView*>(w);
            auto* m = static_cast<ListModel*>(v->model());
            // The model is reset before widths and selection are applied, so both act on the
            // current rows. Widths are pixels from the control state.
            m->Reset();
            for (int i = 0; i < static_cast<int>(c.columns.size()); ++i) v->setColumnWidth(i, c.columns[i].widthPx);
            v->setShowGrid((c.exStyle & LVS_EX_GRIDLINES) != 0);
            QSignalBlocker block(v->selectionModel());
            if (c.selection >= 0) v->selectRow(c.selection);
            else v->clearSelection();
            break;
        }
        case ControlKind::ProgressBar: {
            auto* p = static_cast<QProgressBar*>(w);
            // The range is set before the value, so the value is not clamped to an old range.
            p->setRange(c.rangeMin, c.rangeMax);
            p->setValue(c.position);
            break;
        }
        case ControlKind::TimePicker: {
            auto* t = static_cast<QTimeEdit*>(w);
            // timeChanged fires on setTime as well; without the blocker every sync would come back
            // through SetTime as operator input.
            QSignalBlocker block(t);
            t->setTime(QTime(c.time.hour, c.time.minute, c.time.second));
            break;
        }
        case ControlKind::IpAddress: {
            auto* e = static_cast<QLineEdit*>(w);
            QSignalBlocker block(e);
            QStringList parts;
            // A field of -1 becomes an empty part. Example: {10, -1, 0, 1} shows "10..0.1", and
            // all four -1 give "...", which is cleared to empty.
            for (int v : c.ip) parts << (v < 0 ? QString() : QString::number(v));
            QString text = parts.join('.');
            if (text == "...") text.clear();
            // The text is left alone while the field has focus, so a sync never overwrites what
            // the operator is typing.
            if (e->text() != text && !e->hasFocus()) e->setText(text);
            break;
        }
        case ControlKind::Icon:
            static_cast<QLabel*>(w)->setPixmap(AppIcon(c.iconId).pixmap(32, 32));
            break;
        }
    }

    void SyncWindow() {
        // syncing_ makes changeEvent ignore the state changes made here.
        syncing_ = true;
        setWindowTitle(Q(dialog_.Title()));
        if (dialog_.IconId()) setWindowIcon(AppIcon(dialog_.IconId()));
        // Before ShowFirst only the title and icon are applied.
        if (shown_) {
            if (!dialog_.IsVisible()) {
                hide();
                // The minimised flag is cleared, so the next show brings the window back normal.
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

    void ShowFirst() {
        shown_ = true;
        show();
        SyncWindow();
        // The dialog's focus item gets keyboard focus once the window is visible; an id without a
        // widget gets none.
        if (auto it = widgets_.find(dialog_.FocusItem()); it != widgets_.end()) it->second->setFocus();
    }

    void RunLoop() {
        QEventLoop loop;
        loop_ = &loop;
        // A dialog that already ended, during Create or the hook, never enters the loop. loop_
        // lets Ended quit the loop and is nulled afterwards, so a late Ended does nothing.
        if (!dialog_.Ended()) loop.exec(QEventLoop::DialogExec);
        loop_ = nullptr;
    }
    void Ended() {
        if (loop_) loop_->quit();
    }
    void Closing() {
        // After this, closeEvent, reject and changeEvent report nothing more to the dialog.
        closing_ = true;
        disconnect(focusConnection_);
        hide();
    }

protected:
    void keyPressEvent(QKeyEvent* e) override {
        // Enter, Return and Escape, plain or on the keypad, go to the dialog and never reach
        // QDialog's default-button or reject handling; other keys and any key with modifiers fall
        // through.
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
    void closeEvent(QCloseEvent* e) override {
        // The close is always ignored: the window stays until the dialog ends, and the close box
        // only asks the dialog.
        e->ignore();
        if (!closing_) Operator(dialog_).CloseBox();
    }
    void reject() override {
        // Any reject that reaches QDialog is passed on as Escape.
        if (!closing_) Operator(dialog_).PressEscape();
    }
    void changeEvent(QEvent* e) override {
        QDialog::changeEvent(e);
        // The minimise is handled on the next loop turn. SyncWindow then matches the window to
        // whatever the dialog decided, restoring it if the dialog stayed unminimised.
        if (e->type() == QEvent::WindowStateChange && !syncing_ && !closing_ && isMinimized() &&
            !dialog_.IsMinimized()) {
            // The minimise button: the dialog decides (the player hides in the tray).
            QTimer::singleShot(0, this, [this] {
                if (!closing_) Operator(dialog_).Minimize();
                SyncWindow();
            });
        } else if (e->type() == QEvent::WindowStateChange && !syncing_ && !closing_ && !isMinimized() &&
                   dialog_.IsMinimized()) {
            // Restored from the taskbar: the dialog must know, or the next
            // change of its window would minimise it again.
            Operator(dialog_).SysCommand(SC_RESTORE);
        }
    }
    void contextMenuEvent(QContextMenuEvent* e) override {
        // Desktops here have no per-window system menu: its items are offered
        // in the window's context menu instead.
        const auto& items = dialog_.SystemMenu();
        // No context menu appears when the dialog has no system-menu items.
        if (items.empty()) return;
        QMenu menu(this);
        std::map<QAction*, int> commands;
        for (const MenuItem& item : items) {
            if (item.command == 0) menu.addSeparator();
            else commands[menu.addAction(Q(item.text))] = item.command;
        }
        QAction* chosen = menu.exec(e->globalPos());
        // Separators have no action, so only items with a command can be chosen.
        if (chosen && commands.count(chosen)) dialog_.SysCommand(commands[chosen]);
    }

private:
    int Px(int du, bool horizontal) const {
        // Example with the defaults 6 and 13: width 200 gives 200 × 1.5 + 0.5, so 300 px; height
        // 100 gives 100 × 1.625 + 0.5 = 163 px.
        return static_cast<int>(du * (horizontal ? baseX_ / 4.0 : baseY_ / 8.0) + 0.5);
    }
    QRect Area(const Rect& r) const { return QRect(Px(r.x, true), Px(r.y, false), Px(r.w, true), Px(r.h, false)); }

    void Build(const ControlTemplate& t) {
        QWidget* w = nullptr;
        const int id = t.id;
        switch (t.kind) {
        case ControlKind::Static: {
            auto* l = new QLabel(this);
            l->setWordWrap(true);
            // Center wins over right when both style bits are set.
            l->setAlignment(((t.style & STYLE_CENTER) ? Qt::AlignHCenter
                             : (t.style & STYLE_RIGHT) ? Qt::AlignRight
                                                       : Qt::AlignLeft) |
                            Qt::AlignTop);
            l->setText(Q(t.text));
            w = l;
            break;
        }
        case ControlKind::GroupBox: {
            auto* g = new QGroupBox(Q(t.text), this);
            // Negative ids never enter widgets_, so anonymous group boxes are kept here to be
            // lowered in the constructor.
            if (id < 0) anonymousGroups_.push_back(g);
            w = g;
            break;
        }
        case ControlKind::PushButton: {
            auto* b = new QPushButton(Q(t.text), this);
            // Focus never makes a button default; only STYLE_DEFAULT does.
            b->setAutoDefault(false);
            b->setDefault((t.style & STYLE_DEFAULT) != 0);
            connect(b, &QPushButton::clicked, this, [this, id] { Operator(dialog_).Click(id); });
            w = b;
            break;
        }
        case ControlKind::CheckBox: {
            auto* b = new QCheckBox(Q(t.text), this);
            connect(b, &QCheckBox::clicked, this, [this, id] {
                Operator(dialog_).Click(id);
                // Qt has already toggled the box itself, so Sync puts back what the dialog
                // decided; a box the dialog keeps unchecked loses its mark again.
                Sync(id);
            });
            w = b;
            break;
        }
        case ControlKind::RadioButton: {
            auto* b = new QRadioButton(Q(t.text), this);
            // Grouping is left to the dialog, and Sync shows its outcome after each click.
            b->setAutoExclusive(false);
            connect(b, &QRadioButton::clicked, this, [this, id] {
                Operator(dialog_).Click(id);
                Sync(id);
            });
            w = b;
            break;
        }
        case ControlKind::Edit: {
            auto* e = new QLineEdit(this);
            connect(e, &QLineEdit::textEdited, this, [this, id](const QString& text) {
                Operator(dialog_).Type(id, S(text));
                // Sync after Type shows the dialog's text if it differs from what was typed.
                Sync(id);
            });
            w = e;
            break;
        }
        case ControlKind::ComboBox: {
            auto* b = new QComboBox(this);
            // activated fires only on the operator's choice, never on setCurrentIndex.
            connect(b, qOverload<int>(&QComboBox::activated), this, [this, id](int index) {
                Operator(dialog_).Select(id, index);
            });
            w = b;
            break;
        }
        case ControlKind::ListView: {
            auto* v = new QTableView(this);
            v->setModel(new ListModel(dialog_, id, v));
            v->setSelectionBehavior(QAbstractItemView::SelectRows);
            v->setSelectionMode(QAbstractItemView::SingleSelection);
            v->setEditTriggers(QAbstractItemView::NoEditTriggers);
            v->verticalHeader()->hide();
            // Rows are the font's height plus 4 px.
            v->verticalHeader()->setDefaultSectionSize(QFontMetrics(font()).height() + 4);
            v->horizontalHeader()->setHighlightSections(false);
            connect(v, &QTableView::clicked, this, [this, id](const QModelIndex& i) {
                Operator(dialog_).ClickRow(id, i.row());
            });
            connect(v, &QTableView::doubleClicked, this, [this, id](const QModelIndex& i) {
                Operator(dialog_).DoubleClickRow(id, i.row());
            });
            w = v;
            break;
        }
        case ControlKind::ProgressBar: {
            auto* p = new QProgressBar(this);
            p->setTextVisible(false);
            w = p;
            break;
        }
        case ControlKind::TimePicker: {
            auto* t2 = new QTimeEdit(this);
            t2->setDisplayFormat("HH:mm:ss");
            connect(t2, &QTimeEdit::timeChanged, this, [this, id](const QTime& time) {
                Operator(dialog_).SetTime(id, time.hour(), time.minute(), time.second());
            });
            w = t2;
            break;
        }
        case ControlKind::IpAddress: {
            auto* e = new QLineEdit(this);
            e->setValidator(new QRegularExpressionValidator(
                QRegularExpression(R"(^\d{0,3}(\.\d{0,3}){0,3}$)"), e));
            connect(e, &QLineEdit::textEdited, this, [this, id](const QString& text) {
                QStringList parts = text.split('.');
                for (int f = 0; f < 4; ++f) {
                    QString part = f < parts.size() ? parts[f] : QString();
                    Operator(dialog_).SetIpField(id, f, part.isEmpty() ? -1 : part.toInt());
                }
            });
            w = e;
            break;
        }
        case ControlKind::Icon: {
            auto* l = new QLabel(this);
            l->setPixmap(AppIcon(t.iconId).pixmap(32, 32));
            w = l;
            break;
        }
        }
        w->setGeometry(Area(t.rect));
        // Negative ids are not recorded, and the first widget with a given id keeps the slot.
        if (id >= 0 && !widgets_.count(id)) widgets_[id] = w;
    }

    QtHost& host_;
    Dialog& dialog_;
    // Defaults used until the constructor measures the template font.
    double baseX_ = 6, baseY_ = 13;
    std::map<int, QWidget*> widgets_;
    std::vector<QGroupBox*> anonymousGroups_;
    QMetaObject::Connection focusConnection_;
    QEventLoop* loop_ = nullptr;
    bool shown_ = false, syncing_ = false, closing_ = false;
};

struct QtHost::Impl {
    int argc = 1;
    char arg0[8] = "tsdeck";
    // QApplication keeps argc and argv, so they live as long as app.
    char* argv[2] = {arg0, nullptr};
    std::unique_ptr<QApplication> app;
    // Workers wake the loop through an eventfd rather than by posting Qt
    // events: nothing a worker allocates then travels through Qt's queues.
    int wakeFd = -1;
    std::unique_ptr<QSocketNotifier> waker;
    std::unique_ptr<QTimer> timer;
    // Dialogs with a running RunModal; the others have no window here.
    std::map<Dialog*, DialogWindow*> windows;
    std::map<Dialog*, std::map<int, QSystemTrayIcon*>> trays;

    DialogWindow* WindowOf(Dialog* d) {
        auto it = windows.find(d);
        return it == windows.end() ? nullptr : it->second;
    }
};

QtHost::QtHost() : impl_(std::make_unique<Impl>()) {}

std::unique_ptr<QtHost> QtHost::Create(std::string& error) {
    // Checked first, because Qt aborts on a missing display.
    if (!DisplayReachable(error)) return nullptr;
    if (QCoreApplication::instance()) {
        error = "a Qt application exists already in this process";
        return nullptr;
    }
    std::unique_ptr<QtHost> host(new QtHost());
    Impl& impl = *host->impl_;
    impl.app = std::make_unique<QApplication>(impl.argc, impl.argv);
    // Hidden windows must not end the application.
    impl.app->setQuitOnLastWindowClosed(false);
    impl.app->setWindowIcon(AppIcon(128));
    // Nonblocking, so the drain loop below stops when the counter is empty.
    impl.wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl.wakeFd < 0) {
        error = "cannot create the UI thread's wake-up descriptor";
        return nullptr;
    }
    impl.waker = std::make_unique<QSocketNotifier>(impl.wakeFd, QSocketNotifier::Read);
    impl.timer = std::make_unique<QTimer>();
    impl.timer->setSingleShot(true);
    QtHost* self = host.get();
    QObject::connect(impl.waker.get(), &QSocketNotifier::activated, [self] {
        uint64_t count;
        // Collapses every pending wake into one pass over posted work and sends.
        while (::read(self->impl_->wakeFd, &count, sizeof count) == sizeof count) {
        }
        self->RunPosted();
        self->Sends()->ServeAll();
    });
    QObject::connect(impl.timer.get(), &QTimer::timeout, [self] {
        // Fires what is due, then arms the single-shot timer for the next one.
        self->FireDueTimers(true);
        self->TimersChanged();
    });
    host->Sends()->BindToCurrentThread();
    host->Sends()->SetWake([self] { self->Wake(); });
    return host;
}

QtHost::~QtHost() {
    // No wake may reach the event loop once it is going away.
    Sends()->SetWake(nullptr);
    CloseSends();
    for (auto& [dialog, icons] : impl_->trays)
        for (auto& [id, icon] : icons) delete icon;
    impl_->trays.clear();
    // The notifier goes before its descriptor is closed, and the application is reset last.
    impl_->timer.reset();
    impl_->waker.reset();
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
    uint64_t one = 1;
    // A full counter (never, in practice) still leaves the descriptor readable.
    [[maybe_unused]] ssize_t n = ::write(impl_->wakeFd, &one, sizeof one);
}

int QtHost::RunModal(Dialog& dialog) {
    // The map entry exists before Create, so change notifications from Create reach the window.
    // The window is deleted after the loop ends and Destroy has run.
    auto* window = new DialogWindow(*this, dialog);
    impl_->windows[&dialog] = window;
    dialog.Create();
    window->SyncAll();
    window->ShowFirst();
    RunModalHook(dialog);
    window->RunLoop();
    int result = dialog.Result();
    dialog.Destroy();
    window->Closing();
    impl_->windows.erase(&dialog);
    delete window;
    return result;
}

void QtHost::WindowChanged(Dialog& dialog) {
    if (DialogWindow* w = impl_->WindowOf(&dialog)) w->SyncWindow();
}

void QtHost::ControlChanged(Dialog& dialog, int id) {
    if (DialogWindow* w = impl_->WindowOf(&dialog)) w->Sync(id);
}

void QtHost::DialogEnded(Dialog& dialog) {
    if (DialogWindow* w = impl_->WindowOf(&dialog)) w->Ended();
}

void QtHost::TimersChanged() {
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
    // Removal runs even when no tray is available; only missing ids are added after.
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
        if (icons.count(t.id)) continue;
        auto* icon = new QSystemTrayIcon(AppIcon(t.iconId));
        icon->setToolTip(Q(t.tip));
        const int trayId = t.id;
        Dialog* d = &dialog;
        // Deleting the icon ends this connection, because the icon is its context object.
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
    // No parent when the owner has no window.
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
    // Escape or the close box: Ok-only gives IDOK, YesNo gives IDNO and OkCancel gives IDCANCEL.
    default: return buttons == MessageButtons::Ok ? IDOK : buttons == MessageButtons::YesNo ? IDNO : IDCANCEL;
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
    // Only the first selected file is returned; a cancelled dialog gives nullopt.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return S(dialog.selectedFiles().first());
}

int QtHost::ShowPopupMenu(Dialog& owner, const std::vector<MenuItem>& items) {
    QMenu menu(impl_->WindowOf(&owner));
    std::map<QAction*, int> commands;
    for (const MenuItem& item : items) {
        if (item.command == 0) menu.addSeparator();
        else commands[menu.addAction(Q(item.text))] = item.command;
    }
    QAction* chosen = menu.exec(QCursor::pos());
    // Separators carry no action, so dismissal, or a stray action outside the map, gives 0.
    return chosen && commands.count(chosen) ? commands[chosen] : 0;
}

bool QtHost::SaveScreenshot(Dialog& dialog, const std::string& path) {
    DialogWindow* w = impl_->WindowOf(&dialog);
    if (!w) return false;
    // The client area only; a 26 px caption strip is added above it.
    QPixmap body = w->grab();
    // Offscreen windows have no frame: draw the caption so the title shows.
    const int caption = 26;
    QImage image(body.width(), body.height() + caption, QImage::Format_ARGB32);
    image.fill(QColor(0xF0, 0xF0, 0xF0));
    QPainter p(&image);
    p.fillRect(0, 0, image.width(), caption, QColor(0x1F, 0x4E, 0x9A));
    // Icon id 0 uses 128, the application icon's id.
    p.drawPixmap(4, 3, AppIcon(dialog.IconId() ? dialog.IconId() : 128).pixmap(20, 20));
    p.setPen(Qt::white);
    QFont f = w->font();
    f.setBold(true);
    p.setFont(f);
    p.drawText(QRect(30, 0, image.width() - 34, caption), Qt::AlignVCenter | Qt::AlignLeft, Q(dialog.Title()));
    p.drawPixmap(0, caption, body);
    p.end();
    return image.save(Q(path), "PNG");
}

}  // namespace ui
