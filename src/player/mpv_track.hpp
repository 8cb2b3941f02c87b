#pragma once
// One audio or subtitle track of the playing file, as either player reports it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora_anime::player {

enum class TrackKind : uint8_t { audio, sub };

struct MpvTrack {
  std::string kind;  // "audio" or "sub" (mpv's "type"); other types are never listed
  std::optional<std::string> lang;
  std::optional<std::string> title;
  int64_t id = 0;  // within its kind; for the built-in player the 1-based place in its list
  bool selected = false;

  bool operator==(const MpvTrack&) const = default;
};

inline constexpr std::string_view track_kind_name(TrackKind k) { return k == TrackKind::audio ? "audio" : "sub"; }

}  // namespace velmora_anime::player
