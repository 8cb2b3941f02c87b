#pragma once
// The settings record and its file "config.json": every user setting and the remembered interface
// and player state. The GUI thread owns the one live copy; saves work on a copy or a reference.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/atomic_file.hpp"
#include "records/json_strict.hpp"
#include "rt/result.hpp"

namespace velmora_anime {

// Choices remembered per series (release group, torrent, delays, track languages).
struct SeriesPrefs {
  std::optional<std::string> preferred_group;
  std::optional<std::string> preferred_info_hash;
  std::optional<std::string> preferred_language;
  double sub_delay_secs = 0.0;    // seconds, -60..60 in steps of 0.1
  double audio_delay_secs = 0.0;  // seconds
  std::optional<std::string> audio_track_lang;
  std::optional<std::string> sub_track_lang;

  bool operator==(const SeriesPrefs&) const = default;
};

std::string default_preferred_quality();   // "Best (Highest)"
std::string default_preferred_sub_type();  // "Any"
std::string default_preferred_language();  // "Japanese (Sub)"
std::string default_title_language();      // "English", for both title and subtitle language
std::string default_anime4k_preset();      // "Mode A+A (Ctrl+1)"
std::string default_player_backend();      // "builtin"

// Every field in file order; a default-constructed record is the default record.
struct AppConfig {
  std::optional<std::string> player_path;    // external mpv; absent or empty: searched for
  std::optional<std::string> download_dir;   // absent or blank: the default "streams" folder
  std::optional<std::string> anilist_token;  // secret of the user
  bool auto_skip_op = false;
  bool auto_skip_ed = false;
  bool auto_next_episode = true;
  bool prebuffer_next_episode = true;
  bool buffer_whole_episode = false;
  std::string preferred_quality = default_preferred_quality();
  std::string preferred_sub_type = default_preferred_sub_type();  // "Preferred Release Group"
  std::string preferred_language = default_preferred_language();
  std::string custom_language;
  std::string preferred_title_language = default_title_language();
  std::string default_subtitle_language = default_title_language();
  std::optional<std::string> mpv_config_dir;
  std::string anime4k_preset = default_anime4k_preset();
  std::vector<std::string> recent_searches;            // newest first, at most 10
  std::map<uint32_t, SeriesPrefs> series_prefs;        // by AniList id
  std::string debrid_service;                          // "", "None", "TorBox", ...
  std::string debrid_api_key;                          // secret of the user
  std::string player_backend = default_player_backend();  // "mpv" or anything else: built-in
  bool discord_rpc = true;
  bool anilist_auto_sync = true;
  std::optional<std::string> anilist_username;
  double saved_volume = 100.0;  // percent, 0..130
  bool saved_muted = false;
  double saved_speed = 1.0;     // factor, 0.25..4
  double saved_sub_scale = 1.0;
  bool night_mode_audio = false;
  std::optional<std::string> audio_device;  // absent: the system default device
  bool auto_pause_on_minimize = false;
  bool auto_mini_on_tab_switch = false;
  std::optional<std::array<float, 2>> window_size;  // inner [width, height], points
  std::optional<std::array<float, 2>> window_pos;   // outer [x, y], points
  bool window_maximized = false;
  std::optional<std::array<float, 4>> mini_rect;    // [x, y, width, height], points
  std::optional<std::string> last_seen_changelog;   // version whose update log was seen

