#include "app/player/dialog.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include "app/app_resources.h"
#include "app/app_version.h"
#include "app/confirm_dialog.h"
#include "app/status_text.h"
#include "card/card_client.h"
#include "usbtx/usbtx.h"

namespace {

using P = PlayerDialog;

constexpr const char* DIALOG_NAME = "ZO Vezeze";
constexpr const char* MSG_NO_FILE = "No TS file";
constexpr const char* MSG_STOP_FIRST = "Please stop playing first!";
constexpr const char* MSG_CARD_FAILED = "PCI card initial failed! please restart the appication";
constexpr const char* MSG_OUTPUT_FAILED = "Play output failed, playing stopped!";

// How long Play waits for a play thread that is still ending, and how long
// the dialog's shutdown waits for it; both only ever wait on bounded steps.
constexpr uint32_t THREAD_END_WAIT_MS = 2000;
constexpr uint32_t SHUTDOWN_WAIT_MS = 10000;

// Disabled while a play runs; 1050 and 1051 only come back for the network output.
constexpr int PLAY_CONTROLS[] = {P::IDC_SINGLE_PLAY, P::IDC_SINGLE_LOOP, P::IDC_NORMAL_PLAY, P::IDC_LOOP_PLAY,
                                 P::IDC_INTERFACE,   P::IDC_DEVICE,      P::IDC_IP,          P::IDC_PORT_EDIT,
                                 ui::IDCANCEL};
// What the idle status tick enables again; the interface list and the
// network fields wait for Stop.
constexpr int IDLE_CONTROLS[] = {P::IDC_SINGLE_PLAY, P::IDC_SINGLE_LOOP, ui::IDCANCEL,
                                 P::IDC_NORMAL_PLAY, P::IDC_LOOP_PLAY,   P::IDC_DEVICE};

std::string HelpText() {
    const std::string lines[] = {
        std::string(36, ' ') + "播放卡" + std::string(34, ' '),
        "  a.\"File\",\"Browse\":选择保存的文件路径和文件名。",
        "  b.\"PacketSize\":当前文件中ts包的大小，\"Time\":当前文件的播放时长。",
        "  c.\"Device\":选择设备。",
        "  d.\"Bitrate\":设置播放码率。",
        "  e.\"Loop\":选中表示循环播放当前文件。",
        "  f.\"Play\":开始播放。",
        "  g.\"Stop\":停止停止播放。",
        "  h.\"Exit\":关闭软件。",
        "  i.\"SetRate\":重新设置播放码率。",
    };
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

}  // namespace

const ui::DialogTemplate& PlayerDialog::Template131() {
    using ui::ControlKind;
    static const ui::DialogTemplate tpl{
        IDD_PLAYER, DIALOG_NAME, "宋体", 9, 346, 213, ui::DS_CAPTION | ui::DS_SYSMENU | ui::DS_MINIMIZEBOX,
        {
            {IDC_LIST, ControlKind::ListView, "", 0, {7, 7, 332, 108}},
            {IDC_ADD, ControlKind::PushButton, "Add", 0, {7, 121, 38, 14}},
            {IDC_INSERT, ControlKind::PushButton, "Insert", 0, {48, 121, 38, 14}},
            {IDC_DELETE, ControlKind::PushButton, "Delete", 0, {89, 121, 38, 14}},
            {IDC_CLEAR, ControlKind::PushButton, "Clear", 0, {130, 121, 38, 14}},
            {IDC_SET_RATE, ControlKind::PushButton, "SetRate", 0, {171, 121, 40, 14}},
            {IDC_BITRATE_LABEL, ControlKind::Static, "Bitrate:", ui::STYLE_RIGHT, {215, 124, 34, 8}},
            {IDC_BITRATE, ControlKind::Edit, "", 0, {252, 121, 56, 14}},
            {-1, ControlKind::Static, "Mbps", 0, {312, 124, 26, 8}},
            {-1, ControlKind::GroupBox, "", 0, {7, 139, 332, 70}},
            {IDC_INTERFACE_LABEL, ControlKind::Static, "Interface:", 0, {13, 152, 36, 8}},
            {IDC_INTERFACE, ControlKind::ComboBox, "", 0, {50, 150, 60, 60}},
            {IDC_DEVICE_LABEL, ControlKind::Static, "Device:", 0, {116, 152, 28, 8}},
            {IDC_DEVICE, ControlKind::ComboBox, "", ui::STYLE_SORTED, {146, 150, 60, 60}},
            {IDC_IP_LABEL, ControlKind::Static, "IP:", 0, {13, 169, 36, 8}},
            {IDC_IP, ControlKind::IpAddress, "", 0, {50, 167, 84, 13}},
            {IDC_PORT_LABEL, ControlKind::Static, "Port:", 0, {138, 169, 20, 8}},
            {IDC_PORT_EDIT, ControlKind::Edit, "", ui::STYLE_NUMBER, {160, 167, 46, 13}},
            {IDC_SINGLE_PLAY, ControlKind::PushButton, "Single Play", 0, {214, 147, 58, 14}},
            {IDC_SINGLE_LOOP, ControlKind::PushButton, "Single Loop", 0, {276, 147, 58, 14}},
            {IDC_NORMAL_PLAY, ControlKind::PushButton, "Normal Play", 0, {214, 164, 58, 14}},
            {IDC_LOOP_PLAY, ControlKind::PushButton, "Loop Play", 0, {276, 164, 58, 14}},
            {IDC_STOP, ControlKind::PushButton, "Stop Play", 0, {214, 181, 58, 14}},
            {ui::IDCANCEL, ControlKind::PushButton, "Exit", 0, {276, 181, 58, 14}},
            {IDC_HELP, ControlKind::PushButton, "Help", ui::STYLE_HIDDEN, {214, 196, 40, 10}},
            {IDC_LOOP, ControlKind::Static, "Loop:", 0, {13, 185, 44, 8}},
            {IDC_STATUS, ControlKind::Static, "Stop", 0, {60, 185, 76, 8}},
            {IDC_PLAYED, ControlKind::Static, "Played:0.0000M", 0, {138, 185, 72, 8}},
            {IDC_PROGRESS_LABEL, ControlKind::Static, "Progress:", 0, {13, 197, 36, 8}},
            {IDC_PROGRESS, ControlKind::ProgressBar, "", 0, {50, 197, 156, 8}},
        }};
    return tpl;
}

PlayerDialog::PlayerDialog(ui::Host& host, std::string storePath, ConfirmDialog* notice)
    : ui::Dialog(host, Template131()), storePath_(std::move(storePath)), notice_(notice) {}

PlayerDialog::~PlayerDialog() {
    // A dialog destroyed without its window's destruction still leaves no
    // play thread and no output behind.
    if (!shutDown_) {
        playThread_.Detach();
        StopFlag.store(1);
        StopPlaying();
        // Detached, the thread sends nothing more; only a file's system call
        // can hold it.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(SHUTDOWN_WAIT_MS);
        while (playThread_.Running() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        LetPlayThreadGo();
    }
}

void PlayerDialog::DoDataExchange(ui::DataExchange& dx) {
    dx.Text(IDC_BITRATE, bitrateText, BITRATE_TEXT_MAX);
    dx.Unsigned(IDC_PORT_EDIT, port);
}

bool PlayerDialog::OnInitDialog() {
    SetTitle(VersionedTitle(DIALOG_NAME));
    const std::pair<int, const char*> texts[] = {
        {IDC_ADD, "Add"},
        {IDC_INSERT, "Insert"},
        {IDC_DELETE, "Delete"},
        {IDC_CLEAR, "Clear"},
        {IDC_SET_RATE, "SetRate"},
        {IDC_BITRATE_LABEL, "Bitrate:"},
        {IDC_DEVICE_LABEL, "Device:"},
        {IDC_SINGLE_PLAY, "Single Play"},
        {IDC_SINGLE_LOOP, "Single Loop"},
        {IDC_NORMAL_PLAY, "Normal Play"},
        {IDC_LOOP_PLAY, "Loop Play"},
        {IDC_STOP, "Stop Play"},
        {ui::IDCANCEL, "Exit"},
        {IDC_LOOP, "Loop:"},
        {IDC_STATUS, "Stop"},
        {IDC_PROGRESS_LABEL, "Progress:"},
    };
    for (const auto& [id, text] : texts) SetItemText(id, text);
    char played[32];
    std::snprintf(played, sizeof played, "%s:0.0000M", "Played");
    SetItemText(IDC_PLAYED, played);
    SetLimit(IDC_BITRATE, BITRATE_TEXT_MAX);

    for (const char* name : {"01 PCI", "02 USB", "03 RJ45"}) ComboAdd(IDC_INTERFACE, name);

    MutableControl(IDC_LIST)->style |= ui::STYLE_SINGLE_SEL;
    ListSetExStyle(IDC_LIST, ui::LVS_EX_GRIDLINES | ui::LVS_EX_FULLROWSELECT,
                   ui::LVS_EX_GRIDLINES | ui::LVS_EX_FULLROWSELECT);
    const ui::ListColumn columns[PLAYLIST_COLUMNS] = {
        {PLAYLIST_COLUMN_HEADERS[COL_ID], ui::Align::Center, 25},
        {PLAYLIST_COLUMN_HEADERS[COL_PATH], ui::Align::Left, 120},
        {PLAYLIST_COLUMN_HEADERS[COL_SIZE], ui::Align::Center, 110},
        {PLAYLIST_COLUMN_HEADERS[COL_RATE], ui::Align::Center, 100},
        {PLAYLIST_COLUMN_HEADERS[COL_PLAY_TIME], ui::Align::Center, 80},
        {PLAYLIST_COLUMN_HEADERS[COL_PACKET_SIZE], ui::Align::Center, 50},
    };
    for (int c = 0; c < PLAYLIST_COLUMNS; ++c) ListInsertColumn(IDC_LIST, c, columns[c]);

    Load();
    ApplyOutputInterface();

    TrayAdd(ui::TrayIconData{TRAY_ICON_ID, IDR_MAINFRAME, DIALOG_NAME});
    SetTimer(TIMER_PLAY_STATUS, STATUS_INTERVAL_MS);
    return true;
}

bool PlayerDialog::OnCommand(int id, ui::Notify code) {
    switch (id) {
    case IDC_LIST:
        if (code == ui::Notify::ListClick) OnListClick();
        return true;
    case IDC_DEVICE:
        if (code == ui::Notify::SelChange) OnDeviceChanged();
        return true;
    case IDC_INTERFACE:
        if (code == ui::Notify::SelChange) ApplyOutputInterface();
        return true;
    case IDC_IP:
        if (code == ui::Notify::IpFieldChanged) OnIpChanged();
        return true;
    case IDC_PORT_EDIT:
        if (code == ui::Notify::EditChange) OnPortChanged();
        return true;
    default: break;
    }
    if (code != ui::Notify::Clicked) return false;
    switch (id) {
    case IDC_ADD: OnAdd(); return true;
    case IDC_INSERT: OnInsert(); return true;
    case IDC_DELETE: OnDelete(); return true;
    case IDC_CLEAR: OnClear(); return true;
    case IDC_SET_RATE: OnSetRate(); return true;
    case IDC_SINGLE_PLAY: OnPlay(PLAY_SINGLE); return true;
    case IDC_SINGLE_LOOP: OnPlay(PLAY_SINGLE_LOOP); return true;
    case IDC_NORMAL_PLAY: OnPlay(PLAY_NORMAL); return true;
    case IDC_LOOP_PLAY: OnPlay(PLAY_LOOP); return true;
    case IDC_STOP: OnStop(); return true;
    case IDC_HELP: OnHelp(); return true;
    default: return false;
    }
}

// ---- Play and Stop.

void PlayerDialog::OnPlay(PlayMode mode) {
    UpdateData(true);
    ThePlayRequest.mode.store(mode);
    if (ListRowCount(IDC_LIST) == 0) {
        MessageBox(MSG_NO_FILE);
        return;
    }
    const int selected = ListSelection(IDC_LIST);
    ThePlayRequest.startIndex.store(selected >= 0 ? selected : 0);

    // A thread still ending (Stop just pressed, or its own end) would see the
    // next run's StopFlag and carry on in it: it must be gone first.
    if (playThread_.Running() && !Playing()) WaitPlayThreadEnded(THREAD_END_WAIT_MS);
    if (playThread_.Running() && !Playing()) {
        MessageBox(MSG_STOP_FIRST);
        return;
    }
    playThread_.Reap();

    if (PrepareOutput() < 0) return;
    DisablePlayControls();
    if (playOutput_ == PlayOutput::Card && CardStart(false) != 0) {
        // A card that does not start plays nothing: close it again.
        StopPlaying();
        EnablePlayControls();
        MessageBox(MSG_CARD_FAILED);
        return;
    }

    // The last play's final figures count before they are cleared.
    PublishPlay();
    metrics_.Started(playOutput_ == PlayOutput::Card ? SelectedDevice.load() : METRICS_USB_OUTPUT);
    LoopCount.store(0);
    PlayedBytes.store(0);
    ThePlayTrack.Begin();
    m_runOutput = playOutput_;
    m_onAir = OnAir{};
    m_leftOutBytes = 0;
    m_endedEarlyBytes = 0;
    m_toldLeftOut.clear();
    RateChanged.store(1);
    ThePlayRequest.currentIndex.store(ThePlayRequest.startIndex.load());
    StopFlag.store(0);
    PlayThread::Setup setup;
    setup.mode = mode;
    setup.output = playOutput_;
    setup.rows = this;
    setup.window = Handle();
    setup.seamless = seamless_;
    setup.pcrPaced = pcrPaced_;
    setup.windows = windows_;
    if (!playThread_.Start(setup)) {
        StopPlaying();
        EnablePlayControls();
        MessageBox(MSG_STOP_FIRST);
    }
}

void PlayerDialog::OnStop() {
    const bool playing = playOutput_ != PlayOutput::None;
    StopPlaying();
    // What the output played before the stop, no more to come.
    if (playing) ShowOnAir();
    EnablePlayControls();
    ShowStatusLine();
}

void PlayerDialog::StopPlaying() {
    if (playOutput_ == PlayOutput::None) return;
    StopFlag.store(1);
    if (playOutput_ == PlayOutput::Card) {
        CardStopTransfer();
        CardClose();
        SelectedDevice.store(-1);
    } else if (void* handle = UsbHandle.exchange(nullptr)) {
        CloseDevice(handle);
    }
    playOutput_ = PlayOutput::None;
    // The output is closed: what it played is final.
    ReadOnAir();
}

void PlayerDialog::DisablePlayControls() {
    for (int id : PLAY_CONTROLS) EnableItem(id, false);
}

void PlayerDialog::EnablePlayControls() {
    for (int id : PLAY_CONTROLS) EnableItem(id, true);
    const bool network = ThePlayerConfig.outputInterface == OUTPUT_RJ45;
    EnableItem(IDC_IP, network);
    EnableItem(IDC_PORT_EDIT, network);
}

bool PlayerDialog::WaitPlayThreadEnded(uint32_t timeoutMs) {
    const bool ended =
        WaitServing([this] { return !playThread_.Running(); }, std::chrono::milliseconds(timeoutMs));
    if (ended) playThread_.Reap();
    return ended;
}

void PlayerDialog::Shutdown() {
    if (shutDown_) return;
    shutDown_ = true;
    playThread_.Detach();
    StopFlag.store(1);
    StopPlaying();
    // Every wait of the thread is bounded once the output is closed; the
    // bounded wait serves whatever it sent meanwhile.
    WaitPlayThreadEnded(SHUTDOWN_WAIT_MS);
    LetPlayThreadGo();
    TrayRemove(TRAY_ICON_ID);
}

void PlayerDialog::LetPlayThreadGo() {
    // Still running after the bounded wait: held in a file's system call
    // (a hung mount). It is let go rather than waited for without end.
    if (playThread_.Running())
        playThread_.Abandon();
    else
        playThread_.Join();
}

void PlayerDialog::OnDeviceChanged() {
    if (Playing()) {
        ComboSelect(IDC_DEVICE, SelectedDevice.load());
        MessageBox(MSG_STOP_FIRST);
        return;
    }
    SelectedDevice.store(-1);
}

// ---- Status, help, tray and closing.

void PlayerDialog::ShowStatus() {
    if (Playing()) {
        ReadOnAir();
        SetItemText(IDC_STATUS, std::string("Status:") + PlayModeName(ThePlayRequest.mode.load()));
    } else {
        for (int id : IDLE_CONTROLS) EnableItem(id, true);
        SetItemText(IDC_STATUS, "Stop");
        playThread_.Reap();
    }
    ShowOnAir();
    PublishPlay();
    char text[64];
    std::snprintf(text, sizeof text, "%s%d", "Loop:", LoopCount.load());
    SetItemText(IDC_LOOP, text);
    ShowStatusLine();
}

void PlayerDialog::ShowStatusLine() {
    std::string line;
    const std::string played = DecimalMegabytesText(m_onAir.fileBytes) + " played";
    if (!Playing()) {
        const PlayEnd end = playThread_.LastEnd();
        line = end == PlayEnd::Natural ? "Played to the end" : "Stopped";
        if (end != PlayEnd::None) AppendStatusPart(line, played);
        SetStatusLine(line);
        return;
    }
    // The row the list shows hot is the file on air, give or take the
    // moment a file changes; its entry has its size and the rate it plays at.
    const int row = ListHotItem(IDC_LIST);
    PlaylistEntry entry{};
    const bool known = row >= 0 && PlaylistReadEntry(*this, row, entry);
    std::string playing = std::string("Playing ") + (known ? entry.path : "");
    if (known) playing += " (row " + std::to_string(row + 1) + " of " + std::to_string(ListRowCount(IDC_LIST)) + ")";
    AppendStatusPart(line, playing);
    if (known && entry.rate > 0 && m_onAir.filePosition >= 0) {
        const uint64_t size = PlaylistEntrySize(entry);
        const uint64_t at = std::min<uint64_t>(static_cast<uint64_t>(m_onAir.filePosition), size);
        const uint64_t bytesPerSecond = uint64_t{entry.rate} * 125;
        AppendStatusPart(line, PlayTimeText(at / bytesPerSecond) + " / " +
                                   PlayTimeText((size - at + bytesPerSecond - 1) / bytesPerSecond) + " left");
    }
    if (known) AppendStatusPart(line, RateText(entry.rate) + " Mbps");
    AppendStatusPart(line, std::string("loop ") + std::to_string(LoopCount.load()));
    AppendStatusPart(line, played);
    AppendStatusPart(line, PlayModeName(ThePlayRequest.mode.load()));
    SetStatusLine(line);
}

void PlayerDialog::ReadOnAir() {
    if (m_runOutput == PlayOutput::None) return;
    m_onAir = ThePlayTrack.At(OutputPlayedBytes(m_runOutput));
    m_underrunBytes = OutputUnderrunBytes(m_runOutput);
}

void PlayerDialog::ShowOnAir() {
    // The file on air may still be the one before the file the play thread
    // has opened (whose range it set): the bar shows the one on air.
    if (m_onAir.filePosition >= 0) {
        if (Item(IDC_PROGRESS).rangeMax != m_onAir.range) ProgressSetRange(IDC_PROGRESS, 0, m_onAir.range);
        ProgressSetPos(IDC_PROGRESS, m_onAir.progress);
    }
    // "Played" counts what the output has played of the files' bytes.
    char text[64];
    std::snprintf(text, sizeof text, "%s:%d.%04dM", "Played", PlayedMiB(m_onAir.fileBytes),
                  PlayedRemainder(m_onAir.fileBytes));
    SetItemText(IDC_PLAYED, text);
}

void PlayerDialog::PublishPlay() {
    const int32_t loops = LoopCount.load();
    metrics_.Progress(m_onAir.fileBytes, loops > 0 ? static_cast<uint64_t>(loops) : 0, m_underrunBytes,
                      ThePlayRequest.currentIndex.load(), m_onAir.filePosition, Playing());
}

void PlayerDialog::OnTimer(int id) {
    (void)id;
    ShowStatus();
    // Told from the timer, as the recorder tells a failed write: the play
    // thread's call that ended the play is not kept waiting on the operator.
    if (std::exchange(outputFailed_, false)) MessageBox(MSG_OUTPUT_FAILED);
    for (const std::string& text : std::exchange(m_untold, {})) MessageBox(text);
}

void PlayerDialog::OnHelp() { MessageBox(HelpText()); }

bool PlayerDialog::OnSysCommand(int command) {
    if (command != ui::SC_MINIMIZE) return false;
    // Hidden only where the tray can bring it back; otherwise minimised.
    ShowWindow(ui::ShowCommand::Hide);
    return true;
}

void PlayerDialog::OnTrayNotify(int trayId, ui::TrayEvent event) {
    if (trayId != TRAY_ICON_ID) return;
    if (event == ui::TrayEvent::LeftDoubleClick) {
        ShowWindow(ui::ShowCommand::Show);
        ShowWindow(ui::ShowCommand::Restore);
    } else if (event == ui::TrayEvent::RightButtonDown) {
        if (PopupMenu({ui::MenuItem{ID_APP_EXIT, "Exit"}}) == ID_APP_EXIT) OnCancel();
    }
}

void PlayerDialog::OnCancel() {
    // Another operator may be watching this play: one click must not end
    // it for everyone unasked.
    if (Playing() && GetHost().SharedByOperators() &&
        !Confirm("A play is running.\nExit stops it and ends tsdeck for every page."))
        return;
    Shutdown();
    CardClose();
    EndDialog(ui::IDCANCEL);
}

void PlayerDialog::OnOK() {
    if (!UpdateData(true)) return;
    Shutdown();
    EndDialog(ui::IDOK);
}

void PlayerDialog::OnDestroy() {
    KillTimer(TIMER_PLAY_STATUS);
    Shutdown();
    PublishPlay();
    CardClose();
    DeviceOpen.store(0);
    SelectedDevice.store(-1);
}

uint32_t PlayerDialog::OnCustomDraw(int id, ui::CustomDraw& draw) {
    if (id != IDC_LIST) return ui::CDRF_DODEFAULT;
    switch (draw.stage) {
    case ui::DrawStage::PrePaint: return ui::CDRF_NOTIFYITEMDRAW;
    case ui::DrawStage::ItemPrePaint:
        // 0x0000FF: red, in the colour's low byte.
        if (draw.itemData == ENTRY_UNOPENABLE) draw.textColor = ui::Color{0x0000FF};
        return ui::CDRF_NOTIFYSUBITEMDRAW;
    default: return ui::CDRF_DODEFAULT;
    }
}

// ---- The play thread's calls, on the UI thread.

std::optional<std::string> PlayerDialog::CurrentPath() {
    const int row = ThePlayRequest.currentIndex.load();
    if (row < 0 || row >= ListRowCount(IDC_LIST)) return std::nullopt;
    return ListText(IDC_LIST, row, COL_PATH);
}

std::string PlayerDialog::CurrentRateText() { return ListText(IDC_LIST, ThePlayRequest.currentIndex.load(), COL_RATE); }

bool PlayerDialog::CurrentEntry(PlaylistEntry& entry) {
    return PlaylistReadEntry(*this, ThePlayRequest.currentIndex.load(), entry);
}

void PlayerDialog::UpdateCurrent(const PlaylistEntry& entry) {
    if (PlaylistUpdateEntry(*this, ThePlayRequest.currentIndex.load(), entry)) Save();
}

void PlayerDialog::MarkCurrent(uintptr_t data) { ListSetData(IDC_LIST, ThePlayRequest.currentIndex.load(), data); }

void PlayerDialog::ShowCurrent(int range) {
    ProgressSetRange(IDC_PROGRESS, 0, range);
    ListSetHotItem(IDC_LIST, ThePlayRequest.currentIndex.load());
}

PlayRows::Step PlayerDialog::Advance(bool wrap) {
    const int count = ListRowCount(IDC_LIST);
    const int next = ThePlayRequest.currentIndex.load() + 1;
    if (next < count) {
        ThePlayRequest.currentIndex.store(next);
        return Step::Next;
    }
    const int start = ThePlayRequest.startIndex.load();
    if (!wrap || start < 0 || start >= count) return Step::End;
    ThePlayRequest.currentIndex.store(start);
    return Step::Wrapped;
}

void PlayerDialog::FileLost(const FileLoss& loss) {
    char text[PLAYLIST_PATH_FIELD + 160];
    if (loss.ended < loss.length) {
        const uint64_t lost = loss.length - loss.ended;
        m_endedEarlyBytes += lost;
        std::snprintf(text, sizeof text, "%s ended at byte %llu of %llu while it played: %llu bytes not played",
                      loss.path.c_str(), static_cast<unsigned long long>(loss.ended),
                      static_cast<unsigned long long>(loss.length), static_cast<unsigned long long>(lost));
        m_untold.push_back(text);
    }
    if (loss.leftOut > 0) {
        m_leftOutBytes += loss.leftOut;
        // Once a play for each file: a loop would say it at every pass.
        if (m_toldLeftOut.insert(loss.path).second) {
            std::snprintf(text, sizeof text, "%s: %llu bytes that are no whole packets not played", loss.path.c_str(),
                          static_cast<unsigned long long>(loss.leftOut));
            m_untold.push_back(text);
        }
    }
}

void PlayerDialog::PlayEnded(PlayEnd end) {
    StopPlaying();
    // A natural end has played everything: the bar is full.
    ShowOnAir();
    // The card or the box went away under the play: what it still held was
    // not played, and the operator must know that the play did not finish.
    if (end == PlayEnd::OutputFailed) outputFailed_ = true;
}
