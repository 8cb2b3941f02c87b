/*
 * Turns events on the player's page into changes of a PlayerView and entries in its action queue.
 * Opening and closing media clear the timers and flags that belong to one media, and both end a
 * speed hold before they call the player. The fullscreen and mini switches compare with the
 * current flag first, so a repeated request queues nothing. The settings and track reports gather
 * current values from the player at the moment of the call. vp_check_end runs per frame, latches
 * the end of media so it is reported once, and drives the countdown to the next episode.
 */
#include "player_view/player_view.hpp"

#include <fmt/format.h>

#include <cmath>
#include <type_traits>

#include "platform/gui_shell.hpp"
#include "player/player_env.hpp"
#include "vplayer/commands.hpp"
#include "vplayer/core/player_rules.hpp"
#include "vplayer/shaders/shader_presets.hpp"
#include "vplayer/status.hpp"
#include "vplayer/tick.hpp"

namespace velmora_anime::vplayer {
namespace {

constexpr auto kUpNextCountdown = std::chrono::seconds(6);  // "more than 5 whole seconds"
// Compared with a strict greater-than, so a marker of exactly one second is ignored too.
constexpr double kMinMarkerLength = 1.0;
// Being shorter than the minimum length, this margin leaves every accepted marker active for more
// than half a second.
constexpr double kMarkerEndMargin = 0.5;

// A text quoted, with its quotes and backslashes escaped.
std::string debug_quoted(std::string_view s) {
  // Works byte by byte and leaves line breaks and other control characters as they are. The text
  // a"b comes out as "a\"b".
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// A number as debug notation writes it: whole values keep one decimal ("100.0").
std::string debug_number(double v) {
  // The plain form would print 100.0 as "100", hence the separate case for whole values.
  // Infinities, NaN and magnitudes from 1e16 up take the plain form, which keeps huge values from
  // being written out digit by digit.
  return std::isfinite(v) && v == std::trunc(v) && std::abs(v) < 1e16 ? fmt::format("{:.1f}", v) : fmt::format("{}", v);
}

// Language of a track, or its title when it has none.
std::optional<std::string> track_name(const std::optional<std::vector<TrackInfo>>& tracks, int32_t stream_index) {
  // An absent list and an index that matches no track both give no name. The result is a copy, so
  // it does not depend on the list outliving the call.
  const TrackInfo* t = tracks ? stream_by_index(*tracks, stream_index) : nullptr;
  if (!t) return std::nullopt;
  return t->language ? t->language : t->title;
}

}  // namespace

// A present but empty text gives Some(""), which stays distinct from None.
std::string vp_debug_text(const std::optional<std::string>& s) { return s ? "Some(" + debug_quoted(*s) + ")" : "None"; }

PlayerView::PlayerView(VPlayer p) : player(std::move(p)), controls_active_until(vp_now()), last_drag_seek(vp_now()) {}

std::shared_ptr<LockedView> vp_view_new() {
  // The chain builder is set while the player is still a local, before the shared handle exists,
  // so no lock is needed for it.
  VPlayer player = vplayer_new();
  // Max lists that name files the program does not carry read them from the player's shader folder.
  player.chain_builder = anime4k_chain_builder(player_env().shader_dir);
  return std::make_shared<LockedView>(std::move(player));
}

std::string debug_string(const PlayerAction& a) {
  using namespace action;
  // The branches are chosen at compile time from the type held by the variant. Doubled braces in
  // the format strings are the library's escape for one literal brace, as in "AutoSkipChanged {
  // opening: true, ending: false }".
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Next>) {
          return "Next";
        } else if constexpr (std::is_same_v<T, Prev>) {
          return "Prev";
        } else if constexpr (std::is_same_v<T, Play>) {
          return fmt::format("Play({})", x.index);
        } else if constexpr (std::is_same_v<T, Fullscreen>) {
          return fmt::format("Fullscreen({})", x.on);
        } else if constexpr (std::is_same_v<T, MiniChanged>) {
          return fmt::format("MiniChanged({})", x.on);
        } else if constexpr (std::is_same_v<T, Ended>) {
          return "Ended";
        } else if constexpr (std::is_same_v<T, CancelNext>) {
          return "CancelNext";
        } else if constexpr (std::is_same_v<T, AutoSkipChanged>) {
          return fmt::format("AutoSkipChanged {{ opening: {}, ending: {} }}", x.opening, x.ending);
        } else if constexpr (std::is_same_v<T, TrackPrefsChanged>) {
          return fmt::format("TrackPrefsChanged {{ audio_lang: {}, sub_lang: {}, sub_delay: {}, audio_delay: {} }}",
                             vp_debug_text(x.audio_lang), vp_debug_text(x.sub_lang), debug_number(x.sub_delay),
                             debug_number(x.audio_delay));
        } else if constexpr (std::is_same_v<T, PlayerSettingsChanged>) {
          return fmt::format(
              "PlayerSettingsChanged {{ volume: {}, speed: {}, sub_scale: {}, muted: {}, night_mode: {}, "
              "audio_device: {} }}",
              debug_number(x.volume), debug_number(x.speed), debug_number(x.sub_scale), x.muted, x.night_mode,
              vp_debug_text(x.audio_device));
        } else if constexpr (std::is_same_v<T, Anime4kChanged>) {
          return fmt::format("Anime4kChanged({})", debug_quoted(x.mode));
        } else if constexpr (std::is_same_v<T, Screenshot>) {
          return fmt::format("Screenshot({})", debug_quoted(x.path));
        } else if constexpr (std::is_same_v<T, SubLoaded>) {
          return fmt::format("SubLoaded({})", debug_quoted(x.text));
        } else {
          // Makes the last branch explicit: a new action type without a branch of its own stops
          // the build here instead of being printed as a dropped video.
          static_assert(std::is_same_v<T, LocalVideoDropped>);
          return fmt::format("LocalVideoDropped({})", debug_quoted(x.path.string()));
        }
      },
      a);
}

