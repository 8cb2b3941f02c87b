#pragma once
// Small text helpers shared by pages, notices and tasks: titles, seasons, search titles, the
// synopsis for display, local time texts and the choice of the next untried source. Re-entrant;
// the time texts keep a cache per thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/types.hpp"

namespace velmora_anime {

// The title shown for a show by the title-language preference ("English", "Romaji", "Native", in
// any case, blanks around it ignored), with fallbacks; "Unknown Title" when none is set.
std::string display_title(const AnimeTitle& title, std::string_view preference);

// "Winter 2024", "Winter", "2024" or nothing.
std::optional<std::string> anime_season_text(const Anime& anime);

// Appends the trimmed text unless it is empty or already in the list (ASCII case ignored).
void push_unique_ignore_case(std::vector<std::string>& list, std::string_view text);

// English title, romaji title, then the plain-ASCII synonyms with at least four letters or digits;
// the display title when none of them is set. Never the native title.
std::vector<std::string> search_titles(const Anime& anime);

// The description with its HTML entities decoded, line-break and paragraph tags turned into
// paragraphs and other tags removed; "No synopsis available." when nothing is left.
std::string clean_synopsis(const Anime& anime);

// Local time of day "07:05 PM" and local date and time "May 1, 7:05 PM" of Unix seconds; empty
// when out of range. Cached per thread by input (the cache is emptied beyond 512 entries).
std::string format_clock_time(int64_t unix_secs);
std::string format_short_datetime(int64_t unix_secs);

// A direct source's address: trimmed text beginning with "http://" or "https://".
bool is_web_link(std::string_view text);

// The first index below `count` not in `tried` whose source has seeders or is a direct link.
template <class IndexSet>
std::optional<size_t> next_untried_source(const std::vector<TorrentSource>& sources, size_t count,
                                          const IndexSet& tried) {
  for (size_t i = 0; i < count && i < sources.size(); ++i) {
    if (tried.count(i)) continue;
    if (sources[i].seeders > 0 || is_web_link(sources[i].magnet)) return i;
  }
  return std::nullopt;
}

}  // namespace velmora_anime
