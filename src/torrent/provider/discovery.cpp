/*
 * Answers a source search from a short-lived cache, by waiting for the same search already under
 * way, or by running it. An unforced discover goes through join_or_lead, which loops until it has
 * a cached answer or has registered the key and so become the leader. The leader searches, stores
 * the result and only then releases the key; its waiters wake and look in the cache again, so
 * releasing first could make one of them repeat the search. The cache and the in-flight table have
 * separate locks, not held together.
 */
#include "torrent/provider/discovery.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <utility>

#include "rt/spawn.hpp"
#include "rt/text.hpp"
#include "rt/time.hpp"
#include "torrent/provider/anizip.hpp"
#include "torrent/provider/provider_search.hpp"
#include "torrent/provider/source_ranking.hpp"
#include "torrent/provider/unicode_text.hpp"

namespace velmora_anime::torrent::provider {

namespace {

using namespace std::chrono_literals;

constexpr auto kFoundTtl = 300s;
constexpr auto kNothingTtl = 25s;  // a search that failed for an outage is retried soon

// Held by the caller that leads a search; releasing it (also when that caller is cancelled)
// wakes the callers waiting for the same key.
class InflightGuard {
 public:
  // A null `owner` makes a guard that releases nothing, as a forced search needs.
  InflightGuard(SourceDiscovery* owner, std::string key, rt::Executor ex)
      : owner_(owner), key_(std::move(key)), ex_(std::move(ex)) {}
  // A copy would release the key twice, and the second time could remove the entry of a later
  // leader.
  InflightGuard(const InflightGuard&) = delete;
  InflightGuard& operator=(const InflightGuard&) = delete;
  ~InflightGuard() { release(); }
  void release() {
    // The exchange clears the owner first, so the destructor does nothing after an explicit
    // release.
    if (owner_ != nullptr) std::exchange(owner_, nullptr)->inflight_guard_drop(key_, ex_);
  }

