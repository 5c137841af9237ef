#include "app/recorder/dialog.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "app/about_dialog.h"
#include "app/app_resources.h"
#include "app/app_version.h"
#include "app/card_open_text.h"
#include "app/confirm_dialog.h"
#include "app/file_error_text.h"
#include "app/recorder/record_target.h"
#include "app/status_text.h"
#include "card/card_client.h"
#include "platform/user/clock.h"

namespace {

constexpr const char* DIALOG_NAME = "ZE Direvazo";

constexpr const char* MSG_STOP_FIRST = "Please stop recording first!";
constexpr const char* MSG_NEED_DEVICE = "Need open device!";
constexpr const char* MSG_NO_FILE = "Please input record file!";
constexpr const char* MSG_FILE_ERROR = "File path or name error!";
constexpr const char* MSG_NO_CARD = "No found PCI device!";
constexpr const char* MSG_STATUS_FAILED = "PCI card initial failed! please restart the appication";
constexpr const char* MSG_WRITE_FAILED = "Write file failed, recording stopped!";
constexpr const char* MSG_THREAD_FAILED = "Create record thread failed, recording stopped!";

// Every input and the Record button: disabled while a recording runs.
constexpr int INPUT_IDS[] = {
    RecorderDialog::IDC_RECORD_SIZE, RecorderDialog::IDC_RECORD_TIMES, RecorderDialog::IDC_TIME_LIMIT,
    RecorderDialog::IDC_RECORD_SPACE, RecorderDialog::IDC_SPACE,       RecorderDialog::IDC_BROWSE,
    RecorderDialog::IDC_DEVICE,       RecorderDialog::IDC_RECORD,
};

constexpr int64_t SECONDS_PER_DAY = 86400;

std::string CardTitle() {
    char title[128];
    std::snprintf(title, sizeof title, "%s(H: %x S: %x)", DIALOG_NAME, static_cast<unsigned>(CardHwVersion()),
                  static_cast<unsigned>(CardSwVersion()));
    return title;
}

std::string HmsText(uint64_t seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", static_cast<unsigned>(seconds / 3600),
                  static_cast<unsigned>(seconds % 3600 / 60), static_cast<unsigned>(seconds % 3600 % 60));
    return text;
}

// KiB as MiB with three decimals cut, not rounded: 1,000 KiB reads 0.976.
std::string MbText(uint32_t kib) {
    char text[32];
    std::snprintf(text, sizeof text, "%u.%03u", kib >> 10, ((kib & 1023) * 1000) >> 10);
    return text;
}

std::string HelpText() {
    const std::string lines[] = {
        std::string(36, ' ') + "采集卡" + std::string(34, ' '),
        "  a.\"Record size\":选中表示有限采集，否则无限采集。",
        "  b.当选中\"Record size\"时，可以根据时间\"Record Time\"或者空间\"Record Space\"采集。",
        "  c.\"File\",\"Browse\":选择保存的文件路径和文件名。",
        "  d.\"Device\":选择设备。",
        "  e.\"Recod\":如果ASI锁定，将开始采集码流并保存到磁盘上。",
        "  f.\"Stop\":停止采集并关闭设备。",
        "  g.\"Exit\":关闭软件。",
        "  h.\"Status\":显示是否锁定和当前码率。",
    };
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

}  // namespace

