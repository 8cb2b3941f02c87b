// The per-frame supervision of the player: pausing when the window is minimised, and parking the
// playback while it sits idle. mpv parks after 2 s of pause (at once when minimised); the
// built-in player parks 1.5 s after the end of an episode (at once when minimised) and releases
// its decoders and textures. Parking pauses the torrents, empties the reply cache and gives memory
// back to the system once the interface stays idle; playing again undoes it.

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "app/app.hpp"
#include "rt/log.hpp"
#include "text/display_text.hpp"

namespace velmora_anime {
namespace {

using std::chrono::milliseconds;

constexpr auto kExternalPauseHibernate = std::chrono::seconds(2);
constexpr auto kBuiltinEndHibernate = milliseconds(1500);
constexpr auto kPauseRecord = milliseconds(1500);
constexpr auto kEndRepaintWindow = std::chrono::seconds(6);
constexpr auto kEndRepaint = milliseconds(150);
constexpr auto kMinRepaint = milliseconds(16);
constexpr auto kPresenceRefresh = std::chrono::seconds(4);

// Whole seconds of a player time; negative counts as 0, a non-number as 0, too large saturates.
int64_t whole_seconds(double s) {
  if (!std::isfinite(s)) return s > 0 ? std::numeric_limits<int64_t>::max() : 0;
  if (s <= 0) return 0;
  if (s >= 9.2e18) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(s);
}

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<int64_t>::max() : r;
}

}  // namespace

// Each frame while parked asks for the debounced memory trim, except the frame that parked.
void App::trim_while_parked() {
  if (std::exchange(playback.just_hibernated, false)) return;
  request_memory_trim();
}

void App::wake_playback() {
  hibernated = false;
  playback.just_hibernated = false;
  hibernated_flag->store(false);
  hibernate_generation->fetch_add(1);
  spawn(deps_.playback->resume_engine());
}

player::DiscordActivity App::presence_activity(PresenceKind kind) const {
  player::DiscordActivity a;
  if (kind == PresenceKind::idle || !player.anime) {
    a.details = "Velmora Anime";
    a.state = "Browsing anime";
    a.large_text = "Velmora Anime";
    return a;
  }
  const std::string title = display_title(player.anime->title, config.preferred_title_language);
  a.details = title;
  a.large_image = player.anime->cover_image;
  a.large_text = title;
  if (kind == PresenceKind::paused) {
    a.state = fmt::format("Paused \u00b7 Episode {}", player.episode);
    return a;
  }
  a.state = fmt::format("Watching Episode {}", player.episode);
  const auto unix = std::chrono::duration_cast<std::chrono::seconds>(
                        deps_.runtime->clock().system_now().time_since_epoch())
                        .count();
  if (player.duration > 1.0 && unix > 0) {
    const int64_t start = unix - whole_seconds(player.position);
    a.timestamps = std::pair{start, saturating_add(start, whole_seconds(player.duration))};
  }
  return a;
}

void App::send_presence(PresenceKind kind) {
  deps_.presence->send(player::DiscordCommand{player::DiscordCommand::Update{presence_activity(kind)}});
}

void App::refresh_presence() {
  if (hibernated || !config.discord_rpc) return;
  const rt::Instant t = now();
  if (presence_updated_at && t - *presence_updated_at < kPresenceRefresh) return;
  presence_updated_at = t;
  if (player.connected && player.anime) {
    send_presence(player.playing ? PresenceKind::playing : PresenceKind::paused);
  } else if (!player.connected) {
    send_presence(PresenceKind::idle);
  }
}

void App::supervise_playback(bool minimized) {
  const bool just_minimized = minimized && !playback.was_minimized;
  const bool just_restored = !minimized && playback.was_minimized;
  const bool builtin = deps_.player->uses_builtin();
  const BuiltinSnapshot vp = builtin ? deps_.player->builtin_snapshot() : BuiltinSnapshot{};
  if (!config.auto_pause_on_minimize) {
    playback.paused_by_minimize = false;
  } else if (just_minimized && player.playing && !(builtin && vp.mini_active)) {
    playback.paused_by_minimize = true;
    set_playback_paused(true);
  } else if (just_restored && playback.paused_by_minimize) {
    playback.paused_by_minimize = false;
    if (player.connected && !player.playing) set_playback_paused(false);
  }

  if (builtin) {
    supervise_builtin_player(vp, minimized, just_minimized, just_restored);
  } else {
    supervise_external_player(minimized, just_minimized);
  }
  playback.was_minimized = minimized;
}

