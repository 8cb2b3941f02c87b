#pragma once
// The entry of source discovery: an episode's ranked sources, from a short-lived result cache when
// it can, else from one provider search that concurrent callers for the same key share.
//
// Key "{id}:{episode}:{group}:{language}" (group and language ASCII-lower-cased; the preferred
// quality is not part of it: a hit is re-ranked for the caller's quality). Entries live 300 s, or
// 25 s when the search found nothing; at most 128. A forced call always searches and replaces the
// entry. Never fails: an empty list means nothing was found.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "records/types.hpp"
#include "rt/async_mutex.hpp"
#include "rt/notify.hpp"
#include "rt/rw_lock.hpp"
#include "rt/task.hpp"
#include "torrent/provider/ttl_cache.hpp"

namespace velmora_anime::torrent::provider {

// The search behind a cache miss: search_all_providers in the program.
using SourceSearch = std::function<rt::Task<std::vector<TorrentSource>>(
    std::string preferred_quality, std::string preferred_group, std::string preferred_language, Anime anime,
    uint32_t episode)>;

std::string discovery_key(uint32_t anime_id, uint32_t episode, std::string_view preferred_group,
                          std::string_view preferred_language);

// The result cache and the table of searches under way. The program has one (discover_sources);
// it must outlive every call and the clean-up tasks its calls spawn.
class SourceDiscovery {
 public:
  explicit SourceDiscovery(SourceSearch search);

  rt::Task<std::vector<TorrentSource>> discover(std::string preferred_quality, std::string preferred_group,
                                                std::string preferred_language, Anime anime, uint32_t episode,
                                                bool force);

  // Ends the search under `key`: removes it and wakes its waiters, at once when the table is free,
  // else in a detached task on `ex`. Never waits.
  void inflight_guard_drop(const std::string& key, const rt::Executor& ex);

  // Entries held, fresh or not.
  rt::Task<size_t> cached_entries();

 private:
  struct Preferences {
    std::string quality, group, language;
  };
  // A cached answer (re-ranked), or none when this caller now leads the search for `key`.
  rt::Task<std::optional<std::vector<TorrentSource>>> join_or_lead(const std::string& key, const Anime& anime,
                                                                   uint32_t episode, const Preferences& prefs);
  rt::Task<std::vector<TorrentSource>> search_and_store(const std::string& key, const Preferences& prefs,
                                                        const Anime& anime, uint32_t episode);
  rt::Task<std::optional<std::vector<TorrentSource>>> cached(const std::string& key);
  rt::Task<void> store(std::string key, std::vector<TorrentSource> sources);
  rt::Task<void> release_later(std::string key);

  SourceSearch search_;
  rt::AsyncRwLock cache_lock_;
  TtlCache<std::string, std::vector<TorrentSource>> cache_;  // guarded by cache_lock_
  rt::AsyncMutex inflight_lock_;
  std::unordered_map<std::string, std::shared_ptr<rt::Notify>> inflight_;  // guarded by inflight_lock_
};

// The program's discovery, searching every provider.
SourceDiscovery& source_discovery();

rt::Task<std::vector<TorrentSource>> discover_sources(std::string preferred_quality, std::string preferred_group,
                                                      std::string preferred_language, Anime anime, uint32_t episode,
                                                      bool force);

}  // namespace velmora_anime::torrent::provider
