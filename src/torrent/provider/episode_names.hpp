#pragma once
// Episode tests over file and release names: whether a name is a video or an extra, whether it
// names a given episode, which episode number it carries, which numbers it holds in brackets. Byte
// rules with ASCII lower-casing; shared by release classification and the stream service's file
// choice.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora_anime::torrent::provider {

// Ends (ASCII case-insensitively) with ".mkv", ".mp4", ".webm", ".avi", ".m4v" or ".mov".
bool is_video_name(std::string_view name);
// The already lower-cased name holds an opening/ending, trailer, sample or extras-folder marker.
bool is_extra_file(std::string_view lower_name);
// The name without its video ending, with "[" 8-hex-digit "]" checksum tags turned into a space.
std::string matching_stem(std::string_view name);

// The last path component names episode n ("05", "e05", "ep 5", "s01e05", "- 05v2" ...), the number
// not being part of a longer number, a resolution or a frame size.
bool name_matches_episode(std::string_view name, uint32_t n);
bool find_number_token(std::string_view text, std::string_view needle, bool prefix_mode,
                       bool space_guard);

// The episode number the name gives (the name is read as it stands; lower-case it first).
std::optional<uint32_t> episode_number_in_name(std::string_view name);
// The episode number whose digits start at `pos`, with the position after them; none for
// decimals, ranges, years and a lone "0".
std::optional<std::pair<uint32_t, size_t>> episode_token_number(std::string_view text, size_t pos);

// Distinct 2-4 digit numbers in round or square brackets that are neither resolutions, codec
// numbers nor years, in order of first appearance.
std::vector<uint32_t> bracketed_numbers(std::string_view name);

// The name holds a half episode right after a wanted number ("12.5"), or names an episode that is
// not wanted.
bool name_is_other_episode(std::string_view name, const std::vector<uint32_t>& wanted);

}  // namespace velmora_anime::torrent::provider
