/*
 * Fetches pages of shows and single shows from AniList through the shared reply cache. Each fetch
 * builds a key from its arguments, tries the cache unless told to bypass it, posts its query,
 * converts the reply to the program's own records and stores them before returning. An error
 * leaves the coroutine ahead of the store, so an older entry survives a failed refresh. The
 * seasonal fetch can call the trending one, which then does its own lookup and store.
 */
#include "anilist/catalogue.hpp"

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "anilist/client.hpp"
#include "anilist/media_convert.hpp"
#include "anilist/queries.hpp"
#include "rt/text.hpp"
#include "rt/time.hpp"
#include "text/display_text.hpp"

namespace velmora_anime::anilist {

// The same result serves as cache key and query variable, so " winter" and "WINTER" share one
// entry.
std::string prepare_season(std::string_view season) { return rt::text::unicode_upper(rt::text::trim(season)); }

rt::Task<rt::Result<std::vector<Anime>>> anilist_trending_page(AniListClient client, uint32_t page,
                                                               uint32_t per_page, bool bypass) {
  std::string key = "trending:" + std::to_string(page) + ":" + std::to_string(per_page);
  // The bypass skips the lookup alone; the store further down still runs and renews the entry for
  // later readers.
  if (!bypass) {
    if (auto hit = co_await anilist_cache_get(client, key); hit) co_return std::move(*hit);
  }
  Variables vars = {{"page", page}, {"perPage", per_page}};
  auto reply = co_await anilist_graphql_post<PageData>(client, kTrendingQuery, vars);
  if (!reply) co_return std::move(reply).error();
  auto list = media_list_to_anime(std::move(reply->Page.media));
  // The list is passed as a copy because it is still needed for the return value.
  co_await anilist_cache_put(client, std::move(key), list);
  co_return list;
}

rt::Task<rt::Result<std::vector<Anime>>> anilist_seasonal_page(AniListClient client, std::string season,
                                                               int32_t season_year, uint32_t page,
                                                               uint32_t per_page, bool bypass) {
  const std::string prepared = prepare_season(season);
  std::string key = "seasonal:" + prepared + ":" + std::to_string(season_year) + ":" +
                    std::to_string(page) + ":" + std::to_string(per_page);
  if (!bypass) {
    if (auto hit = co_await anilist_cache_get(client, key); hit) co_return std::move(*hit);
  }
  Variables vars = {{"season", prepared}, {"seasonYear", season_year}, {"page", page}, {"perPage", per_page}};
  auto reply = co_await anilist_graphql_post<PageData>(client, kSeasonalQuery, vars);
  if (!reply) co_return std::move(reply).error();
  auto list = media_list_to_anime(std::move(reply->Page.media));
  if (list.empty()) {
    // Early in a season AniList may list nothing yet; the home row shows trending instead.
    auto fallback = co_await anilist_trending_page(client, 1, per_page, bypass);
    if (!fallback) co_return std::move(fallback).error();
    // Unless `bypass` is set, these shows may come from the trending entry. Storing them under the
    // seasonal key starts a new time to live there.
    list = std::move(*fallback);
  }
  co_await anilist_cache_put(client, std::move(key), list);
  co_return list;
}

rt::Task<rt::Result<std::vector<Anime>>> anilist_airing_page(AniListClient client, uint32_t page,
                                                             uint32_t per_page, bool bypass) {
  std::string key = "airing:" + std::to_string(page) + ":" + std::to_string(per_page);
  if (!bypass) {
    if (auto hit = co_await anilist_cache_get(client, key); hit) co_return std::move(*hit);
  }
  // Wall-clock time, since AniList compares it with airing times; cache expiry uses the monotonic
  // clock instead. As the key holds no time, a cached page can still list episodes that aired
  // after it was fetched.
  const auto since_epoch = (co_await rt::system_now()).time_since_epoch();
  const int64_t now_secs =
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  Variables vars = {{"page", page}, {"perPage", per_page}, {"airingAtGreater", now_secs}};
  auto reply = co_await anilist_graphql_post<AiringPageData>(client, kAiringQuery, vars);
  if (!reply) co_return std::move(reply).error();
  auto list = airing_entries_to_anime(std::move(reply->Page.airingSchedules));
  co_await anilist_cache_put(client, std::move(key), list);
  co_return list;
}

rt::Task<rt::Result<Anime>> anilist_media_details(AniListClient client, uint32_t id, bool bypass) {
  std::string key = "details:" + std::to_string(id);
  if (!bypass) {
    // The single-show calls must be used for lookup and store alike: a lookup for a list would
    // miss an entry holding one show.
    if (auto hit = co_await anilist_cache_get_single(client, key); hit) co_return std::move(*hit);
  }
  Variables vars = {{"id", id}};
  auto reply = co_await anilist_graphql_post<MediaData>(client, kDetailsQuery, vars);
  if (!reply) co_return std::move(reply).error();
  Anime anime = anime_from_media_dto(std::move(reply->Media));
  co_await anilist_cache_put_single(client, std::move(key), anime);
  co_return anime;
}

}  // namespace velmora_anime::anilist
