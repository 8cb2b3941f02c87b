// Release and file names on arbitrary bytes: every parser must take any text, and what it reads
// must keep its own promises (ranges in order, seasons 1 to 30, token ends inside the text).

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rt/text.hpp"
#include "torrent/provider/episode_names.hpp"
#include "torrent/provider/language_labels.hpp"
#include "torrent/provider/quality.hpp"
#include "torrent/provider/release_title.hpp"
#include "torrent/provider/text_normalize.hpp"

using namespace velmora_anime::torrent::provider;

// Turns one fuzz input into a title and its lower-cased copy, then hands one or the other to each
// parser in turn. Ranges, the season number and token ends are checked and abort on a broken
// promise. The other results are discarded, so those calls can fail only by crashing or tripping a
// sanitizer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view title(reinterpret_cast<const char*>(data), size);
  const std::string lower = rt::text::unicode_lower(title);

  // Equal ends abort too: 5 to 5 is no episode range, while the season loop below lets 2 to 2
  // through.
  for (auto [first, last] : episode_ranges(lower))
    if (first >= last) std::abort();
  for (auto [first, last] : season_ranges(lower))
    if (first > last) std::abort();
  if (auto season = title_season_number(title); season && (*season < 1 || *season > 30)) std::abort();

  (void)is_batch_release(lower);
  (void)is_bd_release(lower);
  (void)bd_from_earlier_year(lower, 2024, "");
  (void)title_names_other_episode(lower, {1, 12});
  (void)title_covers_episode(lower, {1, 12});
  (void)title_resolution(title);
  (void)quality_height(std::optional<std::string_view>(), title);
  (void)parse_size_bytes(title);
  (void)audio_language_label(title);

  (void)is_video_name(title);
  (void)is_extra_file(lower);
  (void)matching_stem(title);
  (void)name_matches_episode(title, 5);
  (void)episode_number_in_name(lower);
  for (size_t pos = 0; pos < lower.size(); ++pos) {
    // The end may equal the text's size, one past the last byte: in a 10-byte text 10 passes and
    // 11 aborts.
    if (auto token = episode_token_number(lower, pos); token && token->second > lower.size()) std::abort();
  }
  (void)bracketed_numbers(lower);

  (void)normalize_spaces_lower(title);
  (void)sanitize_search_title(title);
  (void)strip_season_suffix(title);
  (void)source_release_group(title);
  (void)significant_words(normalize_spaces_lower(title));
  return 0;
}