void vp_end_hold_speed(PlayerView& v) {
  // Without an active hold the saved speed means nothing, so callers may call this freely and the
  // player's speed stays untouched.
  if (!v.hold_speed_active) return;
  v.hold_speed_active = false;
  vp_set_speed(v.player, v.hold_saved_speed);
}

rt::Status vp_ui_open_media(PlayerView& v, const std::string& source, const OpenOptions& options) {
  v.ended_reported = false;
  v.upnext_started.reset();
  v.seek_dragging = false;
  v.hold_started.reset();
  // A hold left active would carry its flag and saved speed into the new media, and ending it
  // later would restore a speed from the previous one.
  vp_end_hold_speed(v);
  v.controls_active_until = vp_now();
  // Title "Show" with label "E3" becomes "Show - E3"; without a label it is just "Show".
  const std::string title = v.episode_label.empty() ? v.title : fmt::format("{} - {}", v.title, v.episode_label);
  // The resets above have already happened by now, so they stand even when opening fails. The
  // status is kept until the repaint has been requested.
  rt::Status opened = vp_open(v.player, source, options.start_position, title, options.extra_headers,
                              options.start_paused);
  vp_close_mini_viewport(v);
  return opened;
}

void vp_ui_close_player(PlayerView& v) {
  v.hold_started.reset();
  vp_end_hold_speed(v);
  vp_stop(v.player, true);
  v.upnext_started.reset();
  v.seek_dragging = false;
  v.ended_reported = false;
  // vp_set_mini_mode needs a GuiContext, which this function is not given, so mini mode is left by
  // hand: keep the window's last reported placement, then report the change. Without a reported
  // rectangle the earlier placement stays.
  if (v.mini) {
    v.mini = false;
    if (v.mini_rect_live) v.mini_rect = v.mini_rect_live;
    v.actions.emplace_back(action::MiniChanged{false});
  }
  vp_close_mini_viewport(v);
}

void vp_close_mini_viewport(const PlayerView& v) {
  // One loop draws both windows, so one wake repaints the main window and the mini window.
  if (v.ctx) v.ctx->request_repaint();
}

void vp_set_fullscreen(platform::GuiContext& ctx, PlayerView& v, bool on) {
  if (v.fullscreen == on) return;
  v.fullscreen = on;
  ctx.set_fullscreen(on);
  v.actions.emplace_back(action::Fullscreen{on});
}

