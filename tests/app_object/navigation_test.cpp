/*
 * Checks how pages follow one another, first on a bare Navigation and then through a whole App,
 * where keys, mouse buttons and palette entries must move the same history. Small helpers turn
 * pages into short names, so a back list can be compared as text such as "home,discover". The App
 * tests change state or send input, let the rig run, then compare the page shown and the logged
 * commands, often clearing the log after the set-up so that its entries don't count. The last
 * tests open a show's details and check the episode offered and the background tasks started,
 * including what a second open repeats.
 */
#include "app/app_shell.hpp"
#include "app/navigation.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app_fakes.hpp"

namespace app_test {
namespace {

// A Details page must carry a show, since its id is read without a check; the sections add their
// number. This keeps two pages of the same kind apart in the comparisons. The "?" is reached only
// for a value outside the listed kinds.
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

// An empty list gives an empty string, which is how the tables write "nothing to go back to".
// Pages appear in stored order, without sorting.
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
  // Both lists have their next target at the end. After two steps back the forward list is
  // "details8,details7", and going forward takes details7 and leaves details8.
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
  // One object runs through all the rows, starting on the home page with empty lists, so each row
  // depends on those before it. A row added in the middle shifts the expected lists of the later
  // ones.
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
  // Leaving home and then shows 1 to 40 records 41 pages, with show 41 on screen. The limit of 40
  // removes the oldest, so the list begins with show 1.
  for (uint32_t i = 1; i <= 41; ++i) nav.navigate_to(Page::details(show(i)));
  ASSERT_EQ(nav.back_stack().size(), 40u);
  EXPECT_EQ(name(nav.back_stack().front()), "details1") << "home, the first page, was dropped";

