// The plan of a provider search: titles, Nyaa requests, the text lists of the other providers and
// the optional tasks, for a few kinds of show.

#include "support.hpp"
#include "torrent/provider/search_plan.hpp"

namespace {

using namespace provider_test;
using provider::AniZipView;
using provider::build_search_plan;
using provider::NyaaQuery;

// Lists the requests in plan order, so the comparisons below also fix which one comes first. A
// request without a category is shown as "1_2".
std::vector<std::string> nyaa_texts(const provider::SearchPlan& plan) {
  std::vector<std::string> out;
  for (const auto& q : plan.nyaa)
    out.push_back(provider::nyaa_search_queries(q) + " @" + (q.category ? *q.category : "1_2"));
  return out;
}

using Texts = std::vector<std::string>;

TEST(SearchPlan, SingleTitleShow) {
  // Romaji equal but for case, no usable synonym, no season: no second title.
  Anime a = show(1, "Starlit Harbor");
  a.title.romaji = "STARLIT HARBOR";
  a.synonyms = {"SH", "星明かり"};
  auto plan = build_search_plan(a, 3, "Any", "Japanese (Sub)", {});
  EXPECT_EQ(plan.titles.primary, "Starlit Harbor");
  EXPECT_FALSE(plan.titles.second);
  EXPECT_FALSE(plan.titles.short_alias);
  // The episode is padded to two digits. Knaben and Torrents-CSV get the numbered text and the
  // bare title, while apibay and SubsPlease get the bare title alone.
  EXPECT_EQ(plan.knaben, (Texts{"Starlit Harbor 03", "Starlit Harbor"}));
  EXPECT_EQ(plan.torrents_csv, (Texts{"Starlit Harbor 03", "Starlit Harbor"}));
  EXPECT_EQ(plan.apibay, (Texts{"Starlit Harbor"}));
  EXPECT_EQ(plan.subsplease, (Texts{"Starlit Harbor"}));
  EXPECT_EQ(plan.animetosho_text, "Starlit Harbor");
  // R0, then R2 (= primary, no year form for an airing 2023 show); R3 equals R2's title: absent.
  EXPECT_EQ(nyaa_texts(plan), (Texts{"Starlit Harbor 03 @1_2", "Starlit Harbor @1_2"}));
  EXPECT_FALSE(plan.alt_title);  // 12 episodes from 2023, episode 3
  EXPECT_FALSE(plan.anilibria);
  EXPECT_FALSE(plan.native);
  EXPECT_FALSE(plan.single_episode);

  // The same show asked for episode 25, past its 12 episodes, does get the alternate-title task.
  EXPECT_TRUE(build_search_plan(a, 25, "", "Japanese (Sub)", {}).alt_title);
  // The dub wish adds a "Dub" request at the front, and the group name goes before the numbered
  // request only. The last request stays without a group, so releases of other groups can still be
  // found.
  auto grouped = build_search_plan(a, 3, "SubsPlease", "English (Dub)", {});
  EXPECT_EQ(nyaa_texts(grouped),
            (Texts{"Starlit Harbor Dub @1_2", "SubsPlease Starlit Harbor 03 @1_2", "Starlit Harbor @1_2"}));
}

// The season in the title is split off: "Starlit Harbor Season 2" gives the base "Starlit Harbor"
// and season 2. From these come the forms "S02", "S02E05" and "S2 05", which are built on the base
// so that the season is not named twice.
TEST(SearchPlan, SequelWithSeasonInItsTitle) {
  Anime a = show(2, "Starlit Harbor Season 2");
  a.title.romaji = "Hoshiakari no Minato 2nd Season";
  a.synonyms = {"Starlit 2", "Hoshiakari"};
  // The lower-case "any" also means no group: no request below carries it as a prefix.
  auto plan = build_search_plan(a, 5, "any", "Japanese (Sub)", {});
  const auto& t = plan.titles;
  EXPECT_EQ(t.primary, "Starlit Harbor Season 2");
  EXPECT_EQ(t.second, "Hoshiakari no Minato 2nd Season");
  EXPECT_EQ(t.third, "Starlit 2");
  EXPECT_EQ(t.short_alias, "Starlit 2");  // shortest accepted; the 5-word romaji title is not
  EXPECT_EQ(t.base, "Starlit Harbor");
  EXPECT_EQ(t.seasons, (std::vector<uint32_t>{2}));
  EXPECT_EQ(plan.knaben, (Texts{"Starlit Harbor Season 2 05", "Starlit Harbor Season 2", "Hoshiakari no Minato 2nd Season",
                                "Hoshiakari no Minato 2nd Season 05", "Starlit Harbor S02", "Starlit Harbor S02E05",
                                "Starlit Harbor S2 05"}));
  // Four of the seven Knaben texts, in another order: here the second title comes first.
  EXPECT_EQ(plan.torrents_csv, (Texts{"Hoshiakari no Minato 2nd Season", "Starlit Harbor Season 2 05",
                                      "Starlit Harbor S02", "Starlit Harbor S02E05"}));
  // The base title is used in place of the primary, so the first search is not limited to names
  // that spell out "Season 2".
  EXPECT_EQ(plan.apibay, (Texts{"Starlit Harbor", "Hoshiakari no Minato 2nd Season"}));
  // None of these carries an episode number, and this is the one list in which the synonym
  // "Hoshiakari" is used.
  EXPECT_EQ(plan.subsplease, (Texts{"Starlit Harbor Season 2", "Starlit 2", "Hoshiakari",
                                    "Hoshiakari no Minato 2nd Season", "Starlit Harbor S2"}));
  // The second title is preferred when there is one; the single-title show above falls back to its
  // primary.
  EXPECT_EQ(plan.animetosho_text, "Hoshiakari no Minato 2nd Season");
  // R0, R9, R10, R5, R1, R2 (the third title), R3; R6 repeats R2 and is not started.
  EXPECT_EQ(nyaa_texts(plan), (Texts{"Starlit Harbor Season 2 05 @1_2", "Starlit Harbor S2 05 @1_2",
                                     "Starlit Harbor S02E05 @1_2", "Starlit 2 05 @1_2",
                                     "Hoshiakari no Minato 2nd Season 05 @1_2", "Starlit 2 @1_2",
                                     "Starlit Harbor Season 2 @1_2"}));
  ASSERT_TRUE(plan.alt_title);  // the title names season 2
  EXPECT_EQ(plan.alt_title->base_title, "Starlit Harbor");
}

TEST(SearchPlan, OldFinishedShowWithYearFormsAndNativeTitle) {
  Anime a = show(3, "Old Harbor Tales of the Long Sea", 150, 2010);
  a.status = "FINISHED";
  a.title.romaji = "Furui Minato no Monogatari Nagai Umi no Hanashi";
  a.title.native = " 古い港 ";
  // The Russian choice turns on the AniLibria task and puts the "RUS" request first. No title here
  // names a season, so the shortened Nyaa forms assume season 1, as in "S01E60".
  auto plan = build_search_plan(a, 60, "", "Russian (Dub)", {});
  EXPECT_TRUE(plan.anilibria);
  ASSERT_TRUE(plan.native);
  EXPECT_EQ(plan.native->query, " 古い港 ") << "the title as AniList gives it; only its length is judged trimmed";
  EXPECT_EQ(plan.native->category, "1_0");
  EXPECT_EQ(plan.native->episode, 60u);
  EXPECT_TRUE(plan.alt_title);
  // R4 (Russian), R0, R1, R7 (first 4 words of the 8-word second title), R8 (last 4 words of the
  // primary), R2 and R3 in year form.
  EXPECT_EQ(nyaa_texts(plan), (Texts{"Old Harbor Tales of the Long Sea RUS @1_0", "Old Harbor Tales of the Long Sea 60 @1_2",
                                     "Furui Minato no Monogatari Nagai Umi no Hanashi 60 @1_2",
                                     "Furui Minato no Monogatari S01E60 @1_2", "of the Long Sea S01E60 @1_2",
                                     "Furui Minato no Monogatari Nagai Umi no Hanashi 2010 @1_2",
                                     "Old Harbor Tales of the Long Sea 2010 @1_2"}));
  // Knaben gets the year form as well, in the place where the airing show above had its bare
  // title.
  EXPECT_EQ(plan.knaben.at(1), "Old Harbor Tales of the Long Sea 2010");

  Anime short_native = a;
  // Three characters as written but only one when trimmed, which is too short, so no native
  // request is planned.
  short_native.title.native = " 港 ";
  EXPECT_FALSE(build_search_plan(short_native, 60, "", "", {}).native);
}

TEST(SearchPlan, FreshAniZipReplySearchesAbsoluteNumbers) {
  Anime a = show(4, "Starlit Harbor (2024)");
  a.title.romaji = "Hoshiakari";
  // The reply is marked fresh and lists the numbers 3 and 27. As 3 is the episode asked for, only
  // 27 is left as an absolute number.
  AniZipView fresh{true, {3, 27}};
  auto plan = build_search_plan(a, 3, "", "Japanese (Sub)", fresh);
  EXPECT_FALSE(plan.alt_title);
  EXPECT_EQ(plan.absolute_numbers, (std::vector<uint32_t>{27}));
  const Texts texts = nyaa_texts(plan);
  // Primary, short alias (= second title: one task), year-stripped primary, before the rest.
  EXPECT_EQ(plan.titles.primary, "Starlit Harbor 2024");
  // The absolute requests use category "1_0" and come before the ordinary ones in "1_2". The
  // brackets around the year are already gone from the primary title, and the third request drops
  // the year too.
  EXPECT_EQ(Texts(texts.begin(), texts.begin() + 3),
            (Texts{"Starlit Harbor 2024 27 @1_0", "Hoshiakari 27 @1_0", "Starlit Harbor 27 @1_0"}));
  EXPECT_EQ(texts.at(3), "Starlit Harbor 2024 03 @1_2");

  // Without a fresh reply nothing is searched by absolute number.
  EXPECT_TRUE(build_search_plan(a, 3, "", "", {false, {3, 27}}).absolute_numbers.empty());
}

TEST(SearchPlan, RequestsDifferingInCaseStartOnce) {
  Anime a = show(5, "starlit harbor");
  // Differs from the primary only in case and the final "!", so requests built from both titles
  // could come out the same.
  a.title.romaji = "Starlit Harbor!";
  auto plan = build_search_plan(a, 1, "", "", {});
  std::set<std::string> keys;
  for (const auto& q : plan.nyaa) {
    std::string key = provider::nyaa_search_queries(q);
    std::transform(key.begin(), key.end(), key.begin(), ::tolower);
    // `insert` reports false for a key already present, so a repeated request fails the test. The
    // category is part of the key because the same text in another category is a separate request.
    EXPECT_TRUE(keys.insert(key + (q.category ? *q.category : "1_2")).second) << key;
  }
}

TEST(SearchPlan, MovieAndFallbackRequests) {
  Anime movie = show(6, "Starlit Harbor the Movie", 1);
  movie.format = "MOVIE";
  EXPECT_TRUE(build_search_plan(movie, 1, "", "", {}).single_episode);

  Anime sequel = show(7, "Starlit Harbor Season 2");
  // The fallback needs only the derived titles and the episode, not a whole plan.
  auto fallback = provider::fallback_nyaa_requests(provider::derive_search_titles(sequel), 5);
  std::vector<std::string> texts;
  // A missing category is left blank here instead of being shown as "1_2", so a request that lost
  // its "1_0" would fail the comparison.
  for (const auto& q : fallback) texts.push_back(provider::nyaa_search_queries(q) + " @" + q.category.value_or(""));
  // A title with a season gives three requests: the full primary, then the base with "S02E05" and
  // with "S2 05". The show below names no season and gets one request for each of its two titles.
  EXPECT_EQ(texts, (Texts{"Starlit Harbor Season 2 05 @1_0", "Starlit Harbor S02E05 @1_0", "Starlit Harbor S2 05 @1_0"}));

  Anime plain = show(8, "Starlit Harbor");
  plain.title.romaji = "Hoshiakari";
  fallback = provider::fallback_nyaa_requests(provider::derive_search_titles(plain), 5);
  // Stops the test here on a wrong count, because the next line reads the second element.
  ASSERT_EQ(fallback.size(), 2u);
  EXPECT_EQ(provider::nyaa_search_queries(fallback[1]), "Hoshiakari 05");
}

}  // namespace
