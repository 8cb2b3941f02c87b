// The message pump: how each result of background work changes the App.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/browse_pages.hpp"
#include "app/overloaded.hpp"
#include "records/atomic_file.hpp"
#include "rt/log.hpp"
#include "rt/text.hpp"
#include "text/display_text.hpp"
#include "ui/app_rules.hpp"

namespace velmora_anime {
namespace {

std::string_view media_key_name(player::MediaKey k) {
  switch (k) {
    case player::MediaKey::PlayPause: return "PlayPause";
    case player::MediaKey::Next: return "Next";
    case player::MediaKey::Prev: return "Prev";
    case player::MediaKey::Stop: return "Stop";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

}  // namespace

// Takes the larger of the count last seen and the count aired by now, so an early release is not
// lost when the schedule lags: 7 seen and 6 aired gives 7. Without stored dates `rows` is null and
// the count rests on the show's own data.
uint32_t App::new_episode_count(const Anime& anime) const {
  auto it = episode_dates.find(anime.id);
  const auto* rows = it == episode_dates.end() ? nullptr : &it->second.rows;
  return std::max(last_seen_episode_count(anime.id), aired_episode_count(anime, rows, unix_now()));
}

// Records the highest count met per show and returns true only when a known count grows. The first
// sighting returns false, so a first load announces nothing: 5 stores silently, 6 then returns
// true, and a later 6 or 4 returns false and leaves 6 in place.
bool App::known_episode_rises(uint32_t id, uint32_t count) {
  auto [it, added] = known_episodes.emplace(id, count);
  if (added || it->second >= count) return false;
  it->second = count;
  return true;
}

// The show is held by value in several places, so fresh data has to be written into each of them.
// The feed, search and section lists are not touched here; on_anime_details covers those itself.
void App::refresh_copies(const Anime& anime) {
  if (auto it = early_releases.find(anime.id); it != early_releases.end()) it->second.anime = anime;
  for (auto& h : history) {
    if (h.anime_id == anime.id) h.anime = anime;
  }
  for (auto& a : my_list) {
    if (a.id == anime.id) a = anime;
  }
  if (nav.current().details_id() == anime.id) nav.replace_current(Page::details(anime));
  if (player.anime && player.anime->id == anime.id) player.anime = anime;
}

// Dispatches on the message type; the small cases are handled in place and the larger ones in the
// on_ methods. Each handler owns its message and may move from it. Search and section answers
// carry a generation, and one that is no longer current is dropped without touching the loading
// flags, which belong to the newer load.
void App::apply_message(UiMessage message) {
  std::visit(
      Overloaded{
          [&](msg::LatestReleases m) {
            latest_releases_loading = false;
            // Has to read the rows before the next line moves them away.
            collect_early_releases(m.rows, early_releases, unix_now());
            latest_releases = std::move(m.rows);
            recount_my_list_episodes();
          },
          [&](msg::LatestReleasesFailed) { latest_releases_loading = false; },
          [&](msg::HomeFeeds m) { on_home_feeds(std::move(m)); },
          [&](msg::AnimeDetails m) { on_anime_details(std::move(m)); },
          [&](msg::AnimeDetailsFailed m) { details_refresh_in_flight.erase(m.anime_id); },
          [&](msg::EarlyReleaseCheck m) { on_early_release_check(std::move(m)); },
          [&](msg::Franchise m) {
            // The covers are requested while `m.order` is still whole; it is moved into the shared
            // copy below.
            for (const auto* list : {&m.order.main, &m.order.extra}) {
              for (const auto& e : *list) {
                if (e.anime.cover_image) fetch_cover_image(*e.anime.cover_image, 240);
              }
            }
            auto shared = std::make_shared<const anilist::FranchiseOrder>(std::move(m.order));
            for (const auto* list : {&shared->main, &shared->extra}) {
              // Every show of the franchise, main or extra, points to the same immutable order, so
              // next_in_franchise can look it up by whichever show is playing.
              for (const auto& e : *list) franchises[e.anime.id] = shared;
            }
          },
          [&](msg::SearchResults m) {
            if (m.generation != search_generation) return;
            search_results = std::move(m.results);
            search_has_next = m.has_next_page;
            search_loading = false;
            search_done = true;
          },
          [&](msg::SectionPage m) {
            if (m.generation != section_generation) return;
            // Only the first page of section 0 feeds the early releases, and it must do so before
            // `m.latest` is moved below.
            if (m.page <= 1 && m.section == 0) collect_early_releases(m.latest, early_releases, unix_now());
            section_page = m.page;
            section_latest = std::move(m.latest);
            section_anime = std::move(m.anime);
            section_has_next = m.has_next_page;
            section_loading = false;
            section_failed = false;
          },
          [&](msg::SubtitleSources m) { on_subtitle_sources(std::move(m)); },
          [&](msg::SourcesFound m) { on_sources_found(std::move(m)); },
          [&](msg::SkipSegments m) { on_skip_segments(std::move(m)); },
          [&](msg::PlaybackStarted m) { on_playback_started(std::move(m)); },
          [&](msg::PlayerStatus m) { on_player_status(std::move(m)); },
          [&](msg::PlayerExited m) { on_player_exited(m); },
          [&](msg::NextStreamReady m) { on_next_stream_ready(std::move(m)); },
          [&](msg::NextStreamFailed m) { on_next_stream_failed(m); },
          [&](msg::PlayerConnected m) { on_player_connected(m); },
          [&](msg::CoverDecoded m) { covers.on_decoded(m.url, m.image); },
          [&](msg::CoverFailed m) { covers.on_failed(m.url, now()); },
          [&](msg::StatusNotice m) { m.is_error ? error(std::move(m.text)) : notice(std::move(m.text)); },
          [&](msg::Error m) {
            rt::log::log(rt::log::Level::error, kUiLogTarget, "UI Error: {}", m.text);
            if (m.load) {
              // A search or a section page ends only by its own failure; an older one's is dropped
              // like an older answer, since a newer load of the same kind is running.
              const bool search = m.load->kind == msg::FailedLoad::Kind::Search;
              if (m.load->generation != (search ? search_generation : section_generation)) return;
              if (search) {
                search_loading = false;
              } else {
                section_loading = false;
                section_failed = true;  // the page offers a retry
              }
            } else {
              // An error without a load does not say which work failed, so all three waiting
              // states are ended together.
              home_loading = home_refresh_in_flight = player.searching = false;
            }
            error(std::move(m.text));
          },
          [&](msg::TokenChecked m) {
            // Index 1 of the result holds the error text and index 0 the value; the results below
            // follow the same layout.
            if (m.result.index() == 1) return error(fmt::format("AniList token error: {}", std::get<1>(m.result)));
            config.anilist_username = std::get<0>(m.result);
            save_config_now();
            notice(fmt::format("AniList connected as {}", *config.anilist_username));
          },
          [&](msg::ListSynced m) { on_list_synced(std::move(m)); },
          [&](msg::ProgressSynced m) {
            const auto key = std::make_pair(m.anime_id, m.episode);
            if (!m.error) {
              progress_sync_attempts.erase(key);
              notice(fmt::format("Synced Ep {} to AniList", m.episode));
              return;
            }
            auto& n = progress_sync_attempts[key];
            // Stopping at 255 keeps the count from wrapping round to a low value that would allow
            // attempts again.
            if (n < 255) ++n;
            // Three attempts in all per episode and run: the first two failures allow another.
            if (n <= 2) synced_episodes.erase(key);
            rt::log::log(rt::log::Level::warn, kUiLogTarget, "AniList progress sync failed (attempt {}): {}", n, *m.error);
          },
          [&](msg::ListEntryLoaded m) {
            // The App keeps the status and the score; the progress the message carries is not kept.
            if (m.entry) list_entries[m.anime_id] = ListEntry{std::move(m.entry->status), m.entry->score};
          },
          [&](msg::ListEntrySaved m) {
            if (m.result.index() == 1) {
              error(fmt::format("AniList update failed: {}", std::get<1>(m.result)));
              return;
            }
            const ListEntry& e = std::get<0>(m.result).entry;
            std::string score;
            // A score of 0 adds no text. nearbyint rounds halves to even in the default rounding
            // mode, so 8.5 shows as 8/10 and 7.5 as 8/10, while list_entries keeps the unrounded
            // score.
            if (e.score > 0) score = fmt::format(" \u00b7 {}/10", static_cast<long>(std::nearbyint(e.score)));
            list_entries[m.anime_id] = e;
            player.rate_prompt = false;
            notice(fmt::format("AniList updated ({}{})", e.status, score));
          },
          [&](msg::CalendarLoaded m) {
            calendar_loading = false;
            // Set on failure too; the calendar held before then stays as it was.
            calendar_loaded = true;
            if (m.result.index() == 1) return error(fmt::format("Calendar load failed: {}", std::get<1>(m.result)));
            calendar = std::move(std::get<0>(m.result));
          },
          [&](msg::OfflineSaved m) {
            player.offline_saving = false;
            if (m.result.index() == 1) return error(fmt::format("Offline save failed: {}", std::get<1>(m.result)));
            OfflineEpisode e = std::move(std::get<0>(m.result));
            // Saving an episode to the same path again replaces its old record instead of listing
            // the file twice.
            std::erase_if(offline_library, [&](const OfflineEpisode& o) { return o.file_path == e.file_path; });
            // Must come before the insert, which moves `e` away.
            notice(fmt::format("Saved offline: {} Ep {} ({})", e.anime_title, e.episode, format_size(e.size_bytes)));
            offline_library.insert(offline_library.begin(), std::move(e));
            deps_.storage->save_offline_library(offline_library, take_save_ticket());
          },
          [&](msg::OfflineUsage m) { offline_usage_text = format_size(m.bytes); },
          [&](msg::MediaKey m) { on_media_key(m.key); },
      },
      std::move(message));
}

// Takes over fresh feeds in a fixed order: counts and copies are updated from the message, then
// the lists are moved into the App, and only then are the My List counts redone. Afterwards it
// prefetches sources for up to 12 shows and runs the one-time auto test.
void App::on_home_feeds(msg::HomeFeeds m) {
  home_refresh_in_flight = false;
  // An earlier refresh's failure no longer holds once fresh feeds are here: the red line would
  // say the feeds failed to load over the feeds themselves.
  if (status_is_error && status_text && status_text->starts_with(kFeedsFailedText)) status_text.reset();
  std::optional<std::string> last_notice;
  for (const auto* list : {&m.trending, &m.seasonal, &m.airing}) {
    for (const auto& x : *list) {
      const uint32_t count = new_episode_count(x);
      refresh_copies(x);
      // A show that sits in two feeds is announced once, since the first copy already raised the
      // known count. When several shows rise, only the last one's notice is kept.
      if (known_episode_rises(x.id, count)) {
        last_notice = fmt::format("New episode dropped: {} Ep {}!", display_title(x.title, config.preferred_title_language), count);
      }
    }
  }
  trending = std::move(m.trending);
  seasonal = std::move(m.seasonal);
  airing = std::move(m.airing);
  home_loading = false;
  home_loaded = true;
  recount_my_list_episodes();
  if (last_notice) notice(std::move(*last_notice));

  // Warm the source search for the shows the user is likely to play next.
  std::vector<const Anime*> picks;
  std::unordered_set<uint32_t> seen;
  const int64_t t = unix_now();
  // A show is judged once, by its first copy met: a later copy of the same id is passed over
  // whether the first was taken or not.
  auto episode_progress_lookup = [&](const Anime& a, size_t limit) {
    // `limit` is the running total over all lists, not a share per list. The size test comes
    // first, so a show met after the limit is reached is not marked as seen and can still be
    // picked from a later list.
    if (picks.size() >= limit || !seen.insert(a.id).second) return;
    if (known_episode_count(a, nullptr, last_seen_episode_count(a.id), t)) picks.push_back(&a);
  };
  // With 2 picks from the history, My List can add up to 8 to reach 10, and the first 8 trending
  // shows can then fill up to 12.
  for (const auto& h : history) {
    if (h.anime) episode_progress_lookup(*h.anime, 6);
  }
  for (const auto& a : my_list) episode_progress_lookup(a, 10);
  for (size_t i = 0; i < trending.size() && i < 8; ++i) episode_progress_lookup(trending[i], 12);
  // The picks point into history, my_list and trending, so none of these may be resized or
  // replaced until this loop ends.
  for (const Anime* a : picks) prefetch_episode_sources(*a, false);

  if (auto_test) {
    // Cleared before the check for an empty list, so the test is tried once even when there is
    // nothing to pick from.
    auto_test = false;
    if (!trending.empty()) {
      const auto nanos =
          std::chrono::duration_cast<std::chrono::nanoseconds>(deps_.runtime->clock().system_now().time_since_epoch()).count();
      const size_t i = random_index(trending.size(), nanos);
      const Anime pick = trending[i];
      rt::log::log(rt::log::Level::info, kUiLogTarget, "Auto-test selecting random anime [{}]: '{}' (id={}) Episode 1", i,
                   display_title(pick.title, config.preferred_title_language), pick.id);
      start_episode(pick, 1);
    }
  }
}

// Merges a details answer, which may carry the show, its episode dates or both. The dates are
// stored first because new_episode_count reads them, and the finished show is then copied to every
// place that holds it.
void App::on_anime_details(msg::AnimeDetails m) {
  const uint32_t id = m.anime.id;
  details_refresh_in_flight.erase(id);
  if (m.dates) {
    auto it = episode_dates.find(id);
    // An empty table does not overwrite dates already held, nor does it renew their fetch time.
    // With nothing held yet, the empty table is stored.
    if (!(m.dates->rows.empty() && it != episode_dates.end())) {
      episode_dates[id] = std::move(*m.dates);
      episode_dates_fetched_at[id] = now();
    }
  }
  Anime x = std::move(m.anime);
  if (!x.title.romaji && !x.title.english && !x.title.native) {
    // Only the dates came back: the show itself is whatever the page or the player holds.
    if (nav.current().details_id() == id) {
      x = *nav.current().anime;
    } else if (player.anime && player.anime->id == id) {
      x = *player.anime;
    } else {
      return;
    }
  }
  if (auto it = episode_dates.find(id); it != episode_dates.end() && it->second.total.value_or(0) > 0) {
    // The total only raises the episode count: total 12 with 10 episodes gives 12, while total 12
    // with 24 episodes keeps 24.
    x.episodes = std::max(*it->second.total, x.episodes.value_or(0));
  }
  const uint32_t count = new_episode_count(x);
  if (auto it = early_releases.find(id); it != early_releases.end()) it->second.anime = x;
  std::optional<std::string> text;
  if (known_episode_rises(id, count))
    text = fmt::format("New episode dropped: {} Ep {}!", display_title(x.title, config.preferred_title_language), count);
  for (auto* list : {&trending, &seasonal, &airing, &search_results, &section_anime, &my_list}) {
    for (auto& a : *list) {
      if (a.id == id) a = x;
    }
  }
  for (auto& h : history) {
    if (h.anime_id == id) h.anime = x;
  }
  if (nav.current().details_id() == id) nav.replace_current(Page::details(x));
  if (player.anime && player.anime->id == id) player.anime = x;
  if (text) notice(std::move(*text));
  prefetch_episode_sources(x, true);
}

// Handles the result of probing for an episode ahead of its schedule. If the probe found nothing
// beyond the aired count, the early record is kept or emptied; otherwise the record is raised, the
// user may be told, and the details page's next episode is brought up to date.
void App::on_early_release_check(msg::EarlyReleaseCheck m) {
  const uint32_t id = m.anime.id;
  early_probe_in_flight.erase(id);
  auto dates = episode_dates.find(id);
  const int64_t t = unix_now();
  const uint32_t aired = aired_episode_count(m.anime, dates == episode_dates.end() ? nullptr : &dates->second.rows, t);
  const uint32_t old = last_seen_episode_count(id);
  const rt::Instant checked = now();
  if (!m.found || aired >= m.found->first) {
    auto it = early_releases.find(id);
    // A record ahead of the schedule survives when the probe began past it, since finding nothing
    // later says nothing about it. With 6 aired, 7 recorded and a probe from 8, episode 7 stays
    // and only the check times move.
    if (it != early_releases.end() && aired < old && old < m.first_episode) {
      it->second.checked_at = checked;
      it->second.checked_unix = t;
      return;
    }
    // An emptied record is still stored, because it carries the time of this check.
    early_releases[id] = EarlyRelease{m.anime, checked, 0, t, 0};
    // With an old count of 0 there was no early episode to withdraw, so nothing is written.
    if (old != 0) save_early_releases_later();
    return;
  }
  const auto [found, released_at] = *m.found;
  const uint32_t max = std::max(old, found);
  // The drop time changes only when the count rises; finding the same or a lower episode again
  // keeps the earlier time. The lookup may create an empty entry, which is overwritten just below.
  const int64_t dropped = old < found ? released_at : early_releases[id].dropped_at;
  // Copied because the record takes `m.anime`, and the notice below still needs the title.
  const Anime anime = m.anime;
  early_releases[id] = EarlyRelease{std::move(m.anime), checked, dropped, t, max};
  auto known = known_episodes.find(id);
  const bool had_lower = known != known_episodes.end() && known->second < max;
  if (known == known_episodes.end() || known->second < max) {
    known_episodes[id] = max;
    const bool shown = nav.current().details_id() == id || (player.anime && player.anime->id == id);
    // Unlike known_episode_rises, a first sighting is announced here too if the show is on the
    // open page or in the player. Elsewhere a lower known count is needed.
    if (shown || had_lower)
      notice(fmt::format("Early episode available: {} Ep {}!", display_title(anime.title, config.preferred_title_language), max));
  }
  if (nav.current().details_id() == id) {
    uint32_t next = 1;
    for (const auto& h : history) {
      if (h.anime_id != id) continue;
      // The first history row of the show decides: episode 4 completed gives 5, episode 4
      // unfinished gives 4, and a stored 0 counts as 1.
      next = h.completed ? h.episode + 1 : std::max<uint32_t>(h.episode, 1);
      break;
    }
    // Only moves forward, and only to an episode that is out by now.
    if (max >= next && details_next_episode < next) {
      details_next_episode = next;
      // Pages hold 50 episodes and count from 0, so episode 50 is on page 0 and episode 51 on page
      // 1.
      views.details.episode_page = (next - 1) / 50;
    }
  }
  collect_early_releases(latest_releases, early_releases, t);
  recount_my_list_episodes();
  if (old < found) save_early_releases_later();
}

void App::save_early_releases_later() {
  // The snapshot and the ticket are both taken here, when the lambda is made, so the task does not
  // read the App's map while it may be changing.
  spawn_save([storage = deps_.storage, out = early_releases_to_persist(early_releases), ticket = take_save_ticket()] {
    storage->save_early_releases(out, ticket);
  });
}

// Merges the AniList list into My List and the history without removing anything or lowering
// progress. The three saves and the recount run once, after the last entry.
void App::on_list_synced(msg::ListSynced m) {
  if (m.result.index() == 1) return error(fmt::format("AniList sync failed: {}", std::get<1>(m.result)));
  auto& list = std::get<0>(m.result);
  config.anilist_username = list.user_name;
  size_t added = 0;
  size_t synced = 0;
  const int64_t t = unix_now();
  for (auto& entry : list.entries) {
    // Named copies: clang 14 cannot capture a structured binding in a lambda.
    const Anime& anime = entry.first;
    const uint32_t progress = entry.second;
    // The insert doubles as the duplicate test, so a show already in My List, or listed twice in
    // the answer, is not added again.
    if (my_list_ids.insert(anime.id).second) {
      my_list.push_back(anime);
      ++added;
    }
    if (progress == 0) continue;
    // Local progress that is level or ahead wins. With 5 on AniList, a row for episode 6 or a
    // completed 5 is left alone, an unfinished 5 is completed, and a lone row for 4 leads to a new
    // row for 5.
    auto it = std::find_if(history.begin(), history.end(), [&](const WatchProgress& h) {
      return h.anime_id == anime.id && (h.episode > progress || (h.episode == progress && h.completed));
    });
    if (it != history.end()) continue;
    // An existing entry of that episode is completed in place, never doubled; a new one goes to
    // the end (the next recording sorts the history by time).
    auto same = std::find_if(history.begin(), history.end(),
                             [&](const WatchProgress& h) { return h.anime_id == anime.id && h.episode == progress; });
    if (same != history.end()) {
      same->completed = true;
      same->updated_at = t;
    } else {
      // No playback stands behind this row, so it gets position 0 and a fixed length of 1440
      // seconds.
      history.push_back(WatchProgress{.anime_id = anime.id, .episode = progress, .position_secs = 0.0, .duration_secs = 1440.0, .completed = true, .updated_at = t, .anime = anime});
    }
    ++synced;
  }
  save_config_now();
  save_watchlist_now();
  save_history_now();
  recount_my_list_episodes();
  notice(fmt::format("AniList ({}): +{} to My List, +{} progress synced", list.user_name, added, synced));
}

// Media keys also arrive while another application has the focus. In that state a key can pause or
// change the episode of something that is playing, but it never resumes a paused player.
void App::on_media_key(player::MediaKey key) {
  const bool focused = deps_.shell->app_is_foreground();
  const bool paused = is_playback_paused();
  rt::log::log(rt::log::Level::info, kUiLogTarget, "media key {} (focused={}, paused={})", media_key_name(key), focused, paused);
  if (!player.connected && !deps_.player->builtin_has_session()) return;
  // Stop is dropped here as well, just without a log line of its own.
  if (!focused && paused) {
    if (key == player::MediaKey::PlayPause) {
      rt::log::log(rt::log::Level::info, kUiLogTarget, "media key PlayPause ignored while unfocused & paused");
    } else if (key == player::MediaKey::Next || key == player::MediaKey::Prev) {
      rt::log::log(rt::log::Level::info, kUiLogTarget, "media key {} ignored while unfocused & paused", media_key_name(key));
    }
    return;
  }
  switch (key) {
    case player::MediaKey::PlayPause:
      if (focused) {
        toggle_play_pause();
      } else {
        // Unfocused and paused has returned above, so here the player was not paused, and an
        // explicit pause cannot turn into a resume as a toggle could.
        set_playback_paused(true);
      }
      break;
    case player::MediaKey::Stop:
      // Stop pauses rather than ending the session; with the focus and nothing playing it does
      // nothing.
      if (!focused || player.playing) set_playback_paused(true);
      break;
    case player::MediaKey::Next:
      play_next_episode();
      break;
    case player::MediaKey::Prev:
      play_previous_episode();
      break;
  }
}

}  // namespace velmora_anime