const ui::DialogTemplate& RecorderDialog::Template102() {
    using ui::ControlKind;
    // The two radio buttons stand next to each other here so that they form
    // one group; where they are drawn is up to their rectangles.
    static const ui::DialogTemplate tpl{
        IDD_RECORDER, DIALOG_NAME, "MS Shell Dlg", 9, 262, 190, ui::DS_CAPTION | ui::DS_SYSMENU | ui::DS_MINIMIZEBOX,
        {
            {IDC_RECORD_SIZE, ControlKind::CheckBox, "Record &Size", ui::STYLE_GROUP, {10, 8, 80, 10}},
            {IDC_RECORD_TIMES, ControlKind::RadioButton, "Record &Times", ui::STYLE_GROUP, {20, 25, 62, 10}},
            {IDC_RECORD_SPACE, ControlKind::RadioButton, "Record S&pace", 0, {20, 45, 62, 10}},
            {IDC_TIME_LIMIT, ControlKind::TimePicker, "", ui::STYLE_GROUP, {88, 23, 70, 14}},
            {IDC_SPACE, ControlKind::Edit, "", 0, {88, 43, 50, 14}},
            {-1, ControlKind::Static, "MBytes", 0, {142, 46, 40, 8}},
            {IDC_FILE_LABEL, ControlKind::Static, "File:", 0, {10, 70, 32, 8}},
            {IDC_FILE, ControlKind::Edit, "", 0, {44, 67, 154, 14}},
            {IDC_BROWSE, ControlKind::PushButton, "&Browse", 0, {204, 67, 50, 14}},
            {IDC_DEVICE_LABEL, ControlKind::Static, "Device:", 0, {10, 91, 32, 8}},
            {IDC_DEVICE, ControlKind::ComboBox, "", 0, {44, 88, 80, 14}},
            {IDC_ELAPSED, ControlKind::Static, "00:00:00", 0, {10, 114, 110, 8}},
            {IDC_SIZE, ControlKind::Static, "MBytes", 0, {130, 114, 124, 8}},
            {IDC_LOCK, ControlKind::Static, "ASI Status:", 0, {10, 130, 110, 8}},
            {IDC_RATE, ControlKind::Static, "Mbps", 0, {130, 130, 124, 8}},
            {IDC_RECORD, ControlKind::PushButton, "&Record", ui::STYLE_GROUP, {10, 166, 46, 14}},
            {IDC_STOP, ControlKind::PushButton, "S&top", 0, {60, 166, 46, 14}},
            {IDC_STATUS, ControlKind::PushButton, "St&atus", 0, {110, 166, 46, 14}},
            {IDC_HELP, ControlKind::PushButton, "&Help", ui::STYLE_HIDDEN, {160, 166, 40, 14}},
            {ui::IDCANCEL, ControlKind::PushButton, "E&xit", 0, {204, 166, 50, 14}},
        }};
    return tpl;
}

RecorderDialog::RecorderDialog(ui::Host& host) : ui::Dialog(host, Template102()) { SpaceLimitOn.store(0); }

RecorderDialog::~RecorderDialog() {
    // A dialog destroyed without its window's destruction (an exception
    // through the run) still leaves no capture thread behind.
    recordThread_.Shutdown();
}

void RecorderDialog::DoDataExchange(ui::DataExchange& dx) {
    dx.Text(IDC_FILE, filePath);
    dx.Text(IDC_SPACE, spaceText, SPACE_TEXT_MAX);
}

bool RecorderDialog::OnInitDialog() {
    SetTitle(VersionedTitle(DIALOG_NAME));
    SetItemText(IDC_RECORD_SIZE, "Record Size");
    SetItemText(IDC_RECORD_TIMES, "Record Times");
    SetItemText(IDC_RECORD_SPACE, "Record Space");
    SetItemText(IDC_FILE_LABEL, "File:");
    SetItemText(IDC_BROWSE, "Browse");
    SetItemText(IDC_DEVICE_LABEL, "Device:");
    SetItemText(IDC_RECORD, "Record");
    SetItemText(IDC_STOP, "Stop");
    SetItemText(ui::IDCANCEL, "Exit");
    SetItemText(IDC_STATUS, "Status");
    SetLimit(IDC_SPACE, SPACE_TEXT_MAX);

    if (STR_ABOUTBOX[0] != '\0') AppendSystemMenuItem(IDM_ABOUTBOX, STR_ABOUTBOX);
    SetIcon(IDR_MAINFRAME);

    const int cards = CardCount();
    if (cards < 1) {
        MessageBox(MSG_NO_CARD);
        return true;
    }
    Metrics::Process().ShowCards(cards);
    for (int i = 1; i <= cards; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "Device-%d", i);
        ComboAdd(IDC_DEVICE, name);
    }
    ComboSelect(IDC_DEVICE, 0);

    // Today (UTC) at 05:00:00: the default time limit is five hours.
    const int64_t now = platform::SystemSeconds();
    TimeSet(IDC_TIME_LIMIT, ui::PickerTimeFromUtc(now - now % SECONDS_PER_DAY + 5 * 3600));

    CheckItem(IDC_RECORD_SIZE, true);
    CheckRadioButton(IDC_RECORD_TIMES, IDC_RECORD_SPACE, IDC_RECORD_TIMES);

    SetTimer(TIMER_STATUS, STATUS_INTERVAL_MS);
    nowTime_ = 0;
    startTime_ = 0;
    SpaceLimitKiB.store(1000);
    UpdateData(false);
    return true;
}

