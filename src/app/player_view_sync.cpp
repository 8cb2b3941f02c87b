// The App's side of the built-in player's page: every frame it writes what the page shows from the
// App's state (neighbour episodes, auto-skip switches, the up-next card, the badge and the skip
// markers), then applies the actions the page queued, in order. The drawer's episode list stays
// empty: the drawer shows the file's chapters.

#include <fmt/format.h>

#include <algorithm>

#include "app/app.hpp"
#include "player/anime4k_modes.hpp"
#include "ui/app_rules.hpp"

namespace velmora_anime {
namespace {

namespace vp = vplayer;

}  // namespace

void App::sync_builtin_overlay(BuiltinFrame& frame) {
  OverlaySync sync;
  const bool series = player.anime.has_value();
  sync.has_prev = series && player.episode >= 2;
  sync.has_next = series && episode_is_available(*player.anime, player.episode);
  sync.auto_skip_op = config.auto_skip_op;
  sync.auto_skip_ed = config.auto_skip_ed;
  if (player.sleep_label != overlay_sleep_label) {
    overlay_sleep_label = player.sleep_label;
    sync.badge = player.sleep_label;
  }
  const auto& segs = player.skip_segments;
  const OverlaySegmentsKey seg_key{playback_generation, segs.size(), segs.empty() ? 0.0 : segs.front().start,
                                   segs.empty() ? 0.0 : segs.back().end};
  if (seg_key != overlay_segments_key) {
    overlay_segments_key = seg_key;
    std::vector<vp::SkipMarker> markers;
    for (SeekMarker& m : segment_markers(segs)) markers.push_back({std::move(m.label), m.start, m.end, m.colour});
    sync.markers = std::move(markers);
  }
  if (player.up_next) {
    const auto [episode, seconds] = *player.up_next;
    if (std::isfinite(seconds)) up_next_total = std::max(up_next_total, seconds);
    up_next_total = std::max(up_next_total, 1.0f);
    sync.next_notice = fmt::format("Episode {}", episode);
    sync.next_notice_remaining = seconds;
    sync.next_notice_total = up_next_total;
  } else {
    up_next_total = 0;
  }
  const bool on_player_page = shell.nav.current().kind == Page::Kind::Player;
  if (!on_player_page && was_on_player_page && config.auto_mini_on_tab_switch) {
    sync.auto_mini = OverlaySync::AutoMini::enter_if_playing;
  } else if (on_player_page && !was_on_player_page) {
    sync.auto_mini = OverlaySync::AutoMini::leave;
  }
  sync.fullscreen = std::exchange(overlay_fullscreen, std::nullopt);
  frame.sync_overlay(sync);
  // The rectangle the mini window keeps goes with the settings when they are saved next.
  if (auto r = frame.mini_rect()) {
    config.mini_rect = std::array<float, 4>{(*r)[0], (*r)[1], (*r)[2] - (*r)[0], (*r)[3] - (*r)[1]};
  }
}

void App::apply_player_action(const vplayer::PlayerAction& a) {
  namespace act = vp::action;
  if (std::holds_alternative<act::Next>(a)) {
    play_next_episode();
  } else if (std::holds_alternative<act::Prev>(a)) {
    if (player.episode > 1 && player.anime) start_episode(Anime(*player.anime), player.episode - 1);
  } else if (const auto* f = std::get_if<act::Fullscreen>(&a)) {
    player.fullscreen = f->on;
  } else if (const auto* m = std::get_if<act::MiniChanged>(&a)) {
    if (!m->on) {
      navigate_to(Page::of(Page::Kind::Player));
      was_on_player_page = true;
      // The mini window was all that showed of the program: the Player page comes back in its place.
      if (playback.was_minimized) deps_.shell->restore_window();
    }
  } else if (std::holds_alternative<act::CancelNext>(a)) {
    cancel_auto_next();
  } else if (const auto* s = std::get_if<act::AutoSkipChanged>(&a)) {
    config.auto_skip_op = s->opening;
    config.auto_skip_ed = s->ending;
    mark_config_dirty();
  } else if (const auto* t = std::get_if<act::TrackPrefsChanged>(&a)) {
    player.sub_delay = t->sub_delay;
    refresh_player_tracks();
    if (player.anime) {
      SeriesPrefs& prefs = config.series_prefs[player.anime->id];
      prefs.sub_delay_secs = t->sub_delay;
      prefs.audio_delay_secs = t->audio_delay;
      if (t->audio_lang) prefs.audio_track_lang = t->audio_lang;
      if (t->sub_lang) prefs.sub_track_lang = t->sub_lang;
      player.series_delay = true;
      mark_config_dirty();
    }
  } else if (const auto* p = std::get_if<act::PlayerSettingsChanged>(&a)) {
    player.volume = p->volume;
    player.muted = p->muted;
    player.speed = p->speed;
    config.saved_volume = p->volume;
    config.saved_muted = p->muted;
    config.saved_speed = p->speed;
    config.saved_sub_scale = p->sub_scale;
    config.night_mode_audio = p->night_mode;
    config.audio_device = p->audio_device;
    mark_config_dirty();
  } else if (const auto* k = std::get_if<act::Anime4kChanged>(&a)) {
    std::string label = player::anime4k_mode_labels(k->mode);
    if (label != config.anime4k_preset) {
      config.anime4k_preset = std::move(label);
      save_config_now();
    }
  } else if (std::holds_alternative<act::Screenshot>(a)) {
    // The writer reports the outcome once the file is written (builtin_take_status_report).
  } else if (const auto* sub = std::get_if<act::SubLoaded>(&a)) {
    status_text = sub->text;
    status_is_error = sub->text.rfind("Sub error", 0) == 0;
    if (!status_is_error) refresh_player_tracks();
  } else if (const auto* drop = std::get_if<act::LocalVideoDropped>(&a)) {
    open_local_video(drop->path, std::nullopt, std::nullopt, 0);
  }
  // Play and Ended: nothing.
}

void App::refresh_player_tracks() {
  if (!deps_.player->uses_builtin()) return;
  auto tracks = deps_.player->builtin_tracks();
  if (tracks && !tracks->empty()) player.tracks = std::move(*tracks);
}

}  // namespace velmora_anime
