/*
 * Pins down how one release is chosen from a list of sources. Each row gets a subtitle class,
 * where 0 is the best fit and 3 is unusable, and the pickers weigh that class with height,
 * seeders, audio label and what was already tried. They work on row indexes into the caller's
 * list, so an index is valid only while that list keeps its order. Ranges are half-open and
 * clipped to the list, and most pickers return nullopt when no row qualifies.
 */
#include <gtest/gtest.h>

#include "torrent/provider/source_choice.hpp"
#include "torrent/provider/source_tags.hpp"

using namespace velmora_anime;
using namespace velmora_anime::torrent::provider;

namespace {

// The magnet is built from the title, so two rows with the same title count as the same source
// even without a hash. Hash, date and file index stay unset unless a test fills them in.
TorrentSource choice_src(std::string title, uint32_t seeders, std::optional<std::string> lang = std::nullopt) {
  TorrentSource s;
  s.title = std::move(title);
  s.magnet = "magnet:?xt=urn:btih:" + s.title;
  s.seeders = seeders;
  s.language = std::move(lang);
  return s;
}

// A plain web link stands in the magnet field and there are no seeders, which lets the tests check
// that such a row is exempt from the seeder rules.
TorrentSource direct(std::string title) {
  TorrentSource s = choice_src(std::move(title), 0);
  s.magnet = "https://cache.example/x.m3u8";
  return s;
}

const SubtitleWant kEnglish{"English"};

}  // namespace

TEST(SubtitleClass, Titles) {
  struct Case {
    std::string title;
    std::optional<std::string> lang;
    std::string_view want;
    uint8_t expected;
  };
  // The rows settle which sign wins when several disagree. Multi-Sub in the title outweighs
  // VOSTFR, but a Japanese (Raw) label outweighs Multi-Sub. RAW in a title means class 3, except
  // for the group whose own name contains raws. The wanted language is compared without regard to
  // case or extra blanks, and an empty one accepts even an English dub.
  const Case cases[] = {
      {"[Group] Show - 05 [1080p][Multi-Sub]", std::nullopt, "English", 0},
      {"[Group] Show - 05 [1080p][Multi-Sub]", "Japanese (Raw)", "English", 3},
      {"Show 05 RAW", std::nullopt, "English", 3},
      {"[Erai-raws] Show - 05 RAW", std::nullopt, "English", 0},
      {"Show - 05 VOSTFR", "Japanese (Sub)", "English", 3},
      {"Show - 05 VOSTFR [Multi-Sub]", "Japanese (Sub)", "English", 0},
      {"Шоу - 05", "Japanese (Sub)", "English", 3},
      {"Show - 05", "English (Dub)", "Spanish", 3},
      {"Show - 05", "Dual Audio (JP + EN)", "Spanish", 0},
      {"Show - 05", "Spanish (Dub)", "  spanish  latam", 0},
      {"Show - 05", "English (Dub)", "", 0},
      {"Show - 05 (Hardsub)", std::nullopt, "English", 1},
      {"Show - 05 [HSubs]", std::nullopt, "English", 1},
      {"Show - 05 [ru]", "Japanese (Sub)", "English", 3},
  };
  for (const auto& c : cases) {
    auto s = choice_src(c.title, 10, c.lang);
    EXPECT_EQ(release_subtitle_class(s, SubtitleWant{c.want}), c.expected) << c.title;
  }
  // The title has no word for hard subtitles; the archive tag at its front is enough to put the
  // row in class 1.
  auto archive = direct(std::string(kArchiveDirectTag) + " Show - 05.mkv");
  EXPECT_TRUE(is_hardsub_title(archive));
  EXPECT_EQ(release_subtitle_class(archive, kEnglish), 1);

  // This is 2024-05-01 00:00:00 UTC, so the date given to the release below lies one hour before
  // airing.
  constexpr int64_t kAiring = 1714521600;
  auto leak = choice_src("Show - 05", 10);
  leak.pub_date = "2024-04-30 23:00:00";
  EXPECT_EQ(release_subtitle_class(leak, SubtitleWant{"English", true, kAiring}), 2);
  // The early date counts only when the flag is set. With an empty date there is nothing to
  // compare, so the release keeps class 0.
  EXPECT_EQ(release_subtitle_class(leak, SubtitleWant{"English", false, kAiring}), 0);
  leak.pub_date = "";
  EXPECT_EQ(release_subtitle_class(leak, SubtitleWant{"English", true, kAiring}), 0);
}

