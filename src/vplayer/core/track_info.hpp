#pragma once
// One stream of the opened medium as the player lists it: what the track menus, the default track
// choice and the application read.

#include <cstdint>
#include <optional>
#include <string>

namespace velmora_anime::vplayer {

enum class TrackKind : uint8_t { video = 0, audio = 1, subtitle = 2 };

struct TrackInfo {
  std::string codec;
  std::optional<std::string> language;  // absent when missing, empty or "und"
  std::optional<std::string> title;
  uint64_t ordinal = 0;  // 1-based among the tracks of the same kind: the id the menus select by
  int32_t stream_index = -1;  // subtitle files loaded beside the medium get 10000 and up
  int32_t channels = 0;
  bool is_default = false;
  bool is_forced = false;
  bool is_bitmap = false;
  TrackKind kind = TrackKind::video;
};

}  // namespace velmora_anime::vplayer
