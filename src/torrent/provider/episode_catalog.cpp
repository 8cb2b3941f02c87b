/*
 * Builds a show's episode list from two services: rows come from the AniZip reply, then Jikan's
 * flags are laid over them by episode number. load_episode_catalog drives the steps in order:
 * request, refresh of the AniZip caches, sorted rows, latest episode, flags. Flags sit in a
 * process-wide cache behind an async read/write lock, which is not held while Jikan pages are
 * fetched. Without an AniZip reply there is no catalogue, while a Jikan failure leaves the
 * affected flags false.
 */
#include "torrent/provider/episode_catalog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "anilist/jikan.hpp"
#include "net/http_clients.hpp"
#include "rt/log.hpp"
#include "rt/text.hpp"
#include "rt/time.hpp"
#include "torrent/provider/anizip.hpp"
#include "torrent/provider/provider_http.hpp"
#include "torrent/provider/unicode_text.hpp"

namespace velmora_anime::torrent::provider {

namespace {

using namespace std::chrono_literals;

constexpr auto kFlagsTtl = 21600s;
// Applies to one page; pages are fetched one after another, so three of them add at most 7.5 s to
// a catalogue load.
constexpr auto kJikanPageLimit = 2500ms;
constexpr uint32_t kJikanPages = 3;

std::vector<CatalogEpisode> catalog_rows(const AniZipEpisodes& episodes) {
  std::vector<CatalogEpisode> rows;
  for (const auto& [key, e] : episodes) {
    auto n = anizip_episode_key(key);
    if (!n || *n == 0) continue;  // specials ("S1") have no row
    CatalogEpisode row;
    row.episode = *n;
    for (const char* lang : {"en", "x-jat", "ja"}) {
      auto it = e.title.find(lang);
      if (it == e.title.end()) continue;
      auto t = rt::text::trim(it->second);
      if (!t.empty()) row.title = std::string(t);
      break;  // a blank title in the first language found is no title
    }
    // The date may come under either spelling; `airdate` wins when both are set.
    row.air_date = e.airdate ? e.airdate : e.airDate;
    rows.push_back(std::move(row));
  }
  // load_episode_catalog takes the last row as the highest episode, so the order must be numeric,
  // whatever order the keys came in.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.episode < b.episode; });
  return rows;
}

// One page; none ends the page loop (transport, time limit, status, body).
rt::Task<std::optional<anilist::JikanEpResp>> jikan_page(uint32_t mal_id, uint32_t page) {
  auto request = rt::http::Request::get(fmt::format("{}/v4/anime/{}/episodes?page={}", kJikanEndpoint, mal_id, page));
  auto sending = send_provider_request(provider_client(), std::move(request), false);
  auto sent = co_await rt::timeout(kJikanPageLimit, std::move(sending));
  // Two layers can fail: `sent` is empty when the time limit ran out, `*sent` when the request
  // itself failed.
  if (!sent || !*sent) co_return std::nullopt;
  const auto& response = **sent;
  if (!response.is_success()) co_return std::nullopt;
  auto decoded = anilist::decode_jikan_episode_page(response.body);
  if (!decoded) co_return std::nullopt;
  co_return std::move(*decoded);
}

rt::Task<JikanFlags> jikan_flags(uint32_t mal_id) {
  auto& cache = jikan_flag_cache();
  {
    auto read = co_await cache.lock.read();
    const rt::Instant now = co_await rt::now();
    // `cached` points into the cache, so the flags are copied out while the read lock is still
    // held.
    if (const auto* cached = cache.flags.fresh(mal_id, now)) co_return *cached;
  }
  JikanFlags flags;
  for (uint32_t page = 1; page <= kJikanPages; ++page) {
    auto reply = co_await jikan_page(mal_id, page);
    // Flags from earlier pages are kept: if page 2 fails, those of page 1 are still stored and
    // returned.
    if (!reply) break;
    for (const auto& ep : reply->data) {
      // An episode missing from the map is neither filler nor recap. `ep.mal_id` serves as the
      // episode number here, matched against `row.episode` later.
      if (ep.filler || ep.recap) flags[ep.mal_id] = {ep.filler, ep.recap};
    }
    if (!anilist::jikan_has_next_page(*reply)) break;
  }
  auto write = co_await cache.lock.write();
  const rt::Instant now = co_await rt::now();
  cache.flags.insert(mal_id, flags, kFlagsTtl, now);
  co_return flags;
}

}  // namespace

JikanFlagCache& jikan_flag_cache() {
  static JikanFlagCache& cache = *new JikanFlagCache();  // outlives every task that may still use it
  return cache;
}

rt::Task<std::optional<EpisodeCatalog>> load_episode_catalog(bool load, uint32_t id) {
  if (!load) co_return std::nullopt;
  auto client = provider_client();
  auto reply = co_await request_anizip(std::move(client), id);
  if (!reply) {
    rt::log::debug("velmora_anime::ui", "AniZip catalog unavailable for id={}: {}", id, reply.error().chain());
    co_return std::nullopt;
  }
  // Copied, not moved out, because the reply's mappings and episodes are read again below.
  auto mappings = reply->mappings;
  co_await store_anizip_mappings(id, std::move(mappings));
  auto episodes = reply->episodes;
  co_await anizip_cache_access(std::move(episodes), id);

  EpisodeCatalog catalog;
  catalog.episodes = catalog_rows(reply->episodes);
  std::optional<uint32_t> last;
  if (!catalog.episodes.empty()) last = catalog.episodes.back().episode;
  if (last && reply->episodeCount) {
    catalog.latest_episode = std::max(*last, *reply->episodeCount);
  } else {
    // With one of the two missing the other is used; with neither, the latest episode stays
    // unknown.
    catalog.latest_episode = last ? last : reply->episodeCount;
  }

  if (reply->mappings && reply->mappings->mal_id) {
    const auto flags = co_await jikan_flags(*reply->mappings->mal_id);
    for (auto& row : catalog.episodes) {
      auto it = flags.find(row.episode);
      if (it == flags.end()) continue;
      row.filler = it->second.first;
      row.recap = it->second.second;
    }
  }
  catalog.loaded_at = co_await rt::now();
  co_return catalog;
}

}  // namespace velmora_anime::torrent::provider
