// The browse pages' row pieces in a headless frame: what each shows at its widths and what a
// click on it reports.

#include "support/ui_harness.hpp"
#include "test_window.hpp"
#include "ui/remembered_state.hpp"
#include "ui/row_pieces.hpp"

#include <gtest/gtest.h>

namespace velmora_anime::ui {
namespace {

std::vector<const Anime*> pointers(const std::vector<Anime>& shows) {
  std::vector<const Anime*> out;
  for (const Anime& a : shows) out.push_back(&a);
  return out;
}

TEST(RowPieces, SectionHeaderShowsWhatFitsAndReportsItsButton) {
  testing::HeadlessUi ui(1400, 880);
  struct Case {
    float width;
    bool subtitle, count;
  };
  // The window's padding takes 32 points of the width.
  for (const Case& c : {Case{540, false, false}, Case{560, false, true}, Case{800, true, true}}) {
    int clicks = 0;
    auto draw = in_window(c.width, 600, [&] { clicks += section_header("Trending Now", "What everyone watches", 42); });
    ui.frame(draw);
    SCOPED_TRACE(c.width);
    EXPECT_TRUE(ui.find("Trending Now"));
    EXPECT_EQ(ui.find("What everyone watches").has_value(), c.subtitle);
    EXPECT_EQ(ui.find("42 titles").has_value(), c.count);
    auto button = ui.find(kViewAllText);
    ASSERT_TRUE(button);
    // The button ends at the row's right edge, the count just left of it.
    EXPECT_NEAR(button->max.x, c.width - 16, 1.0f);
    if (c.count) {
      EXPECT_LT(ui.find("42 titles")->max.x, button->min.x);
    }
    ui.click(kViewAllText, draw);
    EXPECT_EQ(clicks, 1);
    ui.move_pointer_away();
  }
}

TEST(RowPieces, CardRowReportsTheClickedShowOnce) {
  testing::HeadlessUi ui(1400, 880);
  std::vector<Anime> shows(3);
  for (uint32_t i = 0; i < 3; ++i) {
    shows[i].id = 10 + i;
    shows[i].title.english = "Show " + std::to_string(i);
  }
  const std::unordered_set<uint32_t> my_list{11};
  std::vector<std::pair<uint32_t, bool>> drawn;
  float width_seen = 0;
  bool consumed = false;
  std::optional<Anime> got;
  auto card = [&](const Anime& a, bool saved) {
    drawn.emplace_back(a.id, saved);
    width_seen = card_width();
    return click_area(*a.title.english, ImVec2(card_width(), card_height(card_width())));
  };
  auto draw = in_window(1200, 600, [&] {
    drawn.clear();
    if (auto c = card_row(pointers(shows), my_list, 300, card, consumed)) got = c;
  });
  ui.frame(draw);
  EXPECT_EQ(drawn, (std::vector<std::pair<uint32_t, bool>>{{10, false}, {11, true}, {12, false}}));
  EXPECT_EQ(width_seen, 260.0f);  // stored limited to 110..260
  auto a = ui.find("Show 0");
  auto b = ui.find("Show 1");
  ASSERT_TRUE(a && b);
  EXPECT_FLOAT_EQ(b->min.x - a->max.x, 14.0f);
  EXPECT_FLOAT_EQ(a->max.y - a->min.y, card_height(260));
  ui.click("Show 1", draw);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, shows[1]);
  got.reset();
  consumed = true;
  ui.click("Show 2", draw);
  EXPECT_FALSE(got);
}

TEST(RowPieces, CardRowDrawsOnlyTheCardsInView) {
  testing::HeadlessUi ui(1400, 880);
  std::vector<Anime> shows(500);
  for (uint32_t i = 0; i < 500; ++i) {
    shows[i].id = i + 1;
    shows[i].title.english = "Show " + std::to_string(i);
  }
  std::vector<uint32_t> drawn;
  std::optional<Anime> got;
  float scroll = 0;
  float row_end = 0;
  auto card = [&](const Anime& a, bool) {
    drawn.push_back(a.id);
    return click_area(*a.title.english, ImVec2(card_width(), card_height(card_width())));
  };
  auto draw = in_window(1000, 600, [&] {
    ImGui::SetScrollX(scroll);
    drawn.clear();
    if (auto c = card_row(pointers(shows), {}, 200, card)) got = c;
    row_end = ImGui::GetItemRectMax().x + ImGui::GetScrollX() - ImGui::GetWindowPos().x;
  }, ImGuiWindowFlags_HorizontalScrollbar);
  ui.frame(draw);
  ui.frame(draw);
  // In a window 1000 points wide with a 16-point margin: cards 1 to 5, 214 points apart.
  EXPECT_EQ(drawn, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  // The row keeps its whole width: 500 cards and 499 gaps after the margin.
  EXPECT_NEAR(row_end, 16 + 500 * 214 - 14, 0.5f);
  scroll = 214 * 100;
  ui.frame(draw);
  ui.frame(draw);
  ASSERT_FALSE(drawn.empty());
  EXPECT_EQ(drawn.front(), 101u);
  auto a = ui.find("Show 100");
  ASSERT_TRUE(a);
  EXPECT_NEAR(a->min.x, 16, 0.5f);  // in its place, as if every card before it had been drawn
  ui.click("Show 102", draw);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, 103u);
}

TEST(RowPieces, TitleBlockCutsTitlesByLayout) {
  testing::HeadlessUi ui(1400, 880);
  Anime show;
  show.id = 5;
  const std::string long_title(70, 'a');
  show.title.romaji = std::string(70, 'r');
  struct Case {
    bool narrow;
    std::string title, second;  // the cut texts expected; empty: not shown
  };
  const Case cases[] = {
      {false, std::string(59, 'a') + "…", std::string(63, 'r') + "…"},
      {true, std::string(45, 'a') + "…", ""},
  };
  for (const Case& c : cases) {
    bool facts = false;
    ui.frame(in_window(900, 600, [&] { title_block(show, long_title, c.narrow, "A quiet journey.", [&] { facts = true; }); }));
    EXPECT_TRUE(ui.find(c.title)) << c.narrow;
    EXPECT_EQ(ui.find(std::string(63, 'r') + "…").has_value(), !c.second.empty()) << c.narrow;
    EXPECT_TRUE(facts);
    // The description comes after the titles.
    auto d = ui.find("A quiet journey.");
    ASSERT_TRUE(d);
    EXPECT_GT(d->min.y, ui.find(c.title)->max.y);
  }
  // A second title equal to the display title is not repeated.
  show.title.romaji = "Frieren";
  ui.frame(in_window(900, 600, [&] { title_block(show, "Frieren", false, ""); }));
  size_t shown = 0;
  for (const auto& it : ui.items()) shown += it.label == "Frieren";
  EXPECT_EQ(shown, 1u);
}

TEST(RowPieces, ConfirmationLinePress) {
  testing::HeadlessUi ui(1400, 880);
  int presses = 0;
  auto draw = in_window(700, 600, [&] { presses += confirmation_line("Saved to your list", "Undo"); });
  ui.frame(draw);
  auto msg = ui.find("Saved to your list");
  auto button = ui.find("Undo");
  ASSERT_TRUE(msg && button);
  EXPECT_LT(msg->max.x, button->min.x);
  EXPECT_NEAR(button->max.x, 684, 1.0f);
  ui.click("Undo", draw);
  EXPECT_EQ(presses, 1);
}

}  // namespace
}  // namespace velmora_anime::ui
