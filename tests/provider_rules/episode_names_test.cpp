/*
 * Checks how episode numbers are read from file names. One function asks whether a name fits a
 * known episode, another extracts the number and gives nothing when it is unclear, and the rest
 * prepare names or sort out files that do not belong.
 */
#include <gtest/gtest.h>

#include "torrent/provider/episode_names.hpp"

using namespace velmora_anime::torrent::provider;

TEST(EpisodeNames, NameMatchesEpisode) {
  struct Case {
    std::string_view name;
    uint32_t episode;
    bool match;
  };
  // A resolution, a season or a volume number must not pass as an episode, yet 1100 does, so large
  // numbers are not ruled out as such.
  const Case cases[] = {
      {"Show - 05v2.mkv", 5, true},
      {"Show 1080p.mkv", 1080, false},
      {"Show S01E05.mkv", 5, true},
      {"show.s2e05.mkv", 5, true},
      {"Show Vol 2.mkv", 2, false},
      {"Show Season 2 - 05.mkv", 2, false},
      {"Show Episode 005.mkv", 5, true},
      {"Show EP5.mkv", 5, true},
      {"Show - 15.mkv", 5, false},
      {"Show - 105.mkv", 5, false},
      {"Show - 1100 [1080p].mkv", 1100, true},
      {"Show [05][1A2B3C4D].mkv", 5, true},
      {"Batch/Extras/Show - 05.mkv", 5, true},
      {"Show - 05 [1A2B3C4D].MKV", 5, true},
      {"Show 2x05.mkv", 2, false},
      {"Show - 05.5.mkv", 5, true},  // the half-episode test lives elsewhere
  };
  for (const auto& c : cases) EXPECT_EQ(name_matches_episode(c.name, c.episode), c.match) << c.name;
}

TEST(EpisodeNames, EpisodeNumberInName) {
  // Half episodes and ranges give no number, although name_matches_episode accepts 05.5 for
  // episode 5. All names here are lower-case.
  const std::pair<std::string_view, std::optional<uint32_t>> cases[] = {
      {"show - 05.5.mkv", std::nullopt},
      {"show - 01-12.mkv", std::nullopt},
      {"show [2024].mkv", std::nullopt},
      {"show [05].mkv", 5},
      {"show s01e07.mkv", 7},
      {"show ep.12.mkv", 12},
      {"show - #3.mkv", 3},
      {"show - 0.mkv", std::nullopt},
      {"show (5).mkv", std::nullopt},  // one digit in brackets does not count
      {"show e05v2.mkv", 5},
      {"show - 12 ~ 13", std::nullopt},
  };
  for (const auto& [name, n] : cases) EXPECT_EQ(episode_number_in_name(name), n) << name;
}

TEST(EpisodeNames, StemsBracketsAndOtherEpisodes) {
  // The bracket of eight hex digits becomes one space, which with the space before it makes two.
  // Seven digits or a G leave it alone.
  EXPECT_EQ(matching_stem("Show - 05 [1A2B3C4D].mkv"), "Show - 05  ");
  EXPECT_EQ(matching_stem("Show [1A2B3C4].mkv"), "Show [1A2B3C4]");
  EXPECT_EQ(matching_stem("Show [1A2B3C4G].mkv"), "Show [1A2B3C4G]");
  // 1080, 720, 264, 2019 and the five-digit number are dropped, and the second 07 is not repeated.
  EXPECT_EQ(bracketed_numbers("Show [1080] (720) [264] [248] (07) [2019] [07] [12345]"),
            (std::vector<uint32_t>{248, 7}));
  EXPECT_TRUE(name_is_other_episode("show - 12.5 [1080p]", {12}));
  EXPECT_FALSE(name_is_other_episode("show - 12.50 [1080p]", {12}));
  EXPECT_TRUE(name_is_other_episode("show - 13 [1080p]", {12}));
  // One match among the accepted numbers is enough. A name without a number is not called another
  // episode.
  EXPECT_FALSE(name_is_other_episode("show - 12 [1080p]", {12, 36}));
  EXPECT_FALSE(name_is_other_episode("show [1080p]", {12}));
  EXPECT_TRUE(name_is_other_episode("show - 03", {}));
  EXPECT_TRUE(is_video_name("A.MKV"));
  EXPECT_FALSE(is_video_name("a.mkv.part"));
  EXPECT_TRUE(is_extra_file("show/extras/ncop.mkv"));
  EXPECT_FALSE(is_extra_file("show - 05.mkv"));
}
