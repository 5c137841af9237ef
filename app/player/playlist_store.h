// The player's playlist entry, its settings block and the store file
// "pciconfig.db" that keeps both across runs.
//
// This layer converts between the stored bytes, PlaylistEntry/PlayerConfig
// and the six texts of a playlist row; it knows nothing of dialogs. The
// dialog side (StoreLoad/StoreSave over the player's list view) builds on it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class File;

constexpr const char STORE_FILE_NAME[] = "pciconfig.db";
constexpr const char PLAYLIST_TAG[] = "PLAYLIST_INFO\t\n";    // 15 bytes, no NUL stored
constexpr const char PLAYCONFIG_TAG[] = "PLAYCONFIG_INFO\t\n";  // 17 bytes, no NUL stored
constexpr size_t PLAYLIST_TAG_SIZE = sizeof(PLAYLIST_TAG) - 1;
constexpr size_t PLAYCONFIG_TAG_SIZE = sizeof(PLAYCONFIG_TAG) - 1;

constexpr size_t PLAYLIST_PATH_FIELD = 256;
constexpr size_t PLAYLIST_PATH_MAX = PLAYLIST_PATH_FIELD - 1;  // bytes of UTF-8, without the NUL
constexpr size_t PLAY_TIME_FIELD = 12;

// Item data of a row, set by the play engine.
constexpr int ENTRY_UNOPENABLE = 0xFF00;
constexpr int ENTRY_OPENED = 0xFE00;

// One stored playlist entry: 288 bytes, little-endian, no padding.
struct PlaylistEntry {
    char path[PLAYLIST_PATH_FIELD];  // NUL-terminated UTF-8; bytes after the NUL are zero
    int64_t fileSize;                // full size; a negative value (older files, 2..4 GiB)
                                     // means its low 32 bits
    uint32_t rate;                   // kbit/s; 0 when the measurement failed
    char playTime[PLAY_TIME_FIELD];  // "hh:mm:ss", NUL-terminated
    int32_t packetSize;              // 188, 204, or 0 when no packets were found
    uint32_t fileTime;               // the file's modification time when it was measured, seconds
                                     // since 1970, low 32 bits; 0: not known (older stores wrote 0)
};
static_assert(sizeof(PlaylistEntry) == 288);
static_assert(offsetof(PlaylistEntry, fileSize) == 256);
static_assert(offsetof(PlaylistEntry, rate) == 264);
static_assert(offsetof(PlaylistEntry, playTime) == 268);
static_assert(offsetof(PlaylistEntry, packetSize) == 280);
static_assert(offsetof(PlaylistEntry, fileTime) == 284);
constexpr size_t PLAYLIST_ENTRY_SIZE = sizeof(PlaylistEntry);

enum OutputInterface : uint8_t { OUTPUT_PCI = 0, OUTPUT_USB = 1, OUTPUT_RJ45 = 2 };
constexpr uint32_t DEFAULT_PORT = 2345;
// The network output's address until the operator sets one.
constexpr const char DEFAULT_IP_ADDRESS_TEXT[] = "192.168.1.100";

// The player's output settings, kept in the store file byte for byte.
struct PlayerConfig {
    uint8_t outputInterface;  // OutputInterface: index of the interface combo box
    uint8_t reserved1[3];
    uint32_t ipAddress;       // first octet in bits 31..24
    uint32_t port;
    uint8_t reserved2[128];   // kept as last read
};
static_assert(sizeof(PlayerConfig) == 140);
static_assert(offsetof(PlayerConfig, ipAddress) == 4);
static_assert(offsetof(PlayerConfig, port) == 8);
static_assert(offsetof(PlayerConfig, reserved2) == 12);
constexpr size_t PLAYER_CONFIG_SIZE = sizeof(PlayerConfig);

// The process-wide settings block (zero at start, defaults set by each load).
extern PlayerConfig ThePlayerConfig;

// DEFAULT_IP_ADDRESS_TEXT as a number, first octet in bits 31..24.
uint32_t DefaultIpAddress();
// Sets outputInterface, ipAddress and port to their defaults; reserved bytes stay.
void SetPlayerConfigDefaults(PlayerConfig& config);

// Columns of a playlist row.
enum PlaylistColumn { COL_ID = 0, COL_PATH, COL_SIZE, COL_RATE, COL_PLAY_TIME, COL_PACKET_SIZE, PLAYLIST_COLUMNS };
using PlaylistRowTexts = std::array<std::string, PLAYLIST_COLUMNS>;
extern const std::array<const char*, PLAYLIST_COLUMNS> PLAYLIST_COLUMN_HEADERS;

// The rate in kbit/s that a decimal Mbit/s text stands for ("38.05" is 38050).
// Saturates at the int range instead of overflowing.
int ParseRateText(std::string_view text);
// "%d.%03d" of rate / 1000 and rate % 1000.
std::string RateText(uint32_t rate);
// Play time estimate in whole seconds: size / (rate * 128 bytes per second); 0 for a rate <= 0.
uint64_t PlayTimeSeconds(uint64_t size, int rate);
// "%02d:%02d:%02d" of hours, minutes, seconds; held at "99999:59:59" so it
// always fits its 12-byte field.
std::string PlayTimeText(uint64_t seconds);

enum class PlaylistEntryResult { ok, pathTooLong, pathEmpty };
// Builds the entry of a measured file (rate <= 0 is stored as 0). A path
// longer than PLAYLIST_PATH_MAX bytes does not fit and is refused, never cut:
// the player shows a message and does not add the file.
PlaylistEntryResult MakePlaylistEntry(std::string_view path, uint64_t fileSize, int rate, int packetSize,
                                      PlaylistEntry& entry, uint32_t fileTime = 0);