bool RecorderDialog::OnCommand(int id, ui::Notify code) {
    if (id == IDC_DEVICE) {
        if (code == ui::Notify::SelChange) OnDeviceChanged();
        return true;
    }
    if (code != ui::Notify::Clicked) return false;
    switch (id) {
    case IDC_BROWSE: OnBrowse(); return true;
    case IDC_RECORD: OnRecord(); return true;
    case IDC_STOP: OnStop(); return true;
    case IDC_RECORD_SIZE: OnRecordSize(); return true;
    case IDC_STATUS: OnStatus(); return true;
    case IDC_HELP: OnHelp(); return true;
    default: return false;
    }
}

void RecorderDialog::OnOK() {
    // Enter outside a push button. The card is closed by the window's destruction.
    UpdateData(true);
    EndDialog(ui::IDOK);
}

void RecorderDialog::OnCancel() {
    if (StopFlag.load() == 0 && GetHost().SharedByOperators() && !ConfirmExit()) return;
    CardClose();
    EndDialog(ui::IDCANCEL);
}

bool RecorderDialog::ConfirmExit() {
    // Another operator may be watching this recording: one click must not
    // end it for everyone unasked.
    ConfirmDialog confirm(GetHost());
    confirm.title = "Exit";
    confirm.text = "Recording to " + recordingPath_ + " is running.\nExit stops it and ends tsdeck for every page.";
    confirm.okText = "Exit";
    confirm.cancelText = "Cancel";
    return confirm.DoModal() == ui::IDOK;
}

bool RecorderDialog::OnSysCommand(int command) {
    if (command != IDM_ABOUTBOX) return false;
    AboutDialog about(GetHost());
    about.DoModal();
    return true;
}

void RecorderDialog::OpenSelectedCard() {
    SelectedDevice.store(ComboSelection(IDC_DEVICE));
    const int result = CardOpen(SelectedDevice.load());
    if (result == 0) {
        DeviceOpen.store(1);
        CardStart(true);
        SetTitle(CardTitle());
    } else {
        // Every failure says something: one without a text of its own reads
        // as a device that did not open.
        MessageBox(WithCardHolder(CardOpenFailureText(result, CARD_OPEN_DEVICE_FAILED_TEXT), SelectedDevice.load()));
        SelectedDevice.store(-1);
        // A failed open leaves no card open, whatever was open before.
        DeviceOpen.store(0);
    }
}

