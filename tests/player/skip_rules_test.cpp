// Skip intervals: the plausibility check against the real file, the merge of AniSkip and chapter
// intervals, chapter titles and chapter inference (with the dialogue test of intro chapters).

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "player/chapter_skip.hpp"
#include "player/skip_segments.hpp"
#include "player_test_support.hpp"

namespace player_test {
namespace {

using namespace velmora_anime::player;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

SkipSegment seg(SkipKind k, double s, double e, std::optional<double> len = std::nullopt) { return {len, s, e, k}; }

TEST(SkipValidation, KeepsWhatFitsTheFile) {
  struct Case {
    const char* name;
    double duration;
    SkipSegment segment;
    bool kept;
    bool mismatch;
  };
  const Case cases[] = {
      {"opening 90 s", 1420, seg(SkipKind::Op, 10, 100), true, false},
      {"opening 130 s too long", 1420, seg(SkipKind::Op, 0, 130), false, false},
      {"opening 44 s too short", 1420, seg(SkipKind::Op, 0, 44), false, false},
      {"mixed opening 150 s", 1420, seg(SkipKind::MixedOp, 0, 150), true, false},
      {"ending before half", 1420, seg(SkipKind::Ed, 600, 690), false, false},
      {"ending after half", 1420, seg(SkipKind::Ed, 1300, 1390), true, false},
      {"recap late", 1420, seg(SkipKind::Recap, 700, 760), false, false},
      {"recap early 240 s", 1420, seg(SkipKind::Recap, 0, 240), true, false},
      {"made for 1440 s", 1420, seg(SkipKind::Op, 0, 90, 1440), false, true},
      {"made for 1425 s", 1420, seg(SkipKind::Op, 0, 90, 1425), true, false},
      {"length 0 means unknown", 1420, seg(SkipKind::Op, 0, 90, 0), true, false},
      {"end 4 s past the file", 1420, seg(SkipKind::Ed, 1330, 1424.5), false, true},
      {"end 3 s past the file", 1420, seg(SkipKind::Ed, 1330, 1423), true, false},
      {"no place rules at 150 s", 150, seg(SkipKind::Ed, 10, 60), true, false},
      {"nothing known below 60 s", 50, seg(SkipKind::Op, 0, 90, 1440), true, false},
      {"duration unknown", kNaN, seg(SkipKind::Ed, 10, 60, 1440), true, false},
      {"start after end", 1420, seg(SkipKind::Op, 100, 10), false, false},
      {"negative start", 1420, seg(SkipKind::Op, -1, 89), false, false},
      {"end not finite", 1420, seg(SkipKind::Op, 0, kNaN), false, false},
  };
  for (const auto& c : cases) {
    auto v = validate_skip_segments({c.segment}, c.duration);
    EXPECT_EQ(v.kept.size(), c.kept ? 1u : 0u) << c.name;
    EXPECT_EQ(v.mismatch, c.mismatch) << c.name;
  }
}

TEST(SkipMerge, ChapterIntervalsFillOnlyTheGroupsAniSkipLacks) {
  const auto op = seg(SkipKind::Op, 0, 90);
  const auto mixed_op = seg(SkipKind::MixedOp, 5, 95);
  const auto ed = seg(SkipKind::Ed, 1300, 1390);
  const auto recap = seg(SkipKind::Recap, 100, 160);
  const auto chapter_op = seg(SkipKind::Op, 1, 91, 1420);
  const auto chapter_recap = seg(SkipKind::Recap, 95, 150, 1420);
  const auto chapter_ed = seg(SkipKind::Ed, 1310, 1400, 1420);

  EXPECT_EQ(merge_skip_segments({op, ed}, {chapter_recap, chapter_op}), (std::vector<SkipSegment>{op, chapter_recap, ed}));
  EXPECT_EQ(merge_skip_segments({mixed_op}, {chapter_op, chapter_ed}), (std::vector<SkipSegment>{mixed_op, chapter_ed}));
  EXPECT_EQ(merge_skip_segments({ed, recap}, {chapter_ed, chapter_op}), (std::vector<SkipSegment>{chapter_op, recap, ed}));
  EXPECT_EQ(merge_skip_segments({}, {chapter_ed, chapter_op}), (std::vector<SkipSegment>{chapter_op, chapter_ed}));
  // Equal starts keep their order.
  const auto other = seg(SkipKind::Recap, 0, 30);
  EXPECT_EQ(merge_skip_segments({op, other}, {}), (std::vector<SkipSegment>{op, other}));
}

TEST(ChapterTitles, Classes) {
  struct Case {
    const char* title;
    ChapterClass cls;
  };
  const Case cases[] = {
      {"  OP  ", ChapterClass::opening},          {" Opening Theme ", ChapterClass::opening},
      {"OP1", ChapterClass::opening},             {"Op: Kaikai Kitan", ChapterClass::opening},
      {"Song OP", ChapterClass::opening},         {"Opening Song Full", ChapterClass::opening},
      {"Opening Scene", ChapterClass::none},      {"Cold Open", ChapterClass::none},
      {"Opening Recap", ChapterClass::none},      {"Prologue", ChapterClass::none},
      {"Part A", ChapterClass::none},             {"Ending Credits", ChapterClass::ending},
      {"Outro", ChapterClass::ending},            {"ED", ChapterClass::ending},
      {"ED: Lost in Paradise", ChapterClass::ending}, {"Ending Scene", ChapterClass::none},
      {"Preview", ChapterClass::none},            {"Previously on", ChapterClass::recap},
      {"Summary", ChapterClass::recap},           {"Episode Recap", ChapterClass::recap},
      {"Intro", ChapterClass::intro},             {"intro theme", ChapterClass::intro},
      {"Introduction", ChapterClass::none},       {"Op", ChapterClass::opening},
      {"Pt", ChapterClass::none},                 {"", ChapterClass::none},
      {"Chapter 3", ChapterClass::none},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_chapter_title(c.title), c.cls) << c.title;
}

TEST(ChapterInference, LengthAndPlaceWindows) {
  auto front = mpv_controller_new("/nonexistent");
  const double episode = 1440;  // 24 minutes
  struct Case {
    const char* name;
    double duration;
    MediaChapter chapter;
    std::optional<SkipKind> kind;
  };
  const Case cases[] = {
      {"opening at 0", episode, {0, 90, "Opening"}, SkipKind::Op},
      {"opening at half", episode, {720, 810, "Opening"}, std::nullopt},
      {"opening at 75 %", episode, {1080, 1170, "Opening"}, SkipKind::Op},
      {"opening 49 s", episode, {0, 49, "Opening"}, std::nullopt},
      {"ending at 40 %", episode, {576, 666, "Ending"}, std::nullopt},
      {"ending at 40 % of a short clip", 150, {60, 150, "Ending"}, SkipKind::Ed},
      {"ending late", episode, {1300, 1390, "Ending"}, SkipKind::Ed},
      {"recap late", episode, {700, 760, "Recap"}, std::nullopt},
      {"recap early", episode, {30, 90, "Recap"}, SkipKind::Recap},
      {"zero length", episode, {30, 30, "Recap"}, std::nullopt},
      {"start not finite", episode, {kNaN, 30, "Recap"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = chapter_skip_segments({c.chapter}, c.duration, *front);
    if (!c.kind) {
      EXPECT_TRUE(r.segments.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(r.segments.size(), 1u) << c.name;
    EXPECT_EQ(r.segments[0].kind, *c.kind) << c.name;
    EXPECT_EQ(r.segments[0].episode_length, std::optional<double>(c.duration)) << c.name;
  }
  auto unknown = chapter_skip_segments({{0, 90, "OP"}}, 50, *front);
  ASSERT_EQ(unknown.segments.size(), 1u);
  EXPECT_FALSE(unknown.segments[0].episode_length);
  EXPECT_TRUE(unknown.opening_accepted);
}

TEST(ChapterInference, IntroNeedsQuietSubtitlesOfTheBuiltInPlayer) {
  auto front = mpv_controller_new("/nonexistent");
  const std::vector<MediaChapter> chapters{{0, 30, "Cold Open"}, {30, 110, "Intro"}, {110, 700, "Part A"}};

  // mpv plays: the first intro passes untested.
  auto r = chapter_skip_segments(chapters, 1440, *front);
  EXPECT_EQ(r.segments, (std::vector<SkipSegment>{seg(SkipKind::Op, 30, 110, 1440)}));
  EXPECT_FALSE(r.opening_accepted);

  auto data = std::make_shared<FakeView::Data>();
  front->set_builtin_player(fake_view(data));
  data->coverage = DialogueCoverage{6, 30};
  EXPECT_TRUE(chapter_skip_segments(chapters, 1440, *front).segments.empty());
  EXPECT_EQ(data->calls, (std::vector<std::string>{"sub_dialogue_coverage(30, 110)"}));
  data->coverage = DialogueCoverage{2, 30};
  EXPECT_EQ(chapter_skip_segments(chapters, 1440, *front).segments.size(), 1u);
  data->coverage = DialogueCoverage{6, 17};
  EXPECT_EQ(chapter_skip_segments(chapters, 1440, *front).segments.size(), 1u);

  // A titled opening makes the intro irrelevant: no dialogue test at all.
  data->calls.clear();
  auto titled = chapter_skip_segments({{0, 80, "Intro"}, {100, 190, "OP"}}, 1440, *front);
  EXPECT_EQ(titled.segments, (std::vector<SkipSegment>{seg(SkipKind::Op, 100, 190, 1440)}));
  EXPECT_TRUE(titled.opening_accepted);
  EXPECT_TRUE(data->calls.empty());
}

}  // namespace
}  // namespace player_test
