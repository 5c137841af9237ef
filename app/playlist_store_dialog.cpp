// StoreLoad, StoreSave and the row conversions over the player's controls.
// UI thread only: the play engine reaches the rows by sends, which the UI
// thread serves in turn, so no row changes under these functions.
#include <string>

#include "app/playlist_store.h"
#include "platform/ui/dialog.h"
#include "platform/user/module_path.h"

namespace {

std::string ProgramDirectory() { return platform::ModuleDirectory(); }

}  // namespace

void PlaylistShowEntry(ui::Dialog& dialog, const PlaylistEntry& entry, int index) {
    if (index < 0) return;
    PlaylistRowTexts texts = PlaylistEntryRowTexts(entry, index);
    int row = dialog.ListInsertRow(IDC_PLAYLIST, index, texts[COL_ID]);
    for (int column = COL_PATH; column < PLAYLIST_COLUMNS; ++column)
        dialog.ListSetText(IDC_PLAYLIST, row, column, texts[column]);
    dialog.ListSetData(IDC_PLAYLIST, row, 0);
}

bool PlaylistReadEntry(ui::Dialog& dialog, int row, PlaylistEntry& entry) {
    if (row < 0 || row >= dialog.ListRowCount(IDC_PLAYLIST)) return false;
    PlaylistRowTexts texts;
    for (int column = 0; column < PLAYLIST_COLUMNS; ++column)
        texts[column] = dialog.ListText(IDC_PLAYLIST, row, column);
    return PlaylistEntryFromRowTexts(texts, entry);
}

void StoreLoad(ui::Dialog& dialog, const std::string& path, uint32_t* portValue) {
    SetPlayerConfigDefaults(ThePlayerConfig);
    std::vector<uint8_t> bytes;
    if (ReadStoreFile(StoreFilePath(path, ProgramDirectory()), bytes)) {
        DecodedStore store = DecodePlayerStore(bytes, ThePlayerConfig);
        // Without the playlist tag the rows stay as they are.
        if (store.playlistFound) {
            dialog.ListDeleteAll(IDC_PLAYLIST);
            for (size_t i = 0; i < store.entries.size(); ++i)
                PlaylistShowEntry(dialog, store.entries[i], static_cast<int>(i));
        }
    }
    // An interface outside the list selects nothing; the interface handling
    // then finds no device.
    dialog.ComboSelect(IDC_OUTPUT_INTERFACE, ThePlayerConfig.outputInterface);
    dialog.IpSet(IDC_IP_ADDRESS, ThePlayerConfig.ipAddress);
    if (portValue) {
        *portValue = ThePlayerConfig.port;
        dialog.UpdateData(false);
    } else {
        dialog.SetItemText(IDC_PORT, std::to_string(ThePlayerConfig.port));
    }
}

bool StoreSave(ui::Dialog& dialog, const std::string& path) {
    std::vector<PlaylistEntry> entries;
    int rows = dialog.ListRowCount(IDC_PLAYLIST);
    entries.reserve(static_cast<size_t>(rows));
    for (int row = 0; row < rows; ++row) {
        PlaylistEntry entry{};
        // A row that cannot be stored whole is not cut and not dropped: the
        // old file stays until every row fits.
        if (!PlaylistReadEntry(dialog, row, entry)) return false;
        entries.push_back(entry);
    }
    return WriteStoreFile(StoreFilePath(path, ProgramDirectory()), EncodePlayerStore(entries, ThePlayerConfig));
}