  Navigation fresh;
  // The origin given is recorded in place of home, the page really on screen. The back list
  // therefore holds just "mylist", and once that and the return page are used up, going back fails
  // instead of reaching home.
  fresh.open_anime_details(show(5), Page::of(Page::Kind::MyList));
  // The origin is on the back list and is the return page as well, which serves once more.
  EXPECT_TRUE(fresh.navigate_back());
  EXPECT_EQ(name(fresh.current()), "mylist");
  EXPECT_TRUE(fresh.navigate_back()) << "the return page";
  EXPECT_EQ(name(fresh.current()), "mylist");
  EXPECT_FALSE(fresh.navigate_back());
  // With nothing left to go back to, this call falls through to home, where navigate_back would
  // report false and stay.
  fresh.back_or_home();
  EXPECT_EQ(name(fresh.current()), "home");
}

using platform::kKeyDown;
using platform::kKeyEnter;
using platform::kKeyEscape;
using platform::kKeyLeft;
using platform::kKeyRight;
using platform::kKeySlash;
using platform::kKeySpace;

constexpr int32_t kCtrlK = 'k';

// The key and the Ctrl state arrive in the same frame. The letter is passed in lower case and the
// modifier as a separate flag.
void ctrl_k(Rig& rig) {
  FrameInput f;
  f.input.keys_pressed = {kCtrlK};
  f.input.ctrl = true;
  rig.frame(f);
}

TEST(Navigation, KeysCloseOverlaysBeforeGoingBack) {
  Rig rig;
  App& app = *rig.app;
  // The palette needs a page with something behind it. From home, Alt+Left would change nothing
  // even if it wrongly reached the history.
  app.navigate_to(Page::of(Page::Kind::Settings));
  ctrl_k(rig);
  ASSERT_TRUE(app.shell.overlays.palette_open);
  rig.keys({kKeyLeft}, /*alt=*/true);
  EXPECT_FALSE(app.shell.overlays.palette_open);
  EXPECT_EQ(name(app.nav.current()), "settings") << "Alt+Left with the palette open only closes it";
  rig.keys({kKeyLeft}, true);
  EXPECT_EQ(name(app.nav.current()), "home");
  // Going back to home put settings on the forward list, and the mouse button takes it from there.
  // It thus uses the same history as the keys.
  FrameInput mouse_forward;
  mouse_forward.input.buttons_pressed = {platform::kButtonForward};
  rig.frame(mouse_forward);
  EXPECT_EQ(name(app.nav.current()), "settings");

  rig.keys({kKeySlash}, false, false, /*text_field=*/true);
  EXPECT_EQ(name(app.nav.current()), "settings") << "'/' typed into a text field";
  rig.keys({kKeySlash});
  EXPECT_EQ(name(app.nav.current()), "discover");
  EXPECT_TRUE(app.search_focus_request);
  // A count of one covers both presses of '/': the one in the text field started no search, and
  // the other started a single one.
  EXPECT_EQ(rig.log->count("search"), 1u);

  rig.shell->foreground = false;
  ctrl_k(rig);
  EXPECT_FALSE(app.shell.overlays.palette_open) << "another program's window is in front";
}

TEST(Navigation, EscapeLeavesFullscreenBeforeLeavingThePage) {
  Rig rig;
  App& app = *rig.app;
  app.navigate_to(Page::details(show(2)));
  rig.keys({'f'});
  ASSERT_TRUE(app.player.fullscreen);
  rig.keys({kKeyEscape});
  EXPECT_FALSE(app.player.fullscreen);
  EXPECT_EQ(name(app.nav.current()), "details2") << "the first Escape only leaves fullscreen";
  // Each change of fullscreen is sent to the window once. The two Escapes come in separate frames,
  // so the second finds fullscreen already off and goes back a page.
  EXPECT_EQ(rig.log->count("fullscreen true"), 1u);
  EXPECT_EQ(rig.log->count("fullscreen false"), 1u);
  rig.keys({kKeyEscape});
  EXPECT_EQ(name(app.nav.current()), "home");
}

TEST(Navigation, PlayerKeysAndEpisodeSteps) {
  struct Case {
    const char* what;
    bool on_player_page;
    bool builtin_session;  // the built-in player is the backend and has a session
    // N and P work from this number: 3 leads to 4 or 2, and 1 has no previous episode, so P must
    // start nothing rather than ask for episode 0.
    uint32_t episode;
    std::vector<int32_t> keys;
    bool shift;
    std::vector<std::string> want;  // the logged commands, in order
  };
  const std::vector<Case> cases = {
      {"space and arrows, back first", false, false, 3, {kKeySpace, kKeyLeft, kKeyRight}, false,
       {"toggle pause", "seek by -10", "seek by 10"}},
      {"shift steps further", false, false, 3, {kKeyRight}, true, {"seek by 85"}},
      {"N plays the next episode on the Player page", true, false, 3, {'n'}, false,
       {"save history 1", "discover 5 ep 4 gen 1 auto=true force=false"}},
      {"N elsewhere does nothing", false, false, 3, {'n'}, false, {}},
      {"P starts the previous episode", true, false, 3, {'p'}, false, {"discover 5 ep 2 gen 1 auto=true force=false"}},
      {"P on the first episode does nothing", true, false, 1, {'p'}, false, {}},
      {"the built-in player owns the keys on its page", true, true, 3, {kKeySpace, kKeyLeft, 'm', 'n', 'p'}, false, {}},
      {"but not elsewhere", false, true, 3, {'m'}, false, {"mute true"}},
  };
  for (const auto& c : cases) {
    Rig rig;
    App& app = *rig.app;
    // The keys act on a playback, so one is set up as connected, active and loaded. Without it,
    // the cases that expect no command could pass for the wrong reason.
    app.player.connected = app.playback_active = app.playback_loaded = true;
    app.player.anime = show(5);
    app.player.episode = c.episode;
    rig.player->builtin = rig.player->builtin_session = c.builtin_session;
    if (c.on_player_page) app.navigate_to(Page::of(Page::Kind::Player));
    // Opening the Player page can log entries of its own. Clearing after it leaves just what the
    // keys cause.
    rig.log->clear();
    // The keys of a case arrive together in a single frame and must be handled in the order given:
    // space, left and right become a pause toggle, then -10, then +10.
    rig.keys(c.keys, false, c.shift);
    std::vector<std::string> got;
    // Fullscreen entries are left out of the comparison. Searching backwards from position 0 can
    // match only at the start, so this is a prefix test, and an entry with the word further along
    // is kept.
    for (auto& e : rig.log->commands())
      if (e.rfind("fullscreen", 0) != 0) got.push_back(e);
    EXPECT_EQ(got, c.want) << c.what;
  }
}

// Opens the palette, types `query`, moves down `down` rows and presses Enter.
void pick_from_palette(Rig& rig, std::string query, size_t down) {
  ctrl_k(rig);
  // A fatal check ends only this helper, not the test that called it. The caller goes on and its
  // own checks then fail as well.
  ASSERT_TRUE(rig.app->shell.overlays.palette_open);
  rig.app->shell.overlays.palette_query = std::move(query);
  // The parentheses matter: they make `down` copies of the key, while braces would make a list of
  // two elements. With 0 only Enter is sent. Everything goes into one frame, so the moves have to
  // be applied before Enter picks the row.
  std::vector<int32_t> keys(down, kKeyDown);
  keys.push_back(kKeyEnter);
  rig.keys(keys);
  EXPECT_FALSE(rig.app->shell.overlays.palette_open) << "activating an entry closes the palette";
}

TEST(Palette, EnterActivatesTheHighlightedEntry) {
  Anime twelve = show(1, "Twelve");
  twelve.episodes = 12;
  Anime open_ended = show(2, "Open");
  AppStartData data;
  // Both entries are finished, but show 1 stands at 12 of 12 and has no next episode, so 12 is
  // offered again. Show 2 has no known episode count, so 4 leads to 5.
  data.history = {WatchProgress{1, 12, 1400, 1440, true, 20, twelve, std::nullopt},
                  WatchProgress{2, 4, 1400, 1440, true, 10, open_ended, std::nullopt}};
  data.my_list = {show(3, "Listed")};
  struct Case {
    const char* what;
    std::string query;
    size_t down;
    std::string want_log;
    const char* want_page;
  };
  const std::vector<Case> cases = {
      {"the last episode, finished, is resumed", "", 0, "discover 1 ep 12 gen", "player"},
      {"a finished episode goes on with the next", "", 1, "discover 2 ep 5 gen", "player"},
      {"a show opens its details from the page shown", "listed", 0, "", "details3"},
      {"go to the calendar loads it", "calendar", 0, "calendar", "calendar"},
      {"go to settings measures the offline folder", "go to set", 0, "offline usage", "settings"},
      {"the search entry searches for the query", "  Frieren ", 0, "search 'Frieren'", "discover"},
  };
  for (const auto& c : cases) {
    Rig rig({}, data);
    App& app = *rig.app;
    // Starting on My List rather than home makes the return page of the Details case
    // distinguishable from a default.
    app.navigate_to(Page::of(Page::Kind::MyList));
    rig.log->clear();
    pick_from_palette(rig, c.query, c.down);
    // An empty text means that the case makes no claim about the log. It can't simply be counted,
    // since opening details may start tasks of its own.
    if (!c.want_log.empty()) {
      EXPECT_EQ(rig.log->count(c.want_log), 1u) << c.what;
    }
    EXPECT_EQ(name(app.nav.current()), c.want_page) << c.what;
    if (app.nav.current().kind == Page::Kind::Details) {
      EXPECT_EQ(app.nav.return_page()->kind, Page::Kind::MyList);
    }
  }
}

// The watch-order row of the show on screen and the palette's entry for it open the page already
// shown: Back must not show it (or its origin) twice, and the way forward stays.
TEST(Navigation, OpeningTheShownShowAgainLeavesTheHistoryAsItIs) {
  AppStartData data;
  data.my_list = {show(3, "Listed")};
  const std::vector<std::pair<const char*, std::function<void(Rig&)>>> cases = {
      {"watch order row",
       [](Rig& rig) {
         rig.app->route_page_action(ui::DetailsAction{ui::DetailsAction::OpenRelated{show(3, "Listed")}}, rig.app->nav.current());
       }},
      {"palette entry", [](Rig& rig) { pick_from_palette(rig, "listed", 0); }},
  };
  for (const auto& [what, open_again] : cases) {
    // The trace adds the case name to failures raised inside the palette helper too, which
    // otherwise would not show which case was running.
    SCOPED_TRACE(what);
    Rig rig({}, data);
    App& app = *rig.app;
    app.navigate_to(Page::of(Page::Kind::Discover));
    // The app is on Discover, but the calendar is named as the origin and is what gets recorded:
    // the back list becomes "home,calendar".
    app.open_anime_details(show(3, "Listed"), Page::of(Page::Kind::Calendar));
    // Visiting settings and coming back puts an entry on the forward list. Only then can the test
    // notice a repeated open that empties it, as a recorded change does.
    app.navigate_to(Page::of(Page::Kind::Settings));
    ASSERT_TRUE(app.navigate_back());
    ASSERT_EQ(names(app.nav.back_stack()), "home,calendar");
    ASSERT_EQ(names(app.nav.forward_stack()), "settings");
    open_again(rig);
    EXPECT_EQ(name(app.nav.current()), "details3");
    EXPECT_EQ(names(app.nav.back_stack()), "home,calendar");
    EXPECT_EQ(names(app.nav.forward_stack()), "settings");
    // This has to be fatal because the next line dereferences the return page.
    ASSERT_TRUE(app.nav.return_page());
    EXPECT_EQ(name(*app.nav.return_page()), "calendar");
  }
}

TEST(Palette, TheShellDrawsAndDrivesTheApplicationsState) {
  Rig rig;
  App& app = *rig.app;
  AppHost host(app);
  // The addresses are compared, not the contents: the shell must refer to the application's own
  // history. A copy would be equal now and drift apart at the first page change.
  EXPECT_EQ(&app.shell.nav, &app.nav);
  ui::PaletteEntry go;
  go.kind = ui::PaletteEntry::Kind::Go;
  go.page = Page::of(Page::Kind::Settings);
  app.shell.overlays.palette_open = true;
  host.activate_palette_entry(go);
  EXPECT_FALSE(app.shell.overlays.palette_open);
  EXPECT_EQ(name(app.shell.nav.current()), "settings");
  // The quick search searches in "Relevance" order from the first page where the user is.
  app.search_page.sort_filter = "Trending";
  app.search_page.page = 3;
  // Spaces around the query are trimmed, and the sort order and page 3 left from an earlier search
  // are replaced. Keeping page 3 would skip the first results of the new query.
  host.submit_quick_search(" one piece ");
  rig.settle();
  EXPECT_EQ(name(app.nav.current()), "settings");
  EXPECT_EQ(rig.log->count("search 'one piece'"), 1u);
  EXPECT_EQ(app.search_page.sort_filter, "Relevance");
  EXPECT_EQ(app.search_page.page, 1u);
  EXPECT_EQ(app.config.recent_searches.front(), "one piece");
  // The keys read by the application move the history the shell draws.
  rig.keys({kKeyLeft}, true);
  EXPECT_EQ(name(app.shell.nav.current()), "home");
  // Unlike the history, the status text is passed on to the shell during a frame, so one has to
  // run before the shell shows it.
  app.status_text = "Saved";
  rig.frame();
  EXPECT_EQ(app.shell.status.text, "Saved");
}

}  // namespace
}  // namespace app_test

