/*
 * Checks the rules that decide whether a search result belongs to a wanted episode. Parsers find
 * ranges, seasons and batch marks in titles, and build_release_filter turns a show and its episode
 * numbers into title keys and season facts. classify_release judges a row by that filter, strictly
 * or relaxed, while source_confirms_episode sets tighter limits on seeders, age and batch words.
 * Most tests start from the same plain show and row and change a few fields, so a changed answer
 * points to one rule.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include "torrent/provider/release_classify.hpp"
#include "torrent/provider/release_confirm.hpp"
#include "torrent/provider/release_filter.hpp"
#include "torrent/provider/release_title.hpp"
#include "torrent/provider/source_tags.hpp"

using namespace velmora_anime;
using namespace velmora_anime::torrent::provider;

namespace {

using Ranges = std::vector<NumberRange>;

// The defaults are meant to pass: plenty of seeders, a normal size and no file index. A rejected
// row therefore fails because of its title or a field the test has changed.
TorrentSource release_rules_row(std::string title, std::string size = "1.4 GiB") {
  TorrentSource s;
  s.title = std::move(title);
  s.magnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";
  s.size = std::move(size);
  s.seeders = 40;
  return s;
}

// A finished twelve-episode TV show of 2020 is episodic and not long-running. Tests below rely on
// this when they set only the field they are about.
Anime show(std::string english, std::optional<std::string> romaji = std::nullopt) {
  Anime a;
  a.title.english = std::move(english);
  a.title.romaji = std::move(romaji);
  a.episodes = 12;
  a.format = "TV";
  a.status = "FINISHED";
  a.season_year = 2020;
  return a;
}

ReleaseFilter filter_of(const Anime& a, std::vector<uint32_t> eps) { return build_release_filter(a, std::move(eps)); }

}  // namespace

TEST(ReleaseParsers, EpisodeAndSeasonRanges) {
  // A range must rise and consist of plain whole numbers, so 12-01, 01-12.5 and 01-12v2 give
  // nothing. 1-2 and the year-like 2019-2020 are refused as well.
  EXPECT_EQ(episode_ranges("show batch 01-12"), (Ranges{{1, 12}}));
  EXPECT_EQ(episode_ranges("show 1-2"), Ranges{});
  EXPECT_EQ(episode_ranges("show 2019-2020"), Ranges{});
  EXPECT_EQ(episode_ranges("show e01 ~ ep13 [1080p]"), (Ranges{{1, 13}}));
  EXPECT_EQ(episode_ranges("show 1.01-12"), Ranges{});
  EXPECT_EQ(episode_ranges("show 01-12v2"), Ranges{});
  EXPECT_EQ(episode_ranges("show 01-12.5"), Ranges{});
  EXPECT_EQ(episode_ranges("show 12-01"), Ranges{});
  EXPECT_EQ(episode_ranges("01-12 and 13-24"), (Ranges{{1, 12}, {13, 24}}));

  // With spaces around the dash, the 3 is not the end of a season range, so only season 1 is
  // found.
  EXPECT_EQ(season_ranges("show s1 - 3"), (Ranges{{1, 1}}));
  EXPECT_EQ(season_ranges("show s02e05"), (Ranges{{2, 2}}));
  // The end of the range is also found as a mark of its own, which gives 1 to 3 and 3 to 3. Users
  // of the result must accept overlaps and may not take the number of ranges as a number of
  // seasons.
  EXPECT_EQ(season_ranges("show s1-s3"), (Ranges{{1, 3}, {3, 3}}));
  EXPECT_EQ(season_ranges("show s01~02 x"), (Ranges{{1, 2}}));
  EXPECT_EQ(season_ranges("show 2nd season"), (Ranges{{2, 2}}));
  EXPECT_EQ(season_ranges("show seasons 1-3"), (Ranges{{1, 3}}));
  EXPECT_EQ(season_ranges("show season 31"), Ranges{});
  EXPECT_EQ(season_ranges("shows2 s2x"), Ranges{});
}

TEST(ReleaseParsers, BatchDiscAndYears) {
  // A season mark without an episode makes a batch, so "s01" is one and "s01e05" is not. The mark
  // must also start a word, which rules out "shows01".
  for (auto t : {"show batch", "show s01", "show s2 [x]", "show 01-12", "show 全集", "show vol.2"}) {
    EXPECT_TRUE(is_batch_release(t)) << t;
  }
  for (auto t : {"show - 05", "show s01e05", "shows01"}) EXPECT_FALSE(is_batch_release(t)) << t;
  EXPECT_TRUE(is_bd_release("show [bd 1080p]"));
  EXPECT_FALSE(is_bd_release("show [bdx]"));
  // The disc counts as old when its title names a year before the season. The cases below cancel
  // that: the season's own year is also named, the year belongs to the show's name, 1959 is not
  // taken as a release year, or the season year is unknown.
  EXPECT_TRUE(bd_from_earlier_year("show 2018 bluray", 2020, "show"));
  EXPECT_FALSE(bd_from_earlier_year("show 2018 bluray 2020", 2020, "show"));
  EXPECT_FALSE(bd_from_earlier_year("show 2018 bluray", 2020, "show 2018"));
  EXPECT_FALSE(bd_from_earlier_year("show 1959 bluray", 2020, "show"));
  EXPECT_FALSE(bd_from_earlier_year("show 2018 bluray", std::nullopt, "show"));
  // The range decides, not the number in brackets: 13 stands in the second title but lies outside
  // 1 to 12. An empty list of episodes is covered by nothing.
  EXPECT_TRUE(title_covers_episode("show 01-12 [5]", {5}));
  EXPECT_FALSE(title_covers_episode("show 01-12 [13]", {13}));
  EXPECT_FALSE(title_covers_episode("show 01-12", {}));
}

TEST(ReleaseParsers, TitleSeasons) {
  // A Roman numeral needs a name before it, so "II" alone has no season. A bare digit as in "Show
  // 2" is not read as a season either.
  const std::pair<std::string_view, std::optional<uint32_t>> cases[] = {
      {"Show Season 2", 2}, {"Show 3rd Season", 3}, {"Show S4", 4}, {"Show II", 2},
      {"II", std::nullopt}, {"Show Seasons 2", std::nullopt}, {"Show Season 40", std::nullopt}, {"Show 2", std::nullopt},
  };
  for (const auto& [t, n] : cases) EXPECT_EQ(title_season_number(t), n) << t;
  Anime a = show("Show Season 2", "Show 3rd Season");
  a.synonyms = {"Show S2", "Show IV"};
  // Seasons are gathered from the main titles and the synonyms without repeats: the 2 from "Show
  // S2" is already there, and "Show IV" adds 4.
  EXPECT_EQ(anime_title_seasons(a), (std::vector<uint32_t>{2, 3, 4}));
}

TEST(ReleaseFilterBuild, KeysFromTitleForms) {
  ReleaseFilter f = filter_of(show("Show: Season 2 (2019)"), {1});
  // Punctuation turns into spaces, and the part in brackets is dropped for a second, shorter key.
  // The space at both ends keeps a key from matching in the middle of a longer word.
  EXPECT_EQ(f.phrase_keys, (std::vector<std::string>{" show season 2 2019 ", " show season 2 "}));
  // The text before the dash becomes a key of its own if it is long enough. "Shows Name" is, while
  // "Ab" and "Show" below are too short and leave just the full title.
  f = filter_of(show("Shows Name - Zoku"), {1});
  EXPECT_NE(std::find(f.phrase_keys.begin(), f.phrase_keys.end(), " shows name "), f.phrase_keys.end());
  f = filter_of(show("Ab - Cd"), {1});
  EXPECT_EQ(f.phrase_keys, (std::vector<std::string>{" ab cd "}));
  f = filter_of(show("Show - Zoku"), {1});
  EXPECT_EQ(f.phrase_keys, (std::vector<std::string>{" show zoku "}));

  // A compact key is the title without spaces and needs eight letters here: "abcdefg" has seven
  // and gives none. The two longer titles supply the two phrase keys counted at the end, so "Ab"
  // adds nothing.
  ReleaseFilter g;
  add_title_keys(g, "abc defg", false);
  EXPECT_TRUE(g.compact_keys.empty());
  add_title_keys(g, "abcd efgh", false);
  EXPECT_EQ(g.compact_keys, (std::vector<std::string>{"abcdefgh"}));
  add_title_keys(g, "Ab", true);
  EXPECT_EQ(g.phrase_keys.size(), 2u);
}

TEST(ReleaseFilterBuild, WordsFactsAndParts) {
  ReleaseFilter f = filter_of(show("Show Recap Stories"), {1});
  // A word from the show's own title must not mark extras, or the filter would reject the show's
  // normal releases.
  EXPECT_EQ(std::count(f.extra_words.begin(), f.extra_words.end(), "recap"), 0);
  Anime ova = show("Show");
  ova.format = "ova";
  f = filter_of(ova, {1});
  EXPECT_EQ(f.extra_words.front(), "ncop");
  f = filter_of(show("One Pace"), {1});
  // The show's own name is missing from this list, while the related terms stay. For another show
  // the words "One Pace" reject a release even in the relaxed mode, as PartEdgeCases checks.
  EXPECT_EQ(f.excluded_terms, (std::vector<std::string>{"onepace", "muhn pace", "fan edit", "fanedit"}));

  Anime movie = show("Film Title");
  movie.format = "Movie";
  movie.episodes.reset();
  EXPECT_FALSE(filter_of(movie, {1}).episodic);
  Anime unknown = show("Show");
  unknown.format.reset();
  unknown.episodes.reset();
  EXPECT_TRUE(filter_of(unknown, {1}).episodic);

  // Without an episode count the year decides, and 2014 is the last one that counts as
  // long-running. With a count the limit is 100 episodes, which is enough even for a show of 2015.
  unknown.season_year = 2014;
  EXPECT_TRUE(filter_of(unknown, {1}).long_running);
  unknown.season_year = 2015;
  EXPECT_FALSE(filter_of(unknown, {1}).long_running);
  unknown.episodes = 99;
  EXPECT_FALSE(filter_of(unknown, {1}).long_running);
  unknown.episodes = 100;
  EXPECT_TRUE(filter_of(unknown, {1}).long_running);

  // The first title that names a part wins, so Part 2 beats Cour 3. If no season is named, the
  // part belongs to season 1. A number as high as Part 7 is not taken as a split season.
  f = filter_of(show("Show Part 2", "Show Cour 3"), {1});
  ASSERT_TRUE(f.part_season);
  EXPECT_EQ(f.part_number, 2u);
  EXPECT_EQ(*f.part_season, 1u);
  f = filter_of(show("Show Season 3 Part 2"), {1});
  EXPECT_EQ(f.part_season, 3u);
  EXPECT_FALSE(filter_of(show("Show Part 7"), {1}).part_season);

  Anime kanketsu = show("Show");
  kanketsu.synonyms = {"Show Kanketsu-hen"};
  EXPECT_EQ(filter_of(kanketsu, {1}).distinct_words, (std::vector<std::string>{"kanketsu"}));
  // Repeats are dropped and season 1 is not stored, so three calls leave just season 2.
  f = filter_of(show("Show"), {5});
  add_found_season(f, 2);
  add_found_season(f, 2);
  add_found_season(f, 1);
  EXPECT_EQ(f.seasons, (std::vector<uint32_t>{2}));
}

TEST(ClassifyRelease, PartEdgeCases) {
  Anime a = show("Shingeki no Kyojin");
  ReleaseFilter f = filter_of(a, {5});
  EXPECT_FALSE(classify_release(f, release_rules_row("Show [Subs] Batch", "20 MB"), true));
  ReleaseFilter any;  // no keys: every title names the show
  any.episodes = {5};
  EXPECT_TRUE(classify_release(any, release_rules_row("Show [Subs] Batch", "30 MB"), true));
  // With a file index the row stands for one file of the torrent, so 20 MB is accepted although
  // the title says Batch.
  auto file_row = release_rules_row("Show [Subs] Batch", "20 MB");
  file_row.file_idx = 3;
  EXPECT_TRUE(classify_release(any, file_row, true));

  // The SeaDex tag makes up for a title that matches no key. It does not excuse a wrong episode,
  // so 06 is still rejected when 5 is wanted.
  EXPECT_TRUE(classify_release(f, release_rules_row("[SeaDex Best] Something Else"), false));
  EXPECT_FALSE(classify_release(f, release_rules_row("[SeaDex Best] Something Else - 06"), true));
  // Small spelling differences are tolerated: a missing "no" and one lost letter still match, but
  // "Kyo" is too far from "Kyojin".
  EXPECT_TRUE(classify_release(f, release_rules_row("Shingeki Kyojn - 05"), true));
  EXPECT_FALSE(classify_release(f, release_rules_row("Shingeki Kyo - 05"), true));

  ReleaseFilter show_f = filter_of(show("Show"), {5});
  EXPECT_TRUE(classify_release(show_f, release_rules_row("Show Batch 01-12"), true));
  show_f.episodes = {13};
  EXPECT_FALSE(classify_release(show_f, release_rules_row("Show Batch 01-12"), true));

  // A request of the second season.
  ReleaseFilter sequel = filter_of(show("Show"), {5});
  sequel.seasons = {2};
  EXPECT_FALSE(classify_release(sequel, release_rules_row("Show S01 - 05"), true));
  EXPECT_TRUE(classify_release(sequel, release_rules_row("Show S1-S3"), true));
  // A title without a season mark could mean the first season, so a sequel needs another sign. The
  // cases below supply one each: a distinct word, the season's year, or the episode number counted
  // across seasons, where 17 is episode 5 after twelve earlier ones.
  EXPECT_FALSE(classify_release(sequel, release_rules_row("Show - 05"), true));
  sequel.distinct_words = {"zoku"};
  EXPECT_TRUE(classify_release(sequel, release_rules_row("Show Zoku - 05"), true));
  sequel.distinct_words.clear();
  sequel.season_year = 2020;
  EXPECT_TRUE(classify_release(sequel, release_rules_row("Show (2020) - 05"), true));
  sequel.season_year.reset();
  sequel.episodes = {5, 17};
  EXPECT_TRUE(classify_release(sequel, release_rules_row("Show - 17"), true));

  // A first-season request of a show that is not long-running.
  ReleaseFilter first = filter_of(show("Show"), {5});
  EXPECT_FALSE(classify_release(first, release_rules_row("Show S2 - 05"), true));
  // The range includes season 1, so the second season in it does no harm. A lone S2 is accepted
  // only once the show is marked as long-running.
  EXPECT_TRUE(classify_release(first, release_rules_row("Show S01-S02"), true));
  first.long_running = true;
  EXPECT_TRUE(classify_release(first, release_rules_row("Show S2 - 05"), true));

  // Split seasons.
  ReleaseFilter part = filter_of(show("Show"), {5});
  part.seasons = {3};
  part.part_season = 3;
  part.part_number = 2;
  // "S3 - 05" does not tell which half of the season it numbers, so the title must name part or
  // cour 2. A row that already points to one file is accepted without that mark.
  EXPECT_FALSE(classify_release(part, release_rules_row("Show S3 - 05"), true));
  EXPECT_TRUE(classify_release(part, release_rules_row("Show S3 Part 2 - 05"), true));
  EXPECT_TRUE(classify_release(part, release_rules_row("Show S3 Cour 2 - 05"), true));
  auto part_file = release_rules_row("Show S3 — Show S3 - 05.mkv");
  part_file.file_idx = 4;
  EXPECT_TRUE(classify_release(part, part_file, true));

  // Extras and the relaxed retry.
  ReleaseFilter ep = filter_of(show("Show"), {5});
  EXPECT_FALSE(classify_release(ep, release_rules_row("Show NCOP 05"), true));
  ReleaseFilter movie = ep;
  movie.episodic = false;
  EXPECT_TRUE(classify_release(movie, release_rules_row("Show NCOP 05"), true));
  // The last argument is the strict flag. A title that names no episode fails the strict pass and
  // is kept by the relaxed one.
  EXPECT_FALSE(classify_release(ep, release_rules_row("Show [1080p]"), true));
  EXPECT_TRUE(classify_release(ep, release_rules_row("Show [1080p]"), false));
  EXPECT_FALSE(classify_release(ep, release_rules_row("Show One Pace 05"), false));

  // Bracketed numbers when an episode has two numberings.
  ReleaseFilter two = filter_of(show("Show"), {5, 29});
  // The episode is known as 5 and as 29. A bracketed 07 fits neither and contradicts the title,
  // while 29 agrees with it.
  EXPECT_FALSE(classify_release(two, release_rules_row("Show - 05 [07]"), true));
  EXPECT_TRUE(classify_release(two, release_rules_row("Show - 05 [29]"), true));

  // Discs of earlier years while the show airs; the Internet Archive row is not trusted.
  ReleaseFilter airing = filter_of(show("Show"), {5});
  // The filter keeps 2020 as the season year, so a 2016 disc cannot hold an episode that is airing
  // now.
  airing.airing = true;
  EXPECT_FALSE(classify_release(airing, release_rules_row("Show 2016 BluRay - 05"), true));
  auto archive = release_rules_row(std::string(kArchiveDirectTag) + " Other - 05");
  archive.magnet = "https://archive.example/download/x/05.mkv";
  EXPECT_FALSE(classify_release(ep, archive, true));
  auto hls = release_rules_row("[Direct HLS • RUS] Other 05");
  hls.magnet = "https://cache.example/05.m3u8";
  EXPECT_TRUE(classify_release(ep, hls, true));
}

TEST(ReleaseConfirm, EarlyReleaseRules) {
  // A fixed present time keeps the age limits independent of the clock of the machine that runs
  // the test.
  constexpr int64_t kNow = 1714521600;  // 2024-05-01T00:00:00Z
  Anime a = show("Show");
  a.season_year = 2024;
  ReleaseFilter f = filter_of(a, {5});
  auto confirms = [&](TorrentSource s, std::vector<uint32_t> wanted = {5}) {
    // The filter is copied so that its episode list and the wanted list agree in each call,
    // without one call affecting the next.
    ReleaseFilter g = f;
    g.episodes = wanted;
    return source_confirms_episode(s, a, wanted, g, kNow);
  };
  auto dated = [](std::string title, int64_t when) {
    auto s = release_rules_row(std::move(title));
    std::time_t t = static_cast<std::time_t>(when);
    char buf[32];
    // The time is written in UTC because the date text carries no offset and is read as UTC. Local
    // time would shift the ages by the zone of the machine.
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", std::gmtime(&t));
    s.pub_date = buf;
    return s;
  };
  EXPECT_TRUE(confirms(release_rules_row("Show - 05 [1080p]")));
  auto weak = release_rules_row("Show - 05 [1080p]");
  weak.seeders = 2;
  EXPECT_FALSE(confirms(weak));
  weak.magnet = "https://cache.example/05.m3u8";
  weak.seeders = 0;
  EXPECT_TRUE(confirms(weak));
  // These titles name a collection, a disc or a curated pick, which is no proof that a single new
  // episode is out, even where 05 is in the title. One season mark, as in "S01 - 05" below, does
  // no harm.
  for (auto t : {"[SeaDex] Show - 05", "[SeaDex Best] Show - 05", "Show - 05 Complete", "Show - 05 Batch",
                 "Show - 05 Vol.1", "Show 全集 - 05", "Show 合集 - 05", "Show 01-12", "Show S01-S02 - 05",
                 "Show - 05 BluRay"}) {
    EXPECT_FALSE(confirms(release_rules_row(t))) << t;
  }
  EXPECT_TRUE(confirms(release_rules_row("Show S01 - 05")));
  EXPECT_FALSE(confirms(release_rules_row("Show - 12.5"), {12}));
  // The age limit lies between 44 and 46 days. A date two days in the future is refused too.
  EXPECT_FALSE(confirms(dated("Show - 05", kNow - 46 * 86400)));
  EXPECT_TRUE(confirms(dated("Show - 05", kNow - 44 * 86400)));
  EXPECT_FALSE(confirms(dated("Show - 05", kNow + 2 * 86400)));
  EXPECT_FALSE(confirms(release_rules_row("Show 2019 - 05")));  // undated, names an earlier year
  Anime no_year = a;
  no_year.season_year.reset();
  // The filter still holds 2024, but the show passed in has no year and the row is confirmed. The
  // check for earlier years therefore depends on the show argument, not on the filter.
  EXPECT_TRUE(source_confirms_episode(release_rules_row("Show 2019 - 05"), no_year, {5}, f, kNow));

  EXPECT_FALSE(confirms(release_rules_row("Show - 05 [07]"), {5, 29}));
  EXPECT_TRUE(confirms(release_rules_row("Show - 05 [07]"), {5}));
  // The long dash separates the release title from the file name. Both parts must name the wanted
  // episode, so a fitting file name cannot make up for a batch title.
  auto file = release_rules_row("Show Batch — Show - 05.mkv");
  file.file_idx = 4;
  EXPECT_FALSE(confirms(file));  // the release part names no wanted episode
  auto file_ok = release_rules_row("Show - 05 — Show - 05.mkv");
  file_ok.file_idx = 4;
  EXPECT_TRUE(confirms(file_ok));
}

TEST(ReleaseFilterBuild, ShowOwnSearchTitles) {
  Anime a = show("Sky Harbor", "Sora Minato");
  a.synonyms = {"Harbor Tales", "空の港", "SH"};
  ReleaseFilter f = build_release_filter(a, {5});
  // The keys follow the order of the titles. The synonym in Japanese script and the two-letter one
  // give no phrase key.
  EXPECT_EQ(f.phrase_keys, (std::vector<std::string>{" sky harbor ", " sora minato ", " harbor tales "}));
  EXPECT_EQ(f.episodes, (std::vector<uint32_t>{5}));
}
