#pragma once
// Audio and subtitle-language labels of release titles, and the test that enough good rows have
// arrived for the user's language preference.

#include <cstdint>
#include <span>
#include <string_view>

#include "records/types.hpp"

namespace velmora_anime::torrent::provider {

// One of "Dual Audio", "Japanese (Sub)", "Japanese (Raw)", "Non-English (Sub)" and the "(Dub)"
// labels of ten languages, read from group tags, codes, flag emoji and words in other scripts.
std::string_view audio_language_label(std::string_view title);

// True when the rows collected so far (in arrival order) let the search stop waiting: an untagged
// direct row, or 8 counted rows of which 2 are good (>= 15 seeders, >= 1080p).
bool enough_good_sources(std::span<const TorrentSource> rows, uint32_t episode,
                         std::string_view preference);

}  // namespace velmora_anime::torrent::provider
