// The per-frame supervision of the external player: pausing when the window is minimised, and
// parking the engine while mpv sits paused (after 2 s, at once when minimised) until it plays again.

#include <algorithm>

#include "app/app.hpp"
#include "rt/log.hpp"

namespace velmora_anime {
namespace {

constexpr auto kExternalPauseHibernate = std::chrono::seconds(2);
constexpr auto kMinRepaint = std::chrono::milliseconds(16);

}  // namespace

void App::wake_playback() {
  hibernated = false;
  playback.just_hibernated = false;
  hibernated_flag->store(false);
  hibernate_generation->fetch_add(1);
  spawn(deps_.playback->resume_engine());
}

void App::supervise_playback(bool minimized) {
  const bool just_minimized = minimized && !playback.was_minimized;
  const bool just_restored = !minimized && playback.was_minimized;
  if (!config.auto_pause_on_minimize) {
    playback.paused_by_minimize = false;
  } else if (just_minimized && player.playing) {
    playback.paused_by_minimize = true;
    set_playback_paused(true);
  } else if (just_restored && playback.paused_by_minimize) {
    playback.paused_by_minimize = false;
    if (player.connected && !player.playing) set_playback_paused(false);
  }

  // The built-in player's states need its session snapshot; only the external player is supervised here.
  if (!deps_.player->uses_builtin()) {
    const rt::Instant t = now();
    if (player.connected && player.playing) {
      paused_since.reset();
      if (hibernated) wake_playback();
    } else if (player.connected) {
      if (hibernated) {
        playback.just_hibernated = false;
      } else {
        if (!paused_since) paused_since = t;
        const auto paused_for = t - *paused_since;
        if (minimized || paused_for >= kExternalPauseHibernate) {
          hibernated = true;
          hibernated_flag->store(true);
          const uint64_t gen = hibernate_generation->fetch_add(1) + 1;
          record_playback_progress(true);
          covers.reset();
          spawn(deps_.playback->park_engine(hibernated_flag, hibernate_generation, gen));
        } else {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kExternalPauseHibernate - paused_for);
          deps_.shell->request_repaint_after(std::max<std::chrono::milliseconds>(left, kMinRepaint));
        }
      }
    } else {
      paused_since.reset();
      hibernated = false;
      hibernated_flag->store(false);
    }
  }
  playback.was_minimized = minimized;
}

}  // namespace velmora_anime
