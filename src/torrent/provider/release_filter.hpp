#pragma once
// The search variants of a show, the release filter: its title keys, extras and fan-edit words,
// seasons, parts and facts (episodic, long-running, airing).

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

// The search variants of a show for the wanted episodes (requested episode first, moved in): the
// spellings of its titles (English, romaji, then its search titles) with their keys, the words a
// release of it must not carry, and the facts the release tests read. Every search and release
// test of the show works from these.
ReleaseFilter build_release_filter(const Anime& anime, std::vector<uint32_t> wanted_episodes);

}  // namespace velmora_anime::torrent::provider
