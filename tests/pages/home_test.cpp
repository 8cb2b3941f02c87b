// Home and the section list: which entries and labels they choose, the strip arithmetic, the
// Continue Watching card's areas, and their actions in a headless frame.

#include "page_harness.hpp"
#include "ui/pages/home.hpp"
#include "ui/pages/section_all.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace velmora_anime::ui {
namespace {

using velmora_anime::testing::click_for;
using velmora_anime::testing::HeadlessUi;
using velmora_anime::testing::in_window;

Anime home_show(uint32_t id, std::optional<uint32_t> episodes = std::nullopt) {
  Anime a;
  a.id = id;
  a.title.english = "Show " + std::to_string(id);
  a.episodes = episodes;
  return a;
}

// The duration is fixed at 1440 seconds, the 24:00 seen in the status texts. The show's record is
// embedded with its episode count, and nullopt stands for an unknown total.
WatchProgress entry(uint32_t id, uint32_t ep, double pos, bool completed, std::optional<uint32_t> episodes = 12) {
  WatchProgress w;
  w.anime_id = id;
  w.episode = ep;
  w.position_secs = pos;
  w.duration_secs = 1440;
  w.completed = completed;
  w.anime = home_show(id, episodes);
  return w;
}

TEST(HomeChoices, ContinueWatchingKeepsTheNewestEntryPerShow) {
  // Entries run from newest to oldest, so for show 1 episode 3 is kept and the later episode 2
  // dropped.
  std::vector<WatchProgress> h{entry(1, 3, 10, false), entry(1, 2, 10, true), entry(2, 1, 5, false)};
  h.push_back(entry(3, 1, 5, false));
  h.back().anime.reset();  // old entries without the record are skipped
  for (uint32_t id = 10; id < 40; ++id) h.push_back(entry(id, 1, 5, false));
  // The result points into h, so h must be complete before this call: a push afterwards could
  // reallocate it and leave the pointers dangling.
  auto cw = continue_watching_entries(h);
  // Shows 1, 2 and 10 to 39 would qualify, but the row is cut at 12.
  ASSERT_EQ(cw.size(), 12u);
  EXPECT_EQ(cw[0], &h[0]);
  EXPECT_EQ(cw[1]->anime_id, 2u);
  EXPECT_EQ(cw[2]->anime_id, 10u);
}

TEST(HomeChoices, HeroPrimaryButton) {
  Anime a = home_show(7, 12);
  struct Case {
    std::vector<WatchProgress> history;
    bool narrow;
    const char* text;
  };
  // Three seconds in does not count as started, six does. A finished episode leads to the next
  // one, except the last of 12, which is offered again. The narrow form shortens Episode to Ep.
  const Case cases[] = {
      {{}, false, "Watch Episode 1"},
      // An older unfinished episode wins over a newest one barely started.
      {{entry(7, 4, 3, false), entry(7, 3, 600, false)}, false, "Continue Ep 3 (10:00)"},
      {{entry(7, 4, 3, false)}, false, "Watch Episode 4"},
      {{entry(7, 4, 6, false)}, false, "Continue Ep 4 (00:06)"},
      {{entry(7, 12, 0, true)}, true, "Watch Ep 12"},
      {{entry(7, 5, 0, true)}, false, "Watch Episode 6"},
      {{entry(7, 2, 3725, false)}, false, "Continue Ep 2 (62:05)"},
  };
  for (const Case& c : cases) EXPECT_EQ(hero_primary(a, c.history, c.narrow).text, c.text);
  // The action must carry the entry that the label names, episode 3, not the newest one in the
  // history.
  auto resume = hero_primary(a, std::vector{entry(7, 4, 3, false), entry(7, 3, 600, false)}, false);
  EXPECT_EQ(std::get<HomeAction::ResumeContinue>(resume.action.value).progress.episode, 3u);
}

// The arguments are the scroll offset, the visible width and the content width. Content that fits
// exactly shows neither arrow.
TEST(HomeChoices, StripArithmetic) {
  StripScroll fits = strip_scroll(0, 800, 800);
  EXPECT_FALSE(fits.left_shown);
  EXPECT_FALSE(fits.right_shown);
  StripScroll s = strip_scroll(0, 1000, 3000);
  EXPECT_TRUE(s.right_shown);
  // One step is 780 for a width of 1000. At 400 the same share would be only 312, but the step is
  // 380.
  EXPECT_FLOAT_EQ(s.right_target, 780);
  EXPECT_FLOAT_EQ(strip_scroll(0, 400, 3000).right_target, 380);
  // The furthest offset is 3000 − 1000 = 2000, so 1999 counts as the end.
  StripScroll end = strip_scroll(1999, 1000, 3000);
  EXPECT_FALSE(end.right_shown);  // within 2 px of the end
  EXPECT_TRUE(end.left_shown);
  // 1800 + 780 would be 2580 and is held at 2000; in the other direction 100 − 780 is held at 0.
  EXPECT_FLOAT_EQ(strip_scroll(1800, 1000, 3000).right_target, 2000);  // never past the end
  EXPECT_FLOAT_EQ(strip_scroll(100, 1000, 3000).left_target, 0);
}

TEST(HomeChoices, ContinueWatchingCardPieces) {
  WatchProgress zero = entry(1, 5, 65, false);
  // Without a duration there is no total to print and nothing to divide by, so the bar takes a
  // fixed 0.15.
  zero.duration_secs = 0;
  EXPECT_EQ(cw_status_line(zero), "Ep 5 • 01:05");
  EXPECT_FLOAT_EQ(cw_progress_fraction(zero), 0.15f);
  WatchProgress last = entry(1, 12, 0, true, 12);
  EXPECT_EQ(cw_status_line(last), "Ep 12 • Completed");
  // Episode 12 of 12 has no successor. With an unknown total, the next episode is still offered.
  EXPECT_FALSE(cw_next_up(last));
  EXPECT_FLOAT_EQ(cw_progress_fraction(last), 1.0f);
  EXPECT_TRUE(cw_next_up(entry(1, 3, 0, true, 12)));
  EXPECT_TRUE(cw_next_up(entry(1, 3, 0, true, std::nullopt)));
  // A position past the duration is printed as it is, 4985 seconds as 83:05, and not cut to 24:00.
  EXPECT_EQ(cw_status_line(entry(1, 2, 4985, false)), "Ep 2 • 83:05 / 24:00");
  // 10 of 1440 seconds is under one percent; the bar is raised to 0.05 so that a started episode
  // stays visible.
  EXPECT_FLOAT_EQ(cw_progress_fraction(entry(1, 2, 10, false)), 0.05f);

  ImGuiContext* ctx = ImGui::CreateContext();  // pt() reads the zoom of a context
  // These are the card's top-left and bottom-right corners, and each tested point lies inside
  // them.
  ImVec2 a(0, 0), b(300, 108);
  EXPECT_EQ(cw_hit(a, b, ImVec2(285, 20), true), CwArea::Remove);
  EXPECT_EQ(cw_hit(a, b, ImVec2(240, 20), true), CwArea::Details);
  EXPECT_EQ(cw_hit(a, b, ImVec2(250, 85), true), CwArea::NextEpisode);
  // This is the same point as above, but without the next-episode button it belongs to the card
  // body.
  EXPECT_EQ(cw_hit(a, b, ImVec2(250, 85), false), CwArea::Card);
  ImGui::DestroyContext(ctx);
}

// The inputs hold pointers to the fixture's own lists. Tests can therefore replace a list's
// contents and the page sees it, but a copied fixture would still point at the original.
struct HomeFixture {
  std::vector<Anime> trending, seasonal, airing;
  std::vector<WatchProgress> history;
  std::unordered_set<uint32_t> ids;
  HomeInputs in;
  // Deliberately past the five trending shows, so that the page has to wrap it to 2.
  size_t hero = 7;
  HomeFixture() {
    for (uint32_t i = 1; i <= 5; ++i) trending.push_back(home_show(100 + i, 12));
    seasonal.push_back(home_show(200, 24));
    airing.push_back(home_show(300));
    // Show 103 is the third trending entry, the slide that hero 7 wraps to, which gives that slide
    // its Continue button.
    history.push_back(entry(103, 2, 600, false));
    in.trending = &trending;
    in.seasonal = &seasonal;
    in.airing = &airing;
    in.history = history;
    in.my_list_ids = &ids;
    in.title_language = "English";
    in.audio_label = "Japanese (Sub)";
    in.now = 1'700'000'000;
  }
};

TEST(HomePage, HeroBackdropLayersWithoutAPicture) {
  HeadlessUi ui(1000, 600);
  ui.frame([] {
    in_window(1000, 600, [] {
      // Both picture pointers are null, so what is painted must come from the fallback layers
      // alone.
      paint_hero_backdrop(ImVec2(0, 0), ImVec2(800, 400), nullptr, nullptr, 16);
      return 0;
    });
  });
  const auto colours = ui.colours_in(ImVec2(0, 0), ImVec2(800, 400));
  auto painted = [&](Rgba c) { return std::find(colours.begin(), colours.end(), c) != colours.end(); };
  // The stand-in gradient, the dark scrims to the right and to the bottom, the accent's glow.
  for (Rgba c : {Rgba{28, 8, 18}, Rgba{8, 12, 26}, Rgba{6, 6, 9, 248}, Rgba{6, 6, 9, 70}, Rgba{6, 6, 9, 0},
                 Rgba{6, 6, 9, 250}, ACCENT.alpha(12)}) {
    EXPECT_TRUE(painted(c)) << int(c.r) << "," << int(c.g) << "," << int(c.b) << "," << int(c.a);
  }
}

TEST(HomePage, HeroSlideButtonsAndRows) {
  HeadlessUi ui(1400, 1600);  // zoom 1: page sizes are points
  HomeFixture f;
  auto draw = [&] { return in_window(1300, 1600, [&] { return home_page(f.in, f.hero); }); };
  ui.frame(draw);
  EXPECT_EQ(f.hero, 2u);  // 7 mod 5, written back
  EXPECT_TRUE(ui.find("badge:#3 TRENDING"));
  EXPECT_TRUE(ui.find("hero_poster"));  // wide: the poster is drawn

  auto resume = click_for<HomeAction>(ui, "Continue Ep 2 (10:00)", draw);
  ASSERT_TRUE(resume);
  EXPECT_TRUE(std::holds_alternative<HomeAction::ResumeContinue>(resume->value));
  auto view_all = click_for<HomeAction>(ui, "View all  ›", draw);
  ASSERT_TRUE(view_all);
  EXPECT_EQ(std::get<HomeAction::ViewAll>(view_all->value).section, kLatestUpdated);
  auto remove = click_for<HomeAction>(ui, "cw:103:2", draw);  // the card body resumes
  ASSERT_TRUE(remove);
  EXPECT_TRUE(std::holds_alternative<HomeAction::ResumeContinue>(remove->value));
  // The arrow changes the slide through the hero reference, from 2 to 3, and so returns no action.
  auto next = click_for<HomeAction>(ui, "›", draw);
  EXPECT_FALSE(next);
  EXPECT_EQ(f.hero, 3u);
  // The pager stands at the badge row's right end, right to left: "›", "‹", then the dots.
  const auto fwd = ui.find("›"), back = ui.find("‹"), dot = ui.find("hero_dot:4");
  ASSERT_TRUE(fwd && back && dot);
  // The pager ends 28 points before the scrollbar, whose width is taken from the style.
  EXPECT_NEAR(fwd->max.x, 1300 - ImGui::GetStyle().ScrollbarSize - 28, 1.0f);
  EXPECT_LT(back->max.x, fwd->min.x);
  EXPECT_LT(dot->max.x, back->min.x);
  auto open = click_for<HomeAction>(ui, "card:200", draw);
  ASSERT_TRUE(open);
  EXPECT_EQ(std::get<HomeAction::OpenDetails>(open->value).anime.id, 200u);
}

TEST(HomePage, AShowOnSeveralFeedsGetsOneCard) {
  HeadlessUi ui(1400, 1600);
  HomeFixture f;
  // Shows 102 and 104 are also trending, and 200 appears twice here and again in airing. That
  // leaves 200 as the only new card in this row and 300 in the next.
  f.seasonal = {home_show(102), home_show(200), home_show(200)};
  f.airing = {home_show(200), home_show(104), home_show(300)};
  auto draw = [&] { return in_window(1300, 1600, [&] { return home_page(f.in, f.hero); }); };
  ui.frame(draw);
  // The second frame proves that the set of shown ids starts afresh each time; if it carried over,
  // the cards would be gone now.
  ui.frame(draw);
  auto cards = [&](std::string_view label) {
    return std::count_if(ui.items().begin(), ui.items().end(), [&](const auto& it) { return it.label == label; });
  };
  for (const char* label : {"card:102", "card:104", "card:200", "card:300"}) EXPECT_EQ(cards(label), 1) << label;
  EXPECT_EQ(cards("1 titles"), 2);  // each later row counts only its own cards

  // Show 7 counts as shown already, so the limit of 1 is filled by 8, which joins the set. The
  // next call then skips both entries for 8 and returns 9, which the limit had held back.
  std::unordered_set<uint32_t> shown{7};
  std::vector<Anime> list{home_show(7), home_show(8), home_show(9), home_show(8)};
  auto taken = fresh_cards(list, shown, 1);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0], &list[1]);
  EXPECT_EQ(fresh_cards(list, shown, 5).size(), 1u);  // only 9 is new
}