  bool operator==(const AppConfig&) const = default;
};

// Every key may be missing and takes the default; only the array form needs its first values.
constexpr auto json_fields(json::Tag<SeriesPrefs>) {
  return std::tuple{json::Field{"preferred_group", &SeriesPrefs::preferred_group, json::Missing::default_value},
                    json::Field{"preferred_info_hash", &SeriesPrefs::preferred_info_hash, json::Missing::default_value},
                    json::Field{"preferred_language", &SeriesPrefs::preferred_language, json::Missing::default_value},
                    json::Field{"sub_delay_secs", &SeriesPrefs::sub_delay_secs, json::Missing::default_value},
                    json::Field{"audio_delay_secs", &SeriesPrefs::audio_delay_secs, json::Missing::default_value},
                    json::Field{"audio_track_lang", &SeriesPrefs::audio_track_lang, json::Missing::default_value},
                    json::Field{"sub_track_lang", &SeriesPrefs::sub_track_lang, json::Missing::default_value}};
}

constexpr auto json_fields(json::Tag<AppConfig>) {
  return std::tuple{json::Field{"player_path", &AppConfig::player_path, json::Missing::absent},
                    json::Field{"download_dir", &AppConfig::download_dir, json::Missing::absent},
                    json::Field{"anilist_token", &AppConfig::anilist_token, json::Missing::absent},
                    json::Field{"auto_skip_op", &AppConfig::auto_skip_op, json::Missing::default_value},
                    json::Field{"auto_skip_ed", &AppConfig::auto_skip_ed, json::Missing::default_value},
                    json::Field{"auto_next_episode", &AppConfig::auto_next_episode, json::Missing::default_value},
                    json::Field{"prebuffer_next_episode", &AppConfig::prebuffer_next_episode, json::Missing::default_value},
                    json::Field{"buffer_whole_episode", &AppConfig::buffer_whole_episode, json::Missing::default_value},
                    json::Field{"preferred_quality", &AppConfig::preferred_quality, json::Missing::default_value},
                    json::Field{"preferred_sub_type", &AppConfig::preferred_sub_type, json::Missing::default_value},
                    json::Field{"preferred_language", &AppConfig::preferred_language, json::Missing::default_value},
                    json::Field{"custom_language", &AppConfig::custom_language, json::Missing::default_value},
                    json::Field{"preferred_title_language", &AppConfig::preferred_title_language, json::Missing::default_value},
                    json::Field{"default_subtitle_language", &AppConfig::default_subtitle_language, json::Missing::default_value},
                    json::Field{"mpv_config_dir", &AppConfig::mpv_config_dir, json::Missing::default_value},
                    json::Field{"anime4k_preset", &AppConfig::anime4k_preset, json::Missing::default_value},
                    json::Field{"recent_searches", &AppConfig::recent_searches, json::Missing::default_value},
                    json::Field{"series_prefs", &AppConfig::series_prefs, json::Missing::default_value},
                    json::Field{"debrid_service", &AppConfig::debrid_service, json::Missing::default_value},
                    json::Field{"debrid_api_key", &AppConfig::debrid_api_key, json::Missing::default_value},
                    json::Field{"player_backend", &AppConfig::player_backend, json::Missing::default_value},
                    json::Field{"discord_rpc", &AppConfig::discord_rpc, json::Missing::default_value},
                    json::Field{"anilist_auto_sync", &AppConfig::anilist_auto_sync, json::Missing::default_value},
                    json::Field{"anilist_username", &AppConfig::anilist_username, json::Missing::default_value},
                    json::Field{"saved_volume", &AppConfig::saved_volume, json::Missing::default_value},
                    json::Field{"saved_muted", &AppConfig::saved_muted, json::Missing::default_value},
                    json::Field{"saved_speed", &AppConfig::saved_speed, json::Missing::default_value},
                    json::Field{"saved_sub_scale", &AppConfig::saved_sub_scale, json::Missing::default_value},
                    json::Field{"night_mode_audio", &AppConfig::night_mode_audio, json::Missing::default_value},
                    json::Field{"audio_device", &AppConfig::audio_device, json::Missing::default_value},
                    json::Field{"auto_pause_on_minimize", &AppConfig::auto_pause_on_minimize, json::Missing::default_value},
                    json::Field{"auto_mini_on_tab_switch", &AppConfig::auto_mini_on_tab_switch, json::Missing::default_value},
                    json::Field{"window_size", &AppConfig::window_size, json::Missing::default_value},
                    json::Field{"window_pos", &AppConfig::window_pos, json::Missing::default_value},
                    json::Field{"window_maximized", &AppConfig::window_maximized, json::Missing::default_value},
                    json::Field{"mini_rect", &AppConfig::mini_rect, json::Missing::default_value},
                    json::Field{"last_seen_changelog", &AppConfig::last_seen_changelog, json::Missing::default_value}};
}

AppConfig app_config_default();

// The file form: strict reading (any key twice refused) and the pretty writer. A non-finite volume,
// speed, scale or delay is written as its default, never as null, which would make the file
// unreadable.
rt::Result<AppConfig> parse_config(std::string_view text);
std::string config_to_json(const AppConfig& config);

// Reads "config.json". Never fails: no per-user folders, a missing, unreadable or invalid file all
// give the default record without a message. An invalid file is left in place and kept aside
// (renamed) just before the first save would replace it.
AppConfig load_config();

// Writes the whole record, pretty-printed, through the atomic writer: the file is created 0600 in
// a 0700 folder, as it holds the user's tokens. Success without writing when the per-user folders
// are unknown. Errors: "Failed to serialize config", "Failed to create parent directory",
// "Failed to write file". Any thread; `ticket` orders it against other saves of the file.
rt::Status save_config(const AppConfig& config, SaveTicket ticket = take_save_ticket());

// The same two for an explicit file.
AppConfig load_config_from(const std::filesystem::path& path);
rt::Status save_config_to(const std::filesystem::path& path, const AppConfig& config,
                          SaveTicket ticket = take_save_ticket());

}  // namespace velmora_anime