void RecorderDialog::OnRecord() {
    if (StopFlag.load() == 0) {
        MessageBox(MSG_STOP_FIRST);
        return;
    }
    // A capture thread that is still ending would close the file and raise
    // StopFlag under the new recording: it must be over first. After a Stop
    // it only finishes its block and its pause, so wait for it, a bounded time.
    recordThread_.Reap();
    if (recordThread_.Running() && !recordThread_.WaitEnded(RECORD_THREAD_END_WAIT_MS)) {
        MessageBox(MSG_STOP_FIRST);
        return;
    }
    RecordedKiB.store(0);
    RecordWriteFailed.store(0);
    OpenSelectedCard();
    if (DeviceOpen.load() == 0) {
        MessageBox(MSG_NEED_DEVICE);
        return;
    }

    SetItemText(IDC_ELAPSED, "00:00:00");
    SetItemText(IDC_SIZE, "MBytes");
    finalStatusPending_ = false;  // the last recording's figures are gone from the fields
    KillTimer(TIMER_RECORD_TIME);
    KillTimer(TIMER_STATUS);
    UpdateData(true);
    // A refused start goes on showing the lock and the rate.
    if (filePath.empty()) {
        SetTimer(TIMER_STATUS, STATUS_INTERVAL_MS);
        MessageBox(MSG_NO_FILE);
        return;
    }
    // The path is judged here, by the action that uses it: what the field
    // holds while idle concerns no other button.
    if (const std::string refusal = GetHost().PathRefusal(filePath); !refusal.empty()) {
        SetTimer(TIMER_STATUS, STATUS_INTERVAL_MS);
        MessageBox(WithReason(MSG_FILE_ERROR, refusal));
        return;
    }
    if (IsChecked(IDC_RECORD_SIZE)) ApplyLimit();

    // Judged before anything is opened or truncated: a FIFO or a device
    // would wait for a peer, and a recording typed over an existing one
    // asks as Browse does.
    bool exists = false;
    if (const int refused = CheckRecordTarget(filePath, exists); refused != 0) {
        SetTimer(TIMER_STATUS, STATUS_INTERVAL_MS);
        MessageBox(std::string(MSG_FILE_ERROR) + "\n" + PathReasonLine(filePath, refused));
        return;
    }
    const bool confirmed = exists && filePath == replaceConfirmed_;
    replaceConfirmed_.clear();
    if (exists && !confirmed &&
        MessageBox(filePath + " already exists.\nDo you want to replace it?", ui::MessageButtons::YesNo) != ui::IDYES) {
        SetTimer(TIMER_STATUS, STATUS_INTERVAL_MS);
        return;
    }
    if (recordFile_.IsOpen()) recordFile_.Abort();
    FileError openError(0, filePath, "open");
    if (!recordFile_.Open(filePath,
                          File::modeCreate | File::modeWrite | File::shareDenyWrite | File::typeBinary | File::typeRegularOnly,
                          &openError)) {
        SetTimer(TIMER_STATUS, STATUS_INTERVAL_MS);
        const int err = openError.systemError();
        if (err == EBUSY && !openError.holder().empty()) {
            // Another process records into it, plays it or plays to it.
            MessageBox(std::string(MSG_FILE_ERROR) + "\n" + PathOnOneLine(filePath) + " is in use by " +
                       openError.holder());
            return;
        }
        MessageBox(std::string(MSG_FILE_ERROR) + "\n" +
                   PathReasonLine(filePath, err == ENODEV ? RECORD_TARGET_NOT_REGULAR : err));
        return;
    }
    EnableInputs(false);

    StopFlag.store(0);
    SetTimer(TIMER_STATUS, STATUS_INTERVAL_MS);
    // The last recording's final figures count before Start clears them.
    PublishRecording();
    if (!recordThread_.Start(recordFile_)) {
        // No thread, no recording: back to idle as Stop leaves it, and say so.
        recordFile_.Abort();
        StopSteps();
        finalStatusPending_ = false;
        MessageBox(MSG_THREAD_FAILED);
        return;
    }
    metrics_.Started(SelectedDevice.load());
    recordingPath_ = filePath;
    startTime_ = platform::SystemSeconds();
    endTime_ = startTime_;
    finalStatusPending_ = true;
}

void RecorderDialog::PublishRecording() {
    metrics_.Progress(RecordStatus.fileBytes.load(), RecordStatus.continuityErrors.load(),
                      RecordStatus.discardedBytes.load(), recordThread_.Running(), RecordStatus.lostBytes.load());
    // The queue's size as the writer took it at Start (0 counts as 1).
    metrics_.Queue(uint64_t{RecordStatus.queuedBlocks.load()} * DMA_BLOCK_SIZE,
                   uint64_t{std::max(WriteBehindBlocks.load(), 1u)} * DMA_BLOCK_SIZE);
    metrics_.Indicators(RecordStatus.Indicators(), RecordStatus.overdue.load(), recordThread_.Running(),
                        platform::SystemSeconds());
}

void RecorderDialog::ApplyLimit() {
    if (IsChecked(IDC_RECORD_TIMES)) {
        const ui::PickerTime t = TimeGet(IDC_TIME_LIMIT);
        timeLimitSecs_ = static_cast<uint32_t>(t.hour * 3600 + t.minute * 60 + t.second);
        SetTimer(TIMER_RECORD_TIME, timeLimitSecs_ * 1000);
        timeLimitOn_ = 1;
        SpaceLimitOn.store(0);
    } else {
        SpaceLimitKiB.store(SpaceLimitFromText(spaceText));
        timeLimitOn_ = 0;
        SpaceLimitOn.store(1);
    }
}

