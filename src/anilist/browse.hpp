#pragma once
// The Discover page's filters, their translation into the browse query's variables, the search
// task, the tri-state genre and tag chips, and the calendar helpers (civil date, current season).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "anilist/client_fwd.hpp"
#include "anilist/reporter.hpp"
#include "records/types.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"

namespace velmora_anime::anilist {

// The Discover choices. Labels are the combo boxes' texts, compared byte for byte; a label outside
// the tables of build_browse_variables adds no variable. A name sits in at most one list of a pair
// while the lists change only through the toggles below.
struct BrowseFilters {
  std::string search;
  std::string sort_filter = "Trending";  // "Trending", "Top Rated", "Most Popular", "Newest", "Favorites", "Relevance"
  std::vector<std::string> genre_in;
  std::vector<std::string> genre_not_in;
  std::vector<std::string> tag_in;
  std::vector<std::string> tag_not_in;
  std::string format_filter = "All Formats";  // "TV", "Movie", "OVA", "ONA", "Special"
  std::string status_filter = "All Status";   // "Airing", "Finished", "Upcoming"
  std::string season_filter = "All Seasons";  // "Winter", "Spring", "Summer", "Fall"
  std::string year_filter = "All Years";      // "Classic (<2000)", "2020s", "2010s", "2000s" or a year
  std::string score_filter = "Any Score";     // "85%+", "80%+", "75%+", "70%+"
  uint32_t page = 1;                          // 1-based; 0 counts as 1

  bool operator==(const BrowseFilters&) const = default;
};

inline constexpr uint32_t kSearchPageSize = 24;

// The browse query's variables, in this order: page, perPage, sort, search, genreIn, genreNotIn,
// tagIn, tagNotIn, format, status, season, the year or decade bounds, averageScoreGreater,
// isAdult. "isAdult": false only when there is no search text and "Hentai" (any ASCII case) is
// not a required genre.
Variables build_browse_variables(const BrowseFilters& filters, uint32_t page_size);

// One page of search results.
struct SearchResults {
  std::vector<Anime> results;
  uint64_t generation = 0;  // the search number it answers
  bool has_next_page = false;
};
// "Search failed: {}" with the error's message.
struct SearchFailed {
  std::string text;
};
using SearchMessage = std::variant<SearchResults, SearchFailed>;

// One search: the browse query for the filters (24 per page, never cached), reported once.
rt::Task<void> anilist_search_task(AniListClient client, BrowseFilters filters, uint64_t search_number,
                                   Reporter<SearchMessage> reporter);

// Primary click on a required-or-neutral pair: required goes neutral (its first occurrence
// removed), anything else becomes required (and leaves the other list).
void toggle_included_filter(std::vector<std::string>& include, std::vector<std::string>& exclude,
                            std::string_view name);
// The mirror image: excluded goes neutral, anything else becomes excluded.
void toggle_excluded_filter(std::vector<std::string>& include, std::vector<std::string>& exclude,
                            std::string_view name);
// Primary click on a chip: excluded goes neutral, otherwise as toggle_included_filter.
void click_genre_chip(BrowseFilters& filters, std::string_view name);
void click_tag_chip(BrowseFilters& filters, std::string_view name);

struct CivilDate {
  int32_t year = 1970;
  uint32_t month = 1;  // 1..12
  uint32_t day = 1;    // 1..31

  bool operator==(const CivilDate&) const = default;
};

// The proleptic Gregorian UTC date of the day holding `secs` (negative times fall on earlier days).
CivilDate civil_from_unix_secs(int64_t secs);

struct MediaSeason {
  std::string season;  // "WINTER", "SPRING", "SUMMER", "FALL"
  int32_t year = 0;

  bool operator==(const MediaSeason&) const = default;
};

// AniList's season of the UTC date of `now` (a time before 1970 counts as 1970-01-01).
MediaSeason media_season_at(rt::SystemTime now);
// The same for the system clock.
MediaSeason current_media_season();

}  // namespace velmora_anime::anilist
