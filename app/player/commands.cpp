// The playlist commands of the player: Add, Insert, Delete, Clear, SetRate,
// and the list's click. Every change rewrites the store file. They may run
// while a file plays: the row indices of the play move with their entries.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "app/confirm_dialog.h"
#include "app/file_error_text.h"
#include "app/player/dialog.h"
#include "ts/stream_analysis.h"

namespace {

constexpr const char* MSG_NO_PCR = "Calculate PCR ERROR : not find pcr flag!";
constexpr const char* MSG_INSERT_MEASURE_FAILED = "Calculate PCR ERROR 02!";
constexpr const char* MSG_OPEN_FAILED = "Open file failed";
constexpr const char* MSG_BEING_PLAYED = "The file is being played";
constexpr const char* MSG_STOP_FIRST = "Please stop playing first!";
constexpr const char* MSG_CLEAR = "Are you sure to clear all task?";
constexpr const char* MSG_PATH_TOO_LONG = "File path too long!";

std::string MeasureErrorText(int code, bool insert) {
    if (code == TS_ERR_NO_PCR) return MSG_NO_PCR;
    if (insert) return MSG_INSERT_MEASURE_FAILED;
    char text[64];
    std::snprintf(text, sizeof text, "Calculate PCR ERROR %d!", code);
    return text;
}

}  // namespace

bool PlayerDialog::Save() { return StoreSave(*this, storePath_); }

void PlayerDialog::Load() { StoreLoad(*this, storePath_, &port); }

void PlayerDialog::Notice(const std::string& text) {
    ConfirmDialog* notice = notice_;
    if (!notice) {
        if (!ownNotice_) ownNotice_ = std::make_unique<ConfirmDialog>(GetHost());
        notice = ownNotice_.get();
    }
    notice->text = text;
    notice->okText = "OK";
    notice->cancelText = "Cancel";
    notice->DoModal();
}

bool PlayerDialog::Confirm(const std::string& text) {
    ConfirmDialog confirm(GetHost());
    confirm.text = text;
    confirm.okText = "OK";
    confirm.cancelText = "Cancel";
    return confirm.DoModal() == ui::IDOK;
}

std::optional<PlaylistEntry> PlayerDialog::ChooseAndMeasure(bool insert) {
    ui::FileDialogRequest request;
    request.save = false;
    request.defaultExt = "ts";
    request.filter = "*.ts|*.ts||";
    request.hideReadOnly = true;
    const std::optional<std::string> path = ChooseFile(request);
    if (!path) return std::nullopt;
    if (path->size() > PLAYLIST_PATH_MAX) {
        // The stored record holds 255 bytes: a cut path would name another file.
        MessageBox(MSG_PATH_TOO_LONG);
        return std::nullopt;
    }

    // Only a regular file: a FIFO or a device would hold this thread in the
    // open or the reads, and could not be played either. Add says nothing
    // of a file that does not open, but does say why it refuses one that does.
    File file;
    FileError error(0, *path, "open");
    if (!file.Open(*path, File::modeRead | File::shareDenyNone | File::typeBinary | File::typeRegularOnly, &error)) {
        const bool notRegular = error.systemError() == ENODEV || error.systemError() == EISDIR;
        if (insert || notRegular)
            MessageBox(std::string(MSG_OPEN_FAILED) + "\n" + PathAndReason(*path, FileOpenReason(error.systemError())));
        return std::nullopt;
    }
    uint64_t size = 0;
    try {
        size = file.GetLength64();
    } catch (const FileError&) {
        size = 0;
    }
    // Kept with the row: a play finds whether the file changed since.
    struct stat st {};
    const uint32_t fileTime = ::fstat(file.Descriptor(), &st) == 0 ? PlaylistFileTime(st.st_mtime) : 0;
    int packetSize = 0;
    int spanMs = 0;
    int rate = MeasureTsFile(file, packetSize, spanMs, diagnostics_);
    file.Abort();
    if (rate < 0) {
        // The measurement's own text, then what it found in the file.
        Notice(MeasureErrorText(rate, insert) + "\n" + PathAndReason(*path, TsMeasureFoundText(rate, size)));
        rate = 0;
    }
    bitrateText = RateText(static_cast<uint32_t>(rate));

    PlaylistEntry entry{};
    if (MakePlaylistEntry(*path, size, rate, packetSize, entry, fileTime) != PlaylistEntryResult::ok) {
        MessageBox(MSG_PATH_TOO_LONG);
        return std::nullopt;
    }
    return entry;
}