TEST(HomePage, NarrowHeroSkeletonAndEmptyTrending) {
  HeadlessUi ui(1400, 1600);  // zoom 1: page sizes are points
  HomeFixture f;
  // At this width the poster is gone and the position badge appears, counted from 1: slide 2 of 5
  // reads 3/5.
  auto draw = [&] { return in_window(739, 1600, [&] { return home_page(f.in, f.hero); }); };
  ui.frame(draw);
  EXPECT_FALSE(ui.find("hero_poster"));
  EXPECT_TRUE(ui.find("Details"));
  EXPECT_TRUE(ui.find("badge:3/5"));

  f.in.feeds_loading = true;
  ui.frame(draw);
  EXPECT_TRUE(ui.find("badge:#3 TRENDING"));  // lists have items: the normal page
  // The lists become null pointers here, not empty vectors. The skeleton needs loading and nothing
  // to show together; once loading ends, the history alone still fills its row.
  f.in.trending = {};
  f.in.seasonal = {};
  f.in.airing = {};
  ui.frame(draw);
  EXPECT_TRUE(ui.items().empty());  // only the skeleton
  f.in.feeds_loading = false;
  ui.frame(draw);
  EXPECT_FALSE(ui.find("hero_poster"));
  EXPECT_TRUE(ui.find("cw:103:2"));
}

