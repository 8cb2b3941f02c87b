/*
 * Translates the Discover filters into query variables, runs one search with them and works out
 * the current anime season. The search coroutine posts the variables and reports either a page of
 * shows or one error text. The chip and toggle functions edit the include and exclude lists of the
 * same filter record, which the next search reads. The calendar part stands apart: a time becomes
 * a UTC date, whose month picks the season.
 */
#include "anilist/browse.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include <nlohmann/json.hpp>

#include "anilist/client.hpp"
#include "anilist/media_convert.hpp"
#include "anilist/queries.hpp"
#include "rt/text.hpp"
#include "text/display_text.hpp"

namespace velmora_anime::anilist {

namespace {

struct Label {
  std::string_view label;
  std::string_view value;
};

// The returned view outlives the temporary table because the callers' rows view string literals.
std::optional<std::string_view> lookup(std::string_view label, std::initializer_list<Label> table) {
  for (const auto& row : table)
    if (row.label == label) return row.value;
  return std::nullopt;
}

// The four table labels win even when there is search text. Otherwise text forces match order, so
// "Trending" with a search gives SEARCH_MATCH.
std::string_view sort_value(std::string_view label, bool has_text) {
  if (auto v = lookup(label, {{"Top Rated", "SCORE_DESC"},
                              {"Most Popular", "POPULARITY_DESC"},
                              {"Newest", "START_DATE_DESC"},
                              {"Favorites", "FAVOURITES_DESC"}}))
    return *v;
  if (has_text) return "SEARCH_MATCH";
  return label == "Relevance" ? "POPULARITY_DESC" : "TRENDING_DESC";
}

// An optional sign, then decimal digits only, within 32 bits.
std::optional<int32_t> parse_year(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Also rejects a second sign, which from_chars would accept as a minus: "+-5" gives nullopt.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Parsed in 64 bits so that "-2147483648" fits, although its digits alone exceed INT32_MAX.
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

void put_list(Variables& vars, const char* key, const std::vector<std::string>& list) {
  if (!list.empty()) vars[key] = list;
}

bool remove_first(std::vector<std::string>& list, std::string_view name) {
  auto it = std::find(list.begin(), list.end(), name);
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

void remove_all(std::vector<std::string>& list, std::string_view name) {
  std::erase_if(list, [&](const std::string& s) { return s == name; });
}

}  // namespace

Variables build_browse_variables(const BrowseFilters& f, uint32_t page_size) {
  const std::string_view text = rt::text::trim(f.search);
  Variables vars = Variables::object();
  vars["page"] = f.page == 0 ? 1u : f.page;
  vars["perPage"] = page_size;
  vars["sort"] = Variables::array({std::string(sort_value(f.sort_filter, !text.empty()))});
  if (!text.empty()) vars["search"] = std::string(text);
  put_list(vars, "genreIn", f.genre_in);
  put_list(vars, "genreNotIn", f.genre_not_in);
  put_list(vars, "tagIn", f.tag_in);
  put_list(vars, "tagNotIn", f.tag_not_in);
  if (auto v = lookup(f.format_filter,
                      {{"TV", "TV"}, {"Movie", "MOVIE"}, {"OVA", "OVA"}, {"ONA", "ONA"}, {"Special", "SPECIAL"}}))
    vars["format"] = std::string(*v);
  if (auto v = lookup(f.status_filter,
                      {{"Airing", "RELEASING"}, {"Finished", "FINISHED"}, {"Upcoming", "NOT_YET_RELEASED"}}))
    vars["status"] = std::string(*v);
  if (auto v = lookup(f.season_filter,
                      {{"Winter", "WINTER"}, {"Spring", "SPRING"}, {"Summer", "SUMMER"}, {"Fall", "FALL"}}))
    vars["season"] = std::string(*v);

  // AniList fuzzy dates: year * 10000 + month * 100 + day.
  if (f.year_filter == "Classic (<2000)") {
    vars["startDateLesser"] = 20000101;
  } else if (f.year_filter == "2020s") {
    // Every full date of the decade lies strictly inside the bounds: 2020-01-01 is 20200101 and
    // 2029-12-31 is 20291231.
    vars["startDateGreater"] = 20200000;
    vars["startDateLesser"] = 20299999;
  } else if (f.year_filter == "2010s") {
    vars["startDateGreater"] = 20100000;
    vars["startDateLesser"] = 20199999;
  } else if (f.year_filter == "2000s") {
    vars["startDateGreater"] = 20000000;
    vars["startDateLesser"] = 20099999;
  } else if (auto year = parse_year(rt::text::trim(f.year_filter)); year && *year >= 1900 && *year <= 2100) {
    // A single year filters by season year, not by start date. "All Years" fails in parse_year and
    // 1899 fails the range check, so both add nothing.
    vars["seasonYear"] = *year;
  }

  // The label's number minus one: AniList's bound is exclusive.
  if (auto v = lookup(f.score_filter, {{"85%+", "84"}, {"80%+", "79"}, {"75%+", "74"}, {"70%+", "69"}}))
    vars["averageScoreGreater"] = std::stoi(std::string(*v));

  const bool wants_adult_genre = std::any_of(f.genre_in.begin(), f.genre_in.end(),
                                             [](const std::string& g) { return rt::text::ascii_iequals(g, "Hentai"); });
  if (text.empty() && !wants_adult_genre) vars["isAdult"] = false;
  return vars;
}

rt::Task<void> anilist_search_task(AniListClient client, BrowseFilters filters, uint64_t search_number,
                                   Reporter<SearchMessage> reporter) {
  auto vars = build_browse_variables(filters, kSearchPageSize);
  auto reply = co_await anilist_graphql_post<PageData>(std::move(client), kBrowseQuery, vars);
  if (!reply) {
    reporter.report(SearchFailed{"Search failed: " + reply.error().message});
    co_return;
  }
  // Read before the media list is moved out; a reply without pageInfo counts as the last page.
  const bool has_next = reply->Page.pageInfo && reply->Page.pageInfo->hasNextPage;
  reporter.report(SearchResults{media_list_to_anime(std::move(reply->Page.media)), search_number, has_next});
}

void toggle_included_filter(std::vector<std::string>& include, std::vector<std::string>& exclude,
                            std::string_view name) {
  if (remove_first(include, name)) return;
  // Keeps the pair of lists disjoint. `name` must not view a string in `exclude`, since that
  // string may be erased here before the next line copies it.
  remove_all(exclude, name);
  include.emplace_back(name);
}

void toggle_excluded_filter(std::vector<std::string>& include, std::vector<std::string>& exclude,
                            std::string_view name) {
  if (remove_first(exclude, name)) return;
  remove_all(include, name);
  exclude.emplace_back(name);
}

// An excluded chip needs two clicks to become required: the first returns with the name in neither
// list, the second goes through the toggle.
void click_genre_chip(BrowseFilters& f, std::string_view name) {
  if (remove_first(f.genre_not_in, name)) return;
  toggle_included_filter(f.genre_in, f.genre_not_in, name);
}

void click_tag_chip(BrowseFilters& f, std::string_view name) {
  if (remove_first(f.tag_not_in, name)) return;
  toggle_included_filter(f.tag_in, f.tag_not_in, name);
}

CivilDate civil_from_unix_secs(int64_t secs) {
  // Days-to-civil on 400-year eras of 146097 days, counted from 0000-03-01.
  int64_t days = secs / 86400;
  // Division truncates toward zero, so a negative remainder must step back a day: -1 s gives day
  // -1, 1969-12-31.
  if (secs % 86400 < 0) --days;
  // Moves day 0 to 0000-03-01, which puts the leap day at the end of each counted year. For secs =
  // 0, z is 719468, era 4 and doe 135080.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days passed so far, so that 365 divides evenly into years 0 to 399. For doe
  // 135080: (135080 - 92 + 3 - 0) / 365 = 369, and doy becomes 306.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and five in a row from there hold 153 days. For doy 306, mp is
  // 10 and the date January 1.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a counted year but open the next civil one: 369 + 1600 + 1 = 1970.
  const int64_t year = yoe + 400 * era + (month <= 2 ? 1 : 0);
  return CivilDate{static_cast<int32_t>(year), static_cast<uint32_t>(month), static_cast<uint32_t>(day)};
}

MediaSeason media_season_at(rt::SystemTime now) {
  const int64_t secs = std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  const CivilDate d = civil_from_unix_secs(secs);
  static constexpr const char* kSeasons[] = {"WINTER", "SPRING", "SUMMER", "FALL"};
  // Months 1 to 3 give index 0 and 10 to 12 give 3, so December 2024 is FALL of 2024.
  return MediaSeason{kSeasons[(d.month - 1) / 3], d.year};
}

MediaSeason current_media_season() { return media_season_at(std::chrono::system_clock::now()); }

}  // namespace velmora_anime::anilist
