#pragma once
// Reordering of a ranked list that puts releases a Debrid service already holds first, and the
// cut of the AniZip episode caches.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "records/types.hpp"

namespace velmora_anime::torrent::provider {

// The canonical info hash of a row (40 lower-case hex digits), or none.
using InfoHashOf = std::function<std::optional<std::string>(const TorrentSource&)>;

// (promoted, rest), each in ranked order. A row is promoted when its language equals
// `top_language` (both absent counts as equal), its height is at least `top_height`, it is not
// known to exceed 10 GiB while `size_guard` is set, and its hash is in `cached`.
std::pair<std::vector<TorrentSource>, std::vector<TorrentSource>> debrid_cached_first(
    std::vector<TorrentSource> ranked, const std::optional<std::string>& top_language, uint16_t top_height,
    bool size_guard, const std::set<std::string>& cached, const InfoHashOf& info_hash_of);

// Among the first `n` sources, the hashes of those that have one, in order.
std::vector<std::string> source_info_hashes(const std::vector<TorrentSource>& sources, size_t n,
                                            const InfoHashOf& info_hash_of);

// The first len - 95 keys of a cache map in its own iteration order (none below 96 entries).
template <class Map>
std::vector<typename Map::key_type> anizip_cache_evict_keys(const Map& cache) {
  std::vector<typename Map::key_type> keys;
  if (cache.size() <= 95) return keys;
  size_t n = cache.size() - 95;
  for (auto it = cache.begin(); it != cache.end() && keys.size() < n; ++it) keys.push_back(it->first);
  return keys;
}

}  // namespace velmora_anime::torrent::provider
