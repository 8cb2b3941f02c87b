#pragma once
// Texts of the player's messages and statistics: durations and track labels.

#include "vplayer/core/session.hpp"

#include <string>

namespace velmora_anime::vplayer {

// Whole seconds (negative or not finite: 0) as "m:ss", or "h:mm:ss" from one hour on.
std::string format_duration(double seconds);
// "#{stream index} " and the present parts joined with " · ": language, title, codec, "{n}ch"
// (audio with channels), "forced", "default".
std::string meta_line(const TrackInfo& track);

}  // namespace velmora_anime::vplayer