TEST(SectionPage, RanksPagerAndBack) {
  HeadlessUi ui(1400, 1600);  // zoom 1: page sizes are points
  std::vector<Anime> list;
  for (uint32_t i = 1; i <= 12; ++i) list.push_back(home_show(i));
  SectionInputs in;
  in.section = kTrending;
  in.anime = list;
  in.has_next = true;
  auto draw = [&] { return in_window(1000, 1600, [&] { return section_all_page(in); }); };
  // The page number is left at its default, the first page, so the button is drawn but a click
  // gives no action.
  auto none = click_for<SectionAction>(ui, "←  Prev Page", draw);
  EXPECT_FALSE(none);  // disabled on page 1
  auto next = click_for<SectionAction>(ui, "Next Page  →", draw);
  ASSERT_TRUE(next);
  EXPECT_EQ(std::get<SectionAction::SetPage>(next->value).page, 2u);
  auto back = click_for<SectionAction>(ui, "← Back", draw);
  ASSERT_TRUE(back);
  EXPECT_TRUE(std::holds_alternative<SectionAction::Back>(back->value));
  in.page = 2;
  in.has_next = false;
  auto prev = click_for<SectionAction>(ui, "←  Prev Page", draw);
  ASSERT_TRUE(prev);
  EXPECT_EQ(std::get<SectionAction::SetPage>(prev->value).page, 1u);
  EXPECT_FALSE(click_for<SectionAction>(ui, "Next Page  →", draw));
}

