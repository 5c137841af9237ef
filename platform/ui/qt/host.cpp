#include "platform/ui/qt/host.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QAbstractTableModel>
#include <QAccessible>
#include <QButtonGroup>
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
#include <QWindow>
#include <map>
#include <set>

#include "platform/ui/qt/app_icon.h"
#include "platform/ui/dialog.h"
#include "platform/ui/operator.h"
#include "platform/user/clock.h"

namespace ui {

namespace {

QString Q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string S(const QString& s) { return s.toUtf8().toStdString(); }

bool UnixSocketAccepts(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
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
    std::string number = display.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    if (number.empty()) return false;
    return UnixSocketAccepts("/tmp/.X11-unix/X" + number);
}

bool WaylandReachable(const std::string& name) {
    if (name.empty()) return false;
    if (name[0] == '/') return UnixSocketAccepts(name);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime && UnixSocketAccepts(std::string(runtime) + "/" + name);
}

// The program icon; the picture is the one the installed icon files hold.
QIcon AppIcon(int /*iconId*/) { return QIcon(DrawAppIcon(32)); }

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
    font.setFamilies(families);
    font.setPointSize(tpl.fontPoints > 0 ? tpl.fontPoints : 9);
    return font;
}

// Rows of a list view, read straight from the dialog's control state.
class ListModel final : public QAbstractTableModel {
public:
    ListModel(Dialog& dialog, int id, QObject* parent) : QAbstractTableModel(parent), dialog_(dialog), id_(id) {}
    int rowCount(const QModelIndex& parent) const override {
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
    DialogWindow(QtHost& host, Dialog& dialog) : host_(host), dialog_(dialog) {
        const DialogTemplate& tpl = dialog.Template();
        setFont(TemplateFont(tpl));
        QFontMetrics fm(font());
        baseX_ = fm.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 52.0;
        baseY_ = fm.height();
        Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
        if (tpl.style & DS_SYSMENU) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
        if (tpl.style & DS_MINIMIZEBOX) flags |= Qt::WindowMinimizeButtonHint;
        setWindowFlags(flags);
        setFixedSize(Px(tpl.width, true), Px(tpl.height, false));
        for (const ControlTemplate& t : tpl.controls) Build(t);
        // Group boxes frame the others and must not cover them.
        for (auto& [id, w] : widgets_)
            if (qobject_cast<QGroupBox*>(w)) w->lower();
        for (QGroupBox* g : anonymousGroups_) g->lower();
        NameControls(tpl);
        focusConnection_ = connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
            for (auto& [id, w] : widgets_)
                if (w == now || (now && w->isAncestorOf(now))) Operator(dialog_).Focus(id);
        });
    }

    QWidget* Widget(int id) const {
        auto it = widgets_.find(id);
        return it == widgets_.end() ? nullptr : it->second;
    }

    void SyncAll() {
        for (auto& [id, w] : widgets_) Sync(id);
        SyncWindow();
    }

