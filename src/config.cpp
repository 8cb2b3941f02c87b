/*
 * Returns the default texts for the quality, audio type, language, title, upscaling and player
 * back-end settings, and a value-initialised `AppConfig` as the default configuration.
 */
#include "config.hpp"

namespace velmora_anime {

std::string default_preferred_quality() { return "Best (Highest)"; }
std::string default_preferred_sub_type() { return "Any"; }
std::string default_preferred_language() { return "Japanese (Sub)"; }
std::string default_title_language() { return "English"; }
std::string default_anime4k_preset() { return "Mode A+A (Ctrl+1)"; }
std::string default_player_backend() { return "builtin"; }

AppConfig app_config_default() { return AppConfig{}; }

}  // namespace velmora_anime
