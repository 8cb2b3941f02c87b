// The Details page: derived counts and clamps, the episode list under its filters, tile looks and
// tooltips, the airing badge, the franchise's up-next and labels, and clicks in a headless frame.

#include "page_harness.hpp"
#include "ui/pages/details.hpp"

#include <gtest/gtest.h>

namespace velmora_anime::ui {
namespace {

using velmora_anime::testing::click_for;
using velmora_anime::testing::HeadlessUi;
using velmora_anime::testing::in_window;

// The position defaults to 0, so an entry with completed false and no position stands for an
// episode that was opened but not played.
WatchProgress details_seen(uint32_t id, uint32_t ep, bool completed, double pos = 0) {
  WatchProgress w;
  w.anime_id = id;
  w.episode = ep;
  w.completed = completed;
  w.position_secs = pos;
  return w;
}

Anime details_show(uint32_t id, std::optional<uint32_t> episodes = std::nullopt, const char* format = "TV") {
  Anime a;
  a.id = id;
  a.title.english = "Show " + std::to_string(id);
  a.episodes = episodes;
  a.format = format;
  return a;
}

// The inputs point at the fixture's own anime, so a copied Fixture would still refer to the
// original's. Tests change the members in place and then call derived().
struct Fixture {
  Anime anime = details_show(1, 120);
  std::vector<WatchProgress> history;
  std::vector<EpisodeCatalogEntry> catalogue;
  DetailsInputs in;
  Fixture() {
    in.anime = &anime;
    in.aired_count = 120;
    in.title_language = "English";
    in.audio_label = "Japanese (Sub)";
  }
  // History and catalogue are assigned again on each call, so entries pushed between two calls
  // reach the result. A test that passes in straight to the page must assign them itself.
  DetailsDerived derived() {
    in.history = history;
    in.catalogue = catalogue;
    return derive_details(in);
  }
};

TEST(DetailsDerivedValues, KnownCountAndSelection) {
  Fixture f;
  f.in.aired_count = 12;
  f.in.early_episode = 13;
  EXPECT_EQ(f.derived().known, 13u);  // an early release raises the count
  // Progress on an episode beyond the aired count raises the known count too, but only up to the
  // cap: 2500 becomes 2000.
  f.history.push_back(details_seen(1, 2500, false));
  EXPECT_EQ(f.derived().known, 2000u);
  EXPECT_EQ(clamp_selected_episode(0, 12), 1u);
  EXPECT_EQ(clamp_selected_episode(40, 12), 12u);
  // With no known episodes the upper bound would fall below 1, yet the selection still stays at 1.
  EXPECT_EQ(clamp_selected_episode(3, 0), 1u);
  Anime a = details_show(1, 12);
  EXPECT_EQ(resume_episode(a, {}), 1u);
  // Episode 4 is finished, so 5 comes next, although an unfinished 9 is also in the history. After
  // 12 of 12 the result stays 12 instead of going past the end, and entries of another show or for
  // episode 0 leave it at 1.
  EXPECT_EQ(resume_episode(a, std::vector{details_seen(1, 4, true), details_seen(1, 9, false)}), 5u);
  EXPECT_EQ(resume_episode(a, std::vector{details_seen(1, 12, true)}), 12u);
  EXPECT_EQ(resume_episode(a, std::vector{details_seen(2, 7, false), details_seen(1, 0, false)}), 1u);
}

TEST(DetailsDerivedValues, PrimaryLabelAndAiringBadge) {
  Fixture f;
  // A position must exceed 5 seconds to count as started: 5.0 still says Stream, 5.5 says
  // Continue. Minutes do not roll over into hours, so 3725 seconds read 62:05.
  f.history = {details_seen(1, 3, false, 5.0), details_seen(1, 4, false, 5.5), details_seen(1, 5, false, 3725)};
  DetailsDerived d = f.derived();
  EXPECT_EQ(details_primary_label(3, d), "Stream Episode 3");
  EXPECT_EQ(details_primary_label(4, d), "Continue Ep 4 (00:05)");
  EXPECT_EQ(details_primary_label(5, d), "Continue Ep 5 (62:05)");

  const int64_t now = 1'000'000;
  Anime a = details_show(1);
  // An early episode of 0 means there is none, and without a next airing either there is no badge
  // at all.
  EXPECT_EQ(airing_badge(a, 12, 0, now), std::nullopt);
  EXPECT_EQ(airing_badge(a, 12, 13, now)->text, "Ep 13 Dropped Early");
  // The first element is a written-out pair because it fixes the type that the braced ones after
  // it convert to. The two largest units are shown, and zero seconds left already counts as
  // dropped.
  for (auto [left, text] : {std::pair{3600, "Next Ep 8 in 1h 0m"}, {86400, "Next Ep 8 in 1d 0h"}, {59, "Next Ep 8 in 0m 59s"},
                            {0, "Ep 8 Just Dropped"}}) {
    a.next_airing = AiringSchedule{8, now + left, 0};
    EXPECT_EQ(airing_badge(a, 7, 0, now)->text, text);
  }
}

TEST(EpisodeList, PagesFiltersAndSearch) {
  Fixture f;
  f.catalogue = {{7, "The Wind Rises", {}, false, false}, {8, std::nullopt, {}, true, false}};
  for (uint32_t ep = 1; ep <= 120; ++ep) {
    // Episode 60 is the one left unwatched, which the unwatched filter below has to find.
    if (ep != 60) f.history.push_back(details_seen(1, ep, true));
  }
  DetailsDerived d = f.derived();
  DetailsViewState v;
  EXPECT_EQ(page_count(50), 1u);
  EXPECT_EQ(page_count(51), 2u);
  EXPECT_EQ(episode_list(d, v).size(), 50u);
  // Pages are counted from 0 and hold 50 episodes, so page 2 starts at 101 and ends early at 120.
  v.episode_page = 2;
  auto last = episode_list(d, v);
  EXPECT_EQ(last.front(), 101u);
  EXPECT_EQ(last.back(), 120u);
  v.episode_page = 9;  // no such page: the first
  EXPECT_EQ(episode_list(d, v).front(), 1u);

  // The search text is trimmed and matched anywhere in the number. The sum below counts 1, then
  // 10–19, then 21 to 91 in steps of ten, then 100–119, then 120: 40 in all.
  v.episode_filter = " 1 ";
  auto ones = episode_list(d, v);  // spans every page
  EXPECT_EQ(ones.size(), 1u + 10 + 8 + 20 + 1);
  EXPECT_EQ(ones.back(), 120u);
  // Text is compared with the catalogue titles without regard to case, so only episode 7 matches.
  v.episode_filter = "WIND";
  EXPECT_EQ(episode_list(d, v), (std::vector<uint32_t>{7}));
  v.episode_filter.clear();

  v.unwatched_only = true;
  // Page 1 holds 51–100, which includes the unwatched episode 60.
  v.episode_page = 1;
  EXPECT_EQ(episode_list(d, v), (std::vector<uint32_t>{60}));
  v.unwatched_only = false;
  v.episode_page = 0;
  v.hide_filler = true;
  v.newest_first = true;
  // The page is cut before filler is hidden and the order reversed: page 0 is 1–50, losing episode
  // 8 leaves 49, and the newest of them is 50, not 120.
  auto list = episode_list(d, v);
  EXPECT_EQ(list.size(), 49u);
  EXPECT_EQ(list.front(), 50u);
  EXPECT_EQ(std::count(list.begin(), list.end(), 8u), 0);
}

TEST(EpisodeTiles, LooksAndTooltips) {
  Fixture f;
  f.in.aired_count = 12;
  f.in.early_episode = 13;
  // The last two flags mark filler and recap: 4 is filler, 5 is a recap.
  f.catalogue = {{2, "Start", {}, false, false}, {4, std::nullopt, {}, true, false}, {5, std::nullopt, {}, false, true}};
  f.history = {details_seen(1, 3, true), details_seen(1, 4, true), details_seen(1, 6, false, 65)};
  DetailsDerived d = f.derived();
  const Anime& a = f.anime;
  EXPECT_TRUE(early_episode(13, a, 12, 13, 0));
  EXPECT_FALSE(early_episode(12, a, 12, 13, 0));

  // These checks pin the order in which the looks win. Episode 3 is both selected and watched, and
  // selection decides; a watched filler keeps the warning border.
  EXPECT_EQ(tile_style(3, 3, d, false).fill, ACCENT);  // selected first
  EXPECT_EQ(tile_style(3, 1, d, false).fill, SUCCESS_FILL);
  EXPECT_EQ(tile_style(4, 1, d, false).border, WARN);  // watched filler
  EXPECT_EQ(tile_style(13, 1, d, true).text, (Rgba{250, 204, 21}));
  EXPECT_FLOAT_EQ(tile_style(13, 1, d, true).border_width, 1.2f);
  EXPECT_EQ(tile_style(6, 1, d, false).fill, BG_HOVER);  // in progress
  EXPECT_EQ(tile_style(6, 1, d, false).text, LINK);
  EXPECT_EQ(tile_style(5, 1, d, false).text, (Rgba{167, 139, 250}));  // recap

  // The derived values must be built again after the history changes. A watched early release then
  // takes the watched fill but keeps its yellow border.
  f.history.push_back(details_seen(1, 13, true));
  d = f.derived();
  TileStyle early_watched = tile_style(13, 1, d, true);
  EXPECT_EQ(early_watched.fill, SUCCESS_FILL);
  EXPECT_EQ(early_watched.border, (Rgba{250, 204, 21}));

  EXPECT_EQ(tile_text(4, d), "Ep 4 F");
  EXPECT_EQ(tile_text(5, d), "Ep 5 R");
  EXPECT_EQ(tile_text(6, d), "Ep 6 •");
  // A title replaces the generic wording, and an unfinished episode gives its resume time, 65
  // seconds as 01:05. A plain episode has no tooltip.
  EXPECT_EQ(tile_tooltip(2, d, false), "Ep 2: Start");
  EXPECT_EQ(tile_tooltip(13, d, true), "Episode 13 [EARLY RELEASE] — dropped ahead of official schedule");
  EXPECT_EQ(tile_tooltip(4, d, false), "Episode 4 [FILLER]");
  EXPECT_EQ(tile_tooltip(6, d, false), "Resume at 01:05");
  EXPECT_EQ(tile_tooltip(7, d, false), std::nullopt);
  // Marking a range is offered only past episode 1, where it covers more than the single mark
  // does.
  EXPECT_EQ(episode_menu(1, false), (std::vector<std::string>{"Mark Watched", "Stream Now", "Find Sources"}));
  EXPECT_EQ(episode_menu(4, true),
            (std::vector<std::string>{"Mark Unwatched", "Mark Ep 1–4 Watched", "Stream Now", "Find Sources"}));
}

anilist::FranchiseEntry main_entry(Anime a) { return {std::move(a), "SEASON", 0, 0}; }

TEST(Franchise, UpNextStatesAndLabels) {
  Anime s1 = details_show(10, 12), movie = details_show(11, 1, "MOVIE"), s2 = details_show(12, 4), ona = details_show(13, 13, "ONA");
  anilist::FranchiseOrder f{{main_entry(s1), main_entry(movie), main_entry(s2), main_entry(ona)}, {}};
  // Season numbers do not follow the format: the four-episode TV entry gets none, while the
  // thirteen-episode ONA becomes Season 2.
  EXPECT_EQ(main_entry_labels(f), (std::vector<std::string>{"Season 1", "Movie", "TV", "Season 2"}));
  EXPECT_EQ(franchise_counts_line(f), "4 main • 0 extras");
  f.extra.push_back({details_show(20, 1, "OVA"), "SIDE_STORY", 10, 0});
  EXPECT_EQ(franchise_counts_line(f), "4 main • 1 extra");

  WatchSummaryMap none;
  EXPECT_EQ(up_next_index(f, 99, none), std::nullopt);  // current not in main, nothing started
  EXPECT_EQ(up_next_index(f, 13, none), std::nullopt);  // current is last
  // Row 3 is the show being viewed, id 13, and that gives state 0.
  EXPECT_EQ(main_row_state(f, 3, 13, std::nullopt, none), 0);

  // The status is set on the entry inside f, because main_entry took its own copy and changing
  // movie would have no effect here.
  f.main[1].anime.status = "NOT_YET_RELEASED";
  auto up = up_next_index(f, 10, none);
  EXPECT_EQ(up, 2u);  // the unreleased movie is skipped
  EXPECT_EQ(main_row_state(f, 1, 10, up, none), 5);
  EXPECT_EQ(map_detail_line("Movie", f.main[1].anime, 5, 60), "Movie • 1 ep • UPCOMING");
  EXPECT_EQ(map_detail_line("TV", f.main[2].anime, 3, 60), "TV • 4 ep • UP NEXT");

  // All four episodes of show 12 are completed, which makes its row fully watched rather than
  // merely started.
  WatchSummaryMap s = watch_summaries(std::vector{details_seen(12, 1, true), details_seen(12, 2, true), details_seen(12, 3, true), details_seen(12, 4, true)});
  EXPECT_EQ(main_row_state(f, 2, 99, std::nullopt, s), 1);  // fully watched
  // Show 99 is not in the order, so the search starts from the last entry with progress, index 2,
  // and yields 3.
  EXPECT_EQ(up_next_index(f, 99, s), 3u);                     // after the last started entry
  EXPECT_EQ(extra_row_state(f.extra[0].anime, 99, s), 4);
  // The limit counts characters and includes the ellipsis: the shortened text is exactly 12 long.
  EXPECT_EQ(map_detail_line("Season 1", s1, 0, 12), "Season 1 • …");
}

TEST(DetailsPage, ButtonsTilesAndContextMenu) {
  HeadlessUi ui(1400, 1600);  // zoom 1: page sizes are points
  Fixture f;
  f.anime.episodes = 12;
  f.in.aired_count = 12;
  f.history = {details_seen(1, 3, false, 600)};
  // The page receives the inputs directly and derived() is not called here, so the history has to
  // be assigned by hand.
  f.in.history = f.history;
  anilist::FranchiseOrder order{{main_entry(f.anime), main_entry(details_show(2, 12))}, {}};
  f.in.franchise = &order;
  uint32_t selected = 3;
  DetailsViewState view;
  // The page writes the selection back through selected, which is why a later check can read it
  // without any action being returned.
  auto draw = [&] { return in_window(1100, 1600, [&] { return details_page(f.in, selected, view); }); };

  auto play = click_for<DetailsAction>(ui, "Continue Ep 3 (10:00)", draw);
  ASSERT_TRUE(play);
  EXPECT_EQ(std::get<DetailsAction::PlayEpisode>(play->value).episode, 3u);
  EXPECT_TRUE(ui.find("map:2"));  // wider than 980: the watch-order column
  // The range ends at the selected episode, so this must come before the click on episode 7 moves
  // the selection.
  auto mark = click_for<DetailsAction>(ui, "Mark 1–3 Watched", draw);
  ASSERT_TRUE(mark);
  EXPECT_EQ(std::get<DetailsAction::MarkUpTo>(mark->value).episode, 3u);
  EXPECT_FALSE(click_for<DetailsAction>(ui, "ep:7", draw));  // a click only selects
  EXPECT_EQ(selected, 7u);
  auto related = click_for<DetailsAction>(ui, "card:2", draw);
  ASSERT_TRUE(related);
  EXPECT_EQ(std::get<DetailsAction::OpenRelated>(related->value).anime.id, 2u);

  auto back = click_for<DetailsAction>(ui, "←  Back", draw);
  ASSERT_TRUE(back);
  EXPECT_TRUE(std::holds_alternative<DetailsAction::Back>(back->value));
}

// The watch order's timeline is 2 points wide at any zoom, like the rest of its row.
TEST(DetailsPage, TheTimelineScalesWithTheZoom) {
  HeadlessUi ui(3840, 2160);  // zoom 1.45
  Fixture f;
  anilist::FranchiseOrder order{{main_entry(f.anime), main_entry(details_show(2, 12)), main_entry(details_show(3, 12))}, {}};
  f.in.franchise = &order;
  uint32_t selected = 1;
  DetailsViewState view;
  auto draw = [&] { return in_window(2000, 2160, [&] { return details_page(f.in, selected, view); }); };
  ui.frame(draw);
  ui.frame(draw);
  const auto row = ui.find("map:2");
  ASSERT_TRUE(row);
  // The bounds start inverted. If no vertex matched, the width would come out hugely negative and
  // the check would fail instead of passing by accident.
  float lo = 1e9f, hi = -1e9f;
  const ImDrawData* d = ImGui::GetDrawData();
  for (int l = 0; l < d->CmdListsCount; ++l) {
    for (const ImDrawVert& v : d->CmdLists[l]->VtxBuffer) {
      // The line has no label to look up, so its vertices are found by colour within the row's
      // height. The next test keeps to the leftmost 30 points, away from other hairlines in the
      // row.
      if (v.col != HAIRLINE.u32() || v.pos.y < row->min.y || v.pos.y > row->max.y) continue;
      if (v.pos.x < row->min.x || v.pos.x > row->min.x + pt(30)) continue;
      lo = std::min(lo, v.pos.x);
      hi = std::max(hi, v.pos.x);
    }
  }
  // Both width and centre are checked, as a line could scale correctly and still sit off its
  // 16-point axis.
  EXPECT_NEAR(hi - lo, pt(2), 0.01f);
  EXPECT_NEAR((hi + lo) * 0.5f, row->min.x + pt(16), 0.01f);
}

TEST(DetailsPage, NarrowTapSelectsThenPlays) {
  HeadlessUi ui(1400, 1600);  // zoom 1: page sizes are points
  Fixture f;
  f.in.aired_count = 12;
  uint32_t selected = 1;
  DetailsViewState view;
  auto draw = [&] { return in_window(679, 1600, [&] { return details_page(f.in, selected, view); }); };
  ui.frame(draw);
  EXPECT_FALSE(ui.find("←  Back"));
  // The first tap on an unselected tile only moves the selection and returns no action; the same
  // tap on the selected tile then plays it.
  EXPECT_FALSE(click_for<DetailsAction>(ui, "ep:4", draw));
  EXPECT_EQ(selected, 4u);
  auto play = click_for<DetailsAction>(ui, "ep:4", draw);
  ASSERT_TRUE(play);
  EXPECT_EQ(std::get<DetailsAction::PlayEpisode>(play->value).episode, 4u);
}

}  // namespace
}  // namespace velmora_anime::ui