namespace app_test {
namespace {

// An unfinished episode is offered again and a finished one leads to the next, limited by the
// episode count: 12 finished gives 13 of 24 but stays at 12 of 12. Without history the offer is 1,
// even when the count is 0, so the limit must not pull it down to 0.
TEST(Details, OfferedEpisodeTable) {
  struct Case {
    uint32_t watched;  // 0: no history
    bool completed;
    std::optional<uint32_t> count;
    uint32_t offered;
    // Pages count from zero. Episode 13 is still on page 0, while 51 is on page 1, so the list
    // opens where the offered episode can be seen.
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
    // Reopening the show on screen starts its view afresh too.
    rig.app->views.details_for = 3;
    // The view already belongs to show 3 and holds a filter and a reversed order. A reset made
    // only when the show changes would leave both in place.
    rig.app->views.details.episode_filter = "old";
    rig.app->views.details.newest_first = true;
    rig.app->open_anime_details(a, Page::of(Page::Kind::MyList));
    EXPECT_EQ(rig.app->details_next_episode, c.offered) << c.watched << " completed=" << c.completed;
    EXPECT_EQ(rig.app->views.details.episode_page, c.page) << c.watched;
    EXPECT_TRUE(rig.app->views.details.episode_filter.empty());
    EXPECT_FALSE(rig.app->views.details.newest_first);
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
  // The next airing is episode 6, in 3 * 86400 = 259,200 seconds. The probe looks for that one,
  // whereas the prewarm takes episode 1, the one offered without history.
  a.next_airing = AiringSchedule{6, t + 3 * 86400, 3 * 86400};  // five aired, the sixth in three days
  rig.log->clear();
  app.open_anime_details(a, Page::home());
  // Nothing is settled between the two calls, so the tasks of the first are still under way when
  // the second comes. That is what makes the single details refresh and the single probe
  // meaningful.
  app.open_anime_details(a, Page::home());  // a second quick open
  rig.settle();
  EXPECT_EQ(rig.log->count("cover https://img/c.jpg 240"), 1u);
  EXPECT_EQ(rig.log->count("cover https://img/b.jpg 960"), 1u);
  EXPECT_EQ(rig.log->count("details 9 true"), 1u) << "one refresh per show at a time";
  EXPECT_EQ(rig.log->count("probe 9 ep 6 count 24 bounded=false"), 1u) << "a forced probe, once while in flight";
  EXPECT_EQ(rig.log->count("prewarm 9 ep 1 gen 1/2"), 1u);
  EXPECT_EQ(rig.log->count("prewarm 9 ep 1 gen 2/2"), 1u) << "the newer prewarm supersedes the older";
  // The franchise and the list entry are asked for on each open, in contrast to the refresh and
  // the probe. The token is trimmed before use.
  EXPECT_EQ(rig.log->count("franchise 9"), 2u);
  EXPECT_EQ(rig.log->count("load list entry tok 9"), 2u);

  // Nothing aired yet: no prewarm. Franchise known: not fetched again. No token: no list entry.
  Anime b = show(10);
  b.status = "NOT_YET_RELEASED";
  // An order without content is enough: having an entry for the show is what counts as known, not
  // what it holds.
  app.franchises[10] = std::make_shared<const anilist::FranchiseOrder>();
  app.config.anilist_token = "  ";
  rig.log->clear();
  app.open_anime_details(b, Page::home());
  // The counts of zero mean something only after waiting, since a task still queued would not be
  // in the log yet.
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
  // The entry records a check made at the current time, which starts the gap. Without an entry
  // there would be no earlier check to wait for.
  app.early_releases[4] = EarlyRelease{a, rig.runtime->clock().now(), 0, t, 0};
  rig.log->clear();
  app.prefetch_episode_sources(a, false);
  rig.advance(299s);
  app.prefetch_episode_sources(a, false);
  rig.settle();
  EXPECT_EQ(rig.log->count("probe"), 0u) << "checked less than 300 s ago";
  // One more second makes exactly 300, which already allows the probe, so the limit itself is
  // included. The refused call at 299 seconds must not restart the gap.
  rig.advance(1s);
  app.prefetch_episode_sources(a, false);
  rig.settle();
  EXPECT_EQ(rig.log->count("probe 4 ep 3 count none bounded=true"), 1u);
  // The result carries no release, and it frees the show all the same. If only a find did so, one
  // empty answer would block further probes for this show.
  rig.send(msg::EarlyReleaseCheck{a, 3, std::nullopt});
  rig.frame();
  EXPECT_FALSE(app.early_probe_in_flight.count(4)) << "the result frees the show for the next probe";
}

}  // namespace
}  // namespace app_test
