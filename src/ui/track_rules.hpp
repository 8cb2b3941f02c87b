#pragma once
// Choosing audio and subtitle tracks for the user's preferred language. Pure; the language match
// itself is the player front's and is passed in. The lookups in the built-in player's stream list
// are the player's own rules (vplayer/player_rules.hpp).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/mpv_track.hpp"

namespace velmora_anime {

// (track lang, track title, preferred language keyword) -> whether the track is in that language.
using TrackLangMatch = std::function<bool(const std::optional<std::string>&, const std::optional<std::string>&,
                                          std::string_view)>;

using TrackScore = std::pair<int32_t, int64_t>;  // (score, id)

// `preferred` is trimmed and lower-cased by the caller.
TrackScore audio_track_score(std::string_view preferred, const MpvTrack& t, const TrackLangMatch& matches);
std::optional<TrackScore> subtitle_track_score(std::string_view preferred, const MpvTrack& t,
                                               const TrackLangMatch& matches);
// The pickers' one fold rule: `cand` replaces `best` when its score is higher, or equal with an
// id not greater than the best's.
bool track_score_better(TrackScore cand, TrackScore best);
// Folds the audio entries of `rest` into `best`: a higher score wins, ties go to the lower id.
TrackScore pick_best_audio_track(const std::vector<MpvTrack>& rest, TrackScore best, std::string_view preferred,
                                 const TrackLangMatch& matches);

// Whether the user's mpv.conf already chooses an audio device.
bool mpv_conf_sets_audio_device(std::string_view conf);

}  // namespace velmora_anime
