/*
 * Decides whether one discovered source is evidence that the wanted episode is out. The checks run
 * in sequence and the first failure ends the test; classify_release sees the row as it came, while
 * most text checks work on an ASCII-lowered copy of its title. That copy may be split into a
 * release half and a file half, and each half present has to name a wanted number. The publication
 * date has the last word, with a year comparison for rows whose date does not parse.
 */
#include "torrent/provider/release_confirm.hpp"

#include <string>

#include "rt/text.hpp"
#include "torrent/provider/episode_names.hpp"
#include "torrent/provider/quality.hpp"
#include "torrent/provider/release_title.hpp"
#include "torrent/provider/source_tags.hpp"
#include "torrent/provider/text_normalize.hpp"
#include "torrent/provider/unicode_text.hpp"

namespace velmora_anime::torrent::provider {

namespace {

bool names_any(std::string_view text, const std::vector<uint32_t>& wanted) {
  for (uint32_t n : wanted) {
    if (name_matches_episode(text, n)) return true;
  }
  return false;
}

}  // namespace

bool source_confirms_episode(const TorrentSource& source, const Anime& anime,
                             const std::vector<uint32_t>& wanted, const ReleaseFilter& filter,
                             int64_t now) {
  const bool direct = is_direct_row(source);
  if (!direct && source.seeders < 3) return false;                       // 1
  if (contains(source.title, kSeaDexPrefix)) return false;               // 2
  if (!classify_release(filter, source, true)) return false;             // 3
  const std::string t = rt::text::ascii_lower(source.title);
  if (is_bd_release(t)) return false;                                    // 4
  // 5. Release part and file part of "release — file" titles.
  constexpr std::string_view kSeparator = " \xE2\x80\x94 ";
  std::string_view release, file = t;
  size_t sep = t.find(kSeparator);
  // A dash alone does not prove a two-part title, so the split also needs a file index or an
  // archive tag. Without a split, release stays empty and file is the whole title.
  if (sep != std::string::npos &&
      (source.file_idx || (source.title.size() >= 20 && has_archive_tag(source.title)))) {
    release = std::string_view(t).substr(0, sep);
    file = std::string_view(t).substr(sep + kSeparator.size());
  }
  if (contains_any(t, {"batch", "complete", "collection", "bd box", "bdbox", "box set", "boxset", "episodes",
                       " vol.", "\xE5\x85\xA8\xE9\x9B\x86", "\xE5\x90\x88\xE9\x9B\x86"})) {
    return false;                                                        // 6
  }
  if (!episode_ranges(t).empty()) return false;                          // 7
  // A span such as "s01-s03" gives (1, 3) and is refused; a lone "s01" gives (1, 1) and goes on.
  for (auto [first, last] : season_ranges(t)) {
    if (last > first) return false;
  }
  if (!release.empty() && !names_any(release, wanted)) return false;     // 8
  if (!names_any(file, wanted)) return false;                            // 9
  if (name_is_other_episode(file, wanted)) return false;                 // 10
  if (wanted.size() >= 2 &&
      number_missing_from_text(bracketed_numbers(file), wanted, filter.titles_text)) {
    return false;                                                        // 11
  }
  if (auto published = parse_release_date(source.pub_date)) {          // 12
    return now - 3888000 <= *published && *published <= now + 86400;
  }
  return !bd_from_earlier_year(t, anime.season_year, filter.titles_text);
}

}  // namespace velmora_anime::torrent::provider
