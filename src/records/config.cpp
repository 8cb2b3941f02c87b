/*
 * Loads and saves the settings record as JSON. Loading falls back to the defaults when there is
 * nothing usable, and marks a file it could not use so that the atomic writer moves it aside
 * before the next save. Saving replaces non-finite numbers, then writes the file as private under
 * a ticket.
 */
#include "records/config.hpp"

#include <cmath>

#include "records/paths.hpp"

namespace velmora_anime {
namespace fs = std::filesystem;

std::string default_preferred_quality() { return "Best (Highest)"; }
std::string default_preferred_sub_type() { return "Any"; }
std::string default_preferred_language() { return "Japanese (Sub)"; }
std::string default_title_language() { return "English"; }
std::string default_anime4k_preset() { return "Mode A+A (Ctrl+1)"; }
std::string default_player_backend() { return "builtin"; }

AppConfig app_config_default() { return AppConfig{}; }

namespace {

bool finite_numbers(const AppConfig& c) {
  if (!std::isfinite(c.saved_volume) || !std::isfinite(c.saved_speed) ||
      !std::isfinite(c.saved_sub_scale))
    return false;
  for (const auto& [id, p] : c.series_prefs)
    if (!std::isfinite(p.sub_delay_secs) || !std::isfinite(p.audio_delay_secs)) return false;
  return true;
}

// Values a player may report as NaN or infinity go back to their defaults.
AppConfig with_finite_numbers(AppConfig c) {
  // A default record supplies the fallbacks, so they follow the initialisers in AppConfig. The
  // argument is a copy; the caller's live record keeps its values.
  const AppConfig d;
  auto fix = [](double& v, double fallback) {
    if (!std::isfinite(v)) v = fallback;
  };
  fix(c.saved_volume, d.saved_volume);
  fix(c.saved_speed, d.saved_speed);
  fix(c.saved_sub_scale, d.saved_sub_scale);
  for (auto& [id, p] : c.series_prefs) {
    fix(p.sub_delay_secs, 0.0);
    fix(p.audio_delay_secs, 0.0);
  }
  return c;
}

}  // namespace

rt::Result<AppConfig> parse_config(std::string_view text) {
  return json::parse_as<AppConfig>(text, {.reject_duplicate_keys = true});
}

std::string config_to_json(const AppConfig& config) {
  // The usual case is written without copying the record.
  if (finite_numbers(config)) return json::to_pretty(config);
  return json::to_pretty(with_finite_numbers(config));
}

AppConfig load_config_from(const fs::path& path) {
  FileRead file = read_whole_file(path);
  if (!file.exists) return app_config_default();
  if (file.bytes) {
    if (auto parsed = parse_config(*file.bytes)) return std::move(parsed).value();
    // An empty file holds nothing worth keeping, so it is not marked and the next save simply
    // replaces it.
    if (file.bytes->empty()) return app_config_default();
  }
  // Reached when reading failed or non-empty text did not parse.
  mark_unreadable_file(path);
  return app_config_default();
}

AppConfig load_config() {
  auto path = config_path();
  if (!path) return app_config_default();
  return load_config_from(*path);
}

rt::Status save_config_to(const fs::path& path, const AppConfig& config, SaveTicket ticket) {
  // The direct fallback stays on by default: if the temporary file or the rename fails, the
  // settings are written straight to the path.
  return write_file_atomic(path, config_to_json(config), ticket, {.private_file = true});
}

rt::Status save_config(const AppConfig& config, SaveTicket ticket) {
  auto path = config_path();
  if (!path) return {};
  return save_config_to(*path, config, ticket);
}

}  // namespace velmora_anime
