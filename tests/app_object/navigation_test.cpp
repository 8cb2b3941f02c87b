#include "app/navigation.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app_fakes.hpp"

namespace app_test {
namespace {

std::string name(const Page& p) {
  switch (p.kind) {
    case Page::Kind::Home: return "home";
    case Page::Kind::SectionAll: return "section" + std::to_string(p.section);
    case Page::Kind::Discover: return "discover";
    case Page::Kind::Calendar: return "calendar";
    case Page::Kind::MyList: return "mylist";
    case Page::Kind::Details: return "details" + std::to_string(p.anime->id);
    case Page::Kind::Player: return "player";
    case Page::Kind::Settings: return "settings";
  }
  return "?";
}

std::string names(const std::vector<Page>& pages) {
  std::string out;
  for (const auto& p : pages) out += (out.empty() ? "" : ",") + name(p);
  return out;
}

// One step of a navigation sequence and the state after it.
struct Step {
  const char* what;
  std::function<void(Navigation&)> act;
  const char* current;
  const char* back;
  const char* forward;
};

TEST(Navigation, SequencesOfPageChanges) {
  const std::vector<Step> steps = {
      {"to discover", [](Navigation& n) { n.navigate_to(Page::of(Page::Kind::Discover)); }, "discover", "home", ""},
      {"discover again records nothing", [](Navigation& n) { n.navigate_to(Page::of(Page::Kind::Discover)); }, "discover", "home", ""},
      {"section 1", [](Navigation& n) { n.navigate_to(Page::section_all(1)); }, "section1", "home,discover", ""},
      {"another section replaces it", [](Navigation& n) { n.navigate_to(Page::section_all(3)); }, "section3", "home,discover", ""},
      {"details A", [](Navigation& n) { n.navigate_to(Page::details(show(7))); }, "details7", "home,discover,section3", ""},
      {"details A again changes nothing", [](Navigation& n) { n.navigate_to(Page::details(show(7))); }, "details7", "home,discover,section3", ""},
      {"details B pushes A", [](Navigation& n) { n.navigate_to(Page::details(show(8))); }, "details8", "home,discover,section3,details7", ""},
      {"back", [](Navigation& n) { EXPECT_TRUE(n.navigate_back()); }, "details7", "home,discover,section3", "details8"},
      {"back", [](Navigation& n) { EXPECT_TRUE(n.navigate_back()); }, "section3", "home,discover", "details8,details7"},
      {"forward", [](Navigation& n) { n.navigate_forward(); }, "details7", "home,discover,section3", "details8"},
      {"a recorded change empties forward", [](Navigation& n) { n.navigate_to(Page::of(Page::Kind::Player)); }, "player", "home,discover,section3,details7", ""},
      {"forward with nothing to go to", [](Navigation& n) { n.navigate_forward(); }, "player", "home,discover,section3,details7", ""},
  };
  Navigation nav;
  for (const auto& s : steps) {
    s.act(nav);
    EXPECT_EQ(name(nav.current()), s.current) << s.what;
    EXPECT_EQ(names(nav.back_stack()), s.back) << s.what;
    EXPECT_EQ(names(nav.forward_stack()), s.forward) << s.what;
  }
}

TEST(Navigation, BackListKeepsFortyAndReturnPageServesOnce) {
  Navigation nav;
  for (uint32_t i = 1; i <= 41; ++i) nav.navigate_to(Page::details(show(i)));
  ASSERT_EQ(nav.back_stack().size(), 40u);
  EXPECT_EQ(name(nav.back_stack().front()), "details1") << "home, the first page, was dropped";

  Navigation fresh;
  fresh.open_anime_details(show(5), Page::of(Page::Kind::MyList));
  // The origin is on the back list and is the return page as well, which serves once more.
  EXPECT_TRUE(fresh.navigate_back());
  EXPECT_EQ(name(fresh.current()), "mylist");
  EXPECT_TRUE(fresh.navigate_back()) << "the return page";
  EXPECT_EQ(name(fresh.current()), "mylist");
  EXPECT_FALSE(fresh.navigate_back());
  fresh.back_or_home();
  EXPECT_EQ(name(fresh.current()), "home");
}

TEST(Navigation, KeysCloseOverlaysBeforeGoingBack) {
  Rig rig;
  App& app = *rig.app;
  app.navigate_to(Page::of(Page::Kind::Settings));
  FrameInput f;
  f.keys.ctrl_k = true;
  rig.frame(f);
  ASSERT_TRUE(app.palette_open);
  f.keys = {};
  f.keys.back = true;
  rig.frame(f);
  EXPECT_FALSE(app.palette_open);
  EXPECT_EQ(name(app.nav.current()), "settings") << "Alt+Left with the palette open only closes it";
  rig.frame(f);
  EXPECT_EQ(name(app.nav.current()), "home");
  f.keys = {};
  f.keys.forward = true;
  rig.frame(f);
  EXPECT_EQ(name(app.nav.current()), "settings");

  f.keys = {};
  f.keys.slash = true;
  f.keys.text_field_focused = true;
  rig.frame(f);
  EXPECT_EQ(name(app.nav.current()), "settings") << "'/' typed into a text field";
  f.keys.text_field_focused = false;
  rig.frame(f);
  EXPECT_EQ(name(app.nav.current()), "discover");
  EXPECT_TRUE(app.search_focus_request);
  EXPECT_EQ(rig.log->count("search"), 1u);
}

TEST(Navigation, EscapeLeavesFullscreenBeforeLeavingThePage) {
  Rig rig;
  App& app = *rig.app;
  app.navigate_to(Page::details(show(2)));
  FrameInput f;
  f.keys.f = true;
  rig.frame(f);
  ASSERT_TRUE(app.player.fullscreen);
  f.keys = {};
  f.keys.escape = true;
  rig.frame(f);
  EXPECT_FALSE(app.player.fullscreen);
  EXPECT_EQ(name(app.nav.current()), "details2") << "the first Escape only leaves fullscreen";
  EXPECT_EQ(rig.log->count("fullscreen true"), 1u);
  EXPECT_EQ(rig.log->count("fullscreen false"), 1u);
  rig.frame(f);
  EXPECT_EQ(name(app.nav.current()), "home");
}

}  // namespace
}  // namespace app_test

