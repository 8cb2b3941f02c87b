// Watch progress, resume points and watched marks.

#include <algorithm>

#include <fmt/format.h>

#include "app/app.hpp"
#include "rt/text.hpp"
#include "ui/pages/browse_labels.hpp"
#include "ui/pages/page_kit.hpp"

namespace velmora_anime {
namespace {

// Share of the length after which an episode counts as watched: 1224 s of 1440 s.
constexpr double kCompletedShare = 0.85;
// Length in seconds given to entries marked by hand, when no real one is known.
// record_playback_progress recognises it and does not let it replace a real duration.
constexpr double kPlaceholderLength = 1440.0;
constexpr size_t kHistoryLimit = 500;

// The pointer goes into the vector itself, so an insert, erase or sort of the history can
// invalidate it. Callers finish with it before they change the vector's layout.
WatchProgress* find_entry(std::vector<WatchProgress>& history, uint32_t id, uint32_t episode) {
  auto it = std::find_if(history.begin(), history.end(),
                         [&](const WatchProgress& h) { return h.anime_id == id && h.episode == episode; });
  return it == history.end() ? nullptr : &*it;
}

// Yields a token just when automatic sync is on and the saved token is more than white space, so
// callers can use the result as their whole check.
std::optional<std::string> sync_token(const AppConfig& config) {
  if (!config.anilist_auto_sync || !config.anilist_token) return std::nullopt;
  auto t = rt::text::trim(*config.anilist_token);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

// Writes the current position into the history, and is meant to be called repeatedly during
// playback. Nothing is recorded while a seek is pending, as the position then may not be where the
// viewer will be. With force the history is saved at once; otherwise saves are spaced out.
void App::record_playback_progress(bool force) {
  if (!playback_active || pending_seek || !player.anime) return;
  const Anime anime = *player.anime;
  // At least 1, so the share below never divides by zero while the duration is unknown.
  const double d = std::max(player.duration, 1.0);
  const double p = player.position;
  // Lengths of 60 s or less do not complete an episode here, which keeps a tiny early duration
  // from marking it watched.
  const bool completed = d > 60.0 && p / d >= kCompletedShare;
  if (completed) {
    if (auto token = sync_token(config)) {
      // The insert succeeds just the first time for this anime and episode, so later calls past
      // the 85% mark do not send the update again.
      if (synced_episodes.insert({anime.id, player.episode}).second) {
        spawn(deps_.tasks->save_progress(*token, anime.id, player.episode, anime.episodes, ui_sender()));
      }
    }
  }
  std::optional<TorrentSource> source;
  if (player.source_index && *player.source_index < player.sources.size()) source = player.sources[*player.source_index];
  const int64_t t = unix_now();
  if (auto* e = find_entry(history, anime.id, player.episode)) {
    // A near-zero position while a stream starts and the placeholder length never wipe real ones.
    if (p > 1.0 || e->position_secs <= 1.0) e->position_secs = p;
    // With 1420 s stored, a reported 1440 s is ignored, but 1431 s replaces it. A stored length of
    // 1 s or less is replaced by whatever comes.
    if (std::abs(d - kPlaceholderLength) > 0.1 || e->duration_secs <= 1.0) e->duration_secs = d;
    // Once set, the mark survives a rewatch from the start; toggle_episode_watched can take it
    // back.
    e->completed = e->completed || completed;
    e->updated_at = t;
    if (!e->anime) e->anime = anime;
    if (source) e->source = std::move(source);
  } else {
    history.insert(history.begin(), WatchProgress{.anime_id = anime.id, .episode = player.episode, .position_secs = p, .duration_secs = d, .completed = completed, .updated_at = t, .anime = anime, .source = std::move(source)});
  }
  if (history.size() > 1) {
    // Newest first, so the resize below cuts off the oldest entries. The pointer from find_entry
    // is no longer used at this point.
    std::stable_sort(history.begin(), history.end(),
                     [](const WatchProgress& a, const WatchProgress& b) { return a.updated_at > b.updated_at; });
    if (history.size() > kHistoryLimit) history.resize(kHistoryLimit);
  }
  const rt::Instant n = now();
  if (force) {
    history_dirty_since.reset();
    history_saved_at = n;
    save_history_now();
  } else if (n - history_saved_at >= std::chrono::seconds(5)) {
    history_saved_at = n;
    history_dirty_since.reset();
    // The task gets a copy of the history, so playback can go on changing the original. The ticket
    // is taken here, together with the copy, not when the task runs.
    spawn_save([storage = deps_.storage, copy = history, ticket = take_save_ticket()] {
      storage->save_watch_history(copy, ticket);
    });
  }
  recount_my_list_episodes();
}

// Returns the saved position, or nullopt when there is nothing worth resuming: no entry, a
// completed one, or one within the first 5 s. For a length of 1440 s, positions from 1425 s on
// count as the end too.
std::optional<double> App::has_resume_point(uint32_t anime_id, uint32_t episode) const {
  auto it = std::find_if(history.begin(), history.end(),
                         [&](const WatchProgress& h) { return h.anime_id == anime_id && h.episode == episode; });
  if (it == history.end() || it->completed || it->position_secs <= 5.0) return std::nullopt;
  if (it->duration_secs > 60.0 && it->position_secs >= it->duration_secs - 15.0) return std::nullopt;
  return it->position_secs;
}

// Derived from my_list, history and latest_releases, so it has to run again after a change to the
// history. The rows point into latest_releases and are used within this call alone.
void App::recount_my_list_episodes() {
  std::vector<ui::ReleaseRow> latest;
  latest.reserve(latest_releases.size());
  for (const LatestRelease& r : latest_releases) latest.push_back({&r.anime, r.episode, r.dropped_at});
  my_list_unwatched_count = static_cast<uint64_t>(std::count_if(my_list.begin(), my_list.end(), [&](const Anime& a) {
    return ui::latest_known_episode(a, history, latest).has_value();
  }));
}

void App::toggle_episode_watched(const Anime& anime, uint32_t episode, bool watched) {
  const int64_t t = unix_now();
  if (auto* e = find_entry(history, anime.id, episode)) {
    e->completed = watched;
    e->updated_at = t;
    // Going back to the start also removes the resume point, since has_resume_point ignores
    // positions up to 5 s.
    if (!watched) e->position_secs = 0.0;
  } else if (watched) {
    // An episode with no entry gets a finished one of placeholder length; unmarking such an
    // episode adds nothing.
    history.insert(history.begin(), WatchProgress{.anime_id = anime.id, .episode = episode, .position_secs = kPlaceholderLength, .duration_secs = kPlaceholderLength, .completed = true, .updated_at = t, .anime = anime});
  }
  save_history_now();
  recount_my_list_episodes();
  notice(fmt::format("Marked Episode {} as {}", episode, watched ? "watched" : "unwatched"));
}

void App::mark_watched_through(const Anime& anime, uint32_t last_episode) {
  const int64_t t = unix_now();
  // Episodes count from 1, so a last_episode of 0 changes no entry. New entries go to the front,
  // which leaves the highest number first among them.
  for (uint32_t e = 1; e <= last_episode; ++e) {
    if (auto* h = find_entry(history, anime.id, e)) {
      h->completed = true;
      h->updated_at = t;
    } else {
      history.insert(history.begin(), WatchProgress{.anime_id = anime.id, .episode = e, .position_secs = kPlaceholderLength, .duration_secs = kPlaceholderLength, .completed = true, .updated_at = t, .anime = anime});
    }
  }
  save_history_now();
  recount_my_list_episodes();
  notice(fmt::format("Marked Episodes 1\u2013{} as watched", last_episode));
  // One update carrying the last episode number is sent, not one for each episode marked.
  if (auto token = sync_token(config)) {
    spawn(deps_.tasks->save_progress(*token, anime.id, last_episode, anime.episodes, ui_sender()));
  }
}

void App::clear_watched_status(const Anime& anime) {
  std::erase_if(history, [&](const WatchProgress& h) { return h.anime_id == anime.id; });
  save_history_now();
  recount_my_list_episodes();
  notice("Cleared watched status for this anime");
}

void App::clear_watch_history() {
  history.clear();
  save_history_now();
  recount_my_list_episodes();
  notice("Watch history cleared");
}

void App::remove_from_continue_watching(uint32_t anime_id, uint32_t episode) {
  // The whole entry goes, so the episode's resume point and watched mark are lost with it.
  std::erase_if(history, [&](const WatchProgress& h) { return h.anime_id == anime_id && h.episode == episode; });
  save_history_now();
  recount_my_list_episodes();
  notice("Removed from Continue Watching");
}

}  // namespace velmora_anime
