#pragma once
// Parsers of release titles: episode and season ranges, batch and disc markers, the season a show
// title names. All take lower-cased text unless said otherwise and never fail.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "records/types.hpp"

namespace velmora_anime::torrent::provider {

using NumberRange = std::pair<uint32_t, uint32_t>;  // first, last (inclusive)

// "01-12", "1~13", "e01-e12", "01 - ep12"; the end number has 2 to 4 digits, years are no ends.
std::vector<NumberRange> episode_ranges(std::string_view lower);
// "s02", "s1-s3", "s02e05", "season 2", "seasons 1-3", "2nd season".
std::vector<NumberRange> season_ranges(std::string_view lower);

// Batch or season-pack markers, any episode range, or a bare "s01" season token.
bool is_batch_release(std::string_view lower);
// Blu-ray and DVD rip markers.
bool is_bd_release(std::string_view lower);
// The text names a four-digit year after 1959 and before the season year that the show's titles
// do not hold, and does not name the season year itself.
bool bd_from_earlier_year(std::string_view lower, std::optional<int32_t> season_year,
                          std::string_view titles_text);

// False for batches ("batch", "complete"); otherwise whether the text names a half episode of a
// wanted number or an episode that is not wanted.
bool title_names_other_episode(std::string_view lower, const std::vector<uint32_t>& episodes);

// Some episode range of the title holds one of the episodes.
bool title_covers_episode(std::string_view title, const std::vector<uint32_t>& episodes);

// The season number (1..30) one show title names: "Season 2", "2nd Season", "S2", "Title II".
std::optional<uint32_t> title_season_number(std::string_view title);
// The distinct season numbers of the English title, the romaji title and the synonyms, in order.
std::vector<uint32_t> anime_title_seasons(const Anime& anime);

}  // namespace velmora_anime::torrent::provider