void RecorderDialog::StopSteps() {
    if (StopFlag.load() == 0) endTime_ = platform::SystemSeconds();
    EndCapture();
    if (KeepDeviceOpen.load() == 0) {
        CardClose();
        SelectedDevice.store(-1);
        DeviceOpen.store(0);
    }
    EnableInputs(true);
    SetTitle(VersionedTitle(DIALOG_NAME));
}

void RecorderDialog::EndCapture() {
    StopFlag.store(1);
    if (!recordThread_.Running()) return;
    // The card stops now and ends the block it was filling; the capture
    // thread takes that and whatever else the card holds before the card
    // may close, a bounded time.
    CardStopTransfer();
    recordThread_.WaitCaptureEnded(CAPTURE_END_WAIT_MS);
}

void RecorderDialog::OnStop() {
    // The thread notices the flag after its current block; Record waits for it.
    StopSteps();
}

void RecorderDialog::OnRecordSize() {
    const bool on = IsChecked(IDC_RECORD_SIZE);
    for (int id : {IDC_RECORD_TIMES, IDC_TIME_LIMIT, IDC_RECORD_SPACE, IDC_SPACE}) EnableItem(id, on);
    if (on) {
        ApplyLimit();
        if (IsChecked(IDC_RECORD_TIMES)) startTime_ = platform::SystemSeconds();
    } else {
        timeLimitOn_ = 0;
        SpaceLimitOn.store(0);
    }
}

void RecorderDialog::OnDeviceChanged() {
    if (StopFlag.load() == 0) {
        MessageBox(MSG_STOP_FIRST);
        return;
    }
    if (DeviceOpen.load()) {
        CardClose();
        DeviceOpen.store(0);
    }
    SelectedDevice.store(-1);
}

void RecorderDialog::OnStatus() {
    KeepDeviceOpen.store(1);
    if (DeviceOpen.load() != 0) return;
    OpenSelectedCard();
    if (DeviceOpen.load() == 0) MessageBox(MSG_STATUS_FAILED);
}

void RecorderDialog::OnBrowse() {
    ui::FileDialogRequest request;
    request.save = true;
    request.defaultExt = "ts";
    request.initialName = "record";
    request.filter = "*.ts|*.ts||";
    request.hideReadOnly = true;
    request.overwritePrompt = true;
    if (std::optional<std::string> path = ChooseFile(request)) {
        filePath = *path;
        // The file dialog asked before replacing it; Record does not ask again.
        replaceConfirmed_ = *path;
        UpdateData(false);
    }
}

void RecorderDialog::OnHelp() { MessageBox(HelpText()); }

void RecorderDialog::EnableInputs(bool enable) {
    for (int id : INPUT_IDS) EnableItem(id, enable);
    // The file a recording writes stays what it shows until it ends; the
    // name can still be read and copied.
    SetReadOnly(IDC_FILE, !enable);
}

void RecorderDialog::ShowStatus() {
    const bool device = SelectedDevice.load() >= 0;
    bool locked = false;
    int rateKbps = 0;
    if (!device) {
        SetItemText(IDC_LOCK, "ASI Unlock");
        SetItemText(IDC_RATE, "0.000 Mbps");
        metrics_.Input(-1, false, 0);
    } else {
        UpdateData(true);
        nowTime_ = platform::SystemSeconds();
        if (CardInputLocked()) {
            const int r = CardInputRateKbps();
            locked = true;
            rateKbps = r;
            char rate[48];
            std::snprintf(rate, sizeof rate, "%d.%03d Mbps", r / 1000, r % 1000);
            SetItemText(IDC_LOCK, "ASI Lock");
            SetItemText(IDC_RATE, rate);
            metrics_.Input(SelectedDevice.load(), true, static_cast<uint64_t>(r > 0 ? r : 0) * 1000);
        } else {
            SetItemText(IDC_LOCK, "ASI Unlock");
            SetItemText(IDC_RATE, "0.000 Mbps");
            metrics_.Input(SelectedDevice.load(), false, 0);
        }
        UpdateData(false);
    }
    PublishRecording();
    if (StopFlag.load() == 0) {
        endTime_ = nowTime_;
        ShowRecordingStatus(endTime_);
    } else if (finalStatusPending_ && !recordThread_.Running()) {
        // The recording has ended and its thread has counted its last
        // block: show once the size and the time it ended with.
        finalStatusPending_ = false;
        ShowRecordingStatus(endTime_);
    }
    ShowStatusLine(device, locked, rateKbps);
}

