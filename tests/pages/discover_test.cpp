// Discover: the active-filter count, the tag browser's lists, and the chips, search and paging
// in a headless frame.

#include "page_harness.hpp"
#include "ui/pages/discover.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace velmora_anime::ui {
namespace {

using velmora_anime::testing::click_for;
using velmora_anime::testing::HeadlessUi;
using velmora_anime::testing::in_window;
using velmora_anime::testing::right_click;

TEST(DiscoverFilters, ActiveCountAndTagLists) {
  anilist::BrowseFilters f;
  EXPECT_EQ(active_filter_count(f), 0u);
  f.search = "frieren";
  f.sort_filter = "Top Rated";
  f.page = 4;
  EXPECT_EQ(active_filter_count(f), 0u);  // query, sort and page do not count
  f.format_filter = "TV";
  f.genre_in = {"Action"};
  f.tag_not_in = {"Gore", "Isekai"};
  EXPECT_EQ(active_filter_count(f), 4u);

  size_t total = 0;
  for (const TagCategory& c : tag_categories()) total += c.tags.size();
  EXPECT_EQ(total, 363u);
  EXPECT_EQ(popular_tags().size(), 60u);
  EXPECT_EQ(genre_names().size(), 19u);
  EXPECT_EQ(visible_tags(" PUNK ", "Popular"), (std::vector<std::string_view>{"Steampunk", "Cyberpunk"}));
  EXPECT_TRUE(visible_tags("zzzz", "Popular").empty());
  EXPECT_EQ(visible_tags("", "Demographic").size(), 5u);
  EXPECT_EQ(visible_tags("", "No Such Category").size(), 60u);
  f.tag_in = {"Isekai"};
  f.tag_not_in = {"Gore"};
  size_t fantasy = 0, other = 0;
  for (const TagCategory& c : tag_categories()) {
    if (c.name == "Fantasy") fantasy = category_marks(c, f);
    if (c.name == "Other Themes") other = category_marks(c, f);
  }
  EXPECT_EQ(fantasy, 1u);
  EXPECT_EQ(other, 1u);
}

TEST(DiscoverPage, ChipsSearchAndPaging) {
  HeadlessUi ui(1400, 1600);  // zoom 1: page sizes are points
  anilist::BrowseFilters f;
  DiscoverView view;
  view.filters_open = true;
  std::vector<Anime> results(3);
  for (uint32_t i = 0; i < 3; ++i) {
    results[i].id = 40 + i;
    results[i].title.english = "Result " + std::to_string(i);
  }
  DiscoverInputs in;
  in.results = results;
  in.has_next_page = true;
  auto draw = [&] { return in_window(1200, 1600, [&] { return discover_page(in, f, view); }); };
  ui.frame(draw);
  EXPECT_TRUE(ui.find("Hide Filters"));
  // Wide, the view controls run right to left from the row's end: the first one outermost.
  const auto toggle = ui.find("List view"), surprise = ui.find("Surprise Me"), filters = ui.find("Hide Filters");
  ASSERT_TRUE(toggle && surprise && filters);
  EXPECT_NEAR(toggle->max.x, 1200, 1.0f);
  EXPECT_LT(surprise->max.x, toggle->min.x);
  EXPECT_LT(filters->max.x, surprise->min.x);

  f.page = 3;
  auto search = click_for<DiscoverAction>(ui, "genre:Action", draw);
  ASSERT_TRUE(search);
  EXPECT_TRUE(std::holds_alternative<DiscoverAction::Search>(search->value));
  EXPECT_EQ(f.page, 1u);
  EXPECT_EQ(f.genre_in, (std::vector<std::string>{"Action"}));
  EXPECT_TRUE(ui.find("Filters (1)"));
  // A right click on an included genre excludes it in one step; a left click then clears it.
  right_click(ui, "genre:Action", draw);
  EXPECT_TRUE(f.genre_in.empty());
  EXPECT_EQ(f.genre_not_in, (std::vector<std::string>{"Action"}));
  click_for<DiscoverAction>(ui, "genre:Action", draw);
  EXPECT_TRUE(f.genre_not_in.empty());
  EXPECT_TRUE(f.genre_in.empty());

  auto chart = click_for<DiscoverAction>(ui, "This Season", draw);
  ASSERT_TRUE(chart);
  EXPECT_EQ(std::get<DiscoverAction::BrowseSeason>(chart->value).keyword, "this_season");
  auto next = click_for<DiscoverAction>(ui, "Next Page  →", draw);
  ASSERT_TRUE(next);
  EXPECT_EQ(std::get<DiscoverAction::SetPage>(next->value).page, 2u);
  auto open = click_for<DiscoverAction>(ui, "card:41", draw);
  ASSERT_TRUE(open);
  EXPECT_EQ(std::get<DiscoverAction::OpenDetails>(open->value).anime.id, 41u);
  auto suggestion = click_for<DiscoverAction>(ui, "Dandadan", draw);
  ASSERT_TRUE(suggestion);
  EXPECT_EQ(f.search, "Dandadan");
  EXPECT_EQ(f.sort_filter, "Relevance");

  view.grid_view = false;
  auto row = click_for<DiscoverAction>(ui, "result:42", draw);
  ASSERT_TRUE(row);
  EXPECT_EQ(std::get<DiscoverAction::OpenDetails>(row->value).anime.id, 42u);

  // Results kept while a search runs are not shown, so there is nothing to be surprised by.
  in.searching = true;
  EXPECT_FALSE(click_for<DiscoverAction>(ui, "Surprise Me", draw));
  in.searching = false;
  in.results = {};
  EXPECT_FALSE(click_for<DiscoverAction>(ui, "Surprise Me", draw));
  auto reset = click_for<DiscoverAction>(ui, "Reset All Filters", draw);
  ASSERT_TRUE(reset);
  EXPECT_TRUE(std::holds_alternative<DiscoverAction::ResetFilters>(reset->value));
}

// A neutral genre chip, the clear links and the pager buttons look the same under the pointer: only
// the pointer turns into the hand. A card's hover glow draws the player's play triangle.
TEST(DiscoverPage, HoverKeepsTheLooksAndTheCardGlowDrawsThePlayersPlayIcon) {
  HeadlessUi ui(1400, 1600);  // zoom 1: page sizes are points
  anilist::BrowseFilters f;
  f.genre_in = {"Action"};
  f.tag_in = {"Isekai"};
  DiscoverView view;
  view.filters_open = true;
  std::vector<Anime> results(1);
  results[0].id = 40;
  results[0].title.english = "Result";
  DiscoverInputs in;
  in.results = results;
  in.has_next_page = true;
  auto draw = [&] { return in_window(1200, 1600, [&] { return discover_page(in, f, view); }); };
  auto settle = [&] {
    for (int i = 0; i < 30; ++i) ui.frame(draw);
  };
  ImGuiIO& io = ImGui::GetIO();
  for (const char* label : {"genre:Drama", "Clear genres", "Clear tags", "Next Page  \u2192"}) {
    SCOPED_TRACE(label);
    ui.move_pointer_away();
    settle();
    const auto item = ui.find(label);
    ASSERT_TRUE(item);
    const auto idle = ui.colours_in(item->min, item->max);
    io.MousePos = item->center();
    settle();
    EXPECT_EQ(ui.colours_in(item->min, item->max), idle);
  }

  ImGui::GetStyle().AntiAliasedFill = false;  // the triangle's own corners, without a fringe
  ui.move_pointer_away();
  settle();
  const auto card = ui.find("card:40");
  ASSERT_TRUE(card);
  io.MousePos = ImVec2(card->min.x + 8, card->min.y + 8);
  settle();
  const float W = card->max.x - card->min.x;
  const float P = std::round((W - 12) * 224 / 166);
  const ImVec2 c((card->min.x + card->max.x) * 0.5f, card->min.y + 6 + P * 0.5f);
  ImVec2 lo(1e9f, 1e9f), hi(-1e9f, -1e9f);
  const ImDrawData* d = ImGui::GetDrawData();
  for (int l = 0; l < d->CmdListsCount; ++l) {
    for (const ImDrawVert& v : d->CmdLists[l]->VtxBuffer) {
      if ((v.col & 0x00FFFFFF) != 0x00FFFFFF || (v.col >> IM_COL32_A_SHIFT) == 0) continue;  // white, drawn
      if (std::fabs(v.pos.x - c.x) > 12 || std::fabs(v.pos.y - c.y) > 12) continue;
      lo = ImVec2(std::min(lo.x, v.pos.x), std::min(lo.y, v.pos.y));
      hi = ImVec2(std::max(hi.x, v.pos.x), std::max(hi.y, v.pos.y));
    }
  }
  // (−0.55, −0.75), (0.8, 0), (−0.55, 0.75) of the 10-point half-size.
  EXPECT_NEAR(lo.x - c.x, -5.5f, 0.01f);
  EXPECT_NEAR(hi.x - c.x, 8.0f, 0.01f);
  EXPECT_NEAR(lo.y - c.y, -7.5f, 0.01f);
  EXPECT_NEAR(hi.y - c.y, 7.5f, 0.01f);
}

}  // namespace
}  // namespace velmora_anime::ui
