/*
 * Pins the exact integer scores a torrent row earns, then the order and the display rows built
 * from such rows. The helpers fill a row with fixed values, so a test can either check a whole
 * score or subtract two scores until the one term it is about remains. Passing a null context
 * leaves the title and episode parts out of the sum; the title tests pass a context and add those
 * parts back one by one. The ranking test at the end relies on the same terms, so a changed weight
 * can also change an expected order.
 */
#include <gtest/gtest.h>

#include "torrent/provider/source_tags.hpp"
#include "torrent/provider/title_match.hpp"

using namespace velmora_anime;
using namespace velmora_anime::torrent::provider;

namespace {

// Size and language stay the same from row to row, so they cancel when two scores are subtracted.
// A test that needs another value overwrites the field on the returned row.
TorrentSource score_src(std::string title, uint32_t seeders, std::optional<std::string> quality = std::nullopt) {
  TorrentSource s;
  s.title = std::move(title);
  s.magnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";
  s.size = "1.4 GiB";
  s.seeders = seeders;
  s.quality = std::move(quality);
  s.language = "Japanese (Sub)";
  return s;
}

// `titles` must hold at least one entry, because `front()` on an empty vector is undefined.
ScoreContext ctx_for(std::vector<std::string> titles, std::vector<uint32_t> eps) {
  Anime a;
  a.title.english = titles.front();
  return make_score_context(a, std::move(eps), titles);
}

int64_t score(const TorrentSource& s, const ScoreContext* ctx, std::string_view quality = "",
              std::string_view group = "", std::string_view audio = "", bool debrid = false) {
  return score_source_title(s, ctx, quality, group, audio, debrid);
}

}  // namespace

// The seeder part fits 1600 * ln(1 + seeders), truncated: 4 gives 2575, 100 gives 7384, 200 gives
// 8485. It has stopped growing by 200, since 1000 seeders score the same. On top come -3500 at 4
// seeders and +4000 at 200, while a row without seeders drops to -200000.
TEST(Score, SeedersQualityAndDeadTorrents) {
  EXPECT_EQ(score(score_src("Plain Release", 0), nullptr), -200000);
  EXPECT_EQ(score(score_src("Plain Release", 4), nullptr), 2575 - 3500);
  EXPECT_EQ(score(score_src("Plain Release", 200), nullptr), 8485 + 4000);
  EXPECT_EQ(score(score_src("Plain Release", 1000), nullptr), 8485 + 4000);
  EXPECT_EQ(score(score_src("Plain Release", 200, "1080p"), nullptr, "1080p"), 8485 + 4000 + 8000 + 10000);
  EXPECT_EQ(score(score_src("Plain Release", 200, "1080p"), nullptr, "best (highest)"), 8485 + 4000 + 22000);
  // The SeaDex tag softens the zero-seeder penalty from -200000 to -4000, and adds 350 once there
  // are 15 seeders.
  auto seadex = score_src("[SeaDex] Plain Release", 0);
  EXPECT_EQ(score(seadex, nullptr), -4000);
  seadex.seeders = 15;
  EXPECT_EQ(score(seadex, nullptr) - score(score_src("Plain Release", 15), nullptr), 350);
  // A direct link has no swarm, so its zero seeders must not cost it the -200000 a magnet row
  // would get.
  auto direct = score_src("[Direct HLS • RUS] Show 05", 0);
  direct.magnet = "https://cache.example/05.m3u8";
  EXPECT_EQ(score(direct, nullptr), 1000);
  direct.title = std::string(kArchiveDirectTag) + " Show 05";
  EXPECT_EQ(score(direct, nullptr), 0);
}

TEST(Score, HeavyReleasesTagsAndGroups) {
  const int64_t base = score(score_src("Plain Release", 30), nullptr);
  EXPECT_EQ(score(score_src("Plain Release REMUX", 30), nullptr) - base, -12000 + 700);
  // The last argument turns debrid on, which lifts the -12000 for a heavy release and leaves the
  // 700 for the REMUX tag.
  EXPECT_EQ(score(score_src("Plain Release REMUX", 30), nullptr, "", "", "", true) - base, 700);
  // Both rows have 29 seeders, so the seeder part cancels and -6000 comes from the size alone.
  auto big = score_src("Plain Release", 29);
  big.size = "3.6 GB";
  EXPECT_EQ(score(big, nullptr) - score(score_src("Plain Release", 29), nullptr), -6000);
  EXPECT_EQ(score(score_src("Plain Release BD", 30), nullptr) - base, 500);
  EXPECT_EQ(score(score_src("Plain Release BDMV BD", 30), nullptr) - base, -12000);
  EXPECT_EQ(score(score_src("Plain Release WEB-DL HEVC FLAC", 30), nullptr) - base, 600);
  EXPECT_EQ(score(score_src("Plain Release CAM TS", 30), nullptr) - base, -400);
  // The group is found behind the SeaDex tag and compared without regard to case.
  EXPECT_EQ(score(score_src("[SeaDex] [SubsPlease] Plain Release", 30), nullptr, "", "subsplease") -
                score(score_src("[SeaDex] Plain Release", 30), nullptr, "", "subsplease"),
            1800);
}

