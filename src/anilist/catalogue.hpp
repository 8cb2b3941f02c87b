#pragma once
// The public catalogue: the trending, seasonal and airing pages and the details of one show. Each
// answers from a live cache entry of its key unless `bypass` is set, and stores what it fetched
// under that key (an empty page too). A failure is the transport's error unchanged and stores
// nothing. The program's own callers always set `bypass`, so a refresh fetches and renews.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "anilist/client_fwd.hpp"
#include "records/types.hpp"
#include "rt/result.hpp"
#include "rt/task.hpp"

namespace velmora_anime::anilist {

// Key "trending:{page}:{per_page}".
rt::Task<rt::Result<std::vector<Anime>>> anilist_trending_page(AniListClient client, uint32_t page,
                                                               uint32_t per_page, bool bypass);

// Key "seasonal:{SEASON}:{year}:{page}:{per_page}", the season trimmed and upper-cased. A page
// without shows falls back to trending page 1 of the same size (stored under both keys); when
// that fails, its error is returned and neither key changes.
rt::Task<rt::Result<std::vector<Anime>>> anilist_seasonal_page(AniListClient client, std::string season,
                                                               int32_t season_year, uint32_t page,
                                                               uint32_t per_page, bool bypass);

// Key "airing:{page}:{per_page}" (no time in it). Asks for airings after the current wall-clock
// second of the calling task's run time; entries without a show and adult shows are left out.
rt::Task<rt::Result<std::vector<Anime>>> anilist_airing_page(AniListClient client, uint32_t page,
                                                             uint32_t per_page, bool bypass);

// Key "details:{id}", cached as a single show.
rt::Task<rt::Result<Anime>> anilist_media_details(AniListClient client, uint32_t id, bool bypass);

// The season as sent and keyed: Unicode white space trimmed, Unicode upper case.
std::string prepare_season(std::string_view season);

}  // namespace velmora_anime::anilist
