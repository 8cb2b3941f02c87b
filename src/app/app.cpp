/*
 * Builds the application object from the start-up data, runs the steps of each frame, and writes
 * changed settings and history back. The constructor restores saved state, seeds the known episode
 * counts and starts the first background tasks. In each frame update() applies the queued messages
 * before it supervises playback, runs timers, handles input and fills in the shell's state;
 * finish_frame() then fetches the covers the drawn pages asked for. Changes are marked with a time
 * and written by flush_dirty_state() after a debounce, and on_exit() writes what is left before it
 * stops the player and the streams.
 */
#include "app/app.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/memory_trim.hpp"
#include "app/track_languages.hpp"
#include "records/version.hpp"
#include "player/anime4k_modes.hpp"
#include "rt/log.hpp"
#include "rt/spawn.hpp"
#include "rt/text.hpp"
#include "text/display_text.hpp"

namespace velmora_anime {
namespace {

using std::chrono::seconds;
constexpr auto kConfigDebounce = std::chrono::milliseconds(600);
constexpr int64_t kEarlyReleaseKeep = 864'000;  // ten days since the last check

// Takes the job by value, so the coroutine's frame owns it and the copies it captured until the
// blocking pool gets it.
rt::Task<void> run_blocking(std::function<void()> job) { co_await rt::spawn_blocking(std::move(job)); }

// a - b, held at the ends of the range: the times come from files and replies.
int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t r = 0;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  // Only operands of opposite sign overflow, so the sign of `b` tells which end was passed:
  // subtracting a negative runs over the top, subtracting a positive under the bottom.
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// The try block sits inside the loop, so one failed write does not end the wait for the others.
rt::Task<void> join_saves(std::vector<rt::JoinHandle<void>> saves) {
  for (auto& h : saves) {
    try {
      co_await h.join();
    } catch (...) {
      // A write that failed or was cancelled has nothing more to finish.
    }
  }
}

}  // namespace

// The steps are awaited one after another, players first, so the streams stop only after the
// players were told to let go of them. Both pointers are taken by value: the coroutine's frame
// keeps the ports alive while it is suspended.
rt::Task<void> shutdown_task(std::shared_ptr<PlayerPort> player, std::shared_ptr<StreamPort> streams) {
  // Whatever the built-in player still has open closes, whichever player is the backend.
  co_await player->close_builtin();
  co_await player->quit();
  co_await streams->stop_all_streams(true);
  co_await streams->stop_engine();
}

anilist::BrowseFilters search_page_state_new() { return anilist::BrowseFilters{}; }

// Members initialise in declaration order, so `covers` and `covers_dir` read `deps` before
// `deps_`, declared after them, moves it away. Declaring `deps_` ahead of them would leave them a
// moved-from textures pointer. The body must use `deps_` and `config`, not the parameters.
App::App(AppDeps deps, AppConfig cfg, AppStartData data)
    : config(std::move(cfg)), covers(deps.textures), covers_dir(deps.covers_dir), deps_(std::move(deps)) {
  auto [tx, rx] = rt::mpsc::unbounded_channel<UiMessage>();
  ui_tx_ = std::move(tx);
  ui_rx_ = std::move(rx);
  const rt::Instant start = now();
  const int64_t unix_start = unix_now();
  deps_.streams->set_debrid_settings(config.debrid_service, config.debrid_api_key);

  history = std::move(data.history);
  my_list = std::move(data.my_list);
  offline_library = std::move(data.offline_library);
  for (const auto& a : my_list) my_list_ids.insert(a.id);
  auto_test = deps_.auto_test;

  // Early releases still worth showing: checked within ten days and not aired yet.
  const rt::Instant checked_at = start - seconds(600);
  for (auto& r : data.early_releases) {
    if (r.max_episode == 0) continue;
    // An entry checked exactly 864,000 s ago is still kept. A check time in the future gives a
    // negative age, which is kept as well.
    const int64_t age = saturating_sub(unix_start, r.checked_unix);
    if (age > kEarlyReleaseKeep) continue;
    if (aired_episode_count(r.anime, nullptr, unix_start) >= r.max_episode) continue;
    const uint32_t id = r.anime.id;
    early_releases[id] = EarlyRelease{std::move(r.anime), checked_at, r.dropped_at, r.checked_unix, r.max_episode};
  }

  if (data.home_feeds) {
    trending = std::move(data.home_feeds->trending);
    seasonal = std::move(data.home_feeds->seasonal);
    airing = std::move(data.home_feeds->airing);
  }
  home_loading = trending.empty() && seasonal.empty() && airing.empty();
  search_results = trending;
  search_page = search_page_state_new();
  views.calendar.selected_day = ui::local_weekday(unix_start).value_or(0);

  // std::clamp hands NaN back unchanged, because comparisons with it are false, so a value that is
  // not finite is replaced by the default first. A saved volume of 250 becomes 130, an infinite
  // one 100.
  player.volume = std::clamp(std::isfinite(config.saved_volume) ? config.saved_volume : 100.0, 0.0, 130.0);
  player.speed = std::clamp(std::isfinite(config.saved_speed) ? config.saved_speed : 1.0, 0.25, 4.0);
  player.muted = config.saved_muted;

  home_refreshed_at = details_refreshed_at = history_saved_at = pending_seek_deadline = start;
  // The paced steps of the frame count from now: from the clock's zero they would all run at once.
  status_polled_at = skip_checked_at = feed_scan_at = start;
  playback.source_started_at = playback.last_progress_at = playback.last_healthy_at = start;
  apply_player_start_settings();
  if (!deps_.choose_backend_later) set_player_backend();
  // The callback holds its own sender and not the App, so a key press only queues a message for
  // the pump.
  deps_.shell->start_media_keys([tx = ui_tx_](player::MediaKey k) { return tx.send(msg::MediaKey{k}); },
                                media_keys_state);
  refresh_offline_usage();
  spawn(deps_.playback->watch_player_exits(player_epoch, ui_sender()));
  spawn(deps_.streams->warm_up(config.download_dir));

  // The highest episode known per show, seeded from the cached feeds and the history.
  auto store_known = [&](uint32_t id, uint32_t value) {
    auto [it, added] = known_episodes.emplace(id, value);
    if (!added) it->second = std::max(it->second, value);
  };
  if (!home_loading) {
    auto seed = [&](const Anime& a) {
      int64_t base = unix_start;
      // The airing time less the time that was left gives the moment the schedule was fetched.
      // With episode 5 due at 10,000 and 400 s left, the base is 9,600 and the count 4, even when
      // episode 5 has aired since; counting at the present time would already include it.
      if (a.next_airing) base = saturating_sub(a.next_airing->airing_at, a.next_airing->time_until_airing);
      store_known(a.id, std::max(aired_episode_count(a, nullptr, base), last_seen_episode_count(a.id)));
    };
    for (const auto* list : {&trending, &seasonal, &airing}) {
      for (const auto& a : *list) seed(a);
    }
    for (const auto& h : history) {
      if (h.anime) seed(*h.anime);
    }
  }
  // Runs even without cached feeds, and raises a count seeded above when the early release is
  // higher.
  for (const auto& [id, r] : early_releases) store_known(id, r.max_episode);
  if (!early_releases.empty()) {
    collect_early_releases(latest_releases, early_releases, unix_start);
  }
  recount_my_list_episodes();
  refresh_home_feeds();
}

App::~App() = default;

void App::apply_player_start_settings() {
  PlayerStartSettings s;
  s.volume = player.volume;
  s.speed = player.speed;
  s.muted = player.muted;
  s.sub_scale = std::clamp(std::isfinite(config.saved_sub_scale) ? config.saved_sub_scale : 1.0, 0.3, 3.0);
  s.night_mode_audio = config.night_mode_audio;
  s.buffer_whole_episode = config.buffer_whole_episode;
  s.audio_device = config.audio_device;
  if (auto code = player::parse_anime4k_mode(config.anime4k_preset)) {
    // Older spellings are stored as the mode's label from now on.
    std::string label = player::anime4k_mode_labels(*code);
    if (label != config.anime4k_preset) config.anime4k_preset = std::move(label);
    s.anime4k_mode = std::move(code);
  }
  if (const auto& r = config.mini_rect) {
    // The config stores position and size, the player takes two corners: {100, 50, 480, 270}
    // becomes {100, 50, 580, 320}. A NaN width or height fails its comparison, so the rectangle is
    // dropped.
    const auto [x, y, w, h] = *r;
    if (std::isfinite(x) && std::isfinite(y) && w >= 240.0f && h >= 135.0f) s.mini_rect = std::array<float, 4>{x, y, x + w, y + h};
  }
  deps_.player->apply_start_settings(s);
}

void App::ensure_player_backend() {
  if (!backend_chosen_) set_player_backend();
}

rt::Instant App::now() const { return deps_.runtime->clock().now(); }

int64_t App::unix_now() const {
  auto secs = std::chrono::duration_cast<seconds>(deps_.runtime->clock().system_now().time_since_epoch()).count();
  return std::max<int64_t>(secs, 0);
}

UiSender App::ui_sender() const { return UiSender{ui_tx_, deps_.shell->repainter()}; }

void App::spawn(rt::Task<void> task) { rt::spawn_detached(deps_.runtime->executor(), std::move(task)); }

void App::spawn_save(std::function<void()> job) {
  // Finished handles go first, so the list holds only writes that on_exit() may still have to wait
  // for and does not grow over a long run.
  std::erase_if(pending_saves_, [](const rt::JoinHandle<void>& h) { return h.is_finished(); });
  pending_saves_.push_back(rt::spawn(deps_.runtime->executor(), run_blocking(std::move(job))));
}

void App::notice(std::string text) {
  status_text = std::move(text);
  status_is_error = false;
}

void App::error(std::string text) {
  status_text = std::move(text);
  status_is_error = true;
}

void App::save_config_now() { deps_.storage->save_config(config, take_save_ticket()); }
void App::save_history_now() { deps_.storage->save_watch_history(history, take_save_ticket()); }
void App::save_watchlist_now() { deps_.storage->save_watchlist(my_list, take_save_ticket()); }

tasks::IdleFlags App::idle_flags() const { return {hibernated_flag, hibernate_generation, trim_in_flight}; }

tasks::IdleSteps App::idle_steps() const {
  return {[streams = deps_.streams] { return streams->pause_all_torrents(); },
          [t = deps_.tasks] { return t->clear_reply_cache(); }, trim_process_memory};
}

void App::request_memory_trim() {
  if (tasks::request_memory_trim(idle_flags())) spawn(tasks::memory_trim_task(idle_steps(), idle_flags()));
}

void App::refresh_home_feeds() {
  // Cached feeds stay on show while the new ones load; the loading state is only for an empty
  // trending list.
  if (trending.empty()) home_loading = true;
  home_refresh_in_flight = true;
  home_refreshed_at = now();
  spawn(deps_.tasks->refresh_feeds(CachedHomeFeeds{trending, seasonal, airing}, ui_sender()));
}

// ---- the frame ----

void App::update(const FrameInput& frame) {
  play_toggle_gate = deps_.shell->clicks_act();
  covers.next_frame();
  sync_details_view();
  pump_ui_messages();
  hover_prefetch(deps_.shell->take_hovered_anime());
  supervise_playback(frame.minimized);
  const bool keys_active = (deps_.player->uses_builtin() && deps_.player->builtin_has_session()) || player.connected;
  if (keys_active != media_keys_active) {
    media_keys_active = keys_active;
    media_keys_state->set_active(keys_active);
  }
  run_timers(frame);
  handle_navigation_input(frame.input, frame.text_field_focused);
  bridge_builtin_player();
  // The built-in player keeps the system awake itself while it plays; nothing else may.
  if (!(deps_.player->uses_builtin() && player.playing)) deps_.shell->set_keep_awake(false);
  // The deck's play and mute act on a player with something open: the built-in player counts as
  // connected even with no session.
  shell.player_connected = player.connected && (!deps_.player->uses_builtin() || deps_.player->builtin_has_session());
  shell.builtin_backend = deps_.player->uses_builtin();
  shell.my_list_len = my_list.size();
  shell.new_episode_count = static_cast<uint32_t>(std::min<uint64_t>(my_list_unwatched_count, UINT32_MAX));
  shell.preferred_language = effective_preferred_language(config);
  shell.changelog_new = config.last_seen_changelog != kProgramVersion;
  shell.play_toggle_gate = play_toggle_gate;
  shell.enter_pressed = ui::enter_pressed(frame.input);
  if (full_window_player()) return;
  schedule_repaint(frame.minimized);
}

bool App::full_window_player() {
  return deps_.player->uses_builtin() && nav.current().kind == Page::Kind::Player && player.fullscreen &&
         deps_.player->builtin_has_session();
}

void App::finish_frame(bool minimized) { drain_cover_requests(minimized); }

// The first rule that returns decides; an update in progress asks for its frames ahead of them
// all, even when minimised. Loading or searching in a visible window gets 300 ms. An external
// player gets 300 ms while playing and a second when merely connected; the built-in one gets a
// second, and only while it plays minimised or away from its page.
void App::schedule_repaint(bool minimized) {
  const bool builtin = deps_.player->uses_builtin();
  const bool active = player.playing || (!builtin && player.connected);
  using std::chrono::milliseconds;
  // An update's progress and its restart notice move without input.
  if (std::holds_alternative<ui::UpdateDownloading>(shell.update) || std::holds_alternative<ui::UpdateInstalling>(shell.update))
    deps_.shell->request_repaint_after(milliseconds(250));
  // A parked built-in player on its page asks for nothing: its page is a still picture.
  if (builtin && hibernated && nav.current().kind == Page::Kind::Player) return;
  if (minimized && !active) return;
  if (!minimized && (home_loading || player.searching)) return deps_.shell->request_repaint_after(milliseconds(300));
  if (builtin) {
    if (player.playing && (minimized || nav.current().kind != Page::Kind::Player))
      deps_.shell->request_repaint_after(milliseconds(1000));
    return;
  }
  if (player.playing) return deps_.shell->request_repaint_after(milliseconds(300));
  if (player.connected || player.stream_stats) deps_.shell->request_repaint_after(milliseconds(1000));
}

void App::drain_cover_requests(bool minimized) {
  if (minimized) return;
  if (deps_.player->uses_builtin() && hibernated && nav.current().kind == Page::Kind::Player) return;
  for (auto& [url, large] : covers.take_requests()) fetch_cover_image(url, large ? 960 : 240);
}

void App::pump_ui_messages() {
  // An episode that moved on by itself ends the pump; what is still queued waits a frame.
  playback.end_pump = false;
  while (!playback.end_pump) {
    auto m = ui_rx_.try_recv();
    if (!m) break;
    apply_message(std::move(*m));
  }
}

// ---- saving and exit ----

void App::mark_config_dirty() {
  // Keeps the time of the first unsaved change, so steady changes cannot put the write off: those
  // made at 0, 300 and 500 ms go out together at the first flush from 600 ms on.
  if (!config_dirty_since) config_dirty_since = now();
}

// With `force` the save is called right here, whatever the debounce says; otherwise it goes to the
// blocking pool. Each mark is cleared before its save, so a later change starts a new wait.
void App::flush_dirty_state(bool force) {
  if (config_dirty_since) {
    if (force) {
      config_dirty_since.reset();
      save_config_now();
    } else if (now() - *config_dirty_since >= kConfigDebounce) {
      config_dirty_since.reset();
      // The copy and the ticket are taken now, so the job writes the settings of this moment and
      // never reads `config` while the App changes it.
      spawn_save([storage = deps_.storage, copy = config, ticket = take_save_ticket()] {
        storage->save_config(copy, ticket);
      });
    }
  }
  if (history_dirty_since) {
    if (force) {
      history_dirty_since.reset();
      save_history_now();
    } else if (now() - *history_dirty_since >= kConfigDebounce) {
      history_dirty_since.reset();
      spawn_save([storage = deps_.storage, copy = history, ticket = take_save_ticket()] {
        storage->save_watch_history(copy, ticket);
      });
    }
  }
}

void App::on_exit() {
  if (exited_) return;
  exited_ = true;
  deps_.presence->send(player::DiscordCommand{player::DiscordCommand::Clear{}});
  deps_.player->set_power_mode(false);
  deps_.shell->set_keep_awake(false);
  if (auto r = deps_.player->mini_rect()) {
    // Turns the corners back into position and size, the reverse of apply_player_start_settings().
    // It must come before the forced flush below, which writes it.
    config.mini_rect = std::array<float, 4>{(*r)[0], (*r)[1], (*r)[2] - (*r)[0], (*r)[3] - (*r)[1]};
    mark_config_dirty();
  }
  // Background writes still queued or running carry changes nothing else will write again: they
  // finish before the exit's own writes, which the save tickets keep newest on disk anyway.
  if (!pending_saves_.empty()) deps_.runtime->block_on(join_saves(std::exchange(pending_saves_, {})));
  flush_dirty_state(true);
  // Comes before the shutdown, while the player has not yet been told to close.
  record_playback_progress(true);
  // Blocks instead of spawning, since a detached task could be cut off when the process ends.
  deps_.runtime->block_on(shutdown_task(deps_.player, deps_.streams));
}

}  // namespace velmora_anime
