#pragma once
// The early-release test: does one discovered source show the wanted episode to be out?

#include <cstdint>
#include <vector>

#include "records/types.hpp"
#include "torrent/provider/release_classify.hpp"

namespace velmora_anime::torrent::provider {

// True for a well-seeded (or direct), recent release of exactly the wanted episode: not a batch,
// disc, range, half episode or SeaDex listing, published within 45 days before `now` and 1 day
// after it (undated rows pass unless they name an earlier year). `wanted` holds the probed episode
// first, then its absolute number; `now` is Unix seconds.
bool source_confirms_episode(const TorrentSource& source, const Anime& anime,
                             const std::vector<uint32_t>& wanted, const ReleaseFilter& filter,
                             int64_t now);

}  // namespace velmora_anime::torrent::provider