void RecorderDialog::ShowStatusLine(bool device, bool locked, int rateKbps) {
    // The figures of the fields beside it: the time as it counts, the size
    // as it reached the file (in decimal megabytes), the input as measured.
    std::string line;
    if (!recordingPath_.empty()) {
        const bool recording = StopFlag.load() == 0;
        const uint64_t elapsed = endTime_ > startTime_ ? static_cast<uint64_t>(endTime_ - startTime_) : 0;
        AppendStatusPart(line, (recording ? "Recording " : "Recorded ") + recordingPath_);
        AppendStatusPart(line, HmsText(timeLimitOn_ && elapsed > timeLimitSecs_ ? timeLimitSecs_ : elapsed));
        AppendStatusPart(line, DecimalMegabytesText(RecordStatus.fileBytes.load()));
    } else {
        line = "Not recording";
    }
    if (device) {
        char rate[48];
        std::snprintf(rate, sizeof rate, "input %d.%03d Mbps", rateKbps / 1000, rateKbps % 1000);
        AppendStatusPart(line, rate);
        AppendStatusPart(line, locked ? "ASI Lock" : "ASI Unlock");
    }
    SetStatusLine(line);
}

void RecorderDialog::ShowRecordingStatus(int64_t endTime) {
    // A clock set back during a recording shows no negative time, and the
    // clock's whole seconds never show a time limit overrun.
    uint64_t elapsed = endTime > startTime_ ? static_cast<uint64_t>(endTime - startTime_) : 0;
    if (timeLimitOn_ && elapsed > timeLimitSecs_) elapsed = timeLimitSecs_;
    std::string time = HmsText(elapsed);
    if (timeLimitOn_) time += "/" + HmsText(timeLimitSecs_);
    SetItemText(IDC_ELAPSED, time);
    std::string size = MbText(RecordedKiB.load());
    if (SpaceLimitOn.load()) size += "/" + MbText(SpaceLimitKiB.load());
    SetItemText(IDC_SIZE, size + " MBytes");
}

void RecorderDialog::OnTimer(int id) {
    if (id == TIMER_STATUS) {
        ShowStatus();
        if (RecordWriteFailed.exchange(0) != 0) {
            StopSteps();
            MessageBox(std::string(MSG_WRITE_FAILED) + "\n" + PathReasonLine(filePath, RecordWriteError.load()));
        }
    } else if (id == TIMER_RECORD_TIME) {
        if (StopFlag.load() == 0) endTime_ = platform::SystemSeconds();
        // The card stays open at a limit: the capture thread takes what the
        // card holds in its own time.
        StopFlag.store(1);
        if (recordThread_.Running()) CardStopTransfer();
        KillTimer(TIMER_RECORD_TIME);
    } else {
        return;
    }
    // A size limit re-enables the inputs once the capture thread has
    // stopped at it (a limit of 0 is reached before the first block).
    const bool sizeLimitReached =
        SpaceLimitOn.load() == 1 && RecordedKiB.load() >= SpaceLimitKiB.load() && StopFlag.load() == 1;
    if (sizeLimitReached || (timeLimitOn_ == 1 && id == TIMER_RECORD_TIME)) EnableInputs(true);
}

void RecorderDialog::OnDestroy() {
    EndCapture();
    KillTimer(TIMER_STATUS);
    KillTimer(TIMER_RECORD_TIME);
    CardClose();
    DeviceOpen.store(0);
    SelectedDevice.store(-1);
    // The closed card releases the thread's read; it closes the file and
    // ends, its closing pause cut short. Nothing outlives the window.
    recordThread_.Shutdown();
    PublishRecording();
    metrics_.Input(-1, false, 0);
}
