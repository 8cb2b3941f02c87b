// Discover filters into browse variables, the chips, the search task, civil dates and seasons.

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "anilist/browse.hpp"
#include "anilist/client.hpp"
#include "support.hpp"

namespace {

using namespace velmora_anime;
using namespace velmora_anime::anilist;
using namespace anilist_test;
using test_support::AniListFixture;
using test_support::anilist_data;
using test_support::Reply;

// Each row edits a fresh set of default filters and compares the whole serialized text. That pins
// the order of the keys and the absence of unused ones, not just the values.
TEST(AniListBrowse, FiltersBecomeVariables) {
  struct Row {
    const char* name;
    std::function<void(BrowseFilters&)> edit;
    const char* variables;  // compact, in the order sent
  };
  // Labels must match exactly: "tv" or "90%+" sends nothing, and an unknown sort falls back to
  // TRENDING_DESC. Search text is trimmed, and an ideographic space counts as blank. With text,
  // the default sort becomes SEARCH_MATCH but Top Rated stays. Relevance has nothing to match
  // without text and turns into POPULARITY_DESC. The isAdult limit is sent unless there is search
  // text or the adult genre is required.
  const std::vector<Row> rows = {
      {"defaults on page 0", [](BrowseFilters& f) { f.page = 0; },
       R"({"page":1,"perPage":24,"sort":["TRENDING_DESC"],"isAdult":false})"},
      {"labels outside the tables", [](BrowseFilters& f) { f.format_filter = "tv"; f.status_filter = "Releasing";
                                                           f.season_filter = "fall"; f.score_filter = "90%+"; f.sort_filter = "Hot"; },
       R"({"page":1,"perPage":24,"sort":["TRENDING_DESC"],"isAdult":false})"},
      {"text with blanks around it", [](BrowseFilters& f) { f.search = "  frieren \n"; f.page = 3; },
       R"({"page":3,"perPage":24,"sort":["SEARCH_MATCH"],"search":"frieren"})"},
      {"relevance with text", [](BrowseFilters& f) { f.search = "x"; f.sort_filter = "Relevance"; },
       R"({"page":1,"perPage":24,"sort":["SEARCH_MATCH"],"search":"x"})"},
      {"relevance without text", [](BrowseFilters& f) { f.search = " \u3000"; f.sort_filter = "Relevance"; },
       R"({"page":1,"perPage":24,"sort":["POPULARITY_DESC"],"isAdult":false})"},
      {"top rated keeps its order with text", [](BrowseFilters& f) { f.search = "x"; f.sort_filter = "Top Rated"; },
       R"({"page":1,"perPage":24,"sort":["SCORE_DESC"],"search":"x"})"},
      {"every list and label", [](BrowseFilters& f) {
         // Both kinds of bound are strict, so they sit just outside the wanted range. "85%+"
         // becomes greater than 84. Dates are numbers of the form YYYYMMDD, so the 2010s lie
         // between 20100000 and 20199999, which lets in 20100101 as well as 20191231. The classic
         // row below uses 20000101 in the same way, making 31 December 1999 the last day that
         // passes.
         f.sort_filter = "Newest"; f.genre_in = {"Action", "Drama"}; f.genre_not_in = {"Ecchi"};
         f.tag_in = {"Isekai"}; f.tag_not_in = {"Gore", "Harem"}; f.format_filter = "Movie";
         f.status_filter = "Upcoming"; f.season_filter = "Spring"; f.year_filter = "2010s"; f.score_filter = "85%+"; },
       R"({"page":1,"perPage":24,"sort":["START_DATE_DESC"],"genreIn":["Action","Drama"],"genreNotIn":["Ecchi"],)"
       R"("tagIn":["Isekai"],"tagNotIn":["Gore","Harem"],"format":"MOVIE","status":"NOT_YET_RELEASED","season":"SPRING",)"
       R"("startDateGreater":20100000,"startDateLesser":20199999,"averageScoreGreater":84,"isAdult":false})"},
      {"adult genre in any case", [](BrowseFilters& f) { f.genre_in = {"hEnTaI"}; f.sort_filter = "Favorites"; },
       R"({"page":1,"perPage":24,"sort":["FAVOURITES_DESC"],"genreIn":["hEnTaI"]})"},
      {"classic", [](BrowseFilters& f) { f.year_filter = "Classic (<2000)"; f.format_filter = "Special"; f.status_filter = "Airing"; },
       R"({"page":1,"perPage":24,"sort":["TRENDING_DESC"],"format":"SPECIAL","status":"RELEASING","startDateLesser":20000101,"isAdult":false})"},
      {"2020s and 70%", [](BrowseFilters& f) { f.year_filter = "2020s"; f.score_filter = "70%+"; f.sort_filter = "Most Popular"; },
       R"({"page":1,"perPage":24,"sort":["POPULARITY_DESC"],"startDateGreater":20200000,"startDateLesser":20299999,"averageScoreGreater":69,"isAdult":false})"},
      {"2000s", [](BrowseFilters& f) { f.year_filter = "2000s"; },
       R"({"page":1,"perPage":24,"sort":["TRENDING_DESC"],"startDateGreater":20000000,"startDateLesser":20099999,"isAdult":false})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    BrowseFilters f;
    row.edit(f);
    EXPECT_EQ(build_browse_variables(f, 24).dump(), row.variables);
  }

  struct YearRow {
    const char* text;
    std::optional<int> year;
  };
  // A year may have blanks around it or a leading plus and must lie from 1900 to 2100, both
  // included. The last row does not fit a 32-bit integer and has to be refused like any other bad
  // text, not wrapped into some year.
  for (auto [text, year] : {YearRow{"1999", 1999}, YearRow{" 2024 ", 2024}, YearRow{"+2024", 2024}, YearRow{"1900", 1900},
                            YearRow{"2100", 2100}, YearRow{"1899", {}}, YearRow{"2101", {}}, YearRow{"24", {}},
                            YearRow{"abcd", {}}, YearRow{"20 24", {}}, YearRow{"", {}}, YearRow{"-2000", {}},
                            YearRow{"99999999999", {}}}) {
    BrowseFilters f;
    f.year_filter = text;
    auto v = build_browse_variables(f, 24);
    SCOPED_TRACE(text);
    if (year)
      EXPECT_EQ(v.value("seasonYear", 0), *year);
    else
      EXPECT_FALSE(v.contains("seasonYear"));
    // A single year goes out as seasonYear, and unlike a decade label it sets no date bounds. This
    // holds for the refused texts too, which leave the year out altogether.
    EXPECT_FALSE(v.contains("startDateGreater") || v.contains("startDateLesser"));
  }
}

// A name is in the required list, the excluded list or neither. A click turns neutral into
// required, and either of the other states back into neutral. toggle_excluded_filter moves a
// required or neutral name to excluded and lifts an existing exclusion. The steps build on each
// other, so each one relies on the state the previous one left.
TEST(AniListBrowse, ChipsCycleThroughThreeStates) {
  BrowseFilters f;
  click_genre_chip(f, "Action");  // neutral -> required
  EXPECT_EQ(f.genre_in, (std::vector<std::string>{"Action"}));
  toggle_excluded_filter(f.genre_in, f.genre_not_in, "Action");  // required -> excluded
  EXPECT_TRUE(f.genre_in.empty());
  EXPECT_EQ(f.genre_not_in, (std::vector<std::string>{"Action"}));
  click_genre_chip(f, "Action");  // excluded -> neutral
  EXPECT_TRUE(f.genre_in.empty() && f.genre_not_in.empty());
  click_genre_chip(f, "Action");
  click_genre_chip(f, "Action");  // required -> neutral
  EXPECT_TRUE(f.genre_in.empty());
  toggle_excluded_filter(f.genre_in, f.genre_not_in, "Drama");  // neutral -> excluded
  toggle_excluded_filter(f.genre_in, f.genre_not_in, "Drama");  // excluded -> neutral
  EXPECT_TRUE(f.genre_not_in.empty());

  // Tags follow the same cycle on their own pair of lists.
  click_tag_chip(f, "Isekai");
  EXPECT_EQ(f.tag_in, (std::vector<std::string>{"Isekai"}));
  toggle_excluded_filter(f.tag_in, f.tag_not_in, "Isekai");
  EXPECT_EQ(f.tag_not_in, (std::vector<std::string>{"Isekai"}));
  click_tag_chip(f, "Isekai");
  EXPECT_TRUE(f.tag_in.empty() && f.tag_not_in.empty());

  // Byte-for-byte names; only the first occurrence leaves, and a required name leaves the other
  // list wholly.
  std::vector<std::string> in = {"a", "b", "a"}, out = {"c", "c"};
  // The name is already required, so this removes it, but just its first copy: a, b, a becomes b,
  // a.
  toggle_included_filter(in, out, "a");
  EXPECT_EQ(in, (std::vector<std::string>{"b", "a"}));
  // Requiring a name that is excluded takes it out of the other list. Both copies of "c" must go,
  // or the name would be required and excluded at once.
  toggle_included_filter(in, out, "c");
  EXPECT_EQ(in, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_TRUE(out.empty());
  // "B" does not match the "b" already there, so it is appended and nothing is removed.
  toggle_included_filter(in, out, "B");
  EXPECT_EQ(in.back(), "B");
}

// Three runs share one reporter, so got[0], got[1] and got[2] are the outcomes of the first,
// second and third search. Each run sends one message, either results or a failure, and asks for
// one repaint.
TEST(AniListBrowse, SearchTaskReportsResultsOrItsFailure) {
  AniListFixture anilist;
  anilist.on("browse", Reply::json(anilist_data("trending_page.json")));
  Env env;
  auto client = anilist_client_new(anilist.endpoint(), 300s);
  std::vector<SearchMessage> got;
  int repaints = 0;
  Reporter<SearchMessage> reporter{[&](SearchMessage m) { got.push_back(std::move(m)); }, [&] { ++repaints; }};

  BrowseFilters f;
  f.search = "post";
  env.run(anilist_search_task(client, f, 7, reporter));
  ASSERT_EQ(got.size(), 1u);
  auto* results = std::get_if<SearchResults>(&got[0]);
  ASSERT_NE(results, nullptr);
  // The generation passed to the task comes back in the result, which lets a receiver tell which
  // search an answer belongs to.
  EXPECT_EQ(results->generation, 7u);
  EXPECT_TRUE(results->has_next_page);
  EXPECT_EQ(results->results.size(), 3u);

  // The same filters again: searches are never cached.
  anilist.on("browse", Reply::json(R"({"data":{"Page":{"media":[]}}})"));
  // The client keeps replies for 300 seconds and the filters have not changed, so a cached search
  // would return the three earlier shows here. The empty page proves that a new request went out.
  env.run(anilist_search_task(client, f, 8, reporter));
  auto* second = std::get_if<SearchResults>(&got.at(1));
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(second->has_next_page);
  EXPECT_TRUE(second->results.empty());

  anilist.on("browse", Reply::with_status(500, "oops"));
  env.run(anilist_search_task(client, f, 9, reporter));
  auto* failed = std::get_if<SearchFailed>(&got.at(2));
  ASSERT_NE(failed, nullptr);
  // The task puts its own prefix in front of the client's error text and reports it as a message,
  // so the caller has no separate error to handle.
  EXPECT_EQ(failed->text, "Search failed: AniList API returned HTTP 500 Internal Server Error: oops");
  EXPECT_EQ(repaints, 3);
  EXPECT_EQ(anilist.requests("browse").size(), 3u);
}

TEST(AniListCalendar, CivilDatesMatchTheStandardCalendar) {
  EXPECT_EQ(civil_from_unix_secs(0), (CivilDate{1970, 1, 1}));
  // One second before the epoch belongs to the previous day. Division that rounds toward zero
  // would give 1 January 1970, so negative seconds have to round down.
  EXPECT_EQ(civil_from_unix_secs(-1), (CivilDate{1969, 12, 31}));
  // The year 2000 is divisible by 400 and therefore a leap year. This second and the one before it
  // lie on either side of midnight at the start of 29 February.
  EXPECT_EQ(civil_from_unix_secs(951782400), (CivilDate{2000, 2, 29}));
  EXPECT_EQ(civil_from_unix_secs(951782399), (CivilDate{2000, 2, 28}));

  // Checked against the C++ calendar for random seconds from year 1 to 9999.
  using namespace std::chrono;
  // The seed is fixed, so each run tests the same 20000 values and a failure can be repeated.
  std::mt19937_64 rng(20240229);
  std::uniform_int_distribution<int64_t> secs(-62135596800, 253402300799);
  for (int i = 0; i < 20000; ++i) {
    const int64_t s = secs(rng);
    // floor rounds toward the earlier day for times before 1970 as well, where a plain
    // duration_cast would round toward the epoch.
    const year_month_day ymd{floor<days>(sys_seconds{seconds{s}})};
    const CivilDate want{int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day())};
    ASSERT_EQ(civil_from_unix_secs(s), want) << s;
  }
}

TEST(AniListCalendar, SeasonFollowsTheUtcMonth) {
  using namespace std::chrono;
  // Builds a UTC time from a civil date and an hour, independent of the time zone of the machine.
  auto at = [](int y, unsigned m, unsigned d, int hour = 0) {
    return system_clock::time_point{sys_days{year{y} / month{m} / day{d}} + hours{hour}};
  };
  // The samples sit on the edges of the quarters: 23:00 on 31 March is still WINTER and midnight
  // on 1 April is SPRING. December belongs to FALL of its own year, so the season and the year
  // change together on 1 January.
  EXPECT_EQ(media_season_at(at(2025, 3, 31, 23)), (MediaSeason{"WINTER", 2025}));
  EXPECT_EQ(media_season_at(at(2025, 4, 1)), (MediaSeason{"SPRING", 2025}));
  EXPECT_EQ(media_season_at(at(2025, 9, 30)), (MediaSeason{"SUMMER", 2025}));
  EXPECT_EQ(media_season_at(at(2025, 12, 31)), (MediaSeason{"FALL", 2025}));
  EXPECT_EQ(media_season_at(at(2026, 1, 1)), (MediaSeason{"WINTER", 2026}));
  // A time before the epoch is raised to second 0, which is 1 January 1970. That is why a June
  // date gives WINTER.
  EXPECT_EQ(media_season_at(at(1960, 6, 1)), (MediaSeason{"WINTER", 1970}));  // before 1970 counts as 0
}

}  // namespace
