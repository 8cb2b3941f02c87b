#pragma once
// Building the release filter of a show: its title keys, extras and fan-edit words, seasons, parts
// and facts (episodic, long-running, airing).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/types.hpp"
#include "torrent/provider/release_classify.hpp"

namespace velmora_anime::torrent::provider {

// Adds the phrase, compact and word keys of one title spelling. A strict (derived) spelling must
// normalise to at least 5 bytes.
void add_title_keys(ReleaseFilter& filter, std::string_view title, bool strict);

// The filter of one search; `wanted_episodes` (requested episode first) is moved into it.
// `search_titles` are the show's search titles (English, romaji, usable synonyms) in their order.
ReleaseFilter build_release_filter(const Anime& anime, std::vector<uint32_t> wanted_episodes,
                                   const std::vector<std::string>& search_titles);
// The same with the show's own search titles.
ReleaseFilter build_release_filter(const Anime& anime, std::vector<uint32_t> wanted_episodes);

}  // namespace velmora_anime::torrent::provider
