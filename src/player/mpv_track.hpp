#pragma once
// One audio or subtitle track of the playing file, as either player reports it.

#include <cstdint>
#include <string_view>

#include "records/mpv_track.hpp"

namespace velmora_anime::player {

using velmora_anime::MpvTrack;

enum class TrackKind : uint8_t { audio, sub };

inline constexpr std::string_view track_kind_name(TrackKind k) { return k == TrackKind::audio ? "audio" : "sub"; }

}  // namespace velmora_anime::player