TEST(SourceIdentity, SameAndEquivalentSources) {
  auto a = choice_src("A", 5);
  a.info_hash = "ABC";
  auto b = choice_src("B", 5);
  // Hashes are compared without regard to case, but a differing file index still makes two
  // sources, since one torrent can hold several episodes.
  b.info_hash = "abc";
  EXPECT_TRUE(same_source(a, b));
  b.file_idx = 2;
  EXPECT_FALSE(same_source(a, b));
  auto c = choice_src("A", 5);
  EXPECT_TRUE(same_source(a, c));  // same magnet text

  std::vector<TorrentSource> list = {choice_src("[G1] Show 1080p", 50), choice_src("[G2] Show 720p", 50),
                                     choice_src("[G3] Show 1080p", 0), choice_src("[G3] Show 1080p v2", 9)};
  list[1].info_hash = "hash720";
  list[3].info_hash = "hash1080";
  // An empty list also gives 0, so the caller must check for emptiness before using the index.
  EXPECT_EQ(find_equivalent_source({}, std::nullopt, std::nullopt, std::nullopt), 0u);
  EXPECT_EQ(find_equivalent_source(list, std::nullopt, std::nullopt, "HASH1080"), 3u);
  // Row 1 has this hash but only 720p, while row 0 offers 1080p with the same 50 seeders, so the
  // hash match is given up.
  EXPECT_EQ(find_equivalent_source(list, std::nullopt, std::nullopt, "hash720"), 0u);  // never lower
  SeriesPrefs prefs;
  prefs.preferred_group = "g3";
  EXPECT_EQ(find_equivalent_source(list, prefs, std::nullopt, std::nullopt), 3u);  // skips 0 seeders
  // Passing a source that is itself in the list returns its row, despite its 0 seeders and the
  // better seeded row of the same group. Only the preferred hash, set next, ranks above it.
  EXPECT_EQ(find_equivalent_source(list, prefs, list[2], std::nullopt), 2u);
  prefs.preferred_info_hash = "hash1080";
  EXPECT_EQ(find_equivalent_source(list, prefs, list[2], std::nullopt), 3u);
}

TEST(SourceRowHelpers, AudioLabelsAndRowKeys) {
  using L = std::optional<std::string>;
  // A missing first label behaves like Japanese (Sub): it accepts that and Dual Audio. Dual Audio
  // in turn accepts a dub but not a raw, and labels are compared with exact case.
  EXPECT_TRUE(audio_label_matches(std::nullopt, L("Japanese (Sub)")));
  EXPECT_TRUE(audio_label_matches(L("Dual Audio"), L("English (Dub)")));
  EXPECT_TRUE(audio_label_matches(L("Japanese (Sub)"), L("Dual Audio")));
  EXPECT_TRUE(audio_label_matches(std::nullopt, L("Dual Audio")));
  EXPECT_FALSE(audio_label_matches(L("English (Dub)"), L("Japanese (Sub)")));
  EXPECT_FALSE(audio_label_matches(L("Dual Audio"), L("Japanese (Raw)")));
  EXPECT_FALSE(audio_label_matches(L("dual audio"), L("Dual Audio")));

  std::vector<TorrentSource> list = {choice_src("[SeaDex Best] [Tried] Show 1080p", 5), choice_src("Show [Tried] 720p", 5)};
  // The SeaDex tag is skipped when the group is read, and names are lower-cased. In the second
  // title the bracket is not at the front, so that row has no group and its key below says false.
  TextSet groups = tried_release_groups(list, {"[SeaDex Best] [Tried] Show 1080p", "Show [Tried] 720p"});
  EXPECT_EQ(groups, (TextSet{"tried"}));
  EXPECT_EQ(classify_source_row(list, 0, groups, kEnglish), (SourceRowKey{0, true, 0, 1080}));
  EXPECT_EQ(classify_source_row(list, 1, groups, kEnglish), (SourceRowKey{1, false, 0, 720}));
}

TEST(Pickers, BestSourceAndQuality) {
  std::vector<TorrentSource> list = {choice_src("Show (Hardsub) 1080p", 10), choice_src("Show 720p", 10), choice_src("Show 1080p", 10),
                                     choice_src("Show 1080p again", 10), choice_src("Show 2160p", 0)};
  // Class comes before height, which rules out the hard-subbed row 0. Of the two equal 1080p rows
  // the earlier wins, and the 2160p row is passed over for having no seeders.
  EXPECT_EQ(pick_best_source(list, {0, 5}, kEnglish), (ClassPick{0, 1080, 2}));
  EXPECT_EQ(pick_best_source(list, {0, 2}, kEnglish), (ClassPick{0, 720, 1}));
  EXPECT_EQ(pick_best_source(list, {0, 99}, kEnglish), (ClassPick{0, 1080, 2}));  // range clipped
  EXPECT_EQ(pick_best_source(list, {3, 3}, kEnglish), std::nullopt);
  EXPECT_EQ(pick_best_source_for_quality(list, {0, 5}, kEnglish, 1080), (HeightPick{1080, 2}));
  // Row 0 has the height but is hard-subbed, and row 1 has the class but only 720p, so neither
  // will do.
  EXPECT_EQ(pick_best_source_for_quality(list, {0, 2}, kEnglish, 1080), std::nullopt);
  EXPECT_TRUE(source_meets_min_quality(list, 0, 1080));
  EXPECT_FALSE(source_meets_min_quality(list, 1, 1080));
  EXPECT_EQ(source_matches_subs_and_quality(list, 0, kEnglish), (SubsCandidate{0, 1080, 1}));
  EXPECT_EQ(source_matches_subs_and_quality(list, 9, kEnglish), std::nullopt);
}

