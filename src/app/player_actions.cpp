// Player actions beyond the basic controls: subtitle delay, track choice, auto-next, the backend
// choice, the track languages, reloading the stream, the release group, the now-playing labels
// and which episodes exist.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/app.hpp"
#include "app/track_languages.hpp"
#include "rt/log.hpp"
#include "rt/text.hpp"
#include "text/display_text.hpp"
#include "torrent/provider/text_normalize.hpp"

namespace velmora_anime {
namespace {

// In seconds. A resume point must lie strictly beyond this, so 2.0 itself does not count.
constexpr double kResumeWorthy = 2.0;
constexpr size_t kReleaseTitleChars = 48;
constexpr uint64_t kAutoNextCancelledOsdMs = 1500;

// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view text, size_t n) {
  // `i` counts bytes and `count` counts characters. Each turn steps over a lead byte and then its
  // continuation bytes (10xxxxxx), so valid UTF-8 is not cut inside a character. With n = 1 the
  // bytes C3 A9 41 leave i = 2, which keeps C3 A9.
  size_t i = 0;
  for (size_t count = 0; i < text.size() && count < n; ++count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

std::string join_dot(const std::vector<std::string>& parts) { return fmt::format("{}", fmt::join(parts, " \u2022 ")); }

}  // namespace

void set_player_sources(PlayerState& player, std::vector<TorrentSource> sources) {
  player.sources = std::move(sources);
  // Emptying the rows is what makes sync_source_list_view rebuild them: it compares sizes only, so
  // a new list of the same length would otherwise keep the old rows.
  player.source_rows.clear();
}

void sync_source_list_view(PlayerState& player) {
  if (player.source_rows.size() == player.sources.size()) return;
  player.source_rows = torrent::provider::source_quality_tag(player.sources);
}

void App::set_sub_delay(double delay) {
  // Rounds to tenths, then clamps to a minute either way: 1.26 gives 12.6, then 13, then 1.3,
  // while 75 gives 60. A NaN or infinite delay falls back to the present one, which is still saved
  // and sent again.
  const double d = std::isfinite(delay) ? std::clamp(std::round(delay * 10.0) / 10.0, -60.0, 60.0) : player.sub_delay;
  player.sub_delay = d;
  if (player.anime) {
    config.series_prefs[player.anime->id].sub_delay_secs = d;
    player.series_delay = true;
    save_config_now();
  }
  spawn(deps_.player->set_sub_delay(d));
}

void App::select_subtitle_track(std::optional<int64_t> id) {
  for (auto& t : player.tracks) {
    // An empty id deselects every subtitle track. The flags change here at once, without waiting
    // for the spawned command.
    if (t.kind == "sub") t.selected = id && *id == t.id;
  }
  spawn(deps_.player->select_sub_track(id, ui_sender()));
}

void App::select_audio_track(int64_t id) {
  for (auto& t : player.tracks) {
    if (t.kind == "audio") t.selected = t.id == id;
  }
  spawn(deps_.player->select_audio_track(id, ui_sender()));
}

void App::cancel_auto_next() {
  auto_next_deadline.reset();
  up_next_osd_second.reset();
  player.up_next.reset();
  // Ties the cancellation to this playback's generation number, so a playback with another number
  // does not match it.
  auto_next_cancelled_for = playback_generation;
  spawn(deps_.player->show_text("Auto-Next cancelled", kAutoNextCancelledOsdMs));
}

void App::set_player_backend() {
  backend_chosen_ = true;
  const bool wanted_builtin = config.player_backend != "mpv";
  const bool in_use = deps_.player->uses_builtin();
  // `can_run == in_use` covers both cases with nothing to do: the built-in player is already in
  // use, or it is neither in use nor able to run. If it is in use but can no longer run, control
  // falls through to the switch to mpv.
  if (wanted_builtin) {
    const bool can_run = deps_.player->builtin_available();
    if (can_run == in_use) return;
    if (can_run) {
      spawn(deps_.player->quit());
      deps_.player->use_builtin(true);
      rt::log::log(rt::log::Level::info, kUiLogTarget, "player backend: built-in");
      return;
    }
  }
  if (!in_use) return;
  deps_.player->use_builtin(false);
  rt::log::log(rt::log::Level::info, kUiLogTarget, "player backend: mpv");
}

void App::apply_track_language_prefs() {
  auto [audio, subs] = track_language_codes(config, player.anime ? std::optional(player.anime->id) : std::nullopt);
  // The Anime4K preset travels with the languages, so a change of preset is sent through this
  // method too.
  spawn(deps_.player->apply_track_prefs(std::move(audio), std::move(subs), config.anime4k_preset));
}

void App::reopen_in_mpv() {
  std::optional<double> resume;
  // The live position wins. At two seconds or less an earlier pending point is taken if it passes
  // the same threshold: position 0.5 with 300 pending resumes at 300.
  if (player.position > kResumeWorthy) {
    resume = player.position;
  } else if (pending_resume && *pending_resume > kResumeWorthy) {
    resume = pending_resume;
  }
  if (resume) pending_resume = resume;
  // A chosen source that has not connected goes back through launch_playback, and none of the
  // steps below run.
  if (player.source_index && !player.connected) return launch_playback(*player.source_index, is_playback_paused());
  player_epoch->fetch_add(1);
  player_closed = false;
  if (player.stream_url) {
    // This also drops an older seek: with no resume point, pending_seek becomes empty.
    pending_seek = resume;
    resume_retry_count = 0;
    pending_seek_deadline = now();
  }
  const bool paused = is_playback_paused();
  player.tracks.clear();
  tracks_applied = media_title_sent = false;
  auto [audio, subs] = track_language_codes(config, player.anime ? std::optional(player.anime->id) : std::nullopt);
  PlayerLaunch launch;
  launch.player_path = config.player_path.value_or("");
  launch.mpv_config_dir = config.mpv_config_dir.value_or("");
  launch.anime4k_preset = config.anime4k_preset;
  launch.audio_langs = std::move(audio);
  launch.sub_langs = std::move(subs);
  launch.media = player.stream_url.value_or("");
  launch.heading = now_playing_heading;
  launch.detail = now_playing_detail;
  launch.start = resume;
  launch.volume = player.volume;
  launch.speed = player.speed;
  launch.sub_delay = player.sub_delay;
  launch.muted = player.muted;
  launch.on_top = player.on_top;
  launch.paused = paused;
  spawn(deps_.player->launch(std::move(launch), ui_sender()));
}

void App::remember_release_group(uint32_t anime_id, const TorrentSource& source) {
  SeriesPrefs& prefs = config.series_prefs[anime_id];
  // Missing data is treated differently for the two preferences: a title that yields no group
  // keeps the earlier group, whereas a missing or empty hash clears the earlier hash.
  if (auto group = torrent::provider::source_release_group(source.title)) prefs.preferred_group = std::move(*group);
  if (source.info_hash && !source.info_hash->empty()) {
    prefs.preferred_info_hash = source.info_hash;
  } else {
    prefs.preferred_info_hash.reset();
  }
  player.series_delay = true;
  save_config_now();
}

NowPlayingLabels App::now_playing_labels(std::string_view release_title, const std::optional<std::string>& quality) const {
  if (!player.anime) {
    return {fmt::format("{} \u2014 Episode {}", player.title, player.episode),
            fmt::format("{}\nEpisode {}", player.title, player.episode)};
  }
  const Anime& a = *player.anime;
  const std::string name = display_title(a.title, config.preferred_title_language);
  const auto season = anime_season_text(a);

  // Optional parts are added only when present, so join_dot leaves no stray separators. Episode 3
  // of 12 reads "Ep 3/12" here and "Episode 3 of 12" in the detail text.
  std::vector<std::string> heading{fmt::format("{} \u2014 {}", name, a.episodes ? fmt::format("Ep {}/{}", player.episode, *a.episodes)
                                                                                   : fmt::format("Ep {}", player.episode))};
  if (season) heading.push_back(*season);
  if (a.format) heading.push_back(*a.format);
  if (quality) heading.push_back(*quality);

  std::vector<std::string> line2{a.episodes ? fmt::format("Episode {} of {}", player.episode, *a.episodes)
                                            : fmt::format("Episode {}", player.episode)};
  if (season) line2.push_back(*season);
  if (a.format) line2.push_back(*a.format);
  if (a.status) {
    std::string s = *a.status;
    std::replace(s.begin(), s.end(), '_', ' ');
    line2.push_back(std::move(s));
  }
  if (a.average_score) line2.push_back(fmt::format("{}%", *a.average_score));

  std::vector<std::string> line3{fmt::format("Audio: {}", track_language_prefs(config, a.id)),
                                 fmt::format("Subs: {}", config.default_subtitle_language)};
  if (quality) line3.push_back(*quality);
  // Trimming only decides whether there is a title to show; the characters are cut from the title
  // as given, leading spaces included.
  if (!rt::text::trim(release_title).empty()) line3.push_back(first_chars(release_title, kReleaseTitleChars));

  return {join_dot(heading), fmt::format("{}\n{}\n{}", name, join_dot(line2), join_dot(line3))};
}

bool App::episode_is_available(const Anime& anime, uint32_t episode) const {
  auto dates = episode_dates.find(anime.id);
  // The result tells whether an episode after `episode` exists, not whether `episode` itself does.
  // The larger count decides: with 11 seen and 12 aired, episode 11 gives true and 12 gives false.
  const uint32_t latest = std::max(last_seen_episode_count(anime.id),
                                   aired_episode_count(anime, dates == episode_dates.end() ? nullptr : &dates->second.rows,
                                                       unix_now()));
  if (latest > 0) return episode < latest;
  // Neither count is known here, so the announced total decides; without one, a further episode is
  // assumed.
  return !anime.episodes || episode < *anime.episodes;
}

}  // namespace velmora_anime
