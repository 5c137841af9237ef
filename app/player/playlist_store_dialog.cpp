// StoreLoad, StoreSave and the row conversions over the player's controls.
// UI thread only: the play engine reaches the rows by sends, which the UI
// thread serves in turn, so no row changes under these functions.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include "app/player/playlist_store.h"
#include "platform/ui/dialog.h"
#include "platform/user/module_path.h"

namespace {

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Creates each missing directory of path, private to the user.
void MakeDirectories(const std::string& path) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0700);
        if (slash == std::string::npos) return;
    }
}

}  // namespace

std::string UserStoreDirectory() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    if (config && config[0] == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home && home[0] ? home : "") + "/.config";
    }
    return base + "/tsdeck";
}

std::string DefaultStorePath(const std::string& programDirectory, bool forWriting) {
    const std::string beside = StoreFilePath("", programDirectory);
    const bool besideExists = Exists(beside);
    // A store kept next to the program stays there while it can be written
    // there (in place, or through the directory).
    const bool besideWritable = besideExists ? access(beside.c_str(), W_OK) == 0
                                             : access(programDirectory.c_str(), W_OK) == 0;
    if (besideWritable) return beside;
    const std::string userDirectory = UserStoreDirectory();
    const std::string user = StoreFilePath("", userDirectory);
    // The playlist next to the program is read while it is the only one, so
    // an installed program never starts empty beside a store it could read.
    if (!forWriting && besideExists && !Exists(user)) return beside;
    if (forWriting) MakeDirectories(userDirectory);
    return user;
}

namespace {

std::string LoadPath(const std::string& path) {
    return path.empty() ? DefaultStorePath(platform::ModuleDirectory(), false) : path;
}
std::string SavePath(const std::string& path) {
    return path.empty() ? DefaultStorePath(platform::ModuleDirectory(), true) : path;
}

}  // namespace

namespace {

// The entries' fileTime by path and size text (UI thread only). Entries of
// older stores (0) take nothing from an entry of the same file that knows it.
std::map<std::string, uint32_t> g_fileTimes;

std::string FileTimeKey(const std::string& path, const std::string& sizeText) { return path + '\n' + sizeText; }

void KeepFileTime(const PlaylistRowTexts& texts, uint32_t fileTime) {
    if (fileTime != 0) g_fileTimes[FileTimeKey(texts[COL_PATH], texts[COL_SIZE])] = fileTime;
}

}  // namespace

void PlaylistShowEntry(ui::Dialog& dialog, const PlaylistEntry& entry, int index) {
    if (index < 0) return;
    PlaylistRowTexts texts = PlaylistEntryRowTexts(entry, index);
    int row = dialog.ListInsertRow(IDC_PLAYLIST, index, texts[COL_ID]);
    for (int column = COL_PATH; column < PLAYLIST_COLUMNS; ++column)
        dialog.ListSetText(IDC_PLAYLIST, row, column, texts[column]);
    dialog.ListSetData(IDC_PLAYLIST, row, 0);
    KeepFileTime(texts, entry.fileTime);
}

bool PlaylistUpdateEntry(ui::Dialog& dialog, int row, const PlaylistEntry& entry) {
    if (row < 0 || row >= dialog.ListRowCount(IDC_PLAYLIST)) return false;
    const PlaylistRowTexts texts = PlaylistEntryRowTexts(entry, row);
    for (int column = COL_PATH; column < PLAYLIST_COLUMNS; ++column)
        dialog.ListSetText(IDC_PLAYLIST, row, column, texts[column]);
    KeepFileTime(texts, entry.fileTime);
    return true;
}

bool PlaylistReadEntry(ui::Dialog& dialog, int row, PlaylistEntry& entry) {
    if (row < 0 || row >= dialog.ListRowCount(IDC_PLAYLIST)) return false;
    PlaylistRowTexts texts;
    for (int column = 0; column < PLAYLIST_COLUMNS; ++column)
        texts[column] = dialog.ListText(IDC_PLAYLIST, row, column);
    if (!PlaylistEntryFromRowTexts(texts, entry)) return false;
    const auto kept = g_fileTimes.find(FileTimeKey(texts[COL_PATH], texts[COL_SIZE]));
    entry.fileTime = kept != g_fileTimes.end() ? kept->second : 0;
    return true;
}

void StoreLoad(ui::Dialog& dialog, const std::string& path, uint32_t* portValue) {
    SetPlayerConfigDefaults(ThePlayerConfig);
    std::vector<uint8_t> bytes;
    if (ReadStoreFile(LoadPath(path), bytes)) {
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
    return WriteStoreFile(SavePath(path), EncodePlayerStore(entries, ThePlayerConfig));
}
