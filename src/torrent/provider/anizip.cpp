/*
 * Fetches a show's AniZip mapping and keeps it in `AniZipState`: the ids for an hour, and
 * per-episode maps of absolute numbers and season pairs. In `fetch_anizip_mappings` one task per
 * id becomes the fetcher while others wait for its signal and then look in the cache again. The
 * fetcher stores ids, then episodes, and on leaving releases the id and wakes the waiters. The two
 * episode lookups only read the maps and send nothing, so a fetch has to come first for them to
 * give more than plain fallbacks.
 */
#include "torrent/provider/anizip.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "torrent/provider/debrid_promotion.hpp"
#include "torrent/provider/provider_http.hpp"
#include "rt/spawn.hpp"
#include "rt/time.hpp"

namespace velmora_anime::torrent::provider {

namespace {

using namespace std::chrono_literals;

constexpr auto kMappingsTtl = 3600s;
constexpr size_t kEpisodeCacheCapacity = 128;
constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();

// The test subtracts instead of adding, so it cannot wrap itself; a sum past the maximum stays at
// the maximum.
uint32_t anizip_saturating_add(uint32_t a, uint32_t b) { return a > kMax - b ? kMax : a + b; }

// The waiting form of the release, for when the lock is taken. The entry is erased before the
// signal, so a woken waiter finds the id free and can become the next fetcher.
rt::Task<void> anizip_inflight_cleanup_task(AniZipState* state, uint32_t id) {
  auto guard = co_await state->inflight_lock.lock();
  auto it = state->inflight.find(id);
  if (it != state->inflight.end()) {
    auto signal = std::move(it->second);
    state->inflight.erase(it);
    signal->notify_waiters();
  }
}

// Releases the fetcher's id on every way out, cancellation included.
class InflightRelease {
 public:
  // Keeps the executor because the destructor, which may have to spawn the cleanup task, cannot
  // await one. Copying is deleted so that an id is released once.
  InflightRelease(AniZipState& state, uint32_t id, rt::Executor ex) : state_(&state), id_(id), ex_(std::move(ex)) {}
  InflightRelease(const InflightRelease&) = delete;
  InflightRelease& operator=(const InflightRelease&) = delete;
  ~InflightRelease() { anizip_inflight_release(*state_, id_, ex_); }