 private:
  SourceDiscovery* owner_;
  std::string key_;
  // Kept because a destructor cannot await to find its executor.
  rt::Executor ex_;
};

rt::Task<std::vector<TorrentSource>> search_every_provider(std::string q, std::string g, std::string l, Anime anime,
                                                           uint32_t episode) {
  // Started before the await: inside a co_await expression g++ 12 once released the provider table
  // of a defaulted SearchEnv one time too many, freeing it while the search still used it.
  auto searching =
      search_all_providers(std::move(q), std::move(g), std::move(l), std::move(anime), episode, SearchEnv{});
  auto found = co_await std::move(searching);
  co_return found;
}

}  // namespace

// Id 21, episode 3, group "ABC" and language "EN" give "21:3:abc:en". Searches that differ only in
// letter case or in quality share one entry.
std::string discovery_key(uint32_t anime_id, uint32_t episode, std::string_view preferred_group,
                          std::string_view preferred_language) {
  return fmt::format("{}:{}:{}:{}", anime_id, episode, rt::text::ascii_lower(preferred_group),
                     rt::text::ascii_lower(preferred_language));
}

SourceDiscovery::SourceDiscovery(SourceSearch search) : search_(std::move(search)) {}

rt::Task<std::optional<std::vector<TorrentSource>>> SourceDiscovery::cached(const std::string& key) {
  auto guard = co_await cache_lock_.read();
  const rt::Instant now = co_await rt::now();
  // Returns a copy, so the caller can reorder it after the lock is gone without touching the
  // cached list.
  if (const auto* hit = cache_.fresh(key, now)) co_return *hit;
  co_return std::nullopt;
}

rt::Task<void> SourceDiscovery::store(std::string key, std::vector<TorrentSource> sources) {
  const rt::Duration ttl = sources.empty() ? rt::Duration(kNothingTtl) : rt::Duration(kFoundTtl);
  auto guard = co_await cache_lock_.write();
  // Read once the lock is held, so time spent waiting for it does not shorten the entry's life.
  const rt::Instant now = co_await rt::now();
  cache_.insert(std::move(key), std::move(sources), ttl, now);
}

rt::Task<size_t> SourceDiscovery::cached_entries() {
  auto guard = co_await cache_lock_.read();
  co_return cache_.size();
}

// Reached from a destructor, which cannot await, so the lock is only tried. If it is taken, a
// detached task finishes the job; until that runs the key stays registered and newcomers that miss
// the cache keep waiting on it.
void SourceDiscovery::inflight_guard_drop(const std::string& key, const rt::Executor& ex) {
  if (auto guard = inflight_lock_.try_lock()) {
    auto it = inflight_.find(key);
    if (it != inflight_.end()) {
      // Moved out first, as erasing the entry destroys the table's pointer to the signal.
      auto signal = std::move(it->second);
      inflight_.erase(it);
      signal->notify_waiters();
    }
    return;
  }
  rt::spawn_detached(ex, release_later(key));
}

// Takes the key by value because the guard that owned it may be gone when this runs. The
// SourceDiscovery itself must still exist then.
rt::Task<void> SourceDiscovery::release_later(std::string key) {
  auto guard = co_await inflight_lock_.lock();
  auto it = inflight_.find(key);
  if (it == inflight_.end()) co_return;
  auto signal = std::move(it->second);
  inflight_.erase(it);
  signal->notify_waiters();
}

// None means the caller now leads and must release the key, or later callers would wait on it
// without end.
rt::Task<std::optional<std::vector<TorrentSource>>> SourceDiscovery::join_or_lead(const std::string& key,
                                                                                    const Anime& anime,
                                                                                    uint32_t episode,
                                                                                    const Preferences& prefs) {
  for (;;) {
    auto hit = co_await cached(key);
    if (hit) {
      // An empty list is an answer too: for 25 s it spares a new search unless one is forced.
      if (hit->empty()) co_return hit;
      // Re-ranked for this caller: the key does not carry the preferred quality.
      const auto wanted = co_await anizip_episode_candidates(anime.id, episode);
      rank_sources(*hit, &anime, wanted, prefs.quality, prefs.group, prefs.language);
      co_return hit;
    }
    auto lock = co_await inflight_lock_.lock();
    auto it = inflight_.find(key);
    if (it == inflight_.end()) {
      inflight_.emplace(key, std::make_shared<rt::Notify>());
      co_return std::nullopt;  // leading; the lock goes with this frame
    }
    // A shared pointer of its own keeps the signal alive after the leader has erased the entry.
    auto signal = it->second;
    auto armed = signal->arm();  // registered before the lock goes, so no release is missed
    lock.unlock();
    // Waking promises no result. If the leader was cancelled before storing, the cache misses
    // again, the first waiter to take the lock leads, and the others wait on its new signal.
    co_await armed.wait();
  }
}

rt::Task<std::vector<TorrentSource>> SourceDiscovery::discover(std::string preferred_quality,
                                                               std::string preferred_group,
                                                               std::string preferred_language, Anime anime,
                                                               uint32_t episode, bool force) {
  const std::string key = discovery_key(anime.id, episode, preferred_group, preferred_language);
  const Preferences prefs{std::move(preferred_quality), std::move(preferred_group), std::move(preferred_language)};
  auto ex = co_await rt::asio::this_coro::executor;
  // Forcing skips both the cache and the wait, but the result is still stored and serves later
  // callers.
  if (!force) {
    auto answered = co_await join_or_lead(key, anime, episode, prefs);
    if (answered) co_return std::move(*answered);
  }
  // A forced search registers no key: concurrent callers do not join it.
  InflightGuard leading(force ? nullptr : this, key, ex);
  auto found = co_await search_and_store(key, prefs, anime, episode);
  // If the search throws or is cancelled before this point, the guard's destructor releases the
  // key instead.
  leading.release();
  co_return found;
}

rt::Task<std::vector<TorrentSource>> SourceDiscovery::search_and_store(const std::string& key,
                                                                       const Preferences& prefs,
                                                                       const Anime& anime, uint32_t episode) {
  auto searching = search_(prefs.quality, prefs.group, prefs.language, anime, episode);
  auto found = co_await std::move(searching);
  // Stores a copy, since the same list is also returned. An empty result is stored as well, with
  // the shorter lifetime.
  co_await store(key, found);
  co_return found;
}

SourceDiscovery& source_discovery() {
  // Built once, even if several threads get here first together. Since it stays alive, a detached
  // release_later can still use it.
  static SourceDiscovery& discovery = *new SourceDiscovery(&search_every_provider);  // never freed
  return discovery;
}

rt::Task<std::vector<TorrentSource>> discover_sources(std::string preferred_quality, std::string preferred_group,
                                                      std::string preferred_language, Anime anime, uint32_t episode,
                                                      bool force) {
  auto found = co_await source_discovery().discover(std::move(preferred_quality), std::move(preferred_group),
                                                    std::move(preferred_language), std::move(anime), episode, force);
  co_return found;
}

}  // namespace velmora_anime::torrent::provider