    void Sync(int id) {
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
            // The program may clear every button of a group (or check two):
            // the group shows what the dialog says.
            QButtonGroup* group = c.kind == ControlKind::RadioButton ? radioGroups_[id] : nullptr;
            if (group) group->setExclusive(false);
            b->setChecked(c.checked);
            if (group) group->setExclusive(true);
            break;
        }
        case ControlKind::Edit: {
            auto* e = static_cast<QLineEdit*>(w);
            QSignalBlocker block(e);
            e->setMaxLength(c.limit > 0 ? static_cast<int>(c.limit) : 32767);
            e->setReadOnly(c.readOnly);
            // Only a changed text is written: setText moves the caret.
            if (S(e->text()) != c.text) e->setText(Q(c.text));
            break;
        }
        case ControlKind::ComboBox: {
            auto* b = static_cast<QComboBox*>(w);
            QSignalBlocker block(b);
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
            m->Reset();
            for (int i = 0; i < static_cast<int>(c.columns.size()); ++i) v->setColumnWidth(i, c.columns[i].widthPx);
            v->setShowGrid((c.exStyle & LVS_EX_GRIDLINES) != 0);
            if (!nameSources_.count(v)) {
                // No label names this list: its column headings say what it holds.
                QStringList headings;
                for (const ListColumn& column : c.columns) headings << Q(column.text);
                SetName(v, headings.join(", "));
            }
            QSignalBlocker block(v->selectionModel());
            if (c.selection >= 0) v->selectRow(c.selection);
            else v->clearSelection();
            break;
        }
        case ControlKind::ProgressBar: {
            auto* p = static_cast<QProgressBar*>(w);
            p->setRange(c.rangeMin, c.rangeMax);
            p->setValue(c.position);
            break;
        }
        case ControlKind::TimePicker: {
            auto* t = static_cast<QTimeEdit*>(w);
            QSignalBlocker block(t);
            t->setTime(QTime(c.time.hour, c.time.minute, c.time.second));
            break;
        }
        case ControlKind::IpAddress: {
            auto* e = static_cast<QLineEdit*>(w);
            QSignalBlocker block(e);
            QStringList parts;
            for (int v : c.ip) parts << (v < 0 ? QString() : QString::number(v));
            QString text = parts.join('.');
            if (text == "...") text.clear();
            if (e->text() != text && !e->hasFocus()) e->setText(text);
            break;
        }
        case ControlKind::Icon:
            static_cast<QLabel*>(w)->setPixmap(AppIcon(c.iconId).pixmap(32, 32));
            break;
        }
        // Fields named by this control follow its text.
        for (auto& [named, label] : nameSources_)
            if (label == w) SetName(named, AccessibleText(c.text));
    }

    // Names change rarely; each change is an event on the accessibility bus.
    static void SetName(QWidget* w, const QString& name) {
        if (w->accessibleName() != name) w->setAccessibleName(name);
    }

    void SyncWindow() {
        syncing_ = true;
        setWindowTitle(Q(dialog_.Title()));
        if (dialog_.IconId()) setWindowIcon(AppIcon(dialog_.IconId()));
        if (shown_) {
            if (!dialog_.IsVisible()) {
                hide();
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

    void ShowFirst(DialogWindow* owner) {
        shown_ = true;
        // Modal in every sense: the window system keeps input from every
        // other window, and the owner is disabled besides (as the platform
        // the dialogs come from does), so that nothing that reaches its
        // widgets directly, such as an accessibility action, gets through.
        setWindowModality(Qt::ApplicationModal);
        if (owner) {
            winId();
            if (windowHandle() && owner->windowHandle()) windowHandle()->setTransientParent(owner->windowHandle());
            move(owner->geometry().center() - rect().center());
        }
        show();
        SyncWindow();
        if (auto it = widgets_.find(dialog_.FocusItem()); it != widgets_.end()) it->second->setFocus();
    }

    // While a modal run it owns is open: no input, and its focus kept for afterwards.
    void Block(bool blocked) {
        if (blocked) {
            focusBeforeBlock_ = focusWidget();
            setEnabled(false);
            return;
        }
        setEnabled(true);
        if (focusBeforeBlock_ && focusBeforeBlock_->isEnabled()) focusBeforeBlock_->setFocus();
        if (isVisible()) activateWindow();
    }

    void RunLoop() {
        QEventLoop loop;
        loop_ = &loop;
        if (!dialog_.Ended()) loop.exec(QEventLoop::DialogExec);
        loop_ = nullptr;
    }
    void Ended() {
        if (loop_) loop_->quit();
    }
    Dialog& Shown() const { return dialog_; }
    void Closing() {
        closing_ = true;
        disconnect(focusConnection_);
        hide();
    }

protected:
    void keyPressEvent(QKeyEvent* e) override {
        if (e->modifiers() == Qt::AltModifier && e->key() == Qt::Key_Space) {
            ShowSystemMenu(mapToGlobal(QPoint(0, 0)));
            return;
        }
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
        e->ignore();
        if (!closing_) Operator(dialog_).CloseBox();
    }
    void reject() override {
        if (!closing_) Operator(dialog_).PressEscape();
    }
    void changeEvent(QEvent* e) override {
        QDialog::changeEvent(e);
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
    void contextMenuEvent(QContextMenuEvent* e) override { ShowSystemMenu(e->globalPos()); }

    // Desktops here have no per-window system menu: its items are offered in
    // the window's context menu instead, and on Alt+Space as well.
    void ShowSystemMenu(const QPoint& at) {
        const auto& items = dialog_.SystemMenu();
        if (items.empty() || closing_) return;
        QMenu menu(this);
        std::map<QAction*, int> commands;
        for (const MenuItem& item : items) {
            if (item.command == 0) menu.addSeparator();
            else commands[menu.addAction(Q(item.text))] = item.command;
        }
        QAction* chosen = menu.exec(at);
        if (chosen && commands.count(chosen)) dialog_.SysCommand(commands[chosen]);
    }

private:
    // A label's text as assistive technology reads it: without the
    // mnemonic marks ("&&" is a literal "&").
    static QString AccessibleText(const std::string& text) {
        QString t = Q(text), out;
        for (qsizetype i = 0; i < t.size(); ++i) {
            if (t[i] == '&' && i + 1 < t.size()) ++i;
            out += t[i];
        }
        return out;
    }

    // Gives every control a name on the accessibility bus. Buttons, check
    // boxes, radio buttons, group boxes and labels carry their own text.
    // A field is named by its label: the static text just before it in the
    // template (which also becomes its buddy, so the label's mnemonic
    // reaches it), else the text control on its left on the same line (the
    // radio button that chooses it), else the static text just after it
    // (a unit). Lists without a label are named by their column headings
    // (when the columns arrive), the icon by the program.
    void NameControls(const DialogTemplate& tpl) {
        const auto& controls = tpl.controls;
        auto widgetAt = [&](size_t i) -> QWidget* {
            return controls[i].id >= 0 ? Widget(controls[i].id) : nullptr;
        };
        auto labelled = [](ControlKind k) {
            return k == ControlKind::Edit || k == ControlKind::ComboBox || k == ControlKind::ListView ||
                   k == ControlKind::ProgressBar || k == ControlKind::TimePicker || k == ControlKind::IpAddress;
        };
        for (size_t i = 0; i < controls.size(); ++i) {
            const ControlTemplate& t = controls[i];
            QWidget* w = widgetAt(i);
            if (!w || Widget(t.id) != w) continue;
            if (t.kind == ControlKind::Icon) {
                w->setAccessibleName(QCoreApplication::applicationName());
                continue;
            }
            if (!labelled(t.kind)) continue;
            const ControlTemplate* source = nullptr;
            if (i > 0 && controls[i - 1].kind == ControlKind::Static && !controls[i - 1].text.empty()) {
                source = &controls[i - 1];
                if (auto* label = qobject_cast<QLabel*>(LabelWidget(i - 1))) label->setBuddy(w);
            }
            if (!source) {
                int best = -1;
                for (size_t j = 0; j < controls.size(); ++j) {
                    const ControlTemplate& o = controls[j];
                    if (o.text.empty() || (o.kind != ControlKind::Static && o.kind != ControlKind::RadioButton &&
                                           o.kind != ControlKind::CheckBox))
                        continue;
                    const int middle = o.rect.y + o.rect.h / 2;
                    const int gap = t.rect.x - (o.rect.x + o.rect.w);
                    if (middle < t.rect.y || middle > t.rect.y + t.rect.h || gap < 0) continue;
                    if (best < 0 || gap < t.rect.x - (controls[best].rect.x + controls[best].rect.w)) best = int(j);
                }
                if (best >= 0) source = &controls[best];
            }
            if (!source && i + 1 < controls.size() && controls[i + 1].kind == ControlKind::Static &&
                !controls[i + 1].text.empty())
                source = &controls[i + 1];
            if (!source) continue;
            w->setAccessibleName(AccessibleText(source->text));
            if (source->id >= 0) {
                const size_t at = static_cast<size_t>(source - controls.data());
                if (QWidget* label = LabelWidget(at)) nameSources_[w] = label;
            }
        }
    }
    // The widget built for the template's control at index i (anonymous ones included).
    QWidget* LabelWidget(size_t i) const { return i < built_.size() ? built_[i] : nullptr; }

    int Px(int du, bool horizontal) const {
        return static_cast<int>(du * (horizontal ? baseX_ / 4.0 : baseY_ / 8.0) + 0.5);
    }
    QRect Area(const Rect& r) const { return QRect(Px(r.x, true), Px(r.y, false), Px(r.w, true), Px(r.h, false)); }

    void Build(const ControlTemplate& t) {
        QWidget* w = nullptr;
        const int id = t.id;
        // A radio group runs until a control that is not a radio button.
        if (t.kind != ControlKind::RadioButton) radioGroup_ = nullptr;
        switch (t.kind) {
        case ControlKind::Static: {
            auto* l = new QLabel(this);
            l->setWordWrap(true);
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
            if (id < 0) anonymousGroups_.push_back(g);
            w = g;
            break;
        }
        case ControlKind::PushButton: {
            auto* b = new QPushButton(Q(t.text), this);
            b->setAutoDefault(false);
            b->setDefault((t.style & STYLE_DEFAULT) != 0);
            connect(b, &QPushButton::clicked, this, [this, id] { Operator(dialog_).Click(id); });
            w = b;
            break;
        }
        case ControlKind::CheckBox: {
            auto* b = new QCheckBox(Q(t.text), this);
            // toggled, not clicked: a screen reader's or an automation tool's
            // toggle changes the state without a click, and the dialog must
            // hear of it all the same.
            connect(b, &QCheckBox::toggled, this, [this, id](bool on) {
                if (dialog_.Item(id).checked != on) Operator(dialog_).Click(id);
                Sync(id);
            });
            w = b;
            break;
        }
        case ControlKind::RadioButton: {
            auto* b = new QRadioButton(Q(t.text), this);
            // Auto-exclusive within its own group: this is what makes it a
            // radio button to assistive technology, and what moves the check
            // with the arrow keys.
            if ((t.style & STYLE_GROUP) || !radioGroup_) {
                radioGroup_ = new QButtonGroup(this);
                radioGroup_->setExclusive(true);
            }
            radioGroup_->addButton(b);
            radioGroups_[id] = radioGroup_;
            connect(b, &QRadioButton::toggled, this, [this, id](bool on) {
                // Unchecked only because another of its group was checked:
                // that one's click has told the dialog already.
                if (!on) return;
                if (!dialog_.Item(id).checked) {
                    Operator(dialog_).Click(id);
                    checkedByToggle_.insert(id);
                }
                Sync(id);
            });
            connect(b, &QRadioButton::clicked, this, [this, id] {
                // A click on the checked button still reports the click.
                if (checkedByToggle_.erase(id) == 0) Operator(dialog_).Click(id);
                Sync(id);
            });
            w = b;
            break;
        }
        case ControlKind::Edit: {
            auto* e = new QLineEdit(this);
            // textChanged covers typing, pasting and text set through the
            // accessibility bus; the program's own writes are made with the
            // widget's signals blocked, so they send no change notice.
            connect(e, &QLineEdit::textChanged, this, [this, id](const QString& text) {
                if (S(text) != dialog_.Item(id).text) Operator(dialog_).Type(id, S(text));
                Sync(id);
            });
            w = e;
            break;
        }
        case ControlKind::ComboBox: {
            auto* b = new QComboBox(this);
            // Any change of the current entry (mouse, keys, the accessibility
            // bus) is a selection; choosing the current entry again from the
            // list is one too.
            connect(b, &QComboBox::currentIndexChanged, this, [this, id](int index) {
                if (index >= 0 && index != dialog_.Item(id).selection) {
                    selectedByChange_.insert(id);
                    Operator(dialog_).Select(id, index);
                }
            });
            connect(b, qOverload<int>(&QComboBox::activated), this, [this, id](int index) {
                if (selectedByChange_.erase(id) == 0) Operator(dialog_).Select(id, index);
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
            connect(e, &QLineEdit::textChanged, this, [this, id](const QString& text) {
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
        QRect area = Area(t.rect);
        // A drop-down list's height in a template includes its open list;
        // the closed box is as high as its font needs.
        if (t.kind == ControlKind::ComboBox) area.setHeight(std::min(area.height(), w->sizeHint().height()));
        w->setGeometry(area);
        built_.push_back(w);
        if (id >= 0 && !widgets_.count(id)) {
            widgets_[id] = w;
            w->setObjectName(QString::number(id));
        }
    }

    QtHost& host_;
    Dialog& dialog_;
    double baseX_ = 6, baseY_ = 13;
    std::map<int, QWidget*> widgets_;
    std::vector<QGroupBox*> anonymousGroups_;
    QButtonGroup* radioGroup_ = nullptr;  // the group the next radio button joins
    std::map<int, QButtonGroup*> radioGroups_;
    std::vector<QWidget*> built_;                // one per template control, in order
    std::map<QWidget*, QWidget*> nameSources_;   // a field and the label that names it
    std::set<int> checkedByToggle_, selectedByChange_;
    QMetaObject::Connection focusConnection_;
    QEventLoop* loop_ = nullptr;
    QPointer<QWidget> focusBeforeBlock_;
    bool shown_ = false, syncing_ = false, closing_ = false;
};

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
    std::map<Dialog*, DialogWindow*> windows;
    std::vector<DialogWindow*> modalRuns;  // open modal runs, innermost last
    std::map<Dialog*, std::map<int, QSystemTrayIcon*>> trays;
    std::vector<std::unique_ptr<QSocketNotifier>> watches;

    DialogWindow* WindowOf(Dialog* d) {
        auto it = windows.find(d);
        return it == windows.end() ? nullptr : it->second;
    }
};

QtHost::QtHost() : impl_(std::make_unique<Impl>()) {}

std::unique_ptr<QtHost> QtHost::Create(std::string& error) {
    if (!DisplayReachable(error)) return nullptr;
    if (QCoreApplication::instance()) {
        error = "a Qt application exists already in this process";
        return nullptr;
    }
    std::unique_ptr<QtHost> host(new QtHost());
    Impl& impl = *host->impl_;
    impl.app = std::make_unique<QApplication>(impl.argc, impl.argv);
    impl.app->setQuitOnLastWindowClosed(false);
    impl.app->setWindowIcon(AppIcon(128));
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
        while (::read(self->impl_->wakeFd, &count, sizeof count) == sizeof count) {
        }
        self->RunPosted();
        self->Sends()->ServeAll();
    });
    QObject::connect(impl.timer.get(), &QTimer::timeout, [self] {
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
    uint64_t one = 1;
    // A full counter (never, in practice) still leaves the descriptor readable.
    [[maybe_unused]] ssize_t n = ::write(impl_->wakeFd, &one, sizeof one);
}

int QtHost::RunModal(Dialog& dialog) {
    // The owner is the modal run this one starts from: the innermost open one.
    DialogWindow* owner = impl_->modalRuns.empty() ? nullptr : impl_->modalRuns.back();
    auto* window = new DialogWindow(*this, dialog);
    impl_->windows[&dialog] = window;
    impl_->modalRuns.push_back(window);
    dialog.Create();
    window->SyncAll();
    if (owner) owner->Block(true);
    window->ShowFirst(owner);
    RunModalHook(dialog);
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
    return chosen && commands.count(chosen) ? commands[chosen] : 0;
}

std::vector<Dialog*> QtHost::ModalDialogs() const {
    std::vector<Dialog*> dialogs;
    for (DialogWindow* w : impl_->modalRuns) dialogs.push_back(&w->Shown());
    return dialogs;
}

void QtHost::CancelModalRuns() {
    // Qt's own boxes run their loops inside the innermost dialog's: they
    // close first, as their Cancel (or No, or Escape) would.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!w->isVisible()) continue;
        if (auto* menu = qobject_cast<QMenu*>(w)) menu->close();
        else if (auto* box = qobject_cast<QDialog*>(w); box && !dynamic_cast<DialogWindow*>(w)) box->reject();
    }
    std::vector<DialogWindow*> runs = impl_->modalRuns;
    for (auto it = runs.rbegin(); it != runs.rend(); ++it) (*it)->Shown().EndDialog(IDCANCEL);
}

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
    QPixmap body = w->grab();
    // Offscreen windows have no frame: draw the caption so the title shows.
    const int caption = 26;
    QImage image(body.width(), body.height() + caption, QImage::Format_ARGB32);
    image.fill(QColor(0xF0, 0xF0, 0xF0));
    QPainter p(&image);
    p.fillRect(0, 0, image.width(), caption, QColor(0x1F, 0x4E, 0x9A));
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
