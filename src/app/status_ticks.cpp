// The playback messages of the pump: the skip intervals, the start of a stream, the
// player's status ticks with the resume confirmation and the stall supervision that fails over to
// another source, and the player's exit.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/track_languages.hpp"
#include "rt/log.hpp"
#include "text/display_text.hpp"
#include "text/media_labels.hpp"
#include "torrent/provider/source_choice.hpp"

namespace velmora_anime {
namespace {

using namespace std::chrono_literals;
namespace provider = torrent::provider;

constexpr double kResumeBefore = 10.0;  // a resume lands within target - 10 s .. target + 45 s
constexpr double kStatusTicksResumeAfter = 45.0;
constexpr auto kResumeSeekWait = 4s;
constexpr uint8_t kResumeSeekTries = 3;
constexpr double kJumpWrite = 5.0;  // a jump this long writes the progress at once
constexpr double kMoving = 0.15;

constexpr auto kStallWait = 8s;
constexpr auto kStallWaitBatchFile = 12s;  // a file inside a torrent without a torrent URL
constexpr auto kErrorWait = 2s;
constexpr auto kSlowSinceLaunch = 12s;
constexpr auto kSlowSinceHealthy = 10s;
constexpr size_t kFailoverCandidates = 15;
constexpr size_t kTriedLimit = 5;
constexpr double kBuiltinBufferEnough = 3.0;  // seconds of media ahead of the built-in player's clock

std::string optional_seconds(const std::optional<double>& v) { return v ? fmt::format("Some({})", *v) : "None"; }

// mpv's skip intervals, checked against the length a player reported. The 24-minute stand-in
// that the record holds before one did is no length: against it every AniSkip interval of an
// episode of another length was dropped as not matching the file.
std::vector<player::SkipSegment> mpv_skip_segments(const std::vector<player::SkipSegment>& aniskip, double duration,
                                                    bool known) {
  return player::validate_skip_segments(aniskip, known ? duration : 0.0).kept;
}

}  // namespace

void App::on_skip_segments(msg::SkipSegments m) {
  if (!player.anime || player.anime->id != m.anime_id || player.episode != m.episode) return;
  rt::log::log(rt::log::Level::info, kUiLogTarget, "Loaded {} AniSkip segment(s)", m.segments.size());
  aniskip_segments = std::move(m.segments);
  skips_validated_for.reset();
  if (!deps_.player->uses_builtin()) player.skip_segments = mpv_skip_segments(aniskip_segments, player.duration, duration_known);
}

void App::on_playback_started(msg::PlaybackStarted m) {
  if (m.generation != playback_generation) return;
  player.source_index = m.source_index;
  player.stream_url = m.stream_url;
  player.connected = m.player_connected;
  player.playing = m.player_connected && !m.paused;
  playback_active = true;
  paused_since.reset();
  hibernated = playback.just_hibernated = false;
  hibernated_flag->store(false);
  hibernate_generation->fetch_add(1);  // a parking on its way is abandoned
  player.position = pending_seek.value_or(0.0);
  resume_retry_count = 0;
  pending_seek_deadline = now();
  player.duration = 1440.0;
  duration_known = false;
  if (player.anime) {
    for (const auto& h : history) {
      if (h.anime_id == player.anime->id && h.episode == player.episode) {
        if (h.duration_secs > 60.0) {
          player.duration = h.duration_secs;
          duration_known = true;
        }
        break;
      }
    }
  }
  player.tracks.clear();
  player.next_season.reset();
  player.rate_prompt = false;
  skips_validated_for.reset();
  player.subtitle = pending_seek ? fmt::format("Resuming at {} \u2014 {}", minutes_seconds(*pending_seek), m.title)
                                 : fmt::format("Streaming: {}", m.title);
  if (auto n = std::exchange(pending_notice, std::nullopt)) {
    status_text = std::move(n->first);
    status_is_error = n->second;
  } else {
    status_text.reset();
    status_is_error = false;
  }
  tracks_applied = false;
  playback.playback_verified = false;
  rt::log::log(rt::log::Level::info, kUiLogTarget, "Playback started: title='{}', stream_url='{}', mpv_connected={}, resume={}",
               m.title, m.stream_url, m.player_connected, optional_seconds(pending_seek));
  record_playback_progress(false);

  // Warm the next episode's source search, or look for early releases when none is out.
  if (!player.anime) return;
  if (episode_is_available(*player.anime, player.episode)) {
    SourceSearch s;
    s.anime = *player.anime;
    s.episode = player.episode + 1;
    s.preferred_quality = config.preferred_quality;
    s.preferred_sub_type = config.preferred_sub_type;
    s.language = track_language_prefs(config, player.anime->id);
    spawn(deps_.playback->prefetch_sources(std::move(s)));
  } else {
    prefetch_episode_sources(*player.anime, true);
  }
}

void App::on_player_connected(const msg::PlayerConnected& m) {
  player.connected = m.connected;
  pending_seek_deadline = now();
  if (m.connected) notice(deps_.player->uses_builtin() ? "Built-in player connected" : "mpv launched and connected");
}

void App::on_player_status(msg::PlayerStatus m) {
  const bool was_connected = player.connected;
  player.connected = m.connected;
  // A poll started before the last launch read the streams of the source that was left: its
  // figures are not those of the source playing now.
  if (m.generation != playback_generation) return;
  player.stream_stats = m.stats;
  playback_loaded = m.connected && m.loaded;

  if (was_connected && !m.connected) {
    record_playback_progress(true);
    player.playing = false;
    cancel_auto_next_countdown();
    drop_prepared_next();
    spawn(deps_.playback->stop_streams(player_epoch, player_epoch->load()));
  }

  // The first track list of a playback is the subtitle choice's; later ones just replace it.
  if (m.tracks && apply_player_tracks(std::move(*m.tracks))) return;

  if (m.position) {
    const double p = *m.position;
    const double prev = player.position;
    bool take = true;
    if (pending_seek) {
      const double target = *pending_seek;
      bool clear = false;
      if (p >= target - kResumeBefore && p <= target + kStatusTicksResumeAfter) {
        rt::log::log(rt::log::Level::info, kUiLogTarget, "Resume confirmed: mpv at {:.1f}s (target {:.1f}s)", p, target);
        clear = true;
      } else if (now() - pending_seek_deadline < kResumeSeekWait) {
        take = false;
      } else if (resume_retry_count < kResumeSeekTries) {
        ++resume_retry_count;
        pending_seek_deadline = now();
        rt::log::log(rt::log::Level::info, kUiLogTarget, "mpv at {:.1f}s, seeking to resume point {:.1f}s (attempt {})", p,
                     target, resume_retry_count);
        spawn(deps_.player->resume_seek(target));
        take = false;
      } else {
        rt::log::log(rt::log::Level::warn, kUiLogTarget,
                     "Resume seek to {:.1f}s never landed (mpv at {:.1f}s); continuing from current position", target, p);
        clear = true;
      }
      if (clear) {
        pending_seek.reset();
        pending_resume.reset();
      }
    }
    if (take) player.position = p;
    if (p > 0.1 && !media_title_sent) {
      media_title_sent = true;
      spawn(deps_.playback->set_media_title(now_playing_heading, now_playing_detail));
    }
    if (std::abs(p - playback.last_moving_position) > kMoving) {
      playback.last_moving_position = p;
      playback.last_progress_at = now();
    }
    if (take && std::abs(p - prev) >= kJumpWrite) record_playback_progress(true);
  }
  if (m.duration && *m.duration > 0) {
    const bool new_length = !duration_known || *m.duration != player.duration;
    player.duration = *m.duration;
    duration_known = true;
    // The intervals that came before the length are checked against it now.
    if (new_length && !deps_.player->uses_builtin()) {
      player.skip_segments = mpv_skip_segments(aniskip_segments, player.duration, true);
    }
  }
  if (!(m.connected && !m.paused.has_value())) player.playing = m.connected && m.paused != true;
  const bool paused = m.paused == true || is_playback_paused();

  // A built-in player asleep cannot stall; one with enough media in hand rides out a slow or
  // stalled swarm without forgetting how long the swarm has been stalled.
  bool session_parked = false;
  bool media_in_hand = false;
  bool open_failed = false;
  if (deps_.player->uses_builtin()) {
    const BuiltinSnapshot vp = deps_.player->builtin_snapshot();
    session_parked = vp.session_hibernated;
    // Only once the poll found the session holding this source's stream: until the player opens
    // it, the session is still the one of the source that was left.
    open_failed = playback_loaded && vp.open_failed;
    const auto ahead = deps_.player->builtin_buffer_ahead();
    media_in_hand = ahead && *ahead >= kBuiltinBufferEnough;
  }
  // A switch to another source leaves the rest of the tick to run; a stop ends it, as nothing
  // plays that it could report.
  if (supervise_download(paused, session_parked, media_in_hand, open_failed)) return;

  if (m.position && m.duration && *m.position > 0.5 && *m.duration > 0 && !playback.playback_verified) {
    playback.playback_verified = true;
    rt::log::log(rt::log::Level::info, kUiLogTarget, "mpv playback verified: time-pos={:.2f}s, duration={:.2f}s, paused={}",
                 *m.position, *m.duration, m.paused ? fmt::format("Some({})", *m.paused) : std::string("None"));
  }
  if (m.skipped) {
    player.position = m.skipped->end;
    notice("AniSkip skipped segment");
  }
  if (m.loaded) {
    if (m.eof) playback.end_reported_for = m.generation;
    record_playback_progress(false);
    if (playback_active && !pending_seek) on_episode_end(m.eof, m.paused == true);
  }
}

bool App::supervise_download(bool paused, bool session_parked, bool media_in_hand, bool open_failed) {
  // A web link's stream has no figures; its failure to open is all there is to see of it.
  if (!player.stream_stats && !open_failed) return false;
  const StreamStats stats = player.stream_stats.value_or(StreamStats{});
  const rt::Instant t = now();
  const bool parked = hibernated || session_parked;
  if (parked || (paused && stats.progress_percent >= 2.0)) playback.last_progress_at = playback.last_healthy_at = t;
  if (stats.progress_percent > playback.last_buffer_percent + 0.05 || stats.download_mbps > 0.05) {
    playback.last_buffer_percent = stats.progress_percent;
    playback.last_progress_at = t;
  }
  if (stats.download_mbps >= 0.8 || stats.progress_percent >= 95.0) playback.last_healthy_at = t;

  if (!player.source_index || *player.source_index >= player.sources.size()) return false;
  const size_t c = *player.source_index;
  const TorrentSource& current = player.sources[c];
  // A direct source is never left for being slow or quiet, only for failing.
  if (is_web_link(current.magnet) && !open_failed) return false;
  // Another source is taken automatically from a list of two or more, until five were tried.
  const bool failover = tried_sources.size() < kTriedLimit && player.sources.size() >= 2;

  // A player that could not open the stream will not try again; a stream's error may pass.
  const bool error_seen = open_failed || (stats.error && t - playback.source_started_at >= kErrorWait);
  const auto wait = current.file_idx && !current.torrent_url ? kStallWaitBatchFile : kStallWait;
  const bool starved = stats.peers == 0 || stats.download_mbps < 0.02;
  const bool stalled = !media_in_hand && t - playback.source_started_at >= wait && t - playback.last_progress_at >= wait &&
                       starved && !parked && stats.progress_percent < 99.0 && (!paused || stats.progress_percent < 2.0);
  const provider::IndexRange range{0, std::min(kFailoverCandidates, player.sources.size())};

  if (!stalled && !error_seen) {
    if (!failover || media_in_hand || t - playback.source_started_at < kSlowSinceLaunch ||
        t - playback.last_healthy_at < kSlowSinceHealthy || paused || parked || stats.progress_percent >= 95.0)
      return false;
    auto pick = provider::most_seeded_source_with_audio(player.sources, range, c, tried_sources, current.language,
                                                        stats.seeds);
    if (!pick) return false;
    const size_t n = pick->index;
    tried_sources.insert(c);
    if (player.position > 2.0) pending_resume = player.position;
    rt::log::log(rt::log::Level::warn, kUiLogTarget, "Slow source #{} ({:.2f} MiB/s, {} seeds) -> #{} ({} seeds)", c,
                 stats.download_mbps, stats.seeds, n, pick->seeders);
    launch_playback(n, false);
    notice(fmt::format("Source #{} slow ({:.1f} MB/s) \u2014 switched to #{} ({} seeds)", c + 1, stats.download_mbps, n + 1,
                       pick->seeders));
    return false;
  }
  tried_sources.insert(c);
  std::optional<size_t> n;
  if (failover) {
    if (auto pick = provider::most_seeded_source_with_audio(player.sources, range, tried_sources, current.language))
      n = pick->index;
    if (!n) n = next_untried_source(player.sources, range.end, tried_sources);
    if (!n) {
      for (size_t i = 0; i < range.end; ++i) {
        if (!tried_sources.count(i)) {
          n = i;
          break;
        }
      }
    }
  }
  if (!n) {
    stop_failed_playback(c);
    return true;
  }
  if (player.position > 2.0) pending_resume = player.position;
  rt::log::log(rt::log::Level::warn, kUiLogTarget,
               "Auto-failing over from stalled source #{} (seeds={}, peers={}, down={:.2f} MB/s, buf={:.2f}%) to #{}", c,
               stats.seeds, stats.peers, stats.download_mbps, stats.progress_percent, *n);
  const uint32_t seeds = player.sources[*n].seeders;
  launch_playback(*n, paused);
  notice(fmt::format("Source #{} stalled ({:.1f} MB/s) \u2014 switched to backup #{} ({} seeds)", c + 1, stats.download_mbps,
                     *n + 1, seeds));
  return false;
}

void App::stop_player_and_streams() {
  spawn(deps_.player->stop_media());
  spawn(deps_.streams->stop_all_streams(true));
  // No player has media now: the polls, the deck and the rail's LIVE mark end with it.
  player.connected = false;
  player.playing = false;
  playback_loaded = false;
  player.stream_stats.reset();
}

void App::stop_failed_playback(size_t current) {
  // A source picked again, or a reload, goes on from here.
  if (player.position > 2.0) pending_resume = player.position;
  record_playback_progress(true);
  rt::log::log(rt::log::Level::warn, kUiLogTarget, "No source left to fail over to from #{} ({} tried); playback stopped",
               current, tried_sources.size());
  stop_player_and_streams();
  // A play task or a poll still running for the stopped launch must not bring it back.
  ++playback_generation;
  playback_active = false;
  player_closed = true;
  pending_seek.reset();
  cancel_auto_next_countdown();
  drop_prepared_next();
  // In the episode's own status line, as "No sources found" is: the next episode's start replaces it.
  player.subtitle = fmt::format("Playback stopped: no source of Episode {} could be played ({} tried)", player.episode,
                                tried_sources.size());
  status_text.reset();
  status_is_error = false;
}

void App::on_player_exited(const msg::PlayerExited& m) {
  if (m.epoch != player_epoch->load()) return;
  record_playback_progress(true);
  player.connected = false;
  player.playing = false;
  playback_active = false;
  playback_loaded = false;
  player.stream_stats.reset();
  player_closed = true;
  cancel_auto_next_countdown();
  drop_prepared_next();
  player.subtitle = "mpv closed \u2014 download stopped";
}

}  // namespace velmora_anime