void App::supervise_external_player(bool minimized, bool just_minimized) {
  const rt::Instant t = now();
  if (player.connected && player.playing) {
    paused_since.reset();
    if (hibernated) wake_playback();
  } else if (player.connected) {
    if (hibernated) return trim_while_parked();
    if (!paused_since) paused_since = t;
    const auto paused_for = t - *paused_since;
    if (minimized || paused_for >= kExternalPauseHibernate) {
      hibernated = true;
      hibernated_flag->store(true);
      const uint64_t gen = hibernate_generation->fetch_add(1) + 1;
      record_playback_progress(true);
      covers.reset();
      spawn(tasks::background_pause_task(idle_steps(), idle_flags(), gen));
    } else {
      repaint_after_remainder(kExternalPauseHibernate - paused_for);
    }
  } else {
    paused_since.reset();
    hibernated = false;
    hibernated_flag->store(false);
    if (just_minimized) {
      covers.reset();
      spawn(tasks::cache_trim_task(idle_steps()));
    }
  }
}

void App::supervise_builtin_player(const BuiltinSnapshot& vp, bool minimized, bool just_minimized, bool just_restored) {
  const rt::Instant t = now();
  const bool auto_next = auto_next_deadline.has_value();

  if (!(vp.opened && vp.has_session) || (!vp.paused && (!vp.ended || auto_next))) {
    paused_since.reset();
    playback.pause_recorded = false;
    if (hibernated) wake_playback();
    // A session that could not open plays nothing, though it was never paused.
    player.playing = vp.has_session && !vp.paused && !vp.ended && !vp.open_failed;
    if (!vp.has_session && just_minimized) {
      covers.reset();
      spawn(tasks::cache_trim_task(idle_steps()));
    }
    return;
  }

  if (!vp.ended) {  // paused in the middle of an episode: never parked
    player.playing = false;
    if (hibernated) wake_playback();
    if (vp.session_hibernated) deps_.player->builtin_wake();
    if (!paused_since) paused_since = t;
    if (playback.pause_recorded) return;
    if (t - *paused_since >= kPauseRecord) {
      playback.pause_recorded = true;
      record_playback_progress(true);
      if (config.discord_rpc && player.connected && player.anime) send_presence(PresenceKind::paused);
    } else {
      repaint_after_remainder(kPauseRecord - (t - *paused_since));
    }
    return;
  }

  // The end of the episode was reached.
  player.playing = false;
  if (hibernated && just_restored && vp.session_hibernated && !vp.renderer_busy) {
    deps_.player->builtin_wake();
    wake_playback();
    paused_since = t;
    return;
  }
  if (hibernated && !vp.session_hibernated) {
    wake_playback();
    paused_since = t;
    return;
  }
  if (hibernated && !just_minimized) return trim_while_parked();
  const bool end_unreported = playback_active && playback.end_reported_for != playback_generation;
  if (!paused_since) paused_since = t;
  const auto ended_for = t - *paused_since;
  // Polls stop once parked: until one has brought the end to the episode logic (the next episode
  // starts from it), frames go on.
  if ((vp.wants_repaint || (end_unreported && !minimized)) && ended_for < kEndRepaintWindow)
    return deps_.shell->request_repaint_after(kEndRepaint);
  const rt::Duration threshold = minimized ? rt::Duration::zero() : rt::Duration(kBuiltinEndHibernate);
  if (ended_for >= threshold) {
    hibernate_builtin_player(vp, minimized);
  } else {
    repaint_after_remainder(threshold - ended_for);
  }
}

void App::hibernate_builtin_player(const BuiltinSnapshot& vp, bool minimized) {
  hibernated = true;
  hibernated_flag->store(true);
  const uint64_t gen = hibernate_generation->fetch_add(1) + 1;
  record_playback_progress(true);
  if (config.discord_rpc && player.connected && player.anime) send_presence(PresenceKind::paused);
  const bool on_player_page = nav.current().kind == Page::Kind::Player;
  const bool full = minimized || (!on_player_page && !vp.mini_active);
  deps_.player->builtin_hibernate(full);
  if (minimized) {
    covers.reset();
  } else if (on_player_page) {
    covers.keep_only(player.anime ? player.anime->cover_image : std::nullopt);
  }
  playback.just_hibernated = true;
  deps_.shell->request_repaint();
  spawn(tasks::delayed_engine_task(idle_steps(), idle_flags(), gen, deps_.player->builtin_settled()));
}

void App::repaint_after_remainder(rt::Duration left) {
  const auto ms = std::chrono::ceil<milliseconds>(left);
  deps_.shell->request_repaint_after(std::max<milliseconds>(ms, kMinRepaint));
}

}  // namespace velmora_anime
