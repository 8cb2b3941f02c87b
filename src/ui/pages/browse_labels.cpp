/*
 * Builds the short texts that stand for an anime's state: episode counts, ages, countdowns, and
 * names for format, relation and list status. Each function works only from its arguments; the one
 * value carried between calls is the season counter, which the caller owns. Code lookups scan
 * small tables and fall back to a general word when nothing matches. The card lines choose between
 * the next airing and the static facts of the record.
 */
#include "ui/pages/browse_labels.hpp"

#include "text/display_text.hpp"

#include <rt/text.hpp>

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace velmora_anime::ui {

std::string episode_count_label(std::optional<uint32_t> episodes) {
  return episodes ? fmt::format("{} eps", *episodes) : std::string("Ongoing");
}

// Each unit is whole-number division, so ages round down: 7199 seconds gives "1h ago" and 7200
// gives "2h ago".
std::string relative_time(int64_t age) {
  if (age < 60) return "just now";
  if (age < 3600) return fmt::format("{}m ago", age / 60);
  if (age < 86400) return fmt::format("{}h ago", age / 3600);
  return fmt::format("{}d ago", age / 86400);
}

// Takes the highest episode that either source vouches for and subtracts the furthest point
// watched. With episode 8 airing next and episode 5 half watched, latest is 7, watched is 4, and
// the result is (7, 3).
std::optional<std::pair<uint32_t, uint32_t>> latest_known_episode(const Anime& anime,
                                                                  std::span<const WatchProgress> history,
                                                                  std::span<const ReleaseRow> early) {
  uint32_t latest = 0;
  bool known = false;
  for (const ReleaseRow& r : early) {
    if (r.anime != nullptr && r.anime->id == anime.id) {
      latest = std::max(latest, r.max_episode);
      known = true;
    }
  }
  // The next airing proves only the episode before it. From 2 upwards that is a real episode, and
  // the subtraction cannot wrap below zero.
  if (anime.next_airing && anime.next_airing->episode >= 2) {
    latest = std::max(latest, anime.next_airing->episode - 1);
    known = true;
  }
  if (!known) return std::nullopt;
  uint32_t watched = 0;
  for (const WatchProgress& w : history) {
    if (w.anime_id != anime.id) continue;
    // An unfinished episode counts as watched up to the one before; episode 0 stays 0 so the
    // unsigned value does not wrap.
    watched = std::max(watched, w.completed ? w.episode : (w.episode > 0 ? w.episode - 1 : 0));
  }
  if (latest <= watched) return std::nullopt;
  return std::pair{latest, latest - watched};
}

std::string card_first_line(const Anime& anime, bool countdown, int64_t now) {
  if (countdown && anime.next_airing) {
    const AiringSchedule& n = *anime.next_airing;
    int64_t remaining = n.airing_at - now;
    int64_t s = std::max<int64_t>(remaining, 0);
    // A full day switches the form: 86399 seconds reads "23h", 86400 reads "1d 0h". A time already
    // past reads "0h".
    if (remaining <= 86399) return fmt::format("Ep {} in {}h", n.episode, s / 3600);
    return fmt::format("Ep {} in {}d {}h", n.episode, s / 86400, (s / 3600) % 24);
  }
  return episode_count_label(anime.episodes);
}

std::string card_second_line(const Anime& anime, bool countdown) {
  if (anime.next_airing) {
    std::string d = format_short_datetime(anime.next_airing->airing_at);
    if (d.empty()) return {};
    return countdown ? d : fmt::format("Ep {} · {}", anime.next_airing->episode, d);
  }
  return anime_season_text(anime).value_or(std::string());
}

std::string format_label(const Anime& anime) {
  static constexpr std::pair<std::string_view, std::string_view> kFormats[] = {
      {"TV", "TV"}, {"TV_SHORT", "TV Short"}, {"MOVIE", "Movie"}, {"OVA", "OVA"},
      {"ONA", "ONA"}, {"SPECIAL", "Special"}, {"MUSIC", "Music"}};
  if (anime.format) {
    for (auto [k, v] : kFormats) {
      if (*anime.format == k) return std::string(v);
    }
  }
  return "Anime";
}

// The counter is raised before use, so starting from 0 the first series entry is "Season 1". It is
// passed by reference, so a second list can continue the numbering.
std::vector<std::string> season_label(const std::vector<const Anime*>& franchise, uint32_t& counter) {
  std::vector<std::string> out;
  out.reserve(franchise.size());
  for (const Anime* a : franchise) {
    const bool series = a->format && (*a->format == "TV" || *a->format == "ONA" || *a->format == "TV_SHORT");
    if (series && (!a->episodes || *a->episodes >= 6)) {
      out.push_back(fmt::format("Season {}", ++counter));
    } else {
      out.push_back(format_label(*a));
    }
  }
  return out;
}

std::string relation_label(std::string_view relation) {
  static constexpr std::pair<std::string_view, std::string_view> kRelations[] = {
      {"PARENT", "Main Story"}, {"SUMMARY", "Recap"},           {"SPIN_OFF", "Spin-off"},
      {"CONTAINS", "Contains"}, {"SIDE_STORY", "Side Story"},   {"ALTERNATIVE", "Alternative"},
      {"COMPILATION", "Compilation"}};
  for (auto [k, v] : kRelations) {
    if (relation == k) return std::string(v);
  }
  return "Related";
}

std::string al_status_label(std::string_view status) {
  static constexpr std::pair<std::string_view, std::string_view> kStatuses[] = {
      {"CURRENT", "Watching"}, {"PLANNING", "Plan to Watch"}, {"COMPLETED", "Completed"},
      {"PAUSED", "Paused"},    {"DROPPED", "Dropped"},        {"REPEATING", "Rewatching"}};
  for (auto [k, v] : kStatuses) {
    if (status == k) return std::string(v);
  }
  return "Not on List";
}

}  // namespace velmora_anime::ui
