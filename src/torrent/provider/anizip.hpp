#pragma once
// AniZip: a show's ids in other catalogues and its episode numberings, by AniList id.
//
// Process-wide state, each part behind its own asynchronous lock (never two held together, none
// across a request): the id cache (mappings per id, 3600 s, 128 ids), the table of fetches under
// way (one request per id at a time), and the absolute-episode and season-episode caches (no
// lifetime; 128 ids, cut to 95 before a new one). The lookups answer from the caches only.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rt/async_mutex.hpp"
#include "rt/http_client.hpp"
#include "rt/notify.hpp"
#include "rt/result.hpp"
#include "rt/rw_lock.hpp"
#include "rt/task.hpp"
#include "torrent/provider/anizip_records.hpp"
#include "torrent/provider/ttl_cache.hpp"

namespace velmora_anime::torrent::provider {

// The mappings endpoint; requests add "?anilist_id={id}".
inline constexpr std::string_view kAniZipEndpoint = "https://api.ani.zip/mappings";

using SeasonEpisode = std::pair<uint32_t, uint32_t>;  // season, episode within the season

struct AniZipState {
  rt::AsyncRwLock id_lock;
  TtlCache<uint32_t, std::optional<AniZipMappings>> ids;  // guarded by id_lock
  rt::AsyncMutex inflight_lock;
  std::unordered_map<uint32_t, std::shared_ptr<rt::Notify>> inflight;  // guarded by inflight_lock
  rt::AsyncRwLock absolute_lock;
  std::unordered_map<uint32_t, std::map<uint32_t, uint32_t>> absolute;  // guarded by absolute_lock
  rt::AsyncRwLock season_lock;
  std::unordered_map<uint32_t, std::map<uint32_t, SeasonEpisode>> season;  // guarded by season_lock
};

// The process's one state, created on first use and never freed.
AniZipState& anizip_state();

// The mappings of the show (none when AniZip knows no mappings for it), from the id cache while
// fresh, else from one request shared by all concurrent callers for that id. Errors: transport,
// status 400-599, undecodable body (nothing is cached then). May be abandoned at any await; the id
// is then released for the next caller.
rt::Task<rt::Result<std::optional<AniZipMappings>>> fetch_anizip_mappings(rt::http::Client client, uint32_t id,
                                                                          AniZipState& state = anizip_state());

// One GET of the mappings endpoint, decoded; no cache involved.
rt::Task<rt::Result<AniZipResponse>> request_anizip(rt::http::Client client, uint32_t id);

// Stores a reply's mappings in the id cache (3600 s).
rt::Task<void> store_anizip_mappings(uint32_t id, std::optional<AniZipMappings> mappings,
                                     AniZipState& state = anizip_state());

// Stores the episode maps of one reply; an empty map leaves what the id had.
rt::Task<void> anizip_cache_access(AniZipEpisodes episodes, uint32_t id, AniZipState& state = anizip_state());

// The episode, then its absolute number when known (extrapolated past the last mapped episode)
// and different.
rt::Task<std::vector<uint32_t>> anizip_episode_candidates(uint32_t id, uint32_t episode,
                                                          AniZipState& state = anizip_state());

// (season, episode within it); (1, episode) without a map.
rt::Task<SeasonEpisode> anizip_season_episode(uint32_t id, uint32_t episode, AniZipState& state = anizip_state());

// Whether the id cache holds a fresh entry for the id; never fetches.
rt::Task<bool> anizip_mappings_fresh(uint32_t id, AniZipState& state = anizip_state());

// Ends a fetch for the id: removes it from the in-flight table and wakes its waiters. Never waits:
// when the table is locked, a detached task on `ex` does it.
void anizip_inflight_release(AniZipState& state, uint32_t id, const rt::Executor& ex);

}  // namespace velmora_anime::torrent::provider
