#pragma once
// Choosing audio and subtitle tracks for the user's preferred language, and the small track
// lookups around it. Pure; the language match itself is the player front's and is passed in.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/mpv_track.hpp"

namespace velmora_anime {

// One stream of opened media in the built-in player.
struct MediaStream {
  std::string codec;
  std::optional<std::string> lang;
  std::optional<std::string> title;
  int64_t id = 0;
  int32_t index = 0;  // streams loaded from a separate subtitle file are above 9999
  uint8_t kind = 0;   // 0 other, 1 audio, 2 subtitle
  bool is_default = false;
};

// (track lang, track title, preferred language keyword) -> whether the track is in that language.
using TrackLangMatch = std::function<bool(const std::optional<std::string>&, const std::optional<std::string>&,
                                          std::string_view)>;

using TrackScore = std::pair<int32_t, int64_t>;  // (score, id)

// `preferred` is trimmed and lower-cased by the caller.
TrackScore audio_track_score(std::string_view preferred, const MpvTrack& t, const TrackLangMatch& matches);
std::optional<TrackScore> subtitle_track_score(std::string_view preferred, const MpvTrack& t,
                                               const TrackLangMatch& matches);
// Folds the audio entries of `rest` into `best`: a higher score wins, ties go to the lower id.
TrackScore pick_best_audio_track(const std::vector<MpvTrack>& rest, TrackScore best, std::string_view preferred,
                                 const TrackLangMatch& matches);

const MediaStream* track_by_id(const std::vector<MediaStream>& streams, int64_t id);
const MediaStream* stream_by_index(const std::vector<MediaStream>& streams, int32_t index);

// Whether the user's mpv.conf already chooses an audio device.
bool mpv_conf_sets_audio_device(std::string_view conf);

}  // namespace velmora_anime
