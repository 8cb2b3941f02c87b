// The user's actions: player controls, navigation, library and covers.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/track_languages.hpp"
#include "records/version.hpp"
#include "rt/log.hpp"
#include "rt/text.hpp"
#include "text/display_text.hpp"

namespace velmora_anime {

// ---- player controls ----

void App::set_volume(double volume) {
  // A NaN or infinite request keeps the current volume, and the rest is held to 0..130: 200
  // becomes 130, -5 becomes 0.
  const double v = std::clamp(std::isfinite(volume) ? volume : player.volume, 0.0, 130.0);
  player.volume = config.saved_volume = v;
  // Raising the volume above 0.1 also lifts a mute, in the player, the state and the saved
  // settings alike; a change to 0 leaves the mute as it was.
  if (v > 0.1 && player.muted) {
    player.muted = config.saved_muted = false;
    spawn(deps_.player->set_mute(false));
  }
  mark_config_dirty();
  spawn(deps_.player->set_volume(v));
}

void App::toggle_mute() {
  player.muted = !player.muted;
  config.saved_muted = player.muted;
  mark_config_dirty();
  spawn(deps_.player->set_mute(player.muted));
}

// Unlike mute, volume and speed, this choice is not written to the config.
void App::toggle_always_on_top() {
  player.on_top = !player.on_top;
  spawn(deps_.player->set_ontop(player.on_top));
}

void App::set_speed(double speed) {
  // Same rule as the volume: a non-finite speed falls back to the current one, then the range 0.25
  // to 4 applies.
  const double s = std::clamp(std::isfinite(speed) ? speed : player.speed, 0.25, 4.0);
  player.speed = config.saved_speed = s;
  mark_config_dirty();
  spawn(deps_.player->set_speed(s));
}

void App::seek_to(double position) {
  // The upper bound is the duration, but no less than 1 second. With a duration of 1440, a request
  // for 2000 goes to 1440 and one for -5 goes to 0.
  const double target = std::min(std::max(position, 0.0), std::max(player.duration, 1.0));
  // The shown position moves at once, before the player has done the seek, and it moves even when
  // the seek is deferred.
  player.position = target;
  if (defer_seek_until_ready(target)) return;
  spawn(deps_.player->seek_absolute(target));
}

void App::seek_by(double offset) {
  // The target serves the shown position and a deferred seek. Because the position moves each
  // time, repeated steps add up while the stream loads: from 100, two steps of 10 leave 120
  // pending.
  const double target = std::min(std::max(player.position + offset, 0.0), std::max(player.duration, 1.0));
  player.position = target;
  if (defer_seek_until_ready(target)) return;
  // The player clamps a relative seek itself.
  spawn(deps_.player->seek_relative(offset));
}

// Returns true when the seek was stored and the caller must send nothing; false means the player
// can take it now.
bool App::defer_seek_until_ready(double target) {
  // A seek still pending forces deferral even on a loaded stream, so a newer target replaces the
  // stored one instead of being overtaken by it.
  if (playback_active && playback_loaded && !pending_seek) return false;
  rt::log::log(rt::log::Level::info, kUiLogTarget, "Seek to {:.1f}s deferred until stream is playing", target);
  // The resume position is overwritten too, so that an older resume point does not compete with
  // the user's seek. The retry count and the 10 second deadline start again with each new target.
  pending_seek = pending_resume = target;
  resume_retry_count = 0;
  pending_seek_deadline = now() + std::chrono::seconds(10);
  return true;
}

void App::toggle_play_pause(const char* from_file, unsigned from_line) {
  rt::log::log(rt::log::Level::info, kUiLogTarget, "toggle_play_pause (is_playing={}) from {}:{}", player.playing,
               from_file, from_line);
  // With nothing open no status report would take a "playing" back: the controls would show a
  // playback that does not happen.
  const bool open = player.connected && (!deps_.player->uses_builtin() || deps_.player->builtin_has_session());
  // Only the shown state depends on `open`; the toggle itself is sent to the player in either
  // case.
  if (open) player.playing = !player.playing;
  spawn(deps_.player->toggle_pause(ui_sender()));
}

void App::set_playback_paused(bool paused, const char* from_file, unsigned from_line) {
  rt::log::log(rt::log::Level::info, kUiLogTarget, "set_playback_paused({}) (was is_playing={}) from {}:{}", paused,
               player.playing, from_file, from_line);
  // Sets a definite state instead of flipping it, so repeating the call with the same value
  // changes nothing further.
  player.playing = !paused;
  spawn(deps_.player->set_pause(paused, ui_sender()));
}

// Paused means that something is open and held. With nothing open the answer is false, except in
// hibernation, which counts as paused whichever player is in use.
bool App::is_playback_paused() {
  if (hibernated) return true;
  if (deps_.player->uses_builtin()) {
    // A session parked at the end of an episode counts too: it is not playing.
    const BuiltinSnapshot vp = deps_.player->builtin_snapshot();
    // A session that exists but has not opened yet is still loading and is not reported as paused.
    return vp.has_session && vp.opened && (vp.paused || vp.session_hibernated);
  }
  return playback_active && player.connected && !player.playing;
}

void App::skip_current_segment() {
  // Both ends of a segment are inclusive and the first match in list order wins. With a segment
  // from 90 to 180 and the position at 100, this seeks to 180; outside every segment nothing
  // happens.
  for (const auto& s : player.skip_segments) {
    if (s.start <= player.position && player.position <= s.end) return seek_to(s.end);
  }
}

// Three cases: no value turns the timer off, 0 means the end of the current episode, and a
// positive number is a delay in minutes.
void App::set_sleep_timer(std::optional<uint32_t> minutes) {
  player.sleep_timer = minutes;
  if (!minutes) {
    sleep_deadline.reset();
    player.sleep_label.reset();
  } else if (*minutes > 0) {
    sleep_deadline = now() + std::chrono::minutes(*minutes);
    player.sleep_label = fmt::format("Sleep: {}m", *minutes);
    notice(fmt::format("Sleep Timer set: will pause in {} min", *minutes));
  } else {
    // The end-of-episode mode has no deadline. It is told from "off" by `player.sleep_timer`
    // holding 0, so a deadline left from an earlier choice has to be cleared.
    sleep_deadline.reset();
    player.sleep_label = "Sleep: End of Ep";
    notice("Sleep Timer set: will pause at end of this episode");
  }
}

// The highest episode recorded in `early_releases` for the show, or 0 when it has no record there.
// Callers combine it with the aired count, where 0 has no effect.
uint32_t App::last_seen_episode_count(uint32_t anime_id) const {
  auto it = early_releases.find(anime_id);
  return it == early_releases.end() ? 0 : it->second.max_episode;
}

// ---- navigation ----

void App::navigate_to(Page page) { nav.navigate_to(std::move(page)); }
bool App::navigate_back() { return nav.navigate_back(); }

void App::open_section_page(HomeSection section) {
  navigate_to(Page::section_all(section));
  load_section_page(section, 1);
}

void App::load_section_page(HomeSection section, uint32_t page) {
  // The number is raised before the task receives it, so each request carries its own and a late
  // reply can be told from the current one.
  ++section_generation;
  section_page = page == 0 ? 1 : page;
  section_loading = true;
  section_failed = false;
  spawn(deps_.tasks->section_page(section, page, section_generation, ui_sender()));
}

void App::load_calendar() {
  // One load at a time: the flag goes up before the task starts, and further calls return until it
  // is cleared.
  if (calendar_loading) return;
  calendar_loading = true;
  spawn(deps_.tasks->calendar(ui_sender()));
}

void App::refresh_anime_details(uint32_t anime_id) {
  // The insert doubles as the test for a refresh already running. It comes before the due mark is
  // consumed, so a call turned away here leaves that mark for a later one.
  if (!details_refresh_in_flight.insert(anime_id).second) return;
  bool with_schedule = details_refresh_due.erase(anime_id) > 0;
  if (!with_schedule) {
    auto fetched = episode_dates_fetched_at.find(anime_id);
    // Without a due mark, the schedule is fetched only if its rows or fetch time are missing, or
    // it is at least 600 seconds old. Fetched 599 seconds ago, it is left out and only the details
    // are refreshed.
    with_schedule = !episode_dates.count(anime_id) || fetched == episode_dates_fetched_at.end() ||
                    now() - fetched->second >= std::chrono::seconds(600);
  }
  details_refreshed_at = now();
  spawn(deps_.tasks->refresh_details(anime_id, with_schedule, ui_sender()));
}

void App::open_anime_details(const Anime& anime, Page origin) {
  nav.open_anime_details(anime, std::move(origin));
  // Opening a show starts its view afresh; the show left keeps its own for the way back.
  if (views.details_for && *views.details_for != anime.id) {
    // This must happen before the reset below, which replaces the view being saved. Reopening the
    // same show saves nothing and simply starts afresh.
    views.details_kept[*views.details_for] = DetailsPageState{views.details, details_next_episode};
  }
  reset_details_view(anime);
  // Read after the reset, so that it belongs to the show being opened and not to the one just
  // left.
  const uint32_t next = details_next_episode;

  if (anime.cover_image) fetch_cover_image(*anime.cover_image, 240);
  if (anime.banner_image) fetch_cover_image(*anime.banner_image, 960);
  refresh_anime_details(anime.id);
  prefetch_episode_sources(anime, true);

  auto dates = episode_dates.find(anime.id);
  // Takes the larger of the episodes seen by a probe and those aired by schedule, so an early
  // release counts. With 5 seen and 4 aired, episode 5 can be prewarmed while episode 6 is not.
  const uint32_t latest = std::max(last_seen_episode_count(anime.id),
                                   aired_episode_count(anime, dates == episode_dates.end() ? nullptr : &dates->second.rows,
                                                       unix_now()));
  if (latest > 0 && next <= latest) {
    PrewarmRequest r{episode_stream_choice(anime, next)};
    r.prebuffer_next = config.prebuffer_next_episode;
    if (player.source_index && *player.source_index < player.sources.size()) {
      r.playing_source = player.sources[*player.source_index];
      r.playing_episode = player.episode;
    }
    // `fetch_add` returns the old value, so adding 1 gives the request the counter's new value.
    // The counter is passed along as well, which lets the task compare the two and notice a newer
    // request.
    r.generation = prewarm_generation->fetch_add(1) + 1;
    spawn(deps_.streams->prewarm(std::move(r), prewarm_generation));
  }
  if (!franchises.count(anime.id)) spawn(deps_.tasks->franchise(anime.id, ui_sender()));
  if (config.anilist_token) {
    // A token of nothing but spaces counts as no token, and no list request is sent.
    const auto token = rt::text::trim(*config.anilist_token);
    if (!token.empty()) spawn(deps_.tasks->load_list_entry(std::string(token), anime.id, ui_sender()));
  }
}

void App::prefetch_episode_sources(const Anime& anime, bool forced) {
  auto dates = episode_dates.find(anime.id);
  const auto* rows = dates == episode_dates.end() ? nullptr : &dates->second.rows;
  const auto episode = known_episode_count(anime, rows, last_seen_episode_count(anime.id), unix_now());
  if (!episode) return;
  if (auto e = early_releases.find(anime.id); e != early_releases.end()) {
    // A show with a release already recorded is checked again after 600 seconds, one without after
    // 300. This wait holds for forced calls too.
    const auto gap = e->second.max_episode > 0 ? std::chrono::seconds(600) : std::chrono::seconds(300);
    if (now() - e->second.checked_at < gap) return;
  }
  // Marked last, after every early return, because a mark set without a task started would block
  // later probes of this show.
  if (!early_probe_in_flight.insert(anime.id).second) return;
  EarlyProbe p;
  p.anime = anime;
  p.episode = *episode;
  // The show's own total comes first, then the total that came with the episode dates. Zero counts
  // as unknown in both, and the field stays unset if neither is known.
  if (anime.episodes && *anime.episodes != 0) {
    p.episode_count = anime.episodes;
  } else if (dates != episode_dates.end() && dates->second.total.value_or(0) != 0) {
    p.episode_count = dates->second.total;
  }
  p.preferred_quality = config.preferred_quality;
  p.preferred_sub_type = config.preferred_sub_type;
  p.language = track_language_prefs(config, anime.id);
  // `forced` affects only this flag; it skips none of the checks above.
  p.bounded = !forced;
  spawn(deps_.tasks->early_release_probe(std::move(p), ui_sender()));
}

// Expects to be called again while the pointer rests on a show: one call starts the clock, and a
// later one, at least 350 ms on, starts the prefetch. A call without a show clears the clock.
void App::hover_prefetch(std::optional<Anime> hovered) {
  using std::chrono::milliseconds;
  constexpr auto kRest = milliseconds(350);
  constexpr auto kAgain = std::chrono::seconds(300);
  if (!hovered) {
    hover_started_at.reset();
    return;
  }
  const rt::Instant t = now();
  if (!hover_started_at || hover_anime_id != hovered->id) {
    hover_anime_id = hovered->id;
    hover_started_at = t;
    // A resting pointer causes no input, so a repaint is requested to bring the next check about.
    return deps_.shell->request_repaint_after(kRest);
  }
  // A frame drawn for another reason can come early. After 200 ms of rest, a repaint is asked for
  // the remaining 150 ms.
  if (const auto rested = t - *hover_started_at; rested < kRest) {
    return repaint_after_remainder(kRest - rested);
  }
  if (auto last = hover_prefetch_times.find(hovered->id); last != hover_prefetch_times.end() && t - last->second < kAgain)
    return;
  // No permit means too many prefetches are running. The clock and the prefetch times stay
  // untouched, so the retry in 300 ms passes the rest check at once.
  auto permit = hover_prefetch_permits->try_acquire_owned();
  if (!permit) return deps_.shell->request_repaint_after(milliseconds(300));
  // Entries past the 300 second wait no longer hold anything back, and dropping them keeps the map
  // from growing with every show hovered.
  std::erase_if(hover_prefetch_times, [&](const auto& e) { return t - e.second >= kAgain; });
  hover_prefetch_times[hovered->id] = t;

  // The episode the user would play next: after a finished one, the one after it.
  uint32_t episode = 1;
  auto seen = std::find_if(history.begin(), history.end(), [&](const WatchProgress& w) { return w.anime_id == hovered->id; });
  // Episode 5 finished gives 6, and episode 5 half watched gives 5. The cap below keeps a finished
  // 12 of 12 at 12 instead of asking for a 13th.
  if (seen != history.end()) episode = std::max<uint32_t>(seen->completed ? seen->episode + 1 : seen->episode, 1);
  if (hovered->episodes && *hovered->episodes != 0) episode = std::min(episode, *hovered->episodes);
  SourceSearch s;
  s.episode = episode;
  s.preferred_quality = config.preferred_quality;
  s.preferred_sub_type = config.preferred_sub_type;
  s.language = track_language_prefs(config, hovered->id);
  // Moved last, since the lines above still read the hovered show.
  s.anime = std::move(*hovered);
  spawn(deps_.playback->hover_prefetch(std::move(s), std::move(*permit)));
}

void App::fetch_cover_image(const std::string& url, uint32_t box_width) {
  std::string key = cover_key(url);
  if (!covers.should_fetch(key, now())) return;
  // Marked before the task starts, so that the same cover wanted again in the meantime is not
  // fetched twice.
  covers.mark_pending(key);
  std::optional<std::filesystem::path> file;
  // The file name is built from the key before the key is moved into the task. Without a cover
  // directory the task gets no file path.
  if (covers_dir) file = *covers_dir / cover_cache_file_name(key);
  spawn(deps_.tasks->fetch_cover(std::move(key), std::move(file), box_width, ui_sender()));
}

void App::handle_navigation_input(const platform::FrameInput& in, bool text_field_focused) {
  const Page::Kind kind = nav.current().kind;
  ui::ShortcutSituation sit;
  sit.foreground = deps_.shell->app_is_foreground();
  sit.palette_open = shell.overlays.palette_open;
  sit.sheet_open = shell.overlays.sheet_open;
  sit.log_open = shell.overlays.log_open;
  sit.text_focus = text_field_focused;
  // The built-in player owns the keyboard on its page while it has a session.
  sit.player_owns_keys =
      kind == Page::Kind::Player && deps_.player->uses_builtin() && deps_.player->builtin_has_session();
  sit.fullscreen = player.fullscreen;
  sit.on_section_or_details = kind == Page::Kind::SectionAll || kind == Page::Kind::Details;
  sit.on_player_page = kind == Page::Kind::Player;
  sit.player_connected = player.connected;
  sit.has_current_show = player.anime.has_value();
  sit.episode = player.episode;
  using ui::Command;
  // The situation is filled in once before the loop, so a command that changes the page or an
  // overlay does not alter it for those that follow.
  for (const ui::ShortcutCommand& c : ui::global_shortcuts(in, sit)) {
    switch (c.command) {
      case Command::TogglePalette: shell.overlays.toggle_palette(); break;
      case Command::CloseTopOverlay: shell.overlays.close_top(); break;
      case Command::NavigateBack: navigate_back(); break;
      case Command::NavigateForward: nav.navigate_forward(); break;
      case Command::CloseOverlays: shell.overlays.close_all(); break;
      case Command::ToggleSheet: shell.overlays.sheet_open = !shell.overlays.sheet_open; break;
      case Command::FocusDiscover:
        navigate_to(Page::of(Page::Kind::Discover));
        search_focus_request = true;
        // Discover loads its first results on demand; a finished or running search is left alone.
        if (!search_done && !search_loading) start_search(false);
        break;
      // This flips the state like the ordinary toggle, so it leaves full screen only when the
      // command is issued while full screen is on.
      case Command::LeaveFullscreen: toggle_fullscreen(); break;
      case Command::BackOrHome: nav.back_or_home(); break;
      case Command::ShowHome: navigate_to(Page::home()); break;
      case Command::ShowDiscover:
        navigate_to(Page::of(Page::Kind::Discover));
        if (!search_done && !search_loading) start_search(false);
        break;
      case Command::ShowMyList: navigate_to(Page::of(Page::Kind::MyList)); break;
      case Command::ShowPlayer: navigate_to(Page::of(Page::Kind::Player)); break;
      case Command::ShowSettings: navigate_to(Page::of(Page::Kind::Settings)); break;
      case Command::TogglePlay: toggle_play_pause(); break;
      case Command::SeekBy: seek_by(c.seconds); break;
      case Command::ToggleMute: toggle_mute(); break;
      case Command::ToggleOnTop: toggle_always_on_top(); break;
      case Command::ToggleFullscreen: toggle_fullscreen(); break;
      case Command::SkipSegment: skip_current_segment(); break;
      case Command::NextEpisode: play_next_episode(); break;
      case Command::PreviousEpisode: play_previous_episode(); break;
    }
  }
  // Checked after the commands, so a palette closed in this frame takes no more keys and one
  // opened in it is handled right away.
  if (shell.overlays.palette_open) {
    const ui::PaletteKeys k = ui::read_palette_keys(in);
    const auto entries = ui::build_palette_entries(shell.overlays.palette_query, palette_sources());
    if (ui::palette_select(shell.overlays.palette_selected, entries.size(), k.up, k.down, k.enter)) {
      activate_palette_entry(entries[shell.overlays.palette_selected]);
    }
  }
}

void App::toggle_fullscreen() {
  player.fullscreen = !player.fullscreen;
  deps_.shell->set_fullscreen(player.fullscreen);
  // The built-in player's own toggle reads its page's copy: it must not turn the window back.
  overlay_fullscreen = player.fullscreen;
}

void App::show_page(Page::Kind kind, bool from_rail) {
  navigate_to(Page::of(kind));
  // Only a click in the rail puts the cursor in the search field; other ways to Discover through
  // here leave the focus alone.
  if (from_rail && kind == Page::Kind::Discover) search_focus_request = true;
  if (kind == Page::Kind::Settings) {
    refresh_offline_usage();
  } else if (kind == Page::Kind::Calendar) {
    if (!calendar_loaded && !calendar_loading) load_calendar();
  } else if (kind == Page::Kind::Discover) {
    if (!search_done && !search_loading) start_search(false);
  }
}

ui::PaletteSources App::palette_sources() const {
  ui::PaletteSources src;
  src.history = history;
  src.my_list = my_list;
  src.trending = trending;
  src.seasonal = seasonal;
  src.airing = airing;
  src.title_language = config.preferred_title_language;
  return src;
}

void App::activate_palette_entry(const ui::PaletteEntry& entry) {
  // Closed first, so the palette is gone even when the entry lacks its show or resume record and
  // nothing else happens.
  shell.overlays.palette_open = false;
  switch (entry.kind) {
    case ui::PaletteEntry::Kind::Resume: {
      if (!entry.resume) return;
      const WatchProgress& w = *entry.resume;
      // A finished episode of a known show goes on with the next one, unless it was the last.
      if (w.anime && ui::resume_starts_next(w)) {
        start_episode(*w.anime, w.episode + 1);
      } else {
        resume_continue_watching(w);
      }
      return;
    }
    case ui::PaletteEntry::Kind::Show:
      if (entry.show) open_anime_details(*entry.show, nav.current());
      return;
    case ui::PaletteEntry::Kind::Go: return show_page(entry.page.kind);
    case ui::PaletteEntry::Kind::Search: return search_for(entry.title);
  }
}

// Opens Discover and searches from page 1, keeping the sort order and other filters as they are.
void App::search_for(std::string_view query) {
  search_page.search = std::string(query);
  search_page.page = 1;
  navigate_to(Page::of(Page::Kind::Discover));
  start_search(false);
}

void App::submit_quick_search(std::string_view query) {
  const auto q = rt::text::trim(query);
  if (q.empty()) return;
  search_page.search = std::string(q);
  // A typed query is ranked by relevance, replacing the sort chosen before. Blank input returns
  // earlier and so changes neither the sort nor the page.
  search_page.sort_filter = "Relevance";
  search_page.page = 1;
  start_search(false);
}

void App::refresh_feeds_from_rail() {
  // The cached replies are dropped ahead of the feed requests, as a reload answered from the cache
  // would show nothing new.
  spawn(deps_.tasks->clear_reply_cache());
  refresh_home_feeds();
}

void App::mark_changelog_seen() {
  if (config.last_seen_changelog == kProgramVersion) return;
  config.last_seen_changelog = std::string(kProgramVersion);
  save_config_now();
}

// ---- episode starts ----

void App::play_previous_episode() {
  // Episode 1 has no predecessor, so the call does nothing there or when no show is loaded.
  if (player.anime && player.episode > 1) start_episode(*player.anime, player.episode - 1);
}

// ---- library ----

void App::toggle_my_list(const Anime& anime) {
  const std::string title = display_title(anime.title, config.preferred_title_language);
  auto it = std::find_if(my_list.begin(), my_list.end(), [&](const Anime& a) { return a.id == anime.id; });
  if (it != my_list.end()) {
    my_list.erase(it);
    // One call removes one entry. Should the list hold the show twice, its id stays in the set
    // until the last copy is gone.
    if (std::none_of(my_list.begin(), my_list.end(), [&](const Anime& a) { return a.id == anime.id; }))
      my_list_ids.erase(anime.id);
    save_watchlist_now();
    notice(fmt::format("Removed '{}' from My List", title));
  } else {
    if (anime.cover_image) fetch_cover_image(*anime.cover_image, 240);
    my_list_ids.insert(anime.id);
    my_list.insert(my_list.begin(), anime);
    save_watchlist_now();
    notice(fmt::format("Saved '{}' to My List", title));
  }
  recount_my_list_episodes();
}

void App::start_search(bool go_to_discover) {
  const std::string q(rt::text::trim(search_page.search));
  if (q.size() >= 2) {
    auto& recent = config.recent_searches;
    // The list is rewritten, and the config saved, only if something would change: the query is
    // not already first in this exact spelling, a copy sits further down, or the list is too long.
    bool update = recent.empty() || recent.size() > 10 || recent.front() != q;
    if (!update) {
      update = std::any_of(recent.begin() + 1, recent.end(), [&](const std::string& r) { return rt::text::ascii_iequals(r, q); });
    }
    if (update) {
      // Copies that differ only in ASCII case are merged under the newest spelling: with "Naruto"
      // and "bleach" stored, searching "Bleach" leaves "Bleach", "Naruto".
      std::erase_if(recent, [&](const std::string& r) { return rt::text::ascii_iequals(r, q); });
      recent.insert(recent.begin(), q);
      if (recent.size() > 10) recent.resize(10);
      save_config_now();
    }
  }
  // With results already on screen, a new search does not raise the loading flag, so they can stay
  // visible until the reply comes.
  if (search_results.empty() || go_to_discover) {
    search_loading = true;
    if (go_to_discover) nav.replace_current(Page::of(Page::Kind::Discover));
  }
  ++search_generation;
  spawn(deps_.tasks->search(search_page, search_generation, ui_sender()));
}

}  // namespace velmora_anime
