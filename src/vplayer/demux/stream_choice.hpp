#pragma once
// Which audio and subtitle streams play by default, from the user's language preferences.
// Pure functions over the track list.

#include "vplayer/core/session.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora_anime::vplayer {

struct StreamChoice {
  std::optional<int32_t> audio;
  std::optional<int32_t> subtitle;
  friend bool operator==(const StreamChoice&, const StreamChoice&) = default;
};

// The two-letter code of a known language tag (already lower case), or the tag unchanged.
std::string normalize_language_tag(std::string_view tag);

// Whether a track's language matches one of `prefs`, and the index of the first match (the
// number of preferences when none; 0 for an absent language).
std::pair<bool, size_t> language_matches(const std::optional<std::string>& language,
                                         const std::vector<std::string>& prefs);

// Forced tracks and tracks titled as signs, songs or forced.
bool is_signs_songs_track(const TrackInfo& track);

// The audio track with the smallest (language rank, not-default, ordinal) key among `rest`,
// starting from `first` and its key; the earlier track wins on equal keys.
struct AudioKey {
  size_t language_rank = 999;
  int not_default = 1;
  uint64_t ordinal = 0;
  auto operator<=>(const AudioKey&) const = default;
};
AudioKey audio_track_key(const TrackInfo& track, const std::vector<std::string>& prefs);
std::pair<const TrackInfo*, AudioKey> pick_preferred_stream(const std::vector<const TrackInfo*>& rest,
                                                            const std::vector<std::string>& prefs,
                                                            const TrackInfo* first, AudioKey first_key);

StreamChoice demux_best_stream(const std::vector<TrackInfo>& tracks, std::string_view audio_prefs,
                               std::string_view subtitle_prefs);

}  // namespace velmora_anime::vplayer
