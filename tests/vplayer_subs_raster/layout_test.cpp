/*
 * Checks the pure arithmetic of subtitle layout with hand-worked numbers, so no font or renderer
 * is needed. Opacity tests evaluate one event at a given elapsed time and duration. Wrap tests
 * pass parallel lists of advances and breakable flags and expect the indices of the spaces where
 * lines end. Placement tests thread one list of placed blocks through successive calls, so the
 * order of those calls decides the expected positions.
 */
#include "vplayer/subtitles/sub_layout.hpp"

#include <gtest/gtest.h>

namespace velmora_anime::vplayer {
namespace {

TEST(EventOpacity, SimpleAndComplexFades) {
  AssEventSettings simple;
  simple.fade = AssSimpleFade{500, 500};
  AssEventSettings complex;
  complex.complex_fade = AssComplexFade{255, 0, 255, 1000, 2000, 3000, 4000};
  AssEventSettings both = complex;
  both.fade = AssSimpleFade{0, 0};
  // The 200 ms event is shorter than its two 500 ms fades: at 100 ms each gives 100/500, and the
  // result is 0.2, not the product 0.04. Complex alphas count 255 as transparent, hence 0 before
  // 1000 ms. With both fades set the simple one wins, or the last row would give 0.
  struct Case {
    const AssEventSettings* s;
    double elapsed, duration, want;
  } cases[] = {
      {&simple, 250, 5000, 0.5},  {&simple, 2500, 5000, 1},  {&simple, 4750, 5000, 0.5}, {&simple, 100, 200, 0.2},
      {&complex, 500, 5000, 0},   {&complex, 1500, 5000, 0.5}, {&complex, 2500, 5000, 1}, {&complex, 3500, 5000, 0.5},
      {&complex, 4000, 5000, 0},  {&both, 500, 5000, 1},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(ass_event_opacity(*c.s, c.elapsed, c.duration), c.want, 1e-9) << c.elapsed;
  }
  EXPECT_EQ(ass_event_opacity(AssEventSettings{}, 0, 0), 1);
}

// Words of `word` units separated by breakable spaces of 1 unit.
void words(int n, double word, std::vector<double>& adv, std::vector<bool>& brk) {
  // Appends without clearing. Words land on even indices and spaces on odd ones, so the space
  // after word k is at 2k - 1.
  for (int i = 0; i < n; ++i) {
    if (i > 0) {
      adv.push_back(1);
      brk.push_back(true);
    }
    adv.push_back(word);
    brk.push_back(false);
  }
}

TEST(LineWrap, StylesAndWidths) {
  std::vector<double> adv;
  std::vector<bool> brk;
  words(16, 9, adv, brk);  // 16 words: 159 units
  const double W = 100;    // about 1.6 W
  // Style 0: two lines of about equal width.
  auto even = ass_wrap_breaks(adv, brk, W, 0);
  ASSERT_EQ(even.size(), 1u);
  EXPECT_EQ(even[0], 15u);  // after the eighth word
  EXPECT_EQ(ass_wrap_breaks(adv, brk, W, 3), even);
  // Style 1: as much as fits on the first line.
  auto greedy = ass_wrap_breaks(adv, brk, W, 1);
  ASSERT_EQ(greedy.size(), 1u);
  EXPECT_EQ(greedy[0], 19u);  // ten words: 99 units
  // A style number outside 0 to 3 wraps like style 1.
  EXPECT_EQ(ass_wrap_breaks(adv, brk, W, 7), greedy);
  EXPECT_TRUE(ass_wrap_breaks(adv, brk, W, 2).empty());
  EXPECT_TRUE(ass_wrap_breaks(adv, brk, 200, 0).empty());

  // No space: one overflowing line. One long word between spaces overflows alone.
  EXPECT_TRUE(ass_wrap_breaks(std::vector<double>(30, 10), std::vector<bool>(30, false), W, 0).empty());
  std::vector<double> a2 = {50, 1, 150, 1, 50};
  std::vector<bool> b2 = {false, true, false, true, false};
  EXPECT_EQ(ass_wrap_breaks(a2, b2, W, 1), (std::vector<size_t>{1, 3}));
}

TEST(Placement, AlignmentMarginsPositionMovement) {
  PlacementInput base;
  base.block_width = 100;
  base.block_height = 40;
  base.play_res_x = 640;
  base.play_res_y = 360;
  // Margins inset the frame: right edge 640 - 20 = 620, bottom edge 360 - 20 = 340.
  base.margin_l = base.margin_r = base.margin_v = 20;
  std::vector<PlacedBlock> placed;

  PlacementInput an3 = base;
  an3.alignment = 3;
  Placement p = ass_place_block(an3, placed);
  EXPECT_DOUBLE_EQ(p.left + 100, 620);
  EXPECT_DOUBLE_EQ(p.top + 40, 340);
  EXPECT_DOUBLE_EQ(p.anchor_x, 620);
  EXPECT_DOUBLE_EQ(p.anchor_y, 340);

  PlacementInput an5 = base;
  an5.alignment = 5;
  // A position replaces the margins: the block's centre sits on it, so left is 100 - 100/2 and top
  // is 100 - 40/2.
  an5.position = AssPoint{100, 100};
  p = ass_place_block(an5, placed);
  EXPECT_DOUBLE_EQ(p.left, 50);
  EXPECT_DOUBLE_EQ(p.top, 80);

  PlacementInput mv = base;
  mv.alignment = 7;
  // Two zero times spread the movement over the whole event, so 1000 of 2000 ms is half way.
  mv.movement = AssMove{0, 0, 100, 0, 0, 0};
  mv.elapsed_ms = 1000;
  mv.duration_ms = 2000;
  EXPECT_DOUBLE_EQ(ass_place_block(mv, placed).anchor_x, 50);
  mv.movement = AssMove{0, 0, 100, 0, 500, 1000};
  EXPECT_DOUBLE_EQ(ass_place_block(mv, placed).anchor_x, 100);
  mv.elapsed_ms = 750;
  EXPECT_DOUBLE_EQ(ass_place_block(mv, placed).anchor_x, 50);
  EXPECT_EQ(placed.size(), 1u);  // positioned blocks are not recorded
}

TEST(Placement, CollisionsStackByRowAndLayer) {
  PlacementInput bottom;
  bottom.block_width = 200;
  bottom.block_height = 30;
  bottom.play_res_x = 640;
  bottom.play_res_y = 360;
  bottom.margin_v = 10;
  std::vector<PlacedBlock> placed;
  Placement first = ass_place_block(bottom, placed);
  EXPECT_DOUBLE_EQ(first.top, 320);
  Placement second = ass_place_block(bottom, placed);
  EXPECT_DOUBLE_EQ(second.top, 290);  // stacked above
  PlacementInput other_layer = bottom;
  other_layer.layer = 1;
  EXPECT_DOUBLE_EQ(ass_place_block(other_layer, placed).top, 320);
  PlacementInput rotated = bottom;
  // A rotated block ignores the blocks already in its row.
  rotated.angle = 10;
  EXPECT_DOUBLE_EQ(ass_place_block(rotated, placed).top, 320);

  PlacementInput top = bottom;
  top.alignment = 8;
  EXPECT_DOUBLE_EQ(ass_place_block(top, placed).top, 10);
  EXPECT_DOUBLE_EQ(ass_place_block(top, placed).top, 40);  // moved below the first

  // A tall stack stops moving after 31 moves.
  std::vector<PlacedBlock> many;
  for (int i = 0; i < 40; ++i) ass_place_block(bottom, many);
  // Block i needs i moves of 30 units, so from index 31 on they all share top 320 - 31 x 30 =
  // -610.
  EXPECT_DOUBLE_EQ(many.back().top, many[31].top);
}

}  // namespace
}  // namespace velmora_anime::vplayer