namespace app_test {
namespace {

TEST(Details, OfferedEpisodeTable) {
  struct Case {
    uint32_t watched;  // 0: no history
    bool completed;
    std::optional<uint32_t> count;
    uint32_t offered;
    uint64_t page;
  };
  const std::vector<Case> cases = {
      {0, false, 12, 1, 0},  {12, true, 12, 12, 0},   {12, true, 24, 13, 0},
      {51, false, {}, 51, 1}, {0, false, 0, 1, 0},     {50, true, {}, 51, 1},
  };
  for (const auto& c : cases) {
    AppStartData data;
    if (c.watched) data.history = {WatchProgress{3, c.watched, 100, 1400, c.completed, 0, std::nullopt, std::nullopt}};
    Rig rig({}, std::move(data));
    Anime a = show(3);
    a.episodes = c.count;
    rig.app->details_view_text = "old";
    rig.app->open_anime_details(a, Page::of(Page::Kind::MyList));
    EXPECT_EQ(rig.app->details_next_episode, c.offered) << c.watched << " completed=" << c.completed;
    EXPECT_EQ(rig.app->details_episode_page, c.page) << c.watched;
    EXPECT_TRUE(rig.app->details_view_text.empty());
    EXPECT_EQ(rig.app->nav.current().details_id(), 3u);
    EXPECT_EQ(rig.app->nav.return_page()->kind, Page::Kind::MyList);
  }
}

TEST(Details, OpeningStartsItsTasksOnce) {
  AppConfig config;
  config.anilist_token = " tok ";
  Rig rig(config);
  App& app = *rig.app;
  const int64_t t = 1'763'000'000;
  Anime a = show(9);
  a.status = "RELEASING";
  a.episodes = 24;
  a.cover_image = "https://img/c.jpg";
  a.banner_image = "https://img/b.jpg";
  a.next_airing = AiringSchedule{6, t + 3 * 86400, 3 * 86400};  // five aired, the sixth in three days
  rig.log->clear();
  app.open_anime_details(a, Page::home());
  app.open_anime_details(a, Page::home());  // a second quick open
  rig.settle();
  EXPECT_EQ(rig.log->count("cover https://img/c.jpg 240"), 1u);
  EXPECT_EQ(rig.log->count("cover https://img/b.jpg 960"), 1u);
  EXPECT_EQ(rig.log->count("details 9 true"), 1u) << "one refresh per show at a time";
  EXPECT_EQ(rig.log->count("probe 9 ep 6 count 24 bounded=false"), 1u) << "a forced probe, once while in flight";
  EXPECT_EQ(rig.log->count("prewarm 9 ep 1 gen 1/2"), 1u);
  EXPECT_EQ(rig.log->count("prewarm 9 ep 1 gen 2/2"), 1u) << "the newer prewarm supersedes the older";
  EXPECT_EQ(rig.log->count("franchise 9"), 2u);
  EXPECT_EQ(rig.log->count("load list entry tok 9"), 2u);

  // Nothing aired yet: no prewarm. Franchise known: not fetched again. No token: no list entry.
  Anime b = show(10);
  b.status = "NOT_YET_RELEASED";
  app.franchises[10] = std::make_shared<const anilist::FranchiseOrder>();
  app.config.anilist_token = "  ";
  rig.log->clear();
  app.open_anime_details(b, Page::home());
  rig.settle();
  EXPECT_EQ(rig.log->count("prewarm"), 0u);
  EXPECT_EQ(rig.log->count("franchise"), 0u);
  EXPECT_EQ(rig.log->count("load list entry"), 0u);
}

TEST(Details, UnforcedProbesWaitForTheGapSinceTheLastCheck) {
  Rig rig;
  App& app = *rig.app;
  const int64_t t = 1'763'000'000;
  Anime a = show(4);
  a.status = "RELEASING";
  a.next_airing = AiringSchedule{3, t + 86400, 86400};
  app.early_releases[4] = EarlyRelease{a, rig.runtime->clock().now(), 0, t, 0};
  rig.log->clear();
  app.prefetch_episode_sources(a, false);
  rig.advance(299s);
  app.prefetch_episode_sources(a, false);
  rig.settle();
  EXPECT_EQ(rig.log->count("probe"), 0u) << "checked less than 300 s ago";
  rig.advance(1s);
  app.prefetch_episode_sources(a, false);
  rig.settle();
  EXPECT_EQ(rig.log->count("probe 4 ep 3 count none bounded=true"), 1u);
  rig.send(msg::EarlyReleaseCheck{a, 3, std::nullopt});
  rig.frame();
  EXPECT_FALSE(app.early_probe_in_flight.count(4)) << "the result frees the show for the next probe";
}

}  // namespace
}  // namespace app_test
