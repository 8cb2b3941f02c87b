// The frame's clocks: the sleep timer, the window geometry
// kept for the next start, the debounced save, the player status poll and a two-second scan of
// the airing schedules that announces new episodes and decides when the feeds and details are
// fetched again. All on the run time's monotonic clock; nothing here waits.

#include <algorithm>

#include <fmt/format.h>

#include "app/app.hpp"
#include "platform/env_switches.hpp"
#include "text/display_text.hpp"
#include "ui/window_readers.hpp"

namespace velmora_anime {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr double kPlaceholderDuration = 1440.0;
constexpr int64_t kAiredWindow = 3600;  // an episode counts as just aired for an hour

}  // namespace

void App::run_timers(const FrameInput& frame) {
  const rt::Instant t = now();
  if (sleep_deadline) {
    if (t >= *sleep_deadline) {
      sleep_deadline.reset();
      player.sleep_timer.reset();
      player.sleep_label.reset();
      cancel_auto_next();
      if (player.playing) set_playback_paused(true);
      notice("Sleep Timer finished \u2014 playback paused");
    } else {
      const auto r = std::chrono::duration_cast<seconds>(*sleep_deadline - t).count();
      player.sleep_label = r >= 60 ? fmt::format("Sleep: {}m", (r + 59) / 60) : fmt::format("Sleep: {}s", r);
    }
  }

  if (!player.fullscreen && !hidden_window_mode() && !frame.minimized) ui::record_window_geometry(frame.input.window, config);

  flush_dirty_state(false);
  poll_player_status(frame.minimized);
  scan_airing(frame.minimized);
}

void App::poll_player_status(bool minimized) {
  const bool builtin = deps_.player->uses_builtin();
  const bool on_player_page = nav.current().kind == Page::Kind::Player;
  if (builtin && hibernated && on_player_page) return;
  if (!player.playing && !(!builtin && player.connected) && minimized) return;
  if (builtin && playback_active && !pending_resume && deps_.player->builtin_paused()) return;
  // Nothing plays until the next playback starts; the built-in player would answer all the same,
  // as if connected.
  if (player_closed && !playback_active) return;
  const bool torrent = player.source_index && *player.source_index < player.sources.size() &&
                       !is_web_link(player.sources[*player.source_index].magnet);
  if (!player.stream_stats && !player.connected && !torrent) return;
  const rt::Instant t = now();
  if (t - status_polled_at < (builtin ? milliseconds(1000) : milliseconds(500))) return;
  bool idle = false;
  if (!status_poll_busy->compare_exchange_strong(idle, true)) return;

  status_polled_at = t;
  ++status_poll_count;
  StatusPollRequest r;
  r.generation = playback_generation;
  if (playback_active) r.stream_url = player.stream_url;
  r.skip_openings = config.auto_skip_op;
  r.skip_endings = config.auto_skip_ed;
  if (r.skip_openings || r.skip_endings) r.skip_segments = player.skip_segments;
  r.resume_pending = pending_resume.has_value();
  // The length until a real one is known, then every tenth poll; the tracks until the App has some.
  r.want_tracks = player.tracks.empty();
  r.want_duration = player.duration <= 1.0 || player.duration == kPlaceholderDuration ||
                    r.want_tracks || status_poll_count % 10 == 0;
  spawn(deps_.player->poll_status(std::move(r), status_poll_busy, ui_sender()));
}

void App::scan_airing(bool minimized) {
  const Page& page = nav.current();
  if (minimized || (deps_.player->uses_builtin() && hibernated && page.kind == Page::Kind::Player)) return;
  const rt::Instant t = now();
  if (t - feed_scan_at < seconds(2)) return;
  feed_scan_at = t;
  const int64_t now_unix = unix_now();

  std::optional<Anime> current;
  if (page.kind == Page::Kind::Player) {
    current = player.anime;
  } else if (page.kind == Page::Kind::Details && page.anime) {
    current = *page.anime;
  }
  bool aired_recently = false, current_aired = false;
  std::optional<std::string> announce;
  auto visit = [&](const Anime& a) {
    if (!a.next_airing) return;
    const auto& next = *a.next_airing;
    if (next.airing_at < now_unix - kAiredWindow || next.airing_at > now_unix) return;
    aired_recently = true;
    auto& seen = aired_seen[a.id];
    if (next.episode > seen) {
      seen = next.episode;
      if (current && current->id == a.id) current_aired = true;
    }
    auto [known, added] = known_episodes.emplace(a.id, next.episode > 0 ? next.episode - 1 : 0);
    (void)added;
    if (next.episode > known->second) {
      known->second = next.episode;
      announce = fmt::format("New episode dropped: {} Ep {}!", display_title(a.title, config.preferred_title_language),
                             next.episode);
    }
  };
  for (const auto* list : {&airing, &trending, &seasonal}) {
    for (const auto& a : *list) visit(a);
  }
  if (page.kind == Page::Kind::Details && page.anime) visit(*page.anime);
  if (player.anime) visit(*player.anime);
  if (announce) notice(std::move(*announce));

  const bool home = page.kind == Page::Kind::Home;
  if (!home_refresh_in_flight && (aired_recently || t - home_refreshed_at >= (home ? seconds(300) : seconds(900))))
    refresh_home_feeds();
  if (home && !latest_releases_loading &&
      (aired_recently || !latest_releases_at || t - *latest_releases_at >= seconds(120))) {
    latest_releases_loading = true;
    latest_releases_at = t;
    spawn(deps_.tasks->latest_releases(ui_sender()));
  }
  if (current) {
    const uint32_t id = current->id;
    if (current_aired) details_refresh_due.insert(id);
    const auto gap = page.kind == Page::Kind::Details ? seconds(120) : seconds(600);
    if (!details_refresh_in_flight.count(id) && (details_refresh_due.count(id) || t - details_refreshed_at >= gap))
      refresh_anime_details(id);
  }
}

}  // namespace velmora_anime
