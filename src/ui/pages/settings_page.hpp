#pragma once
// The Settings page: one scrolling column of six section cards that edit the live settings in
// place, and the page's action row. The page writes nothing to disk itself: it returns at most
// one action, which the application carries out after drawing (saving and applying included).

#include "records/config.hpp"
#include "ui/page.hpp"
#include "ui/theme.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora_anime::ui {

// Metrics of one frame, in points, from the width available to the page.
struct SettingsLayout {
  bool narrow = false;
  float column_width = 0;
  float content_width = 0;
  float combo_width = 0;
  float field_width = 0;
  bool operator==(const SettingsLayout&) const = default;
};
SettingsLayout settings_layout(float avail);
// The body's metrics: narrow as the page is, widths from what the scroll area leaves beside its bar.
SettingsLayout settings_layout(float avail, float body_width);
// The space left of the centred 1000 pt column; none when the column fills the width.
std::optional<float> settings_centre_space(float avail);

// Writing a text field back: a text that is blank after trimming clears the setting, any other
// is kept as typed.
void commit_optional_text(std::optional<std::string>& field, std::string_view edited);
// The AniList token: trimmed; an empty result clears it.
void commit_token(std::optional<std::string>& token, std::string_view edited);

// What the drop-downs show for a stored value.
std::string_view debrid_service_shown(std::string_view stored);
std::string_view buffer_mode_shown(bool whole_episode);
std::string_view player_backend_shown(std::string_view stored);
inline constexpr std::string_view kBuiltinPlayerLabel = "Built-in GPU Player (Default)";
// The keyword field shows only while "Other / Custom" is chosen, in exactly that spelling.
bool shows_custom_language(const AppConfig& config);

// The colour of a log line by its level word.
Rgba log_line_color(std::string_view line);
// All buffered lines for the clipboard: joined by "\n", no trailing line feed.
std::string join_log_lines(const std::vector<std::string>& lines);

// The in-memory log the console shows.
struct LogSource {
  std::function<uint64_t()> generation;
  std::function<size_t()> length;
  std::function<std::shared_ptr<const std::vector<std::string>>()> lines;
  std::function<void()> clear;
};

// What the page reads besides the settings themselves.
struct SettingsInputs {
  std::optional<std::string> cache_size_text;
  // The effective preferred language and the (audio, subtitle) code lists of a configuration.
  std::function<std::string(const AppConfig&)> effective_language;
  std::function<std::pair<std::string, std::string>(const AppConfig&)> track_codes;
  // The external player's executable for a configured path (empty: searched for), and its
  // configuration folder.
  std::function<std::string(std::string_view)> find_mpv_exe;
  std::function<std::optional<std::filesystem::path>(std::string_view)> find_mpv_config_dir;
  // The number of shader files the external player would load from a configuration folder.
  std::function<size_t(const std::filesystem::path&)> count_mpv_shaders;
  std::string default_streams_dir;
  std::function<void(std::string_view url)> open_url;
  LogSource log;
};

std::optional<SettingsAction> settings_page(const SettingsInputs& in, AppConfig& config);

}  // namespace velmora_anime::ui
