// Title, season, search-title, synopsis, time and source helpers.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "records/support.hpp"
#include "text/display_text.hpp"

namespace velmora_anime {
namespace {

// Keeps null and "" apart, so a table row can tell a missing text from a blank one.
std::optional<std::string> opt(const char* s) {
  return s ? std::optional<std::string>(s) : std::nullopt;
}

// The preference is matched after trimming and without regard to case, and a blank title counts as
// missing. With romaji "  " and preference "Romaji" the English title is used; with only a native
// title, preference "english" yields the native one. An unknown preference still finds a title.
TEST(Text, DisplayTitle) {
  struct C {
    const char *romaji, *english, *native, *pref, *want;
  };
  for (const auto& c : std::vector<C>{
           {"Sousou", "Frieren", "\u846c\u9001", "English", "Frieren"},
           {"Sousou", "Frieren", "\u846c\u9001", "romaji", "Sousou"},
           {"  ", "Frieren", "\u846c\u9001", "Romaji", "Frieren"},
           {"Sousou", "Frieren", "\u846c\u9001", "  Native ", "\u846c\u9001"},
           {"Sousou", nullptr, nullptr, "native", "Sousou"},
           {nullptr, nullptr, "\u846c\u9001", "english", "\u846c\u9001"},
           {" Sousou\u3000", nullptr, nullptr, "whatever", "Sousou"},
           {"", " ", nullptr, "romaji", "Unknown Title"},
           {nullptr, nullptr, nullptr, "English", "Unknown Title"},
       }) {
    AnimeTitle t{opt(c.romaji), opt(c.english), opt(c.native)};
    EXPECT_EQ(display_title(t, c.pref), c.want) << c.pref;
  }
}

// Each half is optional on its own. "AUTUMN" is not an accepted season, so only its year remains,
// and nullopt comes back only when neither half has text.
TEST(Text, SeasonText) {
  struct C {
    const char* season;
    std::optional<int32_t> year;
    std::optional<std::string> want;
  };
  for (const auto& c : std::vector<C>{{" fall ", 2023, "Fall 2023"},
                                      {"WINTER", 2024, "Winter 2024"},
                                      {"spring", std::nullopt, "Spring"},
                                      {"AUTUMN", 2023, "2023"},
                                      {nullptr, -1, "-1"},
                                      {"summer ", std::nullopt, "Summer"},
                                      {nullptr, std::nullopt, std::nullopt}}) {
    Anime a;
    a.season = opt(c.season);
    a.season_year = c.year;
    EXPECT_EQ(anime_season_text(a), c.want) << (c.season ? c.season : "(none)");
  }
}

TEST(Text, SearchTitles) {
  Anime a;
  // Romaji and English differ only in case here, and the expected "Frieren" shows that the English
  // spelling wins. The native title is left out while another title is usable, as are "Abc" and
  // the accented synonym; "  FRIEREN " is a duplicate once trimmed.
  a.title = {"frieren", "Frieren", "\u846c\u9001\u306e\u30d5\u30ea\u30fc\u30ec\u30f3"};
  a.synonyms = {"Abc", "Fr\u00e9ieren long", "  FRIEREN ", "Frieren: Beyond", "a-b-c-d"};
  EXPECT_EQ(search_titles(a), (std::vector<std::string>{"Frieren", "Frieren: Beyond", "a-b-c-d"}));

  Anime only_native;
  only_native.title.native = " \u846c\u9001 ";
  EXPECT_EQ(search_titles(only_native), std::vector<std::string>{"\u846c\u9001"});
  // A show without titles still yields one entry, the placeholder text, and not an empty list.
  EXPECT_TRUE(search_titles(Anime{}).size() == 1 && search_titles(Anime{})[0] == "Unknown Title");

  // The no-break space counts as blank, so the first push adds nothing. "\tONE\n" equals "One"
  // after trimming and case folding, and " Two " is stored trimmed.
  std::vector<std::string> list{"One"};
  push_unique_ignore_case(list, " \u00a0 ");
  push_unique_ignore_case(list, "\tONE\n");
  push_unique_ignore_case(list, " Two ");
  EXPECT_EQ(list, (std::vector<std::string>{"One", "Two"}));
}

// Breaks and closing paragraphs become one blank line, however many stand in a row. Entities need
// their semicolon, so "x &amp" stays as it is, and a decoded &lt;t&gt; must survive as text and
// not be stripped as a tag. In "<a href and <b>text" the first < never closes before the next one
// opens, so only <b> is removed.
TEST(Text, CleanSynopsis) {
  struct C {
    const char* in;
    const char* want;
  };
  for (const auto& c : std::vector<C>{
           {"A&amp;B<br>C</p>D", "A&B\n\nC\n\nD"},
           {"x &amp", "x &amp"},
           {"a < b", "a < b"},
           {"<b>bold</b>", "bold"},
           {" <br/> <i></i>\n<BR />\n ", "No synopsis available."},
           {"&quot;q&quot; &#039;a&#39;&apos; &lt;t&gt;&nbsp;&mdash;&ndash; &unknown;",
            "\"q\" 'a'' <t> \u2014\u2013 &unknown;"},
           {"Line one<br>\n\n   Line two   <br><br>(Source: X)", "Line one\n\nLine two\n\n(Source: X)"},
           {"unclosed <a href and <b>text", "unclosed <a href and text"},
           {"1<2 and <3", "1<2 and <3"},
           {"caf\u00e9 <br> \u00fcber", "caf\u00e9\n\n\u00fcber"},
       }) {
    Anime a;
    a.description = c.in;
    EXPECT_EQ(clean_synopsis(a), c.want) << c.in;
  }
  EXPECT_EQ(clean_synopsis(Anime{}), "No synopsis available.");
}

TEST(Text, WebLinksAndNextUntriedSource) {
  for (auto [text, want] : std::vector<std::pair<const char*, bool>>{
           {"http://x", true}, {"  https://a.b/c.m3u8 ", true}, {"https://", true},
           {"HTTPS://x", false}, {"https:/", false}, {"magnet:?xt=urn:btih:ab", false}, {"", false}})
    EXPECT_EQ(is_web_link(text), want) << text;

  auto src = [](uint32_t seeders, const char* magnet) {
    TorrentSource s;
    s.seeders = seeders;
    s.magnet = magnet;
    return s;
  };
  // Index 1 has no seeders and is a magnet, so it is never chosen. Index 3 has none either but is
  // a direct link, which needs no seeders, and its leading space must not hide that.
  std::vector<TorrentSource> sources{src(10, "magnet:1"), src(0, "magnet:2"), src(5, "magnet:3"),
                                     src(0, " https://direct/ep.mp4")};
  EXPECT_EQ(next_untried_source(sources, sources.size(), std::set<size_t>{}), 0u);
  EXPECT_EQ(next_untried_source(sources, sources.size(), std::set<size_t>{0}), 2u);
  EXPECT_EQ(next_untried_source(sources, sources.size(), std::set<size_t>{0, 2}), 3u);
  EXPECT_EQ(next_untried_source(sources, sources.size(), std::set<size_t>{0, 2, 3}), std::nullopt);
  // The second argument limits the search to the first two sources: 0 is already tried and 1 has
  // no seeders, so nothing is left even though 2 would qualify.
  EXPECT_EQ(next_untried_source(sources, 2, std::set<size_t>{0}), std::nullopt);
}

TEST(Text, TimeTextsAreCachedPerThread) {
  const int64_t t = 1714590300;  // 2024-05-01 19:05 UTC
  std::string first, second, other_thread;
  {
    test::ScopedTz utc("UTC0");
    // A new thread starts with an empty cache. Each thread is joined at once, which keeps the
    // captured locals alive and stops the zone from changing while another thread formats.
    std::thread([&] {
      first = format_short_datetime(t);
      // POSIX zone strings count westward, so JST-9 is nine hours ahead of UTC: 19:05 on May 1
      // becomes 4:05 on May 2. The inner thread below runs while this zone is still set.
      test::ScopedTz later("JST-9");
      second = format_short_datetime(t);  // same thread: the cached text
      std::thread([&] { other_thread = format_short_datetime(t); }).join();
    }).join();
  }
  EXPECT_EQ(first, "May 1, 7:05 PM");
  EXPECT_EQ(second, first);
  EXPECT_EQ(other_thread, "May 2, 4:05 AM");

  test::ScopedTz utc("UTC0");
  std::thread([&] {
    // The clock form pads the hour to two digits, the short date form does not. Hour 0 must print
    // as 12 AM and hour 12 as 12 PM.
    EXPECT_EQ(format_clock_time(t), "07:05 PM");
    EXPECT_EQ(format_clock_time(0), "12:00 AM");
    EXPECT_EQ(format_short_datetime(43200), "Jan 1, 12:00 PM");
    EXPECT_EQ(format_short_datetime(INT64_MAX), "");  // beyond any calendar
    // Sends 2000 different minutes through the cache, then asks for t again, whose text must be
    // right whether it was kept or made anew. A failed ASSERT here leaves only the lambda.
    for (int64_t i = 0; i < 2000; ++i) ASSERT_FALSE(format_clock_time(i * 60).empty());
    EXPECT_EQ(format_clock_time(t), "07:05 PM");
  }).join();
}

}  // namespace
}  // namespace velmora_anime