TEST(Score, AudioPreference) {
  auto dual = score_src("Plain Release", 30);
  dual.language = "Dual Audio";
  const int64_t none = score(dual, nullptr);
  EXPECT_EQ(score(dual, nullptr, "", "", "japanese (sub)") - none, 59500);
  auto raw = score_src("Plain Release", 30);
  raw.language = "Japanese (Raw)";
  EXPECT_EQ(score(raw, nullptr, "", "", "english (dub)") - score(raw, nullptr), -5000);
  auto spanish = score_src("Plain Release spanish", 30);
  // The language field still says "Japanese (Sub)" here; the match comes from the word in the
  // title.
  EXPECT_EQ(score(spanish, nullptr, "", "", "spanish (dub)") - score(spanish, nullptr), 60000);
  EXPECT_EQ(score(dual, nullptr, "", "", "german (dub)") - none, 20000);
  EXPECT_EQ(score(dual, nullptr, "", "", "any") - none, 0);
}

TEST(Score, TitlePartTerms) {
  ScoreContext show = ctx_for({"Show"}, {});
  EXPECT_EQ(score(score_src("Show [2160]", 30), &show) - score(score_src("Show [2140]", 30), &show), -120000);
  EXPECT_EQ(score(score_src("Show Season 20", 30), &show) - score(score_src("Show Season 10", 30), &show), -120000);
  ScoreContext year = ctx_for({"Show"}, {});
  // `ctx_for` sets no year, so both forms of it, number and text, are filled in by hand.
  year.season_year = 2023;
  year.season_year_text = "2023";
  EXPECT_EQ(score(score_src("Show (2023)", 30), &year) - score(score_src("Show", 30), &year), 1200);
  EXPECT_EQ(score(score_src("Show (2024)", 30), &year) - score(score_src("Show", 30), &year), -120000);

  ScoreContext four = ctx_for({"Alpha Bravo Charlie Delta"}, {});
  // A full title match is worth 2500, and three of the four words earn 2500 * 3 / 4 = 1875.
  EXPECT_EQ(score(score_src("Alpha Bravo Charlie", 30), &four) - score(score_src("Zulu", 30), &four), 1875);

  ScoreContext ep5 = ctx_for({"Show"}, {5});
  const int64_t seeds100 = 7384 + 4000;
  EXPECT_EQ(score(score_src("Show Episode - 05", 100), &ep5), 2500 + 5000 + seeds100);
  auto file = score_src("Show Batch — 05.mkv", 100);
  // With a file index the name is judged as one file inside a batch: naming the wanted episode
  // gives 8000, a batch file without a number 6000, and both get 900 more.
  file.file_idx = 4;
  EXPECT_EQ(score(file, &ep5), 2500 + 8000 + 900 + seeds100);
  file.title = "Show Batch — Extras.mkv";
  EXPECT_EQ(score(file, &ep5), 2500 + 6000 + 900 + seeds100);
  EXPECT_EQ(score(score_src("Show - 06", 100), &ep5), 2500 - 150000 + seeds100);

  ScoreContext ep60 = ctx_for({"Show"}, {60});
  // An empty quality preference still ranks by resolution: the 22000 is what 1080p earns under
  // "best (highest)".
  EXPECT_EQ(score(score_src("Show Batch 01 [1080p]", 100), &ep60), 2500 - 140000 + 22000 + seeds100);
  ScoreContext ep13 = ctx_for({"Show"}, {13});
  // Episode 13 lies outside 12 episodes, hence -140000. A count of 24 could hold it but does not
  // say so, hence -60000, and "Complete" or the range 01-24 removes that doubt.
  EXPECT_EQ(score(score_src("Show 12 eps", 100), &ep13), 2500 - 140000 + seeds100);
  EXPECT_EQ(score(score_src("Show 24 eps", 100), &ep13), 2500 - 60000 + seeds100);
  EXPECT_EQ(score(score_src("Show Complete 24 eps", 100), &ep13), 2500 + seeds100);
  EXPECT_EQ(score(score_src("Show 01-24", 100), &ep13), 2500 + seeds100);
}

TEST(Rank, ScoreThenSeedersThenOrder) {
  // 300 and 500 seeders score alike because the seeder part is capped, so the seeder count puts B
  // ahead and input order puts A before C. E leads with 5 seeders because of the 1080p in its
  // title.
  std::vector<TorrentSource> rows = {score_src("A Plain", 300), score_src("B Plain", 500), score_src("C Plain", 300),
                                     score_src("D Plain", 0), score_src("E Plain 1080p", 5)};
  rank_sources(rows, nullptr, "BEST", "", "", false);
  std::vector<std::string> order;
  for (const auto& r : rows) order.push_back(r.title);
  EXPECT_EQ(order, (std::vector<std::string>{"E Plain 1080p", "B Plain", "A Plain", "C Plain", "D Plain"}));
}

TEST(Rank, DisplayRowsAndSeasonLabels) {
  auto s = score_src("[SubsPlease] Show - 05 (1080p)", 12);
  // With no language on the source, the "Japanese (Sub)" in the row has to be worked out rather
  // than copied.
  s.language.reset();
  auto rows = source_quality_tag({s});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (SourceRow{"[subsplease] show - 05 (1080p)", "Japanese (Sub)", "12 seeds", "SubsPlease",
                                false, true, false}));
}
