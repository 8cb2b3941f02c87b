// The short texts the browse pages share, and the new-episode count of a show.

#include "text/media_labels.hpp"
#include "ui/pages/browse_labels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmora_anime::ui {
namespace {

// Pins the exact wording of the browse pages' text helpers with tables of inputs placed at the
// edges where the wording changes, then checks the arithmetic behind the new-episode count. The
// current time is passed in as a plain number, so no result depends on the clock. airing supplies
// shows whose next episode is known, which both the countdown line and the episode count read.
Anime airing(uint32_t id, uint32_t next_episode, int64_t at) {
  Anime a;
  a.id = id;
  a.next_airing = AiringSchedule{next_episode, at, 0};
  return a;
}

TEST(BrowseLabels, AgesDurationsAndCounts) {
  struct Age {
    int64_t secs;
    const char* text;
  };
  // The values sit on both sides of each unit's edge, such as 3599 and 3600. Units are cut, not
  // rounded: three days and five seconds is still 3d. A negative age reads as just now.
  for (const Age& c : {Age{59, "just now"}, Age{-5, "just now"}, Age{60, "1m ago"}, Age{3599, "59m ago"},
                       Age{3600, "1h ago"}, Age{86399, "23h ago"}, Age{86400 * 3 + 5, "3d ago"}}) {
    EXPECT_EQ(relative_time(c.secs), c.text) << c.secs;
  }
  struct Dur {
    double secs;
    const char* text;
  };
  // Seconds are cut, so 59.9 stays 0:59. Negative, NaN and infinite lengths all become 0:00.
  for (const Dur& c : {Dur{59.9, "0:59"}, Dur{3600, "1:00:00"}, Dur{3725.4, "1:02:05"}, Dur{-3, "0:00"},
                       Dur{std::nan(""), "0:00"}, Dur{std::numeric_limits<double>::infinity(), "0:00"}}) {
    EXPECT_EQ(format_duration(c.secs), c.text) << c.secs;
  }
  // Minutes do not roll over into hours here: 3725 is 62 * 60 + 5.
  EXPECT_EQ(minutes_seconds(3725), "62:05");
  EXPECT_EQ(episode_count_label(12u), "12 eps");
  EXPECT_EQ(episode_count_label(std::nullopt), "Ongoing");
  MediaTrackInfo t{2, "jpn", std::nullopt, "aac", 6u, true, true};
  EXPECT_EQ(meta_line(t), "#2 jpn · aac · 6ch · forced · default");
  // A channel count of 0 drops out of the line just like a missing language.
  EXPECT_EQ(meta_line(MediaTrackInfo{0, std::nullopt, "Signs", "ass", 0u, false, false}), "#0 Signs · ass");
}

TEST(BrowseLabels, CardCountdownLine) {
  const int64_t now = 1'700'000'000;
  struct Case {
    int64_t left;
    const char* text;
  };
  // Time already past counts as zero, and minutes are dropped, so 2400 seconds reads 0h. Days
  // appear from exactly 86400.
  for (const Case& c : {Case{-600, "Ep 4 in 0h"}, Case{2400, "Ep 4 in 0h"}, Case{86399, "Ep 4 in 23h"},
                        Case{86400, "Ep 4 in 1d 0h"}, Case{86400 * 2 + 3600 * 5, "Ep 4 in 2d 5h"}}) {
    EXPECT_EQ(card_first_line(airing(1, 4, now + c.left), true, now), c.text) << c.left;
  }
  Anime plain;
  plain.episodes = 24;
  EXPECT_EQ(card_first_line(plain, true, now), "24 eps");
  // With the flag off the schedule is ignored, and without an episode count the line falls back to
  // Ongoing.
  EXPECT_EQ(card_first_line(airing(1, 4, now + 60), false, now), "Ongoing");
}

TEST(BrowseLabels, FormatRelationAndListStatusCompareExactly) {
  Anime a;
  EXPECT_EQ(format_label(a), "Anime");
  for (auto [f, t] : {std::pair{"TV_SHORT", "TV Short"}, {"MOVIE", "Movie"}, {"SPECIAL", "Special"}, {"MUSIC", "Music"},
                      {"movie", "Anime"}}) {
    a.format = f;
    EXPECT_EQ(format_label(a), t) << f;
  }
  EXPECT_EQ(relation_label("SIDE_STORY"), "Side Story");
  EXPECT_EQ(relation_label("SUMMARY"), "Recap");
  EXPECT_EQ(relation_label("side_story"), "Related");
  EXPECT_EQ(al_status_label("REPEATING"), "Rewatching");
  EXPECT_EQ(al_status_label("NONE"), "Not on List");
  EXPECT_EQ(al_status_label("current"), "Not on List");

  // Seasons count on from the counter; six episodes make a series entry, three do not.
  Anime short_series, ona;
  short_series.format = "TV_SHORT";
  short_series.episodes = 6;
  ona.format = "ONA";
  ona.episodes = 3;
  uint32_t counter = 1;
  EXPECT_EQ(season_label({&ona, &short_series}, counter), (std::vector<std::string>{"ONA", "Season 2"}));
  // The counter is also an output: the ONA leaves it at 1 and the short series moves it to 2.
  EXPECT_EQ(counter, 2u);
}

TEST(BrowseLabels, LatestKnownEpisode) {
  Anime a = airing(7, 8, 0);
  Anime other = airing(8, 30, 0);
  WatchProgress done5{7, 5, 0, 0, true, 0, std::nullopt, std::nullopt};
  WatchProgress half6{7, 6, 300, 1400, false, 0, std::nullopt, std::nullopt};
  WatchProgress elsewhere{8, 20, 0, 0, true, 0, std::nullopt, std::nullopt};
  ReleaseRow early13{&a, 13, 0};
  ReleaseRow early_other{&other, 40, 0};
  std::vector<WatchProgress> h{done5, half6, elsewhere};

  EXPECT_EQ(latest_known_episode(airing(7, 1, 0), {}, {}), std::nullopt);  // nothing has aired
  // Episode 8 airs next, so 7 are out; with 5 completed, 2 are new.
  EXPECT_EQ(latest_known_episode(a, std::vector{done5}, {}), (std::pair{7u, 2u}));
  // An unfinished episode counts the one before it.
  EXPECT_EQ(latest_known_episode(a, std::vector{half6}, {}), (std::pair{7u, 2u}));
  // The early release lifts the latest episode to 13, and 13 - 5 = 8. The progress and release of
  // show 8 must not count here.
  EXPECT_EQ(latest_known_episode(a, h, std::vector{early13, early_other}), (std::pair{13u, 8u}));
  Anime done = a;
  // Nothing left to watch gives no value, not a pair with a count of 0.
  EXPECT_EQ(latest_known_episode(done, std::vector{WatchProgress{7, 7, 0, 0, true, 0, {}, {}}}, {}), std::nullopt);
}

}  // namespace
}  // namespace velmora_anime::ui
