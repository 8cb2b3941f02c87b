#pragma once
// Time texts and media-track labels: the built-in player's time codes and track labels (its
// on-screen messages, statistics, menus, drawer and mini player), and the "MM:SS" of the pages,
// the deck and the resume notices. Pure.

#include <cstdint>
#include <optional>
#include <string>

namespace velmora_anime {

// "M:SS" below an hour, else "H:MM:SS"; cut to whole seconds; negative, infinite and NaN count as 0.
std::string format_duration(double secs);

// "MM:SS" of the whole seconds, minutes not folded into hours (83:05); negative, infinite and NaN
// count as 0.
std::string minutes_seconds(double secs);

// One media track of the built-in player.
struct MediaTrackInfo {
  int64_t index = 0;
  std::optional<std::string> language;
  std::optional<std::string> title;
  std::string codec;
  std::optional<uint32_t> channels;
  bool forced = false;
  bool is_default = false;
};
// "#{index} {language · title · codec · Nch · forced · default}" with the parts present; "Nch" only
// for a known count above 0.
std::string meta_line(const MediaTrackInfo& track);

}  // namespace velmora_anime
