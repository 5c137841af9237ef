#include "app/player/playlist_store.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/user/file.h"

PlayerConfig ThePlayerConfig{};

const std::array<const char*, PLAYLIST_COLUMNS> PLAYLIST_COLUMN_HEADERS = {
    "ID", "File Info.", "File Size(Bytes)", "CodeRate(Mbps)", "Play Times", "Size"};

namespace {

// The C library's decimal-to-integer conversion (leading blanks, a sign,
// digits up to the first non-digit), but held at the type's limits where the
// library's would overflow.
int64_t ParseDecimal(std::string_view text, int64_t lowest, int64_t highest) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Accumulate the magnitude, stopping once it passes either limit.
    const uint64_t cap = static_cast<uint64_t>(highest) + 1;
    uint64_t magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        magnitude = magnitude * 10 + static_cast<uint64_t>(text[i] - '0');
        if (magnitude > cap) magnitude = cap;
    }
    if (negative) {
        uint64_t lowMagnitude = static_cast<uint64_t>(-(lowest + 1)) + 1;
        return magnitude >= lowMagnitude ? lowest : -static_cast<int64_t>(magnitude);
    }
    return magnitude > static_cast<uint64_t>(highest) ? highest : static_cast<int64_t>(magnitude);
}

int ParseInt(std::string_view text) { return static_cast<int>(ParseDecimal(text, INT_MIN, INT_MAX)); }

// Text of a NUL-terminated field of size bytes; without a NUL, the first
// size - 1 bytes, so that it fits the field again.
std::string FieldText(const char* field, size_t size) {
    size_t n = 0;
    while (n < size - 1 && field[n] != '\0') ++n;
    return std::string(field, n);
}

void SetField(char* field, size_t size, std::string_view text) {
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutLe64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetLe32(const uint8_t* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
uint64_t GetLe64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

void EncodeEntry(const PlaylistEntry& e, uint8_t* out) {
    std::memset(out, 0, PLAYLIST_ENTRY_SIZE);
    std::string path = FieldText(e.path, PLAYLIST_PATH_FIELD);
    std::memcpy(out, path.data(), path.size());
    PutLe64(out + 256, static_cast<uint64_t>(e.fileSize));
    PutLe32(out + 264, e.rate);
    std::string time = FieldText(e.playTime, PLAY_TIME_FIELD);
    std::memcpy(out + 268, time.data(), time.size());
    PutLe32(out + 280, static_cast<uint32_t>(e.packetSize));
    PutLe32(out + 284, e.fileTime);
    // An all-zero record ends the list; an entry must never read as one, or
    // the rows after it would be lost at the next load.
    if (std::all_of(out, out + PLAYLIST_ENTRY_SIZE, [](uint8_t b) { return b == 0; }))
        std::memcpy(out + 268, "00:00:00", 8);
}

PlaylistEntry DecodeEntry(const uint8_t* in) {
    PlaylistEntry e{};
    SetField(e.path, PLAYLIST_PATH_FIELD, FieldText(reinterpret_cast<const char*>(in), PLAYLIST_PATH_FIELD));
    e.fileSize = static_cast<int64_t>(GetLe64(in + 256));
    e.rate = GetLe32(in + 264);
    SetField(e.playTime, PLAY_TIME_FIELD, FieldText(reinterpret_cast<const char*>(in + 268), PLAY_TIME_FIELD));
    e.packetSize = static_cast<int32_t>(GetLe32(in + 280));
    e.fileTime = GetLe32(in + 284);
    return e;
}

void EncodeConfig(const PlayerConfig& c, uint8_t* out) {
    std::memset(out, 0, PLAYER_CONFIG_SIZE);
    out[0] = c.outputInterface;
    std::memcpy(out + 1, c.reserved1, sizeof c.reserved1);
    PutLe32(out + 4, c.ipAddress);
    PutLe32(out + 8, c.port);
    std::memcpy(out + 12, c.reserved2, sizeof c.reserved2);
}

// Copies n bytes (n <= 140) of a stored settings block over config.
void DecodeConfigPrefix(const uint8_t* in, size_t n, PlayerConfig& c) {
    uint8_t raw[PLAYER_CONFIG_SIZE];
    EncodeConfig(c, raw);
    std::memcpy(raw, in, n);
    c.outputInterface = raw[0];
    std::memcpy(c.reserved1, raw + 1, sizeof c.reserved1);
    c.ipAddress = GetLe32(raw + 4);
    c.port = GetLe32(raw + 8);
    std::memcpy(c.reserved2, raw + 12, sizeof c.reserved2);
}

// The store is read in lines as the player always read it: a line ends after
// a line feed, and a longer run is cut into pieces of 255 bytes.
constexpr size_t LINE_MAX_BYTES = 255;

std::span<const uint8_t> NextLine(std::span<const uint8_t> bytes, size_t& pos) {
    if (pos >= bytes.size()) return {};
    size_t start = pos;
    size_t limit = std::min(bytes.size(), start + LINE_MAX_BYTES);
    while (pos < limit) {
        if (bytes[pos++] == '\n') break;
    }
    return bytes.subspan(start, pos - start);
}

bool LineIs(std::span<const uint8_t> line, const char* tag, size_t tagSize) {
    return line.size() == tagSize && std::memcmp(line.data(), tag, tagSize) == 0;
}

}  // namespace

uint32_t DefaultIpAddress() {
    in_addr a{};
    if (inet_pton(AF_INET, DEFAULT_IP_ADDRESS_TEXT, &a) != 1) return 0;
    return ntohl(a.s_addr);
}

void SetPlayerConfigDefaults(PlayerConfig& config) {
    config.outputInterface = OUTPUT_PCI;
    config.ipAddress = DefaultIpAddress();
    config.port = DEFAULT_PORT;
}

int ParseRateText(std::string_view text) {
    size_t point = text.find('.');
    if (point == std::string_view::npos || point == 0) {
        int64_t whole = ParseInt(text);
        return static_cast<int>(std::clamp<int64_t>(whole * 1000, INT_MIN, INT_MAX));
    }
    std::string digits(text.substr(0, point));
    std::string fraction(text.substr(point + 1, 3));
    fraction.resize(3, '0');
    return ParseInt(digits + fraction);
}

std::string RateText(uint32_t rate) {
    char text[32];
    std::snprintf(text, sizeof text, "%d.%03d", static_cast<int>(rate / 1000), static_cast<int>(rate % 1000));
    return text;
}

uint64_t PlayTimeSeconds(uint64_t size, int rate) {
    if (rate <= 0) return 0;
    return size / (static_cast<uint64_t>(rate) * 128);
}

std::string PlayTimeText(uint64_t seconds) {
    constexpr uint64_t MAX_HOURS = 99999;
    if (seconds / 3600 > MAX_HOURS) return "99999:59:59";
    char text[PLAY_TIME_FIELD];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", static_cast<int>(seconds / 3600),
                  static_cast<int>(seconds % 3600 / 60), static_cast<int>(seconds % 60));
    return text;
}