TEST(Pickers, FailoverAndFallback) {
  // Dub has the most seeders but is left out while no audio is asked for, because a missing label
  // does not accept an English dub.
  std::vector<TorrentSource> list = {choice_src("Playing", 2), choice_src("Three", 3), choice_src("Four", 4), choice_src("Dub", 90, "English (Dub)"),
                                     choice_src("Fifty A", 50), choice_src("Fifty B", 50, "Dual Audio"), direct("Web")};
  // Playing row at 2 seeders: candidates need more than 3; equal counts go to the later row.
  EXPECT_EQ(most_seeded_source_with_audio(list, {0, 15}, 0, {}, std::nullopt, 2), (SeedPick{50, 5}));
  // With both rows at 50 already tried, Three fails since 3 is not more than 3, which leaves Four.
  EXPECT_EQ(most_seeded_source_with_audio(list, {0, 15}, 0, {4, 5}, std::nullopt, 2), (SeedPick{4, 2}));
  // At 10 seeders they need more than 10; the direct link passes with none.
  EXPECT_EQ(most_seeded_source_with_audio(list, {0, 15}, 0, {4, 5}, std::nullopt, 10), (SeedPick{0, 6}));
  EXPECT_EQ(most_seeded_source_with_audio(list, {0, 15}, 0, {1, 2, 3, 4, 5, 6}, std::nullopt, 0), std::nullopt);
  // The fallback form keeps the current row and has no seeder floor.
  EXPECT_EQ(most_seeded_source_with_audio(list, {0, 1}, {}, std::nullopt), (SeedPick{2, 0}));
  EXPECT_EQ(most_seeded_source_with_audio(list, {0, 3}, {}, std::nullopt), (SeedPick{4, 2}));
  EXPECT_EQ(most_seeded_source_with_audio(list, {0, 15}, {4, 5}, std::string("English (Dub)")), (SeedPick{90, 3}));
  EXPECT_EQ(most_seeded_source_with_audio(list, {0, 15}, {0, 1, 2, 3, 4, 5, 6}, std::nullopt), std::nullopt);
}

TEST(Pickers, SubtitleSourceAndBestUntried) {
  std::vector<TorrentSource> list = {choice_src("[Playing] Show 1080p", 20), choice_src("[Tried] Show 1080p", 20),
                                     choice_src("[Other] Show 720p", 20), choice_src("[Raw] Show 1080p RAW", 20),
                                     choice_src("[Hard] Show (Hardsub) 1080p", 20), choice_src("[Dead] Show 2160p", 0)};
  TextSet groups = {"tried"};
  auto pick = pick_source_with_subs(list, {0, 25}, 0, {}, {}, groups, kEnglish);
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->index, 2u);  // a class-0 row of an untried group beats a tried group's higher row
  // A tried group only lowers a row's rank: with row 2 gone, row 1 still comes before the
  // hard-subbed row 4.
  pick = pick_source_with_subs(list, {0, 25}, 0, {2}, {}, groups, kEnglish);
  EXPECT_EQ(pick->index, 1u);
  pick = pick_source_with_subs(list, {0, 25}, 0, {}, {"[Other] Show 720p", "[Tried] Show 1080p"}, groups, kEnglish);
  EXPECT_EQ(pick->index, 4u);  // only the hard-subbed row is left
  // What remains is the raw row and the one without seeders, and neither is ever a fallback.
  EXPECT_EQ(pick_source_with_subs(list, {0, 25}, 0, {1, 2, 4}, {}, groups, kEnglish), std::nullopt);

  // No subtitle wish is passed, so height alone ranks the rows: 1, 3 and 4 tie at 1080p and the
  // first wins. That is why all three must be excluded below before the 720p row is chosen.
  EXPECT_EQ(best_untried_source_by_height(list, {0, list.size()}, 0, {}), 1u);
  EXPECT_EQ(best_untried_source_by_height(list, {0, list.size()}, 0, {1, 3, 4}), 2u);
  EXPECT_EQ(best_untried_source_by_height(list, {0, list.size()}, 0, {1, 2, 3, 4}), std::nullopt);
  EXPECT_FALSE(is_untried_alternative(list, 5, 0, {}));
  EXPECT_TRUE(is_untried_alternative(list, 2, 0, {}));

  // Tried rows are given by title here, not by index, and no tried groups are passed, so the group
  // named Tried is not held back.
  EXPECT_EQ(next_failover_source(list, {"[Playing] Show 1080p"}, kEnglish)->title, "[Tried] Show 1080p");
  EXPECT_EQ(next_failover_source({list[3]}, {}, kEnglish), std::nullopt);
}