void PlayerDialog::OnAdd() {
    const std::optional<PlaylistEntry> entry = ChooseAndMeasure(false);
    if (!entry) return;
    PlaylistShowEntry(*this, *entry, ListRowCount(IDC_LIST));
    Save();
    UpdateData(false);
}

void PlayerDialog::OnInsert() {
    const std::optional<PlaylistEntry> entry = ChooseAndMeasure(true);
    if (!entry) return;
    const int selected = ListSelection(IDC_LIST);
    const int position = selected >= 0 ? selected : 0;
    PlaylistShowEntry(*this, *entry, position);
    if (Playing()) {
        // The indices name entries: a row inserted at or above them pushes
        // their entries down.
        if (position <= ThePlayRequest.currentIndex.load()) ThePlayRequest.currentIndex.fetch_add(1);
        if (position <= ThePlayRequest.startIndex.load()) ThePlayRequest.startIndex.fetch_add(1);
        ListSetHotItem(IDC_LIST, ThePlayRequest.currentIndex.load());
    }
    AfterRowsMoved(Save());
    UpdateData(false);
}

void PlayerDialog::OnDelete() {
    const int selected = ListSelection(IDC_LIST);
    if (selected < 0) return;
    if (Playing() && selected == ThePlayRequest.currentIndex.load()) {
        MessageBox(MSG_BEING_PLAYED);
        return;
    }
    char text[300];
    std::snprintf(text, sizeof text, "%s '%s' ?", "Delete Task", ListText(IDC_LIST, selected, COL_ID).c_str());
    if (!Confirm(text)) return;
    // The play may have moved on while the question was open.
    if (Playing() && selected == ThePlayRequest.currentIndex.load()) {
        MessageBox(MSG_BEING_PLAYED);
        return;
    }
    ListDeleteRow(IDC_LIST, selected);
    if (Playing()) {
        // A row above moves the entries up; the start row's role passes to
        // the row after it, which now has its index.
        if (selected < ThePlayRequest.currentIndex.load()) ThePlayRequest.currentIndex.fetch_sub(1);
        if (selected < ThePlayRequest.startIndex.load()) ThePlayRequest.startIndex.fetch_sub(1);
    }
    AfterRowsMoved(Save());
}

void PlayerDialog::OnClear() {
    if (Playing()) {
        MessageBox(MSG_STOP_FIRST);
        return;
    }
    if (!Confirm(MSG_CLEAR)) return;
    ListDeleteAll(IDC_LIST);
    Save();
}

void PlayerDialog::OnSetRate() {
    UpdateData(true);
    const int selected = ListSelection(IDC_LIST);
    if (selected < 0) return;
    int rate = ParseRateText(bitrateText);
    if (rate < 0) rate = 0;
    ListSetText(IDC_LIST, selected, COL_RATE, RateText(static_cast<uint32_t>(rate)));
    PlaylistEntry entry{};
    uint64_t size = 0;
    if (PlaylistReadEntry(*this, selected, entry)) size = PlaylistEntrySize(entry);
    ListSetText(IDC_LIST, selected, COL_PLAY_TIME, PlayTimeText(PlayTimeSeconds(size, rate)));
    RateChanged.store(1);
    Save();
    UpdateData(true);
}

void PlayerDialog::OnListClick() {
    const int selected = ListSelection(IDC_LIST);
    if (selected < 0) return;
    bitrateText = ListText(IDC_LIST, selected, COL_RATE);
    UpdateData(false);
}

void PlayerDialog::AfterRowsMoved(bool saved) {
    if (saved) {
        // The reload renumbers the "ID" column.
        Load();
    } else {
        // A store that could not be written must not be read back over the
        // edit: renumber the rows as they stand.
        RenumberRows();
    }
    if (Playing()) ListSetHotItem(IDC_LIST, ThePlayRequest.currentIndex.load());
}

void PlayerDialog::RenumberRows() {
    const int rows = ListRowCount(IDC_LIST);
    for (int row = 0; row < rows; ++row) ListSetText(IDC_LIST, row, COL_ID, std::to_string(row + 1));
}