PlaylistEntryResult MakePlaylistEntry(std::string_view path, uint64_t fileSize, int rate, int packetSize,
                                      PlaylistEntry& entry, uint32_t fileTime) {
    if (path.size() > PLAYLIST_PATH_MAX || path.find('\0') != std::string_view::npos)
        return PlaylistEntryResult::pathTooLong;
    std::memset(&entry, 0, sizeof entry);
    SetField(entry.path, PLAYLIST_PATH_FIELD, path);
    entry.fileSize = static_cast<int64_t>(std::min<uint64_t>(fileSize, INT64_MAX));
    entry.rate = rate > 0 ? static_cast<uint32_t>(rate) : 0;
    SetField(entry.playTime, PLAY_TIME_FIELD, PlayTimeText(PlayTimeSeconds(fileSize, rate)));
    entry.packetSize = packetSize;
    entry.fileTime = fileTime;
    return PlaylistEntryResult::ok;
}

uint32_t PlaylistFileTime(int64_t seconds) {
    const auto low = static_cast<uint32_t>(seconds);
    return low != 0 ? low : 1;
}

uint64_t PlaylistEntrySize(const PlaylistEntry& entry) {
    // Older files hold sizes of 2 to 4 GiB sign-extended from 32 bits.
    if (entry.fileSize < 0) return static_cast<uint32_t>(entry.fileSize);
    return static_cast<uint64_t>(entry.fileSize);
}

PlaylistRowTexts PlaylistEntryRowTexts(const PlaylistEntry& entry, int index) {
    PlaylistRowTexts row;
    row[COL_ID] = std::to_string(static_cast<int64_t>(index) + 1);
    row[COL_PATH] = FieldText(entry.path, PLAYLIST_PATH_FIELD);
    row[COL_SIZE] = std::to_string(PlaylistEntrySize(entry));
    row[COL_RATE] = RateText(entry.rate);
    row[COL_PLAY_TIME] = FieldText(entry.playTime, PLAY_TIME_FIELD);
    row[COL_PACKET_SIZE] = std::to_string(entry.packetSize);
    return row;
}

