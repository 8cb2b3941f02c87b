// The pieces drawn inside the overlays and the Player page's video area: palette rows under the
// pointer, release-notes cards, the status close button and the waiting panel.

#include "support/ui_harness.hpp"
#include "test_window.hpp"
#include "ui/palette_overlay.hpp"
#include "ui/player_area.hpp"
#include "ui/shell.hpp"
#include "ui/update_notices.hpp"
#include "ui/widget_memory.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace velmora_anime::ui {
namespace {

TEST(OverlayPieces, PaletteRowsFollowAMovingPointerButNotARestingOne) {
  testing::HeadlessUi ui(1400, 880);
  std::vector<PaletteEntry> entries(3);
  entries[0].title = "Go to Home";
  entries[1].title = "Go to Settings";
  entries[2].title = "Go to Player";
  size_t selected = 1;
  std::optional<size_t> activated;
  auto draw = in_window(500, 700, [&] { palette_entry_rows(entries, selected, activated); });
  ui.move_pointer_away();
  ui.frame(draw);
  auto home = ui.find("Go to Home");
  auto settings = ui.find("Go to Settings");
  ASSERT_TRUE(home && settings);
  EXPECT_FLOAT_EQ(settings->max.y - settings->min.y, 36.0f);
  // Moving onto the first row selects it; from the next frame on it is painted selected with the rose tag.
  ImGui::GetIO().MousePos = home->center();
  ui.frame(draw);
  EXPECT_EQ(selected, 0u);
  ui.frame(draw);
  auto has = [](const std::vector<Rgba>& cs, Rgba c) { return std::find(cs.begin(), cs.end(), c) != cs.end(); };
  EXPECT_TRUE(has(ui.colours_in(home->min, home->max), ACCENT_WASH));
  EXPECT_FALSE(has(ui.colours_in(settings->min, settings->max), ACCENT_WASH));
  size_t rose = 0;
  for (const auto& it : ui.items()) rose += it.label == "tag:VIEW:selected";
  EXPECT_EQ(rose, 1u);
  EXPECT_LT(ui.find("tag:VIEW:selected")->max.y, home->max.y + 0.5f);
  // The arrows then choose the second row while the pointer rests on the first: the choice holds, and the
  // resting row is only raised.
  selected = 1;
  ui.frame(draw);
  ui.frame(draw);
  EXPECT_EQ(selected, 1u);
  EXPECT_TRUE(has(ui.colours_in(home->min, home->max), BG_RAISED));
  EXPECT_TRUE(has(ui.colours_in(settings->min, settings->max), ACCENT_WASH));
  EXPECT_FALSE(activated);
  ui.click("Go to Player", draw);
  EXPECT_EQ(activated, 2u);
  EXPECT_EQ(selected, 2u);
}

TEST(OverlayPieces, TheShortcutSheetsScrollAreaIsNoHigherThanItsRows) {
  struct Case {
    float w, h;
    bool fits;  // the rows need less than the limit
  };
  // 1400 x 1400: a limit of 580 points, the two columns need a little less; 700 x 500 (875 x 625 points at
  // zoom 0.8): a limit of 485, the one column needs more and scrolls.
  for (const Case& c : {Case{1400, 1400, true}, Case{700, 500, false}}) {
    SCOPED_TRACE(c.w);
    testing::HeadlessUi ui(c.w, c.h);
    OverlayState o;
    o.sheet_open = true;
    auto draw = [&] { shortcuts_overlay(o); };
    for (int i = 0; i < 3; ++i) ui.frame(draw);
    auto area = ui.find("shortcuts_scroll");
    ASSERT_TRUE(area);
    const float limit = pt(std::clamp(screen_points().y - 140.0f, 240.0f, 580.0f));
    const float height = area->max.y - area->min.y;
    if (c.fits) {
      EXPECT_LT(height, limit - 0.5f);
      // The left column's last row is inside: nothing scrolls.
      auto last = ui.find("badge:F / Ctrl+M");
      ASSERT_TRUE(last);
      EXPECT_LE(last->max.y, area->max.y + 0.5f);
    } else {
      EXPECT_NEAR(height, limit, 0.5f);
    }
  }
}

TEST(OverlayPieces, ReleaseNotesCardsHoldABadgeRowAndBulletedLines) {
  EXPECT_EQ(release_cards(400, false).margin, 14.0f);
  EXPECT_EQ(release_cards(400, false).inner_width, 358.0f);
  EXPECT_EQ(release_cards(400, true).margin, 10.0f);
  EXPECT_EQ(release_cards(400, true).inner_width, 366.0f);
  EXPECT_EQ(release_cards(150, true).inner_width, 180.0f);

  testing::HeadlessUi ui(1400, 880);
  const Release release{"9.9.9", "2026-01-01", "Test",
                        {{"Fixes", {"one", "two", "A line long enough to wrap once the card's text column ends."}},
                         {"New", {"four"}}}};
  const std::string_view long_line = release.sections[0].lines[2];
  auto has = [](const std::vector<Rgba>& cs, Rgba c) { return std::find(cs.begin(), cs.end(), c) != cs.end(); };
  float line_height[2] = {};
  for (bool narrow : {false, true}) {
    SCOPED_TRACE(narrow);
    const ReleaseCards cards = release_cards(300, narrow);
    ui.frame(in_window(600, 700, [&] { release_notes_sections(300, release, cards.margin, cards.inner_width, narrow); }));
    auto card = ui.find("notes_card:Fixes"), next = ui.find("notes_card:New");
    auto name = ui.find("badge:Fixes"), count = ui.find("badge:3 changes");
    auto one = ui.find("one"), two = ui.find("two"), wrapped = ui.find(long_line);
    auto dot_one = ui.find("bullet:one"), dot_two = ui.find("bullet:two");
    ASSERT_TRUE(card && next && name && count && one && two && wrapped && dot_one && dot_two);
    EXPECT_TRUE(ui.find("badge:1 changes"));
    // The card: the inner width plus its padding on both sides, the badges inside the padding, in one row.
    EXPECT_FLOAT_EQ(card->max.x - card->min.x, cards.inner_width + 2 * cards.margin);
    EXPECT_FLOAT_EQ(name->min.x - card->min.x, cards.margin);
    EXPECT_FLOAT_EQ(name->min.y - card->min.y, cards.margin);
    EXPECT_FLOAT_EQ(count->min.x, name->max.x + 6);
    EXPECT_FLOAT_EQ(count->min.y, name->min.y);
    // 8 points under the badges the first bullet; its line 6 points to its right, both on the row's top.
    EXPECT_FLOAT_EQ(dot_one->min.y - count->max.y, 8.0f);
    EXPECT_FLOAT_EQ(dot_one->min.x, name->min.x);
    EXPECT_FLOAT_EQ(one->min.x, dot_one->max.x + 6);
    EXPECT_FLOAT_EQ(one->min.y, dot_one->min.y);
    EXPECT_NEAR(dot_two->min.y - std::max(dot_one->max.y, one->max.y), 4.0f, 0.51f);
    // The long line wraps at the inner width less 18.
    EXPECT_GT(wrapped->max.y - wrapped->min.y, 1.5f * (one->max.y - one->min.y));
    EXPECT_LE(wrapped->max.x - wrapped->min.x, cards.inner_width - 18);
    EXPECT_GT(wrapped->max.x - wrapped->min.x, cards.inner_width - 18 - 60);
    // The last row's 4 points and the padding close the card; 10 points to the next one.
    EXPECT_NEAR(card->max.y - wrapped->max.y, 4 + cards.margin, 0.51f);
    EXPECT_FLOAT_EQ(next->min.y - card->max.y, 10.0f);
    // The colours: the card's raised fill and hairline, the rose name, the faint count, the sky-blue bullet.
    const auto card_colours = ui.colours_in(card->min, card->max);
    EXPECT_TRUE(has(card_colours, BG_RAISED));
    EXPECT_TRUE(has(card_colours, HAIRLINE));
    EXPECT_TRUE(has(ui.colours_in(name->min, name->max), ACCENT_WASH));
    EXPECT_TRUE(has(ui.colours_in(name->min, name->max), ACCENT_LIGHT));
    EXPECT_TRUE(has(ui.colours_in(count->min, count->max), BG_SURFACE));
    EXPECT_TRUE(has(ui.colours_in(count->min, count->max), TEXT_FAINT));
    EXPECT_TRUE(has(ui.colours_in(dot_one->min, dot_one->max), LINK));
    line_height[narrow] = one->max.y - one->min.y;
  }
  // The narrow layout's lines are set smaller.
  EXPECT_LT(line_height[1], line_height[0]);
}

TEST(OverlayPieces, StatusCloseButtonSize) {
  testing::HeadlessUi ui(1400, 880);
  Response r;
  ui.frame(in_window(300, 700, [&] { r = status_message_close(); }));
  EXPECT_FLOAT_EQ(r.max.x - r.min.x, 22.0f);
  EXPECT_FLOAT_EQ(r.max.y - r.min.y, 22.0f);
}

TEST(OverlayPieces, PlayerVideoArea) {
  EXPECT_FLOAT_EQ(player_video_area_height(1000, 800), 562.5f);
  EXPECT_FLOAT_EQ(player_video_area_height(1000, 500), 370.0f);
  EXPECT_FLOAT_EQ(player_video_area_height(1000, 100), 240.0f);
  std::vector<int> alphas;
  for (int i = 0; i < 8; ++i) alphas.push_back(waiting_dot_alpha(i));
  EXPECT_EQ(alphas, (std::vector<int>{27, 55, 82, 110, 137, 165, 192, 220}));

  testing::HeadlessUi ui(1400, 880);
  bool overlay = false;
  bool session = false;
  auto draw = in_window(800, 700, [&] {
    player_video_area(session, true, "Finding sources…", [&](ImVec2, ImVec2) { overlay = true; });
  });
  ui.frame(draw);
  EXPECT_FALSE(overlay);
  EXPECT_TRUE(ui.find("Finding sources…"));
  EXPECT_TRUE(take_repaint_request().after_seconds.has_value());
  session = true;
  ui.frame(draw);
  EXPECT_TRUE(overlay);
  EXPECT_FALSE(ui.find("Finding sources…"));

  // The player's controls lie on the area and take the pointer's clicks.
  int clicks = 0;
  auto with_button = in_window(800, 700, [&] {
    player_video_area(true, false, "", [&](ImVec2 min, ImVec2) {
      ImGui::SetCursorScreenPos({min.x + 20, min.y + 20});
      if (ImGui::Button("seek", {80, 20})) ++clicks;
      probe_item("seek", ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    });
  });
  ui.frame(with_button);
  ui.click("seek", with_button);
  EXPECT_EQ(clicks, 1);
}

}  // namespace
}  // namespace velmora_anime::ui
