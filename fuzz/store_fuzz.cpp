// Decodes arbitrary bytes as a store file. What comes out must encode and
// decode again to the same entries and settings.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/playlist_store.h"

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
        // Through the row texts too, as the player saves them.
        PlaylistRowTexts row = PlaylistEntryRowTexts(first.entries[i], static_cast<int>(i));
        PlaylistEntry back{};
        if (!PlaylistEntryFromRowTexts(row, back)) std::abort();
        const PlaylistEntry& e = second.entries[i];
        if (std::strcmp(back.path, e.path) != 0 || std::strcmp(back.playTime, e.playTime) != 0) std::abort();
        if (PlaylistEntrySize(back) != PlaylistEntrySize(e) || back.packetSize != e.packetSize) std::abort();
        if (static_cast<uint32_t>(ParseRateText(RateText(e.rate))) != e.rate && e.rate <= INT32_MAX) std::abort();
    }
    return 0;
}
