// Decodes arbitrary bytes as a store file. What comes out must encode and
// decode again to the same entries and settings.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/player/playlist_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PlayerConfig config{};
    SetPlayerConfigDefaults(config);
    DecodedStore first = DecodePlayerStore({data, size}, config);
    if (first.entries.size() > size / PLAYLIST_ENTRY_SIZE) std::abort();

    std::vector<uint8_t> bytes = EncodePlayerStore(first.entries, config);
    if (bytes.size() != 460 + PLAYLIST_ENTRY_SIZE * first.entries.size()) std::abort();
    PlayerConfig again{};
    DecodedStore second = DecodePlayerStore(bytes, again);
    if (!second.playlistFound || !second.configFound) std::abort();
    if (second.entries.size() != first.entries.size()) std::abort();
    if (std::memcmp(&again, &config, sizeof config) != 0) std::abort();
    for (size_t i = 0; i < first.entries.size(); ++i) {
        const PlaylistEntry& f = first.entries[i];
        const PlaylistEntry& e = second.entries[i];
        // Through the row texts, as the player saves them: the same entry.
        PlaylistRowTexts row = PlaylistEntryRowTexts(f, static_cast<int>(i));
        PlaylistEntry back{};
        if (!PlaylistEntryFromRowTexts(row, back)) std::abort();
        if (std::strcmp(back.path, f.path) != 0 || std::strcmp(back.playTime, f.playTime) != 0) std::abort();
        if (PlaylistEntrySize(back) != PlaylistEntrySize(f) || back.packetSize != f.packetSize) std::abort();
        if (f.rate <= INT32_MAX && back.rate != f.rate) std::abort();
        // Through the store bytes: the same entry, except that one which would
        // read as the end marker gets a play time so it does not end the list.
        bool blank = !f.path[0] && !f.fileSize && !f.rate && !f.playTime[0] && !f.packetSize;
        if (blank) {
            if (std::strcmp(e.playTime, "00:00:00") != 0) std::abort();
        } else if (std::memcmp(&e, &f, sizeof e) != 0) {
            std::abort();
        }
    }
    return 0;
}
