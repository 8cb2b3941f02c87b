#pragma once
// The episode list of the Details page: numbers, titles and air dates from AniZip, filler and
// recap flags from Jikan. Every AniZip reply read here also refreshes the AniZip caches.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/clock.hpp"
#include "rt/rw_lock.hpp"
#include "rt/task.hpp"
#include "torrent/provider/ttl_cache.hpp"

namespace velmora_anime::torrent::provider {

// The Jikan API: scheme and host.
inline constexpr std::string_view kJikanEndpoint = "https://api.jikan.moe";

struct CatalogEpisode {
  uint32_t episode = 0;  // never 0
  std::optional<std::string> title;
  std::optional<std::string> air_date;  // as AniZip sends it
  bool filler = false;
  bool recap = false;

  bool operator==(const CatalogEpisode&) const = default;
};

struct EpisodeCatalog {
  std::vector<CatalogEpisode> episodes;   // ascending episode
  std::optional<uint32_t> latest_episode;  // the last row or the reply's count, whichever is larger
  rt::Instant loaded_at;
};

using JikanFlags = std::map<uint32_t, std::pair<bool, bool>>;  // episode -> (filler, recap)

// Flags per MyAnimeList id (6 h, 128 ids), failures included, so an outage costs one try per show.
struct JikanFlagCache {
  rt::AsyncRwLock lock;
  TtlCache<uint32_t, JikanFlags> flags;  // guarded by lock
};
JikanFlagCache& jikan_flag_cache();

// The catalogue of AniList show `id`; none when `load` is off or AniZip fails (logged at debug).
// Jikan failures cost only the flags. Never fails.
rt::Task<std::optional<EpisodeCatalog>> load_episode_catalog(bool load, uint32_t id);

}  // namespace velmora_anime::torrent::provider
