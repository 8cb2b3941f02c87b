/*
 * Coroutines that ask AniList for data and report to the interface through messages. Each public
 * task builds its variables, awaits the reply, converts it to the application's records and sends
 * exactly one message, whether it succeeds or fails. The tasks return nothing, so that message is
 * the only way a caller's side learns the outcome. Client, strings and sender are taken by value
 * because a coroutine can outlive the caller's arguments.
 */
#include "tasks/anilist_tasks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "anilist/browse.hpp"
#include "anilist/catalogue.hpp"
#include "anilist/client.hpp"
#include "anilist/media_convert.hpp"
#include "anilist/queries.hpp"
#include "anilist/records.hpp"
#include "rt/log.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"

namespace velmora_anime::tasks {
namespace {

constexpr std::string_view kAnilistTasksUiTarget = "velmora_anime::ui";

constexpr std::string_view kListEntryMutation = R"gql(
mutation ($mediaId: Int, $status: MediaListStatus, $scoreRaw: Int, $progress: Int) {
  SaveMediaListEntry(mediaId: $mediaId, status: $status, scoreRaw: $scoreRaw, progress: $progress) {
    status
    score(format: POINT_10_DECIMAL)
    progress
  }
}
)gql";

constexpr uint32_t kLatestRow = 18;
constexpr int64_t kDay = 86400;

rt::Task<int64_t> unix_now() {
  const auto since_epoch = (co_await rt::system_now()).time_since_epoch();
  co_return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

std::vector<LatestRelease> to_latest(std::vector<anilist::AiringScheduleEntryDto>&& entries,
                                     std::optional<size_t> max_count) {
  std::vector<LatestRelease> out;
  for (auto& r : anilist::airing_entries_to_releases(std::move(entries), max_count)) {
    out.push_back(LatestRelease{std::move(r.anime), r.airing_at, r.episode});
  }
  return out;
}

// An absent catalogue stays absent, which lets refresh_details_task tell "no catalogue" from one
// without dates. Only episodes with an air date become rows, so rows can be shorter than the
// catalogue; total comes from latest_episode, not from a count.
std::optional<EpisodeDates> to_dates(std::optional<torrent::provider::EpisodeCatalog> catalogue) {
  if (!catalogue) return std::nullopt;
  EpisodeDates dates;
  for (const auto& e : catalogue->episodes) {
    if (e.air_date) dates.rows.push_back(DatedEpisode{*e.air_date, e.episode});
  }
  dates.total = catalogue->latest_episode;
  // Moved last, since the loop above still reads the episodes.
  dates.catalogue = std::move(catalogue->episodes);
  return dates;
}

}  // namespace

// Turns a score out of 10 into the 0 to 100 integer sent as scoreRaw: 7.5 gives 75, 8.25 gives
// 82.5 and rounds to 83, and 12 is clamped to 100. A score of 0 is a value and gets sent; only
// absent, negative or NaN scores give nothing.
std::optional<int> score_raw(std::optional<float> score) {
  // The negated comparison also catches NaN, for which >= is false; testing for < 0 would let it
  // through.
  if (!score || !(*score >= 0.0f)) return std::nullopt;
  const long raw = std::lround(static_cast<double>(*score) * 10.0);
  return static_cast<int>(std::clamp(raw, 0L, 100L));
}

rt::Task<void> save_list_entry_task(anilist::AniListClient client, std::string token, uint32_t media_id,
                                    std::string status, std::optional<float> score, UiSender ui) {
  anilist::Variables vars = anilist::Variables::object();
  vars["mediaId"] = media_id;
  // An empty status or unusable score is left out of the variables altogether, which GraphQL
  // treats differently from sending null.
  if (!status.empty()) vars["status"] = status;
  if (auto raw = score_raw(score)) vars["scoreRaw"] = *raw;
  auto r = co_await anilist::anilist_graphql_post_authed<anilist::list_entry_save::Resp>(std::move(client), std::move(token),
                                                                                        kListEntryMutation, vars);
  if (!r) {
    ui.send(msg::ListEntrySaved{media_id, r.error().message});
    co_return;
  }
  // The mutation asks for the score as POINT_10_DECIMAL, so it comes back out of 10 although it
  // was sent out of 100. Fields missing from the reply become "CURRENT", 0 and 0.
  auto& e = r->SaveMediaListEntry;
  ui.send(msg::ListEntrySaved{
      media_id, msg::SavedListEntry{ListEntry{e.status.value_or("CURRENT"), e.score.value_or(0.0f)}, e.progress.value_or(0)}});
}

rt::Task<void> latest_releases_task(anilist::AniListClient client, UiSender ui) {
  const int64_t now = co_await unix_now();
  // Requests min(18 * 2, 50) = 36 entries from the last seven days, twice what the row takes,
  // which leaves spares if the conversion drops some.
  anilist::Variables vars = {{"page", 1}, {"perPage", std::min<uint32_t>(kLatestRow * 2, 50)},
                             {"airingAtGreater", now - 7 * kDay}, {"airingAtLesser", now + 1}};
  auto reply = co_await anilist::anilist_graphql_post<anilist::AiringPageData>(std::move(client), anilist::kLatestQuery, vars);
  if (!reply) {
    // The reason goes only to the log; the message to the interface carries no text.
    rt::log::log(rt::log::Level::warn, kAnilistTasksUiTarget, "Latest releases refresh failed: {}", reply.error().message);
    ui.send(msg::LatestReleasesFailed{});
    co_return;
  }
  ui.send(msg::LatestReleases{to_latest(std::move(reply->Page.airingSchedules), kLatestRow)});
}

rt::Task<void> calendar_task(anilist::AniListClient client, UiSender ui) {
  const int64_t now = co_await unix_now();
  std::vector<Anime> shows;
  // Keyed by show and episode, so a show with two episodes in the window is listed twice, while a
  // schedule entry repeated across pages is taken once.
  std::set<std::pair<uint32_t, uint32_t>> taken;  // (show, episode)
  for (int page = 1; page <= 2; ++page) {
    // The window runs from six hours ago (86400 / 4 = 21600 s) to seven days ahead. Two pages of
    // 50 cap the calendar at 100 entries.
    anilist::Variables vars = {{"page", page}, {"perPage", 50}, {"airingAtGreater", now - kDay / 4},
                               {"airingAtLesser", now + 7 * kDay}};
    // The client is copied here, not moved, because the second round needs it again.
    auto reply = co_await anilist::anilist_graphql_post<anilist::AiringPageData>(client, anilist::kCalendarQuery, vars);
    if (!reply) {
      // A failure on the second page also discards the shows of the first; the calendar is
      // delivered whole or as an error.
      ui.send(msg::CalendarLoaded{reply.error().message});
      co_return;
    }
    for (auto& entry : reply->Page.airingSchedules) {
      // An entry whose adult flag is absent counts as not adult and stays.
      if (!entry.media || entry.media->isAdult.value_or(false)) continue;
      // Reads the show's id, so it must come before the media is moved out below.
      if (!taken.emplace(entry.media->id, entry.episode).second) continue;
      Anime a = anilist::anime_from_media_dto(std::move(*entry.media));
      // Replaces whatever airing the show record brought along, so each listed show carries the
      // episode of its own schedule entry.
      a.next_airing = AiringSchedule{entry.episode, entry.airingAt, entry.timeUntilAiring};
      shows.push_back(std::move(a));
    }
    if (!reply->Page.pageInfo || !reply->Page.pageInfo->hasNextPage) break;
  }
  ui.send(msg::CalendarLoaded{std::move(shows)});
}

// Loads one page of a home section: 0 latest, 1 trending, 2 seasonal, 3 upcoming airings. The
// generation is returned unchanged with both the page and the failure, so the receiver can match
// the answer to its request.
rt::Task<void> home_sections_task(anilist::AniListClient client, ui::HomeSection section, uint32_t page,
                                  uint64_t generation, UiSender ui) {
  // Pages count from 1, and the corrected number is also the one reported back.
  if (page == 0) page = 1;
  constexpr uint32_t kPerPage = 24;
  const int64_t now = co_await unix_now();
  msg::SectionPage out;
  out.generation = generation;
  out.page = page;
  out.section = section;
  rt::Status status;
  if (section == 0 || section == 3) {
    anilist::Variables vars = {{"page", page}, {"perPage", kPerPage}};
    if (section == 0) {
      vars["airingAtGreater"] = now - 30 * kDay;
      vars["airingAtLesser"] = now + 1;
    } else {
      vars["airingAtGreater"] = now;
    }
    const auto query = section == 0 ? anilist::kLatestQuery : anilist::kAiringQuery;
    auto reply = co_await anilist::anilist_graphql_post<anilist::AiringPageData>(std::move(client), query, vars);
    if (reply) {
      out.has_next_page = reply->Page.pageInfo && reply->Page.pageInfo->hasNextPage;
      auto& entries = reply->Page.airingSchedules;
      if (section == 0) {
        // No limit here, unlike the 18 of latest_releases_task: a paged section shows what its
        // page holds.
        out.latest = to_latest(std::move(entries), std::nullopt);
      } else {
        out.anime = anilist::airing_entries_to_anime(std::move(entries));
      }
    } else {
      status = std::move(reply).error();
    }
  } else if (section == 1 || section == 2) {
    anilist::Variables vars = anilist::Variables::object();
    if (section == 2) {
      const auto season = anilist::media_season_at(co_await rt::system_now());
      vars["season"] = season.season;
      vars["seasonYear"] = season.year;
    }
    vars["page"] = page;
    vars["perPage"] = kPerPage;
    const auto query = section == 1 ? anilist::kTrendingQuery : anilist::kSeasonalQuery;
    auto reply = co_await anilist::anilist_graphql_post<anilist::PageData>(std::move(client), query, vars);
    if (reply) {
      out.has_next_page = reply->Page.pageInfo && reply->Page.pageInfo->hasNextPage;
      out.anime = anilist::media_list_to_anime(std::move(reply->Page.media));
    } else {
      status = std::move(reply).error();
    }
  } else {
    status = rt::Error{fmt::format("unknown section {}", section)};
  }
  // The branches above only record their error, so failed requests and unknown sections leave
  // through this one message.
  if (!status) {
    ui.send(msg::Error{fmt::format("Failed to load page: {}", status.error().message),
                       msg::FailedLoad{msg::FailedLoad::Kind::Section, generation}});
    co_return;
  }
  ui.send(std::move(out));
}

rt::Task<void> refresh_details_task(anilist::AniListClient client, CatalogueLoader catalogue, uint32_t id,
                                    bool load_catalogue, UiSender ui) {
  // Named tasks: g++ 12 mishandles temporaries with destructors inside a co_await expression.
  auto details = anilist::anilist_media_details(std::move(client), id, true);
  // The loader is called even when load_catalogue is false and receives the flag itself, so the
  // join below always has two tasks.
  auto episodes = catalogue(load_catalogue, id);
  auto both = rt::join_all(std::move(details), std::move(episodes));
  auto [anime, loaded] = co_await std::move(both);
  // Converted before the details are checked, because both outcomes may deliver dates.
  auto dates = to_dates(std::move(loaded));
  if (anime) {
    ui.send(msg::AnimeDetails{std::move(*anime), std::move(dates)});
    co_return;
  }
  rt::log::log(rt::log::Level::debug, kAnilistTasksUiTarget, "Fresh AniList details refresh failed for id={}: {}", id,
               anime.error().chain());
  if (dates) {
    // The details failed but the dates arrived: a record with nothing but the id set lets them
    // still reach the right show.
    Anime blank;
    blank.id = id;
    ui.send(msg::AnimeDetails{std::move(blank), std::move(dates)});
  } else {
    ui.send(msg::AnimeDetailsFailed{id});
  }
}

}  // namespace velmora_anime::tasks