bool PlaylistEntryFromRowTexts(const PlaylistRowTexts& row, PlaylistEntry& entry) {
    const std::string& path = row[COL_PATH];
    if (path.size() > PLAYLIST_PATH_MAX || path.find('\0') != std::string::npos) return false;
    PlaylistEntry e{};
    SetField(e.path, PLAYLIST_PATH_FIELD, path);
    e.fileSize = ParseDecimal(row[COL_SIZE], INT64_MIN, INT64_MAX);
    e.rate = static_cast<uint32_t>(ParseRateText(row[COL_RATE]));
    SetField(e.playTime, PLAY_TIME_FIELD, row[COL_PLAY_TIME]);
    e.packetSize = ParseInt(row[COL_PACKET_SIZE]);
    entry = e;
    return true;
}

std::vector<uint8_t> EncodePlayerStore(const std::vector<PlaylistEntry>& entries, const PlayerConfig& config) {
    std::vector<uint8_t> out(PLAYLIST_TAG_SIZE + PLAYLIST_ENTRY_SIZE * (entries.size() + 1) + PLAYCONFIG_TAG_SIZE +
                             PLAYER_CONFIG_SIZE);
    uint8_t* p = out.data();
    std::memcpy(p, PLAYLIST_TAG, PLAYLIST_TAG_SIZE);
    p += PLAYLIST_TAG_SIZE;
    for (const auto& e : entries) {
        EncodeEntry(e, p);
        p += PLAYLIST_ENTRY_SIZE;
    }
    p += PLAYLIST_ENTRY_SIZE;  // the end marker: already zero
    std::memcpy(p, PLAYCONFIG_TAG, PLAYCONFIG_TAG_SIZE);
    p += PLAYCONFIG_TAG_SIZE;
    EncodeConfig(config, p);
    return out;
}

DecodedStore DecodePlayerStore(std::span<const uint8_t> bytes, PlayerConfig& config) {
    DecodedStore result;
    size_t pos = 0;
    for (;;) {
        auto line = NextLine(bytes, pos);
        if (line.empty()) return result;  // no playlist tag: nothing else is looked for either
        if (LineIs(line, PLAYLIST_TAG, PLAYLIST_TAG_SIZE)) break;
    }
    result.playlistFound = true;
    for (;;) {
        if (bytes.size() - pos < PLAYLIST_ENTRY_SIZE) {
            // No end marker: a cut last record is dropped, and nothing follows it.
            pos = bytes.size();
            break;
        }
        const uint8_t* record = bytes.data() + pos;
        pos += PLAYLIST_ENTRY_SIZE;
        if (std::all_of(record, record + PLAYLIST_ENTRY_SIZE, [](uint8_t b) { return b == 0; })) break;
        result.entries.push_back(DecodeEntry(record));
    }
    for (;;) {
        auto line = NextLine(bytes, pos);
        if (line.empty()) return result;
        if (LineIs(line, PLAYCONFIG_TAG, PLAYCONFIG_TAG_SIZE)) break;
    }
    size_t n = std::min(PLAYER_CONFIG_SIZE, bytes.size() - pos);
    DecodeConfigPrefix(bytes.data() + pos, n, config);
    result.configFound = true;
    return result;
}

std::string StoreFilePath(const std::string& path, const std::string& programDirectory) {
    if (!path.empty()) return path;
    if (programDirectory.empty()) return STORE_FILE_NAME;
    if (programDirectory.back() == '/') return programDirectory + STORE_FILE_NAME;
    return programDirectory + "/" + STORE_FILE_NAME;
}

namespace {

std::mutex g_storeMutex;
// Store files whose last read failed partway, by their resolved path.
std::set<std::string> g_failedReads;
StoreFileReader g_reader;

// One name per file, however the caller spelled its path.
std::string StoreKey(const std::string& filePath) {
    if (char* real = ::realpath(filePath.c_str(), nullptr)) {
        std::string key = real;
        std::free(real);
        return key;
    }
    return filePath;
}

}  // namespace

void SetStoreFileReaderForTests(StoreFileReader reader) {
    std::lock_guard lock(g_storeMutex);
    g_reader = std::move(reader);
}

bool StoreReadFailed(const std::string& filePath) {
    std::lock_guard lock(g_storeMutex);
    return g_failedReads.count(StoreKey(filePath)) != 0;
}

