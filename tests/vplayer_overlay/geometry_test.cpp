// The overlay's geometry and texts as tables, without a window: picture placement, black bars,
// which controls a bar width shows, seek-bar markers, the hover label's place, chip texts and the
// repaint pacing.

#include "player_view/control_bar.hpp"
#include "player_view/player_widgets.hpp"
#include "player_view/seek_bar.hpp"
#include "player_view/video_surface.hpp"
#include "support/ui_harness.hpp"
#include "ui/remembered_state.hpp"

#include <gtest/gtest.h>

namespace {

namespace vp = velmora_anime::vplayer;

TEST(OverlayGeometry, PicturePlacementFitsOrFillsCentredAndSnapped) {
  velmora_anime::testing::HeadlessUi ui(1000, 1000);
  struct Case {
    const char* name;
    int32_t w, h;
    // Pixels per point sets the snapping grid: 1 allows whole points only, 2 allows halves, so
    // 781.5 stays as it is in the fourth case.
    float ppp;
    bool fill;
    ImVec2 min, max;
  } cases[] = {
      // 1000 x 562.5 centred: its top at 218.75, rounded to whole pixels.
      {"wide picture fits with bars above and below", 1920, 1080, 1, false, {0, 219}, {1000, 782}},
      {"tall picture fits with bars left and right", 1080, 1920, 1, false, {219, 0}, {782, 1000}},
      {"unknown size counts as 16:9", 0, 0, 1, false, {0, 219}, {1000, 782}},
      {"snapped to half points at 2 pixels per point", 1920, 1080, 2, false, {0, 219}, {1000, 781.5f}},
      // 1777.8 x 1000 overflowing on both sides.
      {"fill covers the area and overflows sideways", 1920, 1080, 1, true, {-389, 0}, {1389, 1000}},
      {"fill of a tall picture overflows above and below", 1080, 1920, 1, true, {0, -389}, {1000, 1389}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vp::VideoRect r = vp::vp_video_rect({0, 0}, {1000, 1000}, c.w, c.h, c.ppp, c.fill);
    EXPECT_FLOAT_EQ(r.min.x, c.min.x);
    EXPECT_FLOAT_EQ(r.min.y, c.min.y);
    EXPECT_FLOAT_EQ(r.max.x, c.max.x);
    EXPECT_FLOAT_EQ(r.max.y, c.max.y);
  }
}

TEST(OverlayGeometry, BarsOnlyForGapsWiderThanHalfAPoint) {
  velmora_anime::testing::HeadlessUi ui(1000, 1000);
  const ImVec2 a{0, 0}, b{1000, 1000};
  struct Case {
    const char* name;
    vp::VideoRect video;
    size_t strips;
    // Covering has a looser tolerance than drawing bars: a gap of 0.6 points gets its strip while
    // the picture still counts as covering, and a gap of 1.5 points ends that.
    bool covers;
  } cases[] = {
      {"0.4 left and right: none", {{0.4f, 0}, {999.6f, 1000}}, 0, true},
      {"0.6 left and right: two", {{0.6f, 0}, {999.4f, 1000}}, 2, true},
      {"letterbox: above and below", {{0, 219}, {1000, 782}}, 2, false},
      {"overflowing fill: none", {{-389, 0}, {1389, 1000}}, 0, true},
      {"1.5 points short on one side does not cover", {{1.5f, 0}, {1000, 1000}}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vp::vp_bar_strips(a, b, c.video).size(), c.strips);
    EXPECT_EQ(vp::vp_video_covers(a, b, c.video), c.covers);
  }
  // The bars of a letterboxed picture span the picture's width only.
  const auto strips = vp::vp_bar_strips(a, b, {{0, 219}, {1000, 782}});
  // The strip above comes first and the one below second, each meeting the picture's edge without
  // a gap or an overlap.
  EXPECT_FLOAT_EQ(strips[0].max.y, 219);
  EXPECT_FLOAT_EQ(strips[1].min.y, 782);
}

// Each row pairs the last width before a threshold with the threshold itself, so the limits are
// inclusive: 419 shows none of the five, 420 shows the time. A control that has appeared stays for
// all larger widths in the table.
TEST(OverlayGeometry, ControlBarWidthThresholds) {
  struct Case {
    float width;
    // Filled by position, so the flags in the table follow the order in which the struct declares
    // its fields.
    vp::ControlBarLayout want;
  } cases[] = {
      {419, {false, false, false, false, false}}, {420, {false, false, true, false, false}},
      {539, {false, false, true, false, false}},  {540, {false, true, true, false, false}},
      {579, {false, true, true, false, false}},   {580, {false, true, true, true, false}},
      {639, {false, true, true, true, false}},    {640, {true, true, true, true, false}},
      {779, {true, true, true, true, false}},     {780, {true, true, true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    const vp::ControlBarLayout l = vp::vp_control_bar_layout(c.width);
    EXPECT_EQ(l.skip10, c.want.skip10);
    EXPECT_EQ(l.volume, c.want.volume);
    EXPECT_EQ(l.time, c.want.time);
    EXPECT_EQ(l.stats, c.want.stats);
    EXPECT_EQ(l.aspect, c.want.aspect);
  }
}

TEST(OverlayGeometry, SeekBarMarkersAndHoverLabel) {
  velmora_anime::testing::HeadlessUi ui(1000, 1000);
  const vp::SkipMarker op{"OP", 80, 170, {245, 180, 60, 255}};
  const vp::SkipMarker sliver{"OP", 80, 80.5, {245, 180, 60, 255}};
  const vp::SkipMarker after_end{"ED", 1500, 1600, {56, 189, 248, 255}};
  const vp::SkipMarker empty{"Recap", 100, 100, {192, 132, 252, 255}};
  const vp::SkipMarker past_end{"ED", 1400, 1600, {56, 189, 248, 255}};
  // A 24-minute episode in a 600-point bar: half a second is 0.2 points.
  const auto spans = vp::vp_marker_spans({op, sliver, after_end, empty, past_end}, 1440, 0, 600);
  // Only `op` and `past_end` survive, in the order given. The sliver is too narrow to draw,
  // `empty` has no length and `after_end` starts beyond 1440 s. The assertion stops the test
  // before the indexing below if the count is wrong.
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_FLOAT_EQ(spans[0].x0, 80.0f / 1440 * 600);
  EXPECT_FLOAT_EQ(spans[0].x1, 170.0f / 1440 * 600);
  EXPECT_FLOAT_EQ(spans[1].x1, 600) << "cut at the duration";
  EXPECT_TRUE(vp::vp_marker_spans({op}, 0, 0, 600).empty()) << "unknown duration";

  // A 60-point label: its centre stays 8 + 30 points inside both ends.
  EXPECT_FLOAT_EQ(vp::vp_hover_label_centre(595, 60, 0, 600), 562);
  EXPECT_FLOAT_EQ(vp::vp_hover_label_centre(3, 60, 0, 600), 38);
  EXPECT_FLOAT_EQ(vp::vp_hover_label_centre(300, 60, 0, 600), 300);
  // The last two arguments are the bar's ends, not a start and a width. The usual limits would
  // cross here, 50 + 38 = 88 against 100 - 38 = 62, so no clamped place exists and (50 + 100) / 2
  // = 75 is used.
  EXPECT_FLOAT_EQ(vp::vp_hover_label_centre(70, 60, 50, 100), 75) << "too narrow: the bar's middle";
}

TEST(OverlayGeometry, ChipTextsAndSliderValues) {
  EXPECT_EQ(vp::vp_speed_chip_text(1.004), "1.00x");
  // The highlight allows a small deviation from normal speed, so a rounding residue does not light
  // the chip.
  EXPECT_FALSE(vp::vp_speed_highlighted(1.0005));
  EXPECT_EQ(vp::vp_speed_chip_text(1.1), "1.10x");
  EXPECT_TRUE(vp::vp_speed_highlighted(1.1));
  struct Mode {
    const char* key;
    const char* text;
  } modes[] = {{"1", "A4K A+A"}, {"2", "A4K Max"}, {"3", "A4K MaxL"}, {"4", "A4K A+AL"},
               {"off", "A4K Off"}, {"", "A4K Off"}, {"7", "A4K 7"}};
  // A key outside the known modes is shown as it stands, as "7" is, rather than being treated as
  // off.
  for (const Mode& m : modes) EXPECT_EQ(vp::vp_anime4k_chip_text(m.key), m.text) << m.key;
  EXPECT_EQ(vp::vp_volume_at(4, 4, 78), 0);
  // The 78-point slider spans 0 to 130, so 60 points from its left end give 60 / 78 * 130 = 100.
  // Positions beyond the right end stay at 130.
  EXPECT_EQ(vp::vp_volume_at(4 + 60, 4, 78), 100);
  EXPECT_EQ(vp::vp_volume_at(500, 4, 78), 130);
  // A 20-character hint in a 180-point popup leaves the floor of 40 points for the text.
  EXPECT_FLOAT_EQ(vp::vp_menu_row_wrap_width(180, "12345678901234567890"), 40);
  EXPECT_FLOAT_EQ(vp::vp_menu_row_wrap_width(320, "Ctrl+1"), 245);
}

TEST(OverlayGeometry, IconStrokeAndFramePacing) {
  velmora_anime::testing::HeadlessUi ui(1000, 1000);
  // A 38-point button draws its icon in 19 x 19: the stroke is the 1.6 floor.
  EXPECT_FLOAT_EQ(vp::vp_icon_stroke({0, 0}, {19, 19}), 1.6f);
  // The shorter side decides: 3.2 is 8% of 40, not of 100. For the 19-point icon the same share
  // would be 1.52, below the floor.
  EXPECT_FLOAT_EQ(vp::vp_icon_stroke({0, 0}, {100, 40}), 3.2f);
  // The expected delays fit a sum of two separately limited parts: the wait for the next frame,
  // held between 0.002 and 0.05 s, and the predicted frame time, held between 0 and 0.05 s. Thus
  // 0.01 with 0.2 gives 0.01 + 0.05 = 0.06, above the limit of either part, and a negative
  // prediction adds nothing. With no next frame known, 0.033 stands in: 0.033 + 0.016 = 0.049.
  struct Pace {
    std::optional<double> next;
    float predicted;
    double delay;
  } paces[] = {{std::nullopt, 0.016f, 0.049}, {0.001, 0.0f, 0.002}, {0.2, 0.0f, 0.05}, {0.01, 0.2f, 0.06},
               {0.01, -1.0f, 0.01}};
  // The tolerance is needed because the prediction is a float: 0.016f widened to double is not
  // exactly 0.016.
  for (const Pace& p : paces) EXPECT_NEAR(velmora_anime::ui::player_repaint_after(p.next, p.predicted), p.delay, 1e-6);
}

}  // namespace
