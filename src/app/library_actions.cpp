// The Discover keywords, the AniList list entry, remembered preferences, backups, the Debrid key
// test, the caches, the download folder, and playing a local video file.

#include <fmt/format.h>

#include "anilist/browse.hpp"
#include "app/app.hpp"
#include "app/track_languages.hpp"
#include "rt/log.hpp"
#include "rt/text.hpp"

namespace velmora_anime {
namespace {

// "WINTER" -> "Winter", as the Discover season filter names it.
std::string season_label(std::string_view season) {
  std::string out(season);
  // Starting at 1 leaves the first letter as it is, and an empty text passes through unchanged.
  for (size_t i = 1; i < out.size(); ++i) out[i] = rt::text::ascii_lower(out[i]);
  return out;
}

// A file name that is valid text, else none.
std::optional<std::string> file_name_text(const std::filesystem::path& p) {
  // A path that ends in a separator has no file name and gives none, so callers bring their own
  // fallback text.
  std::string name = p.filename().string();
  if (name.empty() || !rt::text::is_valid_utf8(name)) return std::nullopt;
  return name;
}

}  // namespace

// A token of nothing but white space counts as missing, so callers need a single test for "not
// connected".
std::optional<std::string> trimmed_token(const AppConfig& config) {
  if (!config.anilist_token) return std::nullopt;
  auto t = rt::text::trim(*config.anilist_token);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Starts from a fresh search state, so filters set earlier do not mix with the keyword's own. An
// unknown keyword is no error: it shows the trending list.
void App::browse_season(std::string_view keyword) {
  search_page = search_page_state_new();
  if (keyword == "airing") {
    search_page.status_filter = "Airing";
    search_page.sort_filter = "Trending";
  } else if (keyword == "popular") {
    search_page.sort_filter = "Most Popular";
  } else if (keyword == "classics") {
    search_page.year_filter = "Classic (<2000)";
    search_page.sort_filter = "Top Rated";
  } else if (keyword == "top_rated") {
    search_page.sort_filter = "Top Rated";
  } else if (keyword == "this_season") {
    const auto season = anilist::media_season_at(deps_.runtime->clock().system_now());
    search_page.season_filter = season_label(season.season);
    search_page.year_filter = std::to_string(season.year);
    search_page.sort_filter = "Most Popular";
  } else {
    search_page.sort_filter = "Trending";
  }
  start_search(true);
}

void App::sync_anilist_entry(uint32_t anime_id, std::string status, float score) {
  auto token = trimmed_token(config);
  if (!token) return error("Connect your AniList token in Settings first");
  std::optional<float> s;
  // A negative score means "send none": -1 leaves the value empty, while 0 is sent as a score.
  if (score >= 0) s = score;
  spawn(deps_.tasks->save_list_entry(std::move(*token), anime_id, std::move(status), s, ui_sender()));
}

void App::forget_series_prefs() {
  if (player.anime) {
    config.series_prefs.erase(player.anime->id);
    save_config_now();
  }
  // Runs without a current show too. The delay is reset twice, in the shown state here and in the
  // player through the spawned call, so that the two agree.
  player.sub_delay = 0.0;
  player.series_delay = false;
  spawn(deps_.player->set_sub_delay(0.0));
  apply_track_language_prefs();
  notice("Cleared remembered preferences for this show");
}

void App::export_backup_action() {
  auto r = deps_.storage->export_backup(config, history, my_list);
  if (!r) return error(fmt::format("Backup export failed: {}", r.error().message));
  notice(fmt::format("Backup exported: {}", r->string()));
}

// Nothing is replaced until the backup has been read, so a failed import leaves settings, history
// and list as they were. Afterwards the restored data is saved and passed on to the parts that are
// told of settings by a call.
void App::import_backup_action() {
  auto r = deps_.storage->import_backup();
  if (!r) return error(fmt::format("Backup import failed: {}", r.error().message));
  config = std::move(r->backup.config);
  history = std::move(r->backup.watch_history);
  my_list = std::move(r->backup.watchlist);
  // The id set is derived from my_list and must be rebuilt with it, or ids of the replaced list
  // would remain.
  my_list_ids.clear();
  for (const auto& a : my_list) my_list_ids.insert(a.id);
  save_config_now();
  save_history_now();
  save_watchlist_now();
  recount_my_list_episodes();
  deps_.streams->set_debrid_settings(config.debrid_service, config.debrid_api_key);
  deps_.presence->send(player::DiscordCommand{player::DiscordCommand::Enable{config.discord_rpc}});
  set_player_backend();
  notice(fmt::format("Restored backup ({}) \u2014 {} history, {} My List", file_name_text(r->path).value_or("backup"),
                     history.size(), my_list.size()));
}

void App::test_debrid_key() {
  // The key on screen is put in use at once, unsaved.
  deps_.streams->set_debrid_settings(config.debrid_service, config.debrid_api_key);
  notice("Testing debrid key\u2026");
  spawn(deps_.streams->test_debrid_key(ui_sender()));
}

void App::clear_caches() {
  // This also forgets pending and failed covers, so one that failed a moment ago can be asked for
  // again without the 60 s pause.
  covers.reset();
  episode_dates.clear();
  episode_dates_fetched_at.clear();
  early_releases.clear();
  early_probe_in_flight.clear();
  spawn(deps_.tasks->clear_caches(covers_dir, deps_.storage->cache_dir(), ui_sender()));
}

void App::open_folder_in_explorer() {
  std::filesystem::path folder = deps_.storage->default_streams_dir();
  if (config.download_dir) {
    auto t = rt::text::trim(*config.download_dir);
    // A setting of only white space keeps the default folder.
    if (!t.empty()) folder = std::string(t);
  }
  std::error_code ec;
  // The overload with an error code does not throw. Its result is not looked at; what the user
  // sees is the outcome of opening the folder.
  std::filesystem::create_directories(folder, ec);
  if (auto r = deps_.shell->open_folder(folder); !r) error(fmt::format("Failed to open folder: {}", r.error().message));
}

void App::refresh_offline_usage() {
  // Unlike the folder button, the measurement takes the setting untrimmed.
  std::filesystem::path folder = config.download_dir ? std::filesystem::path(*config.download_dir)
                                                     : deps_.storage->default_streams_dir();
  spawn(deps_.tasks->offline_usage(std::move(folder), covers_dir, ui_sender()));
}

// Clears the previous playback, shows the player page, then takes one of two ways: the built-in
// player opens the file directly and reports failure at once, while the other player is launched
// by a spawned task.
void App::open_local_video(const std::filesystem::path& path, std::optional<std::string> title,
                           std::optional<Anime> anime, uint32_t episode) {
  ensure_player_backend();
  const std::string media = path.string();
  const std::string name = title ? std::move(*title) : file_name_text(path).value_or("Local Video");

  // A new playback: nothing of the previous one carries over.
  ++playback_generation;
  pending_seek.reset();
  pending_resume.reset();
  cancel_auto_next_countdown();
  drop_prepared_next();
  skips_validated_for.reset();
  aniskip_requery_for.reset();
  aniskip_segments.clear();
  player.skip_segments.clear();
  player.tracks.clear();
  hibernated = false;
  // The plain member and the shared flag describe the same state and must change together.
  hibernated_flag->store(false);
  paused_since.reset();
  overlay_title_key = {playback_generation, episode};
  player.next_season.reset();
  player.stream_stats.reset();
  player.rate_prompt = false;
  chapters_explicit_op = false;
  // The file plays, not a source of the list: none is marked as playing.
  player.source_index.reset();

  player.position = 0.0;
  player.anime = std::move(anime);
  player.title = name;
  player.episode = episode;
  player.stream_url = media;
  player_closed = duration_known = false;
  player.subtitle = fmt::format("Playing local file: {}", name);
  navigate_to(Page::of(Page::Kind::Player));
  // Nothing else keeps downloading while a local file plays.
  spawn(deps_.streams->stop_all_streams(true));

  if (deps_.player->uses_builtin()) {
    // Set before the file is opened and taken back if that fails, so the player is not left with
    // the path of a file that did not open.
    deps_.player->set_builtin_media_path(media);
    auto failure =
        deps_.player->open_builtin_media(media, name, fmt::format("Local \u00b7 Episode {}", episode), 0.0);
    if (failure) {
      deps_.player->set_builtin_media_path(std::nullopt);
      return error(fmt::format("Failed to open local video: {}", *failure));
    }
    // The file is already open at this point, so all four flags can be set here. A failure returns
    // earlier and leaves them untouched.
    player.connected = player.playing = playback_active = playback_loaded = true;
    tracks_applied = false;
    notice(fmt::format("Opened local video: {}", name));
    return;
  }
  // Only this flag is set, since the launch is still to run and `connected` and `playback_loaded`
  // cannot be claimed yet.
  playback_active = true;
  // Reads player.anime because the parameter was moved into it above. A file without a show asks
  // for the language codes without an id.
  auto [audio, subs] = track_language_codes(config, player.anime ? std::optional(player.anime->id) : std::nullopt);
  PlayerLaunch launch;
  launch.player_path = config.player_path.value_or("");
  launch.mpv_config_dir = config.mpv_config_dir.value_or("");
  launch.anime4k_preset = config.anime4k_preset;
  launch.audio_langs = std::move(audio);
  launch.sub_langs = std::move(subs);
  launch.media = media;
  launch.heading = name;
  launch.volume = player.volume;
  launch.speed = player.speed;
  launch.muted = player.muted;
  launch.local_file = true;
  spawn(deps_.player->launch(std::move(launch), ui_sender()));
}

}  // namespace velmora_anime