bool ReadStoreFile(const std::string& filePath, std::vector<uint8_t>& bytes) {
    bytes.clear();
    File file;
    // Opened for reading and writing, as the player always has: a store it
    // could not write back counts as missing.
    if (!file.Open(filePath, File::modeReadWrite | File::shareDenyNone)) return false;
    StoreFileReader reader;
    {
        std::lock_guard lock(g_storeMutex);
        reader = g_reader;
    }
    bool failed = false;
    try {
        uint8_t chunk[65536];
        for (;;) {
            const uint32_t n = reader ? reader(file, chunk, sizeof chunk) : file.Read(chunk, sizeof chunk);
            if (n == 0) break;
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
    } catch (const FileError&) {
        // What was read stands (the rows before the failure still show), but
        // the file holds more than this: it must not be saved over.
        failed = true;
    }
    file.Abort();
    std::lock_guard lock(g_storeMutex);
    if (failed) g_failedReads.insert(StoreKey(filePath));
    else g_failedReads.erase(StoreKey(filePath));
    return true;
}

namespace {

bool WriteAllAt(int fd, const uint8_t* p, size_t n, off_t offset) {
    while (n > 0) {
        ssize_t w = ::pwrite(fd, p, n, offset);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (w == 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
        offset += w;
    }
    return true;
}

bool ReadAll(int fd, std::vector<uint8_t>& out) {
    out.clear();
    uint8_t chunk[65536];
    for (off_t offset = 0;;) {
        ssize_t n = ::pread(fd, chunk, sizeof chunk, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        out.insert(out.end(), chunk, chunk + n);
        offset += n;
    }
}

// Overwrites the file's bytes where it stands: same inode, so owner, mode
// and every hard link stay. Not atomic: a failure puts the old bytes back
// as far as the disk lets it.
bool RewriteInPlace(const std::string& target, std::span<const uint8_t> bytes) {
    int fd = ::open(target.c_str(), O_RDWR | O_CLOEXEC);
    std::vector<uint8_t> old;
    bool haveOld = fd >= 0 && ReadAll(fd, old);
    if (fd < 0) fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = WriteAllAt(fd, bytes.data(), bytes.size(), 0) &&
              ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0 && ::fsync(fd) == 0;
    if (!ok && haveOld) {
        (void)WriteAllAt(fd, old.data(), old.size(), 0);
        (void)::ftruncate(fd, static_cast<off_t>(old.size()));
        (void)::fsync(fd);
    }
    ok = ::close(fd) == 0 && ok;
    return ok;
}

std::atomic<unsigned> TempCounter{0};

}  // namespace

bool WriteStoreFile(const std::string& filePath, std::span<const uint8_t> bytes) {
    // Replace what a link points at, not the link.
    std::string target = filePath;
    struct stat st {};
    bool exists = ::stat(filePath.c_str(), &st) == 0;
    {
        std::lock_guard lock(g_storeMutex);
        auto failed = g_failedReads.find(StoreKey(filePath));
        if (failed != g_failedReads.end()) {
            // A file that failed to read holds rows the caller never saw.
            // Once it is gone, a new one loses nothing.
            if (exists) return false;
            g_failedReads.erase(failed);
        }
    }
    if (exists) {
        if (char* real = ::realpath(filePath.c_str(), nullptr)) {
            target = real;
            std::free(real);
        }
        // A store that cannot be opened for writing stays as it is.
        int probe = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
        if (probe < 0) return false;
        ::close(probe);
        if (!S_ISREG(st.st_mode)) return false;
        // A rename would leave the other names pointing at the old bytes.
        if (st.st_nlink > 1) return RewriteInPlace(target, bytes);
    }
    size_t slash = target.rfind('/');
    std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string temp = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + "." + base +
                       ".tmp." + std::to_string(::getpid()) + "." + std::to_string(TempCounter.fetch_add(1));
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        // Typically a directory the program may not write, beside a file it
        // may: the file itself can still take the new bytes.
        return exists && RewriteInPlace(target, bytes);
    }
    if (exists) {
        struct stat made {};
        bool sameOwner = ::fstat(fd, &made) == 0 && made.st_uid == st.st_uid && made.st_gid == st.st_gid;
        if (!sameOwner && ::fchown(fd, st.st_uid, st.st_gid) != 0) {
            // The file would change hands with the rename: keep it, and its owner.
            ::close(fd);
            ::unlink(temp.c_str());
            return RewriteInPlace(target, bytes);
        }
        // After the chown, which may clear set-id bits.
        (void)::fchmod(fd, st.st_mode & 07777);
    }
    bool ok = WriteAllAt(fd, bytes.data(), bytes.size(), 0) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    // Make the rename itself durable; a failure here leaves a valid file either way.
    int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        (void)::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}
