#pragma once
// The user's language choices in words ("Japanese (Sub)", a custom language, a series' own track
// languages) turned into the comma-separated language code lists that mpv and the built-in player
// take, best first. Pure.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "records/config.hpp"

namespace velmora_anime {

// The global language: the trimmed custom language when "Other / Custom" is chosen and one is set,
// else the stored choice.
std::string effective_preferred_language(const AppConfig& config);
// The series' own preferred language when set, else the global one.
std::string track_language_prefs(const AppConfig& config, std::optional<uint32_t> anime_id);
std::string audio_language_for(const AppConfig& config, std::optional<uint32_t> anime_id);
std::string subtitle_language_for(const AppConfig& config, std::optional<uint32_t> anime_id);
// (audio codes, subtitle codes); empty subtitle codes mean no subtitles.
std::pair<std::string, std::string> track_language_codes(const AppConfig& config, std::optional<uint32_t> anime_id);

}  // namespace velmora_anime