void vp_set_mini_mode(platform::GuiContext& ctx, PlayerView& v, bool on) {
  if (v.mini == on) return;
  if (on) {
    // Mini mode needs a session to show. Returning here leaves every flag unchanged and queues
    // nothing.
    if (!v.player.session) return;
    // Fullscreen is left first, so the queue holds Fullscreen(false), if it was on, ahead of
    // MiniChanged(true).
    vp_set_fullscreen(ctx, v, false);
  } else if (v.mini_rect_live) {
    v.mini_rect = v.mini_rect_live;
  }
  v.mini = on;
  v.drawer_open = false;
  v.seek_dragging = false;
  v.hold_started.reset();
  vp_end_hold_speed(v);
  v.actions.emplace_back(action::MiniChanged{on});
  ctx.request_repaint();
}

void vp_ui_select_anime4k_mode(PlayerView& v, const std::string& mode) {
  vp_set_anime4k_mode_osd(v.player, mode);
  // Queued on every call, even when the same mode is picked again.
  v.actions.emplace_back(action::Anime4kChanged{mode});
}

void vp_emit_settings_changed(PlayerView& v) {
  const PlayerShared& s = *v.player.shared;
  action::PlayerSettingsChanged a;
  a.volume = s.volume.load();
  // During a hold the shared speed is only temporary. Someone playing at 1.25 who holds for 2x is
  // reported as 1.25, so the temporary speed does not reach the application as a setting.
  a.speed = v.hold_speed_active ? v.hold_saved_speed : s.speed.load();
  a.sub_scale = s.subtitle_scale.load();
  a.muted = s.muted.load();
  a.night_mode = s.night_mode.load();
  a.audio_device = vp_audio_device_name(v.player);
  v.actions.emplace_back(std::move(a));
}

void vp_emit_track_prefs_changed(PlayerView& v) {
  action::TrackPrefsChanged a;
  a.audio_lang = track_name(vp_track_list(v.player, TrackKind::audio), vp_audio_track_index(v.player));
  // No session counts as no subtitle track, so it is reported as "off". An empty sub_lang means
  // something else: a track is selected but has neither language nor title.
  const int32_t sub = v.player.session ? v.player.session->subtitle_track.load() : -1;
  if (sub < 0) {
    a.sub_lang = "off";
  } else {
    a.sub_lang = track_name(vp_track_list(v.player, TrackKind::subtitle), sub);
  }
  a.sub_delay = v.player.shared->subtitle_delay.load();
  a.audio_delay = v.player.shared->audio_delay.load();
  v.actions.emplace_back(std::move(a));
}

std::optional<SkipMarker> vp_active_skip_segment(const PlayerView& v) {
  const double pos = vp_position(v.player);
  for (const SkipMarker& m : v.skip_markers) {
    // A marker from 80 to 90 is active from 80 up to, but not including, 89.5. Where markers
    // overlap, the first in the list wins.
    if (m.end - m.start > kMinMarkerLength && m.start <= pos && pos < m.end - kMarkerEndMargin) return m;
  }
  return std::nullopt;
}

void vp_check_end(PlayerView& v) {
  const Instant now = vp_now();
  // ended_reported is the latch that keeps later frames, and a second call in the same frame, from
  // queuing Ended again.
  if (v.player.end_reached && !v.ended_reported) {
    v.ended_reported = true;
    v.actions.emplace_back(action::Ended{});
    if (v.has_next && v.auto_next) v.upnext_started = now;
  } else if (!v.player.end_reached && v.ended_reported && !vp_at_end(v.player)) {
    v.ended_reported = false;  // sought back from the end
    v.upnext_started.reset();
  }
  // A countdown started at second 10 queues Next on the first call at or after second 16. It is
  // cleared before the action is queued, so one countdown gives one Next.
  if (v.upnext_started && now - *v.upnext_started >= kUpNextCountdown) {
    v.upnext_started.reset();
    v.actions.emplace_back(action::Next{});
  }
}

}  // namespace velmora_anime::vplayer