// The low 32 bits of a modification time in seconds, never 0 (0 means not known).
uint32_t PlaylistFileTime(int64_t seconds);

// The size an entry stands for: a negative stored size is its low 32 bits.
uint64_t PlaylistEntrySize(const PlaylistEntry& entry);
// The six texts of the row showing entry at index (column 0 is index + 1).
PlaylistRowTexts PlaylistEntryRowTexts(const PlaylistEntry& entry, int index);
// The entry a row's texts stand for. Returns false, entry untouched, when
// the path text does not fit the record.
bool PlaylistEntryFromRowTexts(const PlaylistRowTexts& row, PlaylistEntry& entry);

// Store file bytes. Encoding writes exactly tag, records, end marker, tag,
// settings: 460 + 288 * n bytes.
std::vector<uint8_t> EncodePlayerStore(const std::vector<PlaylistEntry>& entries, const PlayerConfig& config);

struct DecodedStore {
    bool playlistFound = false;         // the playlist tag was found: the rows are to be replaced
    std::vector<PlaylistEntry> entries; // in file order
    bool configFound = false;           // the settings tag was found after the playlist
};
// Reads store bytes; config is written only from the settings section (a short
// section fills only the bytes it has). Never reads past bytes or writes past
// config, whatever they hold; a last record shorter than 288 bytes is dropped.
DecodedStore DecodePlayerStore(std::span<const uint8_t> bytes, PlayerConfig& config);

// The store file's path: path itself, or STORE_FILE_NAME in programDirectory
// when path is empty.
std::string StoreFilePath(const std::string& path, const std::string& programDirectory);

// Reads the whole store file opened for reading and writing (a file that
// cannot be opened so counts as missing). Returns false when missing. When a
// read fails partway, bytes keep what was read before it (the decoder shows
// those rows) and the file is marked as failed to read: WriteStoreFile then
// refuses to write over it, so the rows after the failure are not lost with
// the next save. A later read of the whole file clears the mark.
bool ReadStoreFile(const std::string& filePath, std::vector<uint8_t>& bytes);
// True while the file's last read failed partway (see ReadStoreFile).
bool StoreReadFailed(const std::string& filePath);
// Replaces the store file with bytes. Normally in one step: a temporary file
// beside it is written, flushed to disk and renamed over it with the old
// file's mode and owner, so a failure at any point leaves the old file as it
// was. The file is rewritten in place instead when the temporary file cannot
// be made (a directory the program cannot write), when the owner cannot be
// kept, or when the file has further hard links (a rename would part them
// from it); a failure then puts the old bytes back as far as the disk lets
// it. Nothing happens when the file cannot be opened for writing or its last
// read failed. Returns true when the new bytes are in place.
bool WriteStoreFile(const std::string& filePath, std::span<const uint8_t> bytes);

// Tests: when set, the store file's reads go through reader instead of the
// file's own Read (it returns the bytes read, 0 at the end, or raises
// FileError), so that a disk failing partway through a file can be played.
using StoreFileReader = std::function<uint32_t(File& file, void* buffer, uint32_t count)>;
void SetStoreFileReaderForTests(StoreFileReader reader);

// ---- The store in the player dialog (UI thread only).
//
// The playlist lives in the player's list view; the settings show in its
// interface list, IP address control and port edit. These functions are all
// the player needs to keep them in the store file.

namespace ui {
class Dialog;
}

// Control ids of the player's template that the store works on.
enum PlayerStoreControl {
    IDC_PLAYLIST = 1035,          // list view, six columns as PLAYLIST_COLUMN_HEADERS
    IDC_OUTPUT_INTERFACE = 1049,  // drop-down list "01 PCI", "02 USB", "03 RJ45"
    IDC_IP_ADDRESS = 1050,        // IP address control
    IDC_PORT = 1051,              // edit, unsigned decimal
};

// Inserts a row at index (at the end when index is the row count) showing
// entry, "ID" index + 1, item data 0. A negative index does nothing.
void PlaylistShowEntry(ui::Dialog& dialog, const PlaylistEntry& entry, int index);
// Fills entry from the texts of row. Returns false, entry untouched, when the
// row does not exist or its path does not fit the record.
bool PlaylistReadEntry(ui::Dialog& dialog, int row, PlaylistEntry& entry);
// Shows entry in row (its path, size, rate, play time and packet size) and
// keeps its fileTime. False when the row does not exist.
bool PlaylistUpdateEntry(ui::Dialog& dialog, int row, const PlaylistEntry& entry);
// The rows' texts have no room for an entry's fileTime: it is kept beside
// them, by path and size (rows of one file at one size share it), for the
// process. PlaylistShowEntry and PlaylistUpdateEntry keep it; PlaylistReadEntry
// gives it back.

// The store file used when no path is given: next to the program while it
// can be written there (the file in place, or a new file in the directory);
// otherwise $XDG_CONFIG_HOME/tsdeck/pciconfig.db (~/.config when unset),
// except that loading reads the one next to the program while only it exists.
// forWriting creates the user's directory when it is chosen.
std::string DefaultStorePath(const std::string& programDirectory, bool forWriting);
std::string UserStoreDirectory();

// Fills the rows and ThePlayerConfig from the store file (path, or the file
// next to the program when empty), then shows the settings: the interface
// selection, the address, and the port — into *portValue followed by a
// refresh of all bound controls when the dialog binds the port edit to a
// member, else straight into the edit. Failures are silent: a missing file
// leaves the rows and takes the defaults.
void StoreLoad(ui::Dialog& dialog, const std::string& path, uint32_t* portValue = nullptr);
// Rewrites the store file from the rows and ThePlayerConfig. Failures are
// silent to the operator and leave the old file as it was; returns whether
// the new file is in place (false also when a row's path does not fit).
bool StoreSave(ui::Dialog& dialog, const std::string& path);
