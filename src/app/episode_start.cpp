// Starting an episode: reusing a batch torrent that already holds it or searching its sources,
// the resets of each kind of start, launching a chosen source, Continue Watching, and the move to
// the next episode over a stream prepared ahead.

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/track_languages.hpp"
#include "rt/log.hpp"
#include "rt/text.hpp"
#include "text/display_text.hpp"
#include "text/media_labels.hpp"
#include "torrent/debrid/info_hash.hpp"
#include "torrent/provider/subtitle_class.hpp"

namespace velmora_anime {
namespace {

constexpr uint32_t kCoverBox = 240;
constexpr double kLaunchResumeMin = 1.0;   // a launch seeks only past this point
// Stricter than the launch limit: an entry saved at 1.5 s starts from the beginning.
constexpr double kContinueResumeMin = 2.0;
constexpr double kContinueEndMargin = 20.0;  // Continue Watching does not resume this close to the end
// At or below this length the end margin is not applied. For a 15 s clip the margin would put the
// limit at -5 s, and no position could resume.
constexpr double kShortClip = 60.0;
constexpr double kUnplayedLength = 1440.0;  // until a player reports the episode's own

// The audio filter of the batch reuse: none for an empty, "any" or Japanese preference, else the
// language word before its first "(".
std::optional<std::string> batch_audio_filter(std::string_view language) {
  const std::string pref = rt::text::unicode_lower(rt::text::trim(language));
  if (pref.empty() || pref == "any" || pref.find("japanese") != std::string::npos) return std::nullopt;
  const auto paren = pref.find('(');
  // "English (Dub)" gives "english". Without a parenthesis find returns npos, and substr then
  // keeps the whole text.
  return std::string(rt::text::trim(std::string_view(pref).substr(0, paren)));
}

}  // namespace

void App::start_skip_times(const Anime& anime, uint32_t episode) {
  if (anime.id_mal) spawn(deps_.playback->fetch_skip_times(*anime.id_mal, anime.id, episode, ui_sender()));
}

// Copies the show and the current preferences into the request, so the spawned search works from
// the settings of this moment. The caller passes the generation of the start that the search
// belongs to.
void App::start_discovery(const Anime& anime, uint32_t episode, uint64_t generation, bool auto_pick, bool force_refresh) {
  SourceSearch s;
  s.anime = anime;
  s.episode = episode;
  s.generation = generation;
  s.auto_pick = auto_pick;
  s.force_refresh = force_refresh;
  s.preferred_quality = config.preferred_quality;
  s.preferred_sub_type = config.preferred_sub_type;
  s.language = track_language_prefs(config, anime.id);
  spawn(deps_.playback->discover_sources(std::move(s), ui_sender()));
}

void App::cancel_auto_next_countdown() {
  auto_next_deadline.reset();
  player.up_next.reset();
  up_next_osd_second.reset();
}

// The prepared episode and its two status fields are cleared together, so that the status does not
// outlive the episode it describes. play_next_episode does the same by hand, because it first
// takes the episode out for use.
void App::drop_prepared_next() {
  prepared_next.reset();
  playback.prepared = PreparedNext::idle;
  playback.prepared_warm.reset();
}

// What every episode start clears: the fallback's state of the last episode and everything
// learned about the old file.
void App::reset_for_new_stream() {
  tried_sources.clear();
  // A batch keeps its title across episodes: its subtitles are checked again for each one.
  tried_titles.clear();
  sub_switch_count = 0;
  sub_web_search_started = sub_recheck_pending = source_picked_by_user = false;
  aniskip_segments.clear();
  player.skip_segments.clear();
  player.tracks.clear();
  player.stream_stats.reset();
  skips_validated_for.reset();
  aniskip_requery_for.reset();
  chapters_explicit_op = false;
}

// Tries to avoid a search. Candidates are the source now selected, if it is of the same show, then
// the sources saved in the history in their order. The first one that is no web link, fits the
// audio filter and has a hash whose batch holds the episode is played. If none does, a search with
// automatic pick starts at the same resume point.
void App::start_episode(const Anime& anime, uint32_t episode) {
  const auto resume = has_resume_point(anime.id, episode);
  std::vector<const TorrentSource*> candidates;
  if (player.anime && player.anime->id == anime.id && player.source_index && *player.source_index < player.sources.size())
    candidates.push_back(&player.sources[*player.source_index]);
  for (const auto& h : history) {
    if (h.anime_id == anime.id && h.source) candidates.push_back(&*h.source);
  }
  const auto filter = batch_audio_filter(track_language_prefs(config, anime.id));
  std::optional<TorrentSource> reused;
  for (const TorrentSource* c : candidates) {
    if (is_web_link(c->magnet)) continue;
    // The label must contain the wanted language or "dual". With the filter "english", "Dual
    // Audio" passes, while a source without a language is skipped.
    if (filter) {
      const std::string lang = rt::text::unicode_lower(c->language.value_or(""));
      if (lang.find(*filter) == std::string::npos && lang.find("dual") == std::string::npos) continue;
    }
    const auto hash = torrent::debrid::info_hash_hex(*c);
    if (!hash) continue;
    if (deps_.playback->batch_has_episode(*hash, episode)) {
      // Copied, because the candidates may point into player.sources, which play_known_source
      // replaces.
      reused = *c;
      break;
    }
  }
  if (!reused) return find_episode_sources(anime, episode, true, false, resume);

  reused->file_idx.reset();  // the stream service picks the episode's file in the batch
  rt::log::log(rt::log::Level::info, kUiLogTarget, "Instant batch switch: anime={} ep={} reusing '{}'", anime.id, episode,
               reused->title);
  play_known_source(anime, episode, std::move(*reused), resume, std::nullopt);
}

// Makes the source the only entry of the list and launches it without waiting for a search. The
// resume point, show, episode and list must be set before launch_playback, which reads them from
// the members and takes only an index.
void App::play_known_source(const Anime& anime, uint32_t episode, TorrentSource source, std::optional<double> resume,
                            std::optional<double> duration) {
  if (anime.cover_image) fetch_cover_image(*anime.cover_image, kCoverBox);
  reset_for_new_stream();
  // Cleared before the launch, which reads it through playback_start to decide whether subtitles
  // are wanted.
  sub_fallback_done = false;
  pending_resume = resume;
  player.anime = anime;
  player.title = display_title(anime.title, config.preferred_title_language);
  player.episode = episode;
  player.searching = false;
  set_player_sources(player, {std::move(source)});
  player.source_index = 0;
  player.position = resume.value_or(0.0);
  if (duration) player.duration = *duration;
  apply_series_playback_prefs(anime.id);
  navigate_to(Page::of(Page::Kind::Player));
  launch_playback(0, false);
  // The rest of the episode's sources come for choice and failover, never auto-played.
  start_skip_times(anime, episode);
  // Has to follow launch_playback, which raises playback_generation; a search started earlier
  // would carry the number of the previous playback.
  start_discovery(anime, episode, playback_generation, false, false);
}

// Puts the player page into its searching state with an empty source list and starts the
// discovery. It launches nothing itself: the resume point waits in pending_resume until
// launch_playback turns it into a seek.
void App::find_episode_sources(const Anime& anime, uint32_t episode, bool auto_pick, bool force_refresh,
                               std::optional<double> resume) {
  if (anime.cover_image) fetch_cover_image(*anime.cover_image, kCoverBox);
  const std::string language = track_language_prefs(config, anime.id);
  // Raised before the search starts, so the request carries the number of this start and not that
  // of the playback it replaces.
  const uint64_t generation = ++playback_generation;

  reset_for_new_stream();
  playback_active = false;
  tracks_applied = false;
  pending_resume = resume;
  pending_seek.reset();
  player.stream_url.reset();
  cancel_auto_next_countdown();
  auto_next_cancelled_for.reset();
  drop_prepared_next();
  player.anime = anime;
  player.title = display_title(anime.title, config.preferred_title_language);
  player.episode = episode;
  apply_series_playback_prefs(anime.id);
  player.searching = true;
  set_player_sources(player, {});
  player.source_index.reset();
  player.position = resume.value_or(0.0);
  // The last episode's length is not this one's, which nothing has played yet.
  player.duration = kUnplayedLength;
  duration_known = false;

  // Only an automatic start speaks of resuming. A rescan with a saved position shows the plain
  // searching text, though pending_resume is set all the same.
  if (resume && auto_pick) {
    player.subtitle = fmt::format("Resuming Episode {} at {} ({})...", episode, minutes_seconds(*resume), language);
  } else if (auto_pick) {
    player.subtitle = fmt::format("Finding best {} stream for Episode {}...", language, episode);
  } else {
    player.subtitle = fmt::format("Searching {} sources for Episode {}...", language, episode);
  }
  navigate_to(Page::of(Page::Kind::Player));
  start_skip_times(anime, episode);
  start_discovery(anime, episode, generation, auto_pick, force_refresh);
}

// Goes straight to the search, without the batch reuse of start_episode. It asks for a forced
// refresh and no automatic pick, and keeps the saved position for the source launched later.
void App::rescan_episode_sources(const Anime& anime, uint32_t episode) {
  find_episode_sources(anime, episode, false, true, has_resume_point(anime.id, episode));
}

// Ends in one of three ways: the episode is already playing and only its page is shown, the saved
// source is launched directly, or a search with automatic pick runs when no source was saved.
void App::resume_continue_watching(const WatchProgress& entry) {
  if (!entry.anime) return;
  const Anime& anime = *entry.anime;
  // Returning here leaves the running stream alone; going on would start the same episode again
  // from the saved position.
  if (playback_active && player.connected && player.episode == entry.episode && player.anime &&
      player.anime->id == anime.id) {
    navigate_to(Page::of(Page::Kind::Player));
    return;
  }
  // With a length of 1440 s the limit is 1420 s: a position of 1400 resumes, while 1425 starts
  // from the beginning. A length of 0 counts as a short clip, so a position of 30 still resumes.
  const bool resumes = entry.position_secs > kContinueResumeMin &&
                       (entry.duration_secs <= kShortClip || entry.position_secs < entry.duration_secs - kContinueEndMargin);
  rt::log::log(rt::log::Level::info, kUiLogTarget, "Continue Watching: anime={} ep={} saved={:.1f}s resume={} saved_source={}",
               anime.id, entry.episode, entry.position_secs, resumes, entry.source.has_value());
  const std::optional<double> resume = resumes ? std::optional(entry.position_secs) : std::nullopt;
  if (!entry.source) return find_episode_sources(anime, entry.episode, true, false, resume);
  // A saved length of 10 s or less is not passed on and so does not overwrite player.duration.
  play_known_source(anime, entry.episode, *entry.source, resume,
                    entry.duration_secs > 10.0 ? std::optional(entry.duration_secs) : std::nullopt);
}

// The launch record of `source` for the playing show and episode, from the current labels and
// player settings; not resuming, not paused.
PlaybackStart App::playback_start(const TorrentSource& source, uint64_t generation, size_t index, uint64_t epoch) const {
  PlaybackStart s;
  s.source = source;
  s.title = source.title;
  // Heading and detail are copied from the members, so a caller must set the labels of the new
  // source before it asks for the record.
  s.heading = now_playing_heading;
  s.detail = now_playing_detail;
  s.anime4k_preset = config.anime4k_preset;
  std::tie(s.audio_langs, s.sub_langs) =
      track_language_codes(config, player.anime ? std::optional(player.anime->id) : std::nullopt);
  s.player_path = config.player_path;
  s.mpv_config_dir = config.mpv_config_dir;
  s.download_dir = config.download_dir;
  s.generation = generation;
  s.source_index = index;
  s.epoch = epoch;
  s.volume = player.volume;
  s.speed = player.speed;
  s.sub_delay = player.sub_delay;
  s.muted = player.muted;
  s.on_top = player.on_top;
  s.episode_available = player.anime && episode_is_available(*player.anime, player.episode);
  // Both flags are read at this moment. A source picked by the user, or a subtitle fallback
  // already done, turns the wish off whatever the title says, so callers must settle them first.
  s.wants_subtitles = !source_picked_by_user && !sub_fallback_done &&
                      !torrent::provider::is_hardsub_title(source);
  s.episode = player.episode;
  return s;
}

// Starts entry `index` of player.sources; an index past the end changes nothing. The resume point
// comes from pending_resume, which stays set here, so launching another entry later can use the
// same point. The state of the old playback is cleared before the new record is built and handed
// to the task.
void App::launch_playback(size_t index, bool start_paused) {
  if (index >= player.sources.size()) return;
  ensure_player_backend();
  const TorrentSource source = player.sources[index];
  const uint64_t generation = ++playback_generation;
  // fetch_add returns the old value, hence the + 1: from 7 the counter goes to 8 and this launch
  // carries 8. The task gets both the number and the shared counter.
  const uint64_t epoch = player_epoch->fetch_add(1) + 1;

  playback_active = playback_loaded = player_closed = false;
  tracks_applied = media_title_sent = false;
  player.stream_url.reset();
  cancel_auto_next_countdown();
  auto_next_cancelled_for.reset();
  drop_prepared_next();
  resume_retry_count = 0;

  // At 1.0 s or less there is no seek, and player.position keeps what the caller put there.
  const bool resuming = pending_resume && *pending_resume > kLaunchResumeMin;
  pending_seek = resuming ? pending_resume : std::nullopt;
  pending_seek_deadline = now();
  if (resuming) player.position = *pending_resume;

  auto labels = now_playing_labels(source.title, source.quality);
  now_playing_heading = std::move(labels.heading);
  now_playing_detail = std::move(labels.detail);
  const std::string at = resuming ? minutes_seconds(*pending_resume) : std::string();
  // Added before playback_start copies the detail, so the launched player receives this line too.
  if (resuming) now_playing_detail += fmt::format("\nResuming from {}", at);

  const rt::Instant t = now();
  playback.source_started_at = playback.last_progress_at = playback.last_healthy_at = t;
  playback.last_moving_position = resuming ? *pending_resume : 0.0;
  playback.last_buffer_percent = 0.0;
  player.tracks.clear();
  player.source_index = index;
  // The figures shown are the playing source's: the next poll brings the new stream's.
  player.stream_stats.reset();

  const std::string label = deps_.player->uses_builtin() ? "player" : "mpv";
  // Only the status text differs; web links and torrents both go to start_playback below.
  if (is_web_link(source.magnet)) {
    player.subtitle = resuming ? fmt::format("Launching {} at {} (Direct HLS): {}", label, at, source.title)
                               : fmt::format("Launching {} (Direct HLS): {}", label, source.title);
  } else {
    player.subtitle = resuming ? fmt::format("Connecting to BitTorrent peers & resuming {} at {}: {}", label, at, source.title)
                               : fmt::format("Connecting to BitTorrent peers & launching {}: {}", label, source.title);
  }

  PlaybackStart s = playback_start(source, generation, index, epoch);
  s.resume = resuming ? pending_resume : std::nullopt;
  s.skip_segments = player.skip_segments;
  s.start_paused = start_paused;
  spawn(deps_.playback->start_playback(std::move(s), player_epoch, ui_sender()));
}

void App::apply_series_playback_prefs(uint32_t anime_id) {
  ensure_player_backend();
  auto it = config.series_prefs.find(anime_id);
  const bool found = it != config.series_prefs.end();
  // A show without saved preferences gets a delay of 0, so the delay of the previous show does not
  // carry over.
  player.sub_delay = found ? it->second.sub_delay_secs : 0.0;
  player.series_delay = found;
  // mpv takes the delay and the languages with its launch; the built-in player takes them now.
  if (!deps_.player->uses_builtin()) return;
  BuiltinSeriesPrefs prefs{.sub_delay = player.sub_delay};
  if (found) {
    const SeriesPrefs& saved = it->second;
    prefs.audio_delay = saved.audio_delay_secs;
    prefs.audio_langs = saved.audio_track_lang;
    // "off" is the remembered choice of no subtitles.
    if (saved.sub_track_lang) prefs.sub_langs = *saved.sub_track_lang == "off" ? std::string() : *saved.sub_track_lang;
  }
  // Sent for a show without saved preferences too, then with a delay of 0 and the other fields at
  // their defaults.
  deps_.player->builtin_series_prefs(prefs);
}

// Moves on by one episode. If the episode prepared ahead fits, its sources, skip segments and
// stream key are taken over and start_next_episode runs; otherwise start_episode begins from
// scratch. Progress is recorded before either way.
void App::play_next_episode() {
  if (!player.anime) return;
  // A copy, because start_episode takes the show by reference and then overwrites player.anime on
  // its way.
  const Anime current = *player.anime;
  const uint32_t e = player.episode;
  if (!episode_is_available(current, e)) return notice("You've reached the latest available episode");
  cancel_auto_next_countdown();
  // Comes before the lines that change the episode and the position, while the player still
  // describes the episode being left.
  if (playback_active) record_playback_progress(true);
  const uint32_t next = e + 1;
  // Empties the member whichever way the method goes on, so a prepared episode is used at most
  // once.
  auto prepared = std::exchange(prepared_next, std::nullopt);
  playback.prepared = PreparedNext::idle;
  playback.prepared_warm.reset();
  // The prepared episode must be of the same show, be exactly the next number and have a valid
  // index. Prepared for 6 while 6 already plays, it is dropped, because next is 7.
  if (!prepared || prepared->anime.id != current.id || prepared->episode != next ||
      prepared->source_index >= prepared->sources.size())
    return start_episode(current, next);

  // Copied before the prepared list is moved into the player below.
  const TorrentSource source = prepared->sources[prepared->source_index];
  const uint64_t generation = ++playback_generation;
  const uint64_t epoch = player_epoch->fetch_add(1) + 1;
  tried_sources.clear();
  sub_switch_count = 0;
  // A promoted episode starts at 0; unlike start_episode, this path does not look up a saved
  // position.
  pending_resume.reset();
  pending_seek.reset();
  auto_next_cancelled_for.reset();
  tracks_applied = media_title_sent = false;
  sub_web_search_started = sub_fallback_done = sub_recheck_pending = false;
  source_picked_by_user = false;
  playback_active = playback_loaded = false;
  playback.source_started_at = playback.last_progress_at = now();
  playback.last_moving_position = playback.last_buffer_percent = 0.0;

  player.anime = prepared->anime;
  player.title = display_title(prepared->anime.title, config.preferred_title_language);
  player.episode = next;
  player.searching = false;
  set_player_sources(player, std::move(prepared->sources));
  player.source_index = prepared->source_index;

  aniskip_segments = std::move(prepared->skip_segments);
  skips_validated_for.reset();
  aniskip_requery_for.reset();
  chapters_explicit_op = false;
  auto validated = player::validate_skip_segments(aniskip_segments, 0.0).kept;
  // For the built-in player this list stays empty here, while the launch record below still gets
  // the validated segments. aniskip_segments keeps the list as it was prepared.
  player.skip_segments = deps_.player->uses_builtin() ? std::vector<player::SkipSegment>{} : validated;
  player.tracks.clear();
  player.position = 0.0;
  player.stream_url.reset();
  apply_series_playback_prefs(player.anime->id);
  auto labels = now_playing_labels(source.title, source.quality);
  now_playing_heading = std::move(labels.heading);
  now_playing_detail = std::move(labels.detail);
  player.subtitle = fmt::format("Auto-playing Episode {} \u2014 {}", next, source.title);
  // Still valid here: only the sources and the skip segments were moved out of `prepared`.
  playback.promoted_stream_key = prepared->stream_key;

  PlaybackStart s = playback_start(source, generation, *player.source_index, epoch);
  s.skip_segments = std::move(validated);
  // No search is started on this path; the prepared list serves as the source list.
  spawn(deps_.playback->start_next_episode(std::move(s), prepared->stream_key, player_epoch, ui_sender()));
}

}  // namespace velmora_anime
