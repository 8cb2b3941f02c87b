/*
 * Derives one number, how many episodes of a show are out at a given moment, and makes two
 * decisions from it. known_episode_count goes one past that number or past the early releases and
 * drops candidates too far ahead; collect_early_releases uses it to leave out early releases that
 * have aired since. The sources are tried in a fixed order: the next airing, then the status, then
 * the dated episodes or the total.
 */
#include "app/airing.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "anilist/browse.hpp"
#include "ui/app_rules.hpp"

namespace velmora_anime {
namespace {

// Tests the room left before adding, so a count near the type's maximum stays there instead of
// wrapping round to a small number.
uint32_t add_sat(uint32_t a, uint32_t b) {
  return a > std::numeric_limits<uint32_t>::max() - b ? std::numeric_limits<uint32_t>::max() : a + b;
}

std::string utc_day(int64_t t) {
  auto d = anilist::civil_from_unix_secs(t);
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

}  // namespace

uint32_t aired_episode_count(const Anime& anime, const std::vector<DatedEpisode>* dates, int64_t t) {
  if (anime.next_airing) {
    const auto& next = *anime.next_airing;
    // The stored schedule may be older than `t`. With episode 5 due at 1000, `t` = 999 gives 4 and
    // `t` = 1000 gives 5.
    if (next.airing_at <= t) return next.episode;
    return next.episode > 0 ? next.episode - 1 : 0;
  }
  if (anime.status == "NOT_YET_RELEASED") return 0;
  if (anime.status == "RELEASING") {
    if (!dates) return 0;
    std::vector<AiringEntry> entries;
    entries.reserve(dates->size());
    for (const auto& row : *dates) entries.push_back({row.episode, row.date});
    return latest_aired_episode(entries, utc_day(t), 0);
  }
  uint32_t count = anime.episodes.value_or(0);
  if (dates) {
    for (const auto& row : *dates) count = std::max(count, row.episode);
  }
  return count;
}

std::optional<uint32_t> known_episode_count(const Anime& anime, const std::vector<DatedEpisode>* dates,
                                            uint32_t early, int64_t t) {
  if (anime.status == "FINISHED" || anime.status == "CANCELLED") return std::nullopt;
  const uint32_t aired = aired_episode_count(anime, dates, t);
  const uint32_t best = std::max(aired, early);
  uint32_t candidate = 0;
  if (anime.next_airing) {
    const int64_t d = anime.next_airing->airing_at - t;
    if (d <= 0) {
      candidate = add_sat(best, 1);
    } else if (d > 1'814'400) {  // 21 days
      return std::nullopt;
    } else {
      candidate = anime.next_airing->episode;
      if (early >= candidate) candidate = add_sat(early, 1);
    }
  } else if (!anime.status) {
    return std::nullopt;
  } else if (*anime.status == "NOT_YET_RELEASED") {
    if (best != 0 || !anime.season_year) return std::nullopt;
    if (*anime.season_year > anilist::civil_from_unix_secs(t).year) return std::nullopt;
    return 1u;
  } else if (*anime.status == "RELEASING") {
    candidate = add_sat(best, 1);
  } else {
    return std::nullopt;
  }
  // With 4 aired and episode 5 due within 21 days, `early` = 6 gives candidate 7, which passes;
  // `early` = 7 gives 8, above 4 + 3, so nothing is returned.
  if (candidate > add_sat(aired, 3)) return std::nullopt;
  // A total of 0 counts as unknown and sets no limit.
  if (anime.episodes && *anime.episodes != 0 && *anime.episodes < candidate) return std::nullopt;
  return candidate;
}

void collect_early_releases(std::vector<LatestRelease>& latest, const EarlyReleaseMap& early, int64_t t) {
  bool changed = false;
  for (const auto& entry : early) {
    const auto& release = entry.second;  // clang 14 cannot capture a structured binding in a lambda
    if (release.max_episode == 0) continue;
    // Without dates, a releasing show that has no next airing counts as 0 aired, so its early
    // release passes this test.
    if (aired_episode_count(release.anime, nullptr, t) >= release.max_episode) continue;
    auto it = std::find_if(latest.begin(), latest.end(), [&](const LatestRelease& r) { return r.anime.id == release.anime.id; });
    if (it == latest.end()) {
      latest.push_back({release.anime, release.dropped_at, release.max_episode});
      changed = true;
    } else if (it->episode < release.max_episode) {
      it->episode = release.max_episode;
      it->dropped_at = std::max(it->dropped_at, release.dropped_at);
      changed = true;
    }
  }
  if (changed && latest.size() >= 2) {
    std::stable_sort(latest.begin(), latest.end(),
                     [](const LatestRelease& a, const LatestRelease& b) { return a.dropped_at > b.dropped_at; });
  }
}

}  // namespace velmora_anime
