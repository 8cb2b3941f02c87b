#pragma once
// Which audio and subtitle track of a file is in the wanted language, and the best of each kind
// for the user's preference; the scores are the interface's track rules. Pure functions; preferences are texts such as "english", "jpn", "sub"
// or "latino".

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "player/mpv_track.hpp"

namespace velmora_anime::player {

// Whether a track with this language tag and title is in the language of `keyword` (already
// trimmed and lower-cased): a tag equal to an alias of the language or starting with one and "-"
// or "_", a title word equal to an alias, or an alias longer than 3 characters inside the title.
bool track_lang_matches(const std::optional<std::string_view>& lang, const std::optional<std::string_view>& title,
                        std::string_view keyword);

// The selected audio track is in the wanted language; true when nothing is wanted ("", "off",
// "none", "disabled").
bool track_list_has_audio_lang(const std::vector<MpvTrack>& tracks, std::string_view wanted);
// The best track of its kind for `wanted` (highest score, ties to the lower id); none for no
// candidate, and no subtitles for "", "off", "none" or "disabled".
std::optional<int64_t> pick_audio_track(const std::vector<MpvTrack>& tracks, std::string_view wanted);
std::optional<int64_t> pick_sub_track(const std::vector<MpvTrack>& tracks, std::string_view wanted);

}  // namespace velmora_anime::player
