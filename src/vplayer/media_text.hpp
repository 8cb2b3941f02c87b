#pragma once
// The player's tracks in the shared track label, and the shared time code its messages and
// statistics use.

#include "text/media_labels.hpp"
#include "vplayer/core/session.hpp"

#include <string>

namespace velmora_anime::vplayer {

// The track as the shared label reads it: the channel count only for audio with channels.
MediaTrackInfo media_track_info(const TrackInfo& track);
// The shared label of a track.
std::string meta_line(const TrackInfo& track);

}  // namespace velmora_anime::vplayer