 private:
  AniZipState* state_;
  uint32_t id_;
  rt::Executor ex_;
};

// Full episode cache, new id: keep 95 ids (in the map's own order), then insert.
template <class Map, class Value>
void store_episode_map(Map& cache, uint32_t id, Value map) {
  // Replacing the map of an id already present does not grow the cache, so it evicts nothing.
  if (cache.size() >= kEpisodeCacheCapacity && !cache.count(id)) {
    for (auto key : anizip_cache_evict_keys(cache)) cache.erase(key);
  }
  cache.insert_or_assign(id, std::move(map));
}

}  // namespace

AniZipState& anizip_state() {
  static AniZipState& state = *new AniZipState();  // outlives every task that may still use it
  return state;
}

void anizip_inflight_release(AniZipState& state, uint32_t id, const rt::Executor& ex) {
  // Called from a destructor, which cannot suspend, so the lock is only tried here; if it is held,
  // a detached task waits for it instead.
  if (auto guard = state.inflight_lock.try_lock()) {
    auto it = state.inflight.find(id);
    if (it != state.inflight.end()) {
      auto signal = std::move(it->second);
      state.inflight.erase(it);
      signal->notify_waiters();
    }
    return;
  }
  rt::spawn_detached(ex, anizip_inflight_cleanup_task(&state, id));
}

rt::Task<rt::Result<AniZipResponse>> request_anizip(rt::http::Client client, uint32_t id) {
  auto request = rt::http::Request::get(fmt::format("{}?anilist_id={}", kAniZipEndpoint, id));
  auto sent = co_await send_provider_request(std::move(client), std::move(request), true);
  if (!sent) co_return std::move(sent).error();
  auto decoded = decode_anizip_response(sent->body);
  if (!decoded) co_return reply_decode_error(decoded.error());
  co_return decoded;
}

rt::Task<void> store_anizip_mappings(uint32_t id, std::optional<AniZipMappings> mappings, AniZipState& state) {
  auto guard = co_await state.id_lock.write();
  // The time is read after the lock is gained, so waiting for it does not shorten the hour. Absent
  // mappings are stored too, which spares asking again for a show that has none.
  const rt::Instant now = co_await rt::now();
  state.ids.insert(id, std::move(mappings), kMappingsTtl, now);
}

rt::Task<rt::Result<std::optional<AniZipMappings>>> fetch_anizip_mappings(rt::http::Client client, uint32_t id,
                                                                          AniZipState& state) {
  // Each waiter starts over after its signal. If the fetcher failed, the cache is still empty and
  // one of the waiters takes over the request.
  for (;;) {
    {
      auto read = co_await state.id_lock.read();
      const rt::Instant now = co_await rt::now();
      if (const auto* cached = state.ids.fresh(id, now)) co_return *cached;
    }
    auto guard = co_await state.inflight_lock.lock();
    auto it = state.inflight.find(id);
    if (it == state.inflight.end()) {
      state.inflight.emplace(id, std::make_shared<rt::Notify>());
      guard.unlock();
      break;
    }
    // This shared pointer keeps the signal alive after the release has erased the map entry.
    auto signal = it->second;
    auto armed = signal->arm();  // before unlocking, so the release cannot slip past
    guard.unlock();
    co_await armed.wait();
  }

  auto ex = co_await rt::asio::this_coro::executor;
  // Must stand before the request: without it an error or cancellation would leave the id claimed
  // and its waiters asleep.
  InflightRelease release(state, id, ex);
  auto reply = co_await request_anizip(std::move(client), id);
  if (!reply) co_return std::move(reply).error();
  // Stored before `release` is destroyed, so that woken waiters find the entry and send no
  // request. The mappings are copied because they are also returned.
  co_await store_anizip_mappings(id, reply->mappings, state);
  co_await anizip_cache_access(std::move(reply->episodes), id, state);
  co_return reply->mappings;
}

rt::Task<void> anizip_cache_access(AniZipEpisodes episodes, uint32_t id, AniZipState& state) {
  std::map<uint32_t, uint32_t> absolute;
  std::map<uint32_t, SeasonEpisode> season;
  for (const auto& [key, e] : episodes) {
    // The number from the key comes first, `episodeNumber` only when the key gives none. Entries
    // without a number, or with 0, are skipped.
    auto n = anizip_episode_key(key);
    if (!n) n = e.episodeNumber;
    if (!n || *n == 0) continue;
    if (e.absoluteEpisodeNumber && *e.absoluteEpisodeNumber != 0) absolute[*n] = *e.absoluteEpisodeNumber;
    if (e.seasonNumber && e.episodeNumber && *e.seasonNumber != 0 && *e.episodeNumber != 0)
      season[*n] = {*e.seasonNumber, *e.episodeNumber};
  }
  // An empty result is not stored, so an earlier map of this id stays in place.
  if (!absolute.empty()) {
    auto guard = co_await state.absolute_lock.write();
    store_episode_map(state.absolute, id, std::move(absolute));
  }
  if (!season.empty()) {
    auto guard = co_await state.season_lock.write();
    store_episode_map(state.season, id, std::move(season));
  }
}

rt::Task<std::vector<uint32_t>> anizip_episode_candidates(uint32_t id, uint32_t episode, AniZipState& state) {
  std::vector<uint32_t> list{episode};
  auto guard = co_await state.absolute_lock.read();
  auto it = state.absolute.find(id);
  if (it == state.absolute.end()) co_return list;
  const auto& map = it->second;
  std::optional<uint32_t> a;
  if (auto hit = map.find(episode); hit != map.end()) {
    a = hit->second;
  } else if (!map.empty()) {
    const auto& [k, abs] = *map.rbegin();
    // Past the last known episode the offset is carried on: if the map ends with 12 as absolute
    // 24, episode 13 gives 25 and the list {13, 25}. A gap inside the map gets no guess, nor does
    // a show whose last absolute number is not above its own.
    if (k < episode && k < abs) a = anizip_saturating_add(abs, episode - k);
  }
  if (a && *a != episode) list.push_back(*a);
  co_return list;
}

// Without a map the episode counts as season 1. If the map ends with 24 as season 2 episode 12,
// then 26 becomes season 2 episode 14.
rt::Task<SeasonEpisode> anizip_season_episode(uint32_t id, uint32_t episode, AniZipState& state) {
  auto guard = co_await state.season_lock.read();
  auto it = state.season.find(id);
  if (it == state.season.end() || it->second.empty()) co_return SeasonEpisode{1, episode};
  const auto& map = it->second;
  if (auto hit = map.find(episode); hit != map.end()) co_return hit->second;
  const auto& [k, pair] = *map.rbegin();
  // A gap below the last key keeps its own number in the last season; this also keeps the unsigned
  // subtraction below from wrapping.
  if (episode < k) co_return SeasonEpisode{pair.first, episode};
  co_return SeasonEpisode{pair.first, anizip_saturating_add(pair.second, episode - k)};
}

rt::Task<bool> anizip_mappings_fresh(uint32_t id, AniZipState& state) {
  auto guard = co_await state.id_lock.read();
  const rt::Instant now = co_await rt::now();
  co_return state.ids.fresh(id, now) != nullptr;
}

}  // namespace velmora_anime::torrent::provider
