#pragma once
// One audio or subtitle track of the playing file, as either player reports it. Shared by the player
// front, the track rules of the interface and the application.

#include <cstdint>
#include <optional>
#include <string>

namespace velmora_anime {

struct MpvTrack {
  std::string kind;  // "audio" or "sub" (mpv's "type"); other types are never listed
  std::optional<std::string> lang;
  std::optional<std::string> title;
  int64_t id = 0;  // within its kind; for the built-in player the 1-based place in its list
  bool selected = false;

  bool operator==(const MpvTrack&) const = default;
};

}  // namespace velmora_anime
