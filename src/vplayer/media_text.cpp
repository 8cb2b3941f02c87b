/*
 * Copies a track's index, texts and flags into the form the shared label function takes, then lets
 * that function build the text.
 */
#include "vplayer/media_text.hpp"

namespace velmora_anime::vplayer {

MediaTrackInfo media_track_info(const TrackInfo& t) {
  MediaTrackInfo m;
  m.index = t.stream_index;
  m.language = t.language;
  m.title = t.title;
  m.codec = t.codec;
  if (t.kind == TrackKind::audio && t.channels > 0) m.channels = static_cast<uint32_t>(t.channels);
  m.forced = t.is_forced;
  m.is_default = t.is_default;
  return m;
}

std::string meta_line(const TrackInfo& t) { return velmora_anime::meta_line(media_track_info(t)); }

}  // namespace velmora_anime::vplayer