// A failed load shows no placeholders: a retry of the same page, the pager, and below 680 pt,
// where the header has none, a way back.
TEST(SectionPage, AFailedPageOffersRetryPagerAndBack) {
  HeadlessUi ui(1400, 1600);
  SectionInputs in;
  in.section = kTrending;
  in.page = 3;
  in.loading = true;
  // Loading stays true on purpose: a failure has to win over it, or the page would show
  // placeholders with no way to retry.
  in.failed = true;
  // One width lies on each side of the 680-point limit, so the way back is checked both with the
  // full header and with the compact one.
  for (float w : {1000.0f, 600.0f}) {
    auto draw = [&] { return in_window(w, 1600, [&] { return section_all_page(in); }); };
    auto retry = click_for<SectionAction>(ui, "Retry", draw);
    ASSERT_TRUE(retry) << w;
    EXPECT_EQ(std::get<SectionAction::SetPage>(retry->value).page, 3u);
    auto prev = click_for<SectionAction>(ui, "←  Prev Page", draw);
    ASSERT_TRUE(prev) << w;
    EXPECT_EQ(std::get<SectionAction::SetPage>(prev->value).page, 2u);
    auto back = click_for<SectionAction>(ui, "← Back", draw);
    ASSERT_TRUE(back) << w;
    EXPECT_TRUE(std::holds_alternative<SectionAction::Back>(back->value));
  }
  // With only loading left, the same narrow page must drop everything that the failure had added.
  in.failed = false;
  ui.frame([&] { return in_window(600, 1600, [&] { return section_all_page(in); }); });
  EXPECT_FALSE(ui.find("Retry"));
  EXPECT_FALSE(ui.find("←  Prev Page")) << "no pager while loading";
  EXPECT_FALSE(ui.find("← Back")) << "none in the compact header";
}

}  // namespace
}  // namespace velmora_anime::ui
