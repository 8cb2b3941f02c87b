// The actions the browse pages return, carried out by the application object, and the pages'
// view state it keeps.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app_fakes.hpp"
#include "support/ui_harness.hpp"
#include "ui/pages/calendar.hpp"

namespace app_test {
namespace {

namespace fs = std::filesystem;
using ui::CalendarAction;
using ui::DetailsAction;
using ui::DiscoverAction;
using ui::HomeAction;
using ui::SectionAction;

// The fields are filled by position, so a change to the order of WatchProgress's members must be
// followed here. Each record carries a show built from the same id, which lets a case compare by
// id alone.
WatchProgress progress(uint32_t id, uint32_t ep, double pos, bool completed = false) {
  return WatchProgress{id, ep, pos, 1440, completed, 0, show(id), std::nullopt};
}

// One action, the page it came from, and what must follow: a logged call or a state check.
struct RouteCase {
  // Printed with a failed log check and put in the trace of `check`, since all cases share the
  // same few assertion lines.
  const char* what;
  // Sets up state on the fresh App; may be null. It runs before the log is cleared, so calls it
  // causes are not counted as the action's.
  std::function<void(App&)> before;
  ui::PageAction action;
  // Handed to the router as the origin. The App is not navigated there first, so a case can name
  // My List while the App still stands on the home page.
  Page from;
  // Since it is a prefix, "details 2" accepts 21, 22 and 23 alike. An empty string skips the log
  // check; it does not demand an empty log.
  const char* logged;  // a prefix that must be logged once; empty: none
  // Looks at the App after the action has settled; may be null when the logged call says enough.
  // It returns void, so ASSERT macros can be used inside and leave just this function.
  std::function<void(App&)> check;
};

// Table test: every row gets its own App, has one action routed, and is then judged by the log,
// the App's state or both. A new browse action needs only a new row.
TEST(PageRouter, CarriesOutEachBrowseAction) {
  AppConfig config;
  config.anilist_token = "tok";
  const Page home = Page::home();
  const Page discover = Page::of(Page::Kind::Discover);
  auto current_is = [](Page::Kind k) { return [k](App& a) { EXPECT_EQ(a.nav.current().kind, k); }; };
  const std::vector<RouteCase> cases = {
      {"home: details from My List", nullptr, HomeAction{HomeAction::OpenDetails{show(5)}}, Page::of(Page::Kind::MyList),
       "details 5",
       [](App& a) {
         EXPECT_EQ(a.nav.current().details_id(), 5u);
         // The page to return to is the origin passed with the action, not the home page the App
         // was on when it was routed.
         EXPECT_EQ(a.nav.return_page()->kind, Page::Kind::MyList);
       }},
      {"home: play an episode", nullptr, HomeAction{HomeAction::PlayEpisode{show(5), 3}}, home, "discover 5 ep 3 gen 1 auto=true", nullptr},
      {"home: continue", nullptr, HomeAction{HomeAction::ResumeContinue{progress(5, 2, 300)}}, home, "discover 5 ep 2 gen 1 auto=true", nullptr},
      {"home: drop from Continue Watching", [](App& a) { a.history = {progress(5, 2, 300), progress(6, 1, 10)}; },
       HomeAction{HomeAction::RemoveContinue{5, 2}}, home, "", [](App& a) {
         // Stops here if the count is wrong, because the next line indexes the first element. Two
         // entries went in and only show 5, episode 2 was to be dropped.
         ASSERT_EQ(a.history.size(), 1u);
         EXPECT_EQ(a.history[0].anime_id, 6u);
       }},
      {"home: bookmark", nullptr, HomeAction{HomeAction::ToggleMyList{show(5)}}, home, "save watchlist 1",
       [](App& a) { EXPECT_TRUE(a.my_list_ids.count(5)); }},
      {"home: view all", nullptr, HomeAction{HomeAction::ViewAll{2}}, home, "section 2 1", [](App& a) {
         EXPECT_EQ(a.nav.current().kind, Page::Kind::SectionAll);
         EXPECT_EQ(a.nav.current().section, 2);
       }},
      {"section: page 0 loads the first, of the section shown", nullptr, SectionAction{SectionAction::SetPage{0}},
       Page::section_all(3), "section 3 0", [](App& a) { EXPECT_EQ(a.section_page, 1u); }},
      {"section: details", nullptr, SectionAction{SectionAction::OpenDetails{show(7)}}, Page::section_all(3), "details 7",
       [](App& a) { EXPECT_EQ(a.nav.return_page()->section, 3); }},
      {"section: back with no history goes home", [](App& a) { a.nav.replace_current(Page::section_all(1)); },
       SectionAction{SectionAction::Back{}}, Page::section_all(1), "", current_is(Page::Kind::Home)},
      {"discover: search", [](App& a) { a.search_page.search = "frieren"; }, DiscoverAction{DiscoverAction::Search{}},
       discover, "search 'frieren'", nullptr},
      {"discover: page 0 is page 1", nullptr, DiscoverAction{DiscoverAction::SetPage{0}}, discover, "search",
       [](App& a) { EXPECT_EQ(a.search_page.page, 1u); }},
      {"discover: reset filters", [](App& a) { a.search_page.search = "old"; a.search_page.page = 4; },
       DiscoverAction{DiscoverAction::ResetFilters{}}, discover, "search '' ", [](App& a) {
         EXPECT_EQ(a.search_page.page, 1u);
         EXPECT_TRUE(a.search_page.search.empty());
       }},
      {"discover: surprise with no results does nothing", [](App& a) { a.search_results.clear(); },
       DiscoverAction{DiscoverAction::SurpriseMe{}}, discover, "", current_is(Page::Kind::Home)},
      {"discover: surprise opens one of the results", [](App& a) { a.search_results = {show(21), show(22), show(23)}; },
       DiscoverAction{DiscoverAction::SurpriseMe{}}, discover, "details 2", [](App& a) {
         // Which result gets picked is left open, so the test accepts the whole range 21 to 23
         // instead of one id.
         const auto id = a.nav.current().details_id();
         ASSERT_TRUE(id);
         EXPECT_TRUE(*id >= 21 && *id <= 23);
         EXPECT_EQ(a.nav.return_page()->kind, Page::Kind::Discover);
       }},
      {"discover: forget recent searches", [](App& a) { a.config.recent_searches = {"a", "b"}; },
       DiscoverAction{DiscoverAction::ClearRecentSearches{}}, discover, "save config",
       [](App& a) { EXPECT_TRUE(a.config.recent_searches.empty()); }},
      {"calendar: refresh", nullptr, CalendarAction{CalendarAction::Refresh{}}, Page::of(Page::Kind::Calendar), "calendar",
       nullptr},
      {"details: the play button starts the episode", nullptr, DetailsAction{DetailsAction::PlayEpisode{show(5), 4}},
       Page::details(show(5)), "discover 5 ep 4 gen 1 auto=true", nullptr},
      {"details: the sources button lists them, resuming", [](App& a) { a.history = {progress(5, 4, 300)}; },
       DetailsAction{DetailsAction::FindSources{show(5), 4}}, Page::details(show(5)), "discover 5 ep 4 gen 1 auto=false",
       [](App& a) { EXPECT_EQ(a.pending_resume, 300.0); }},
      {"details: sources of an episode without a resume point", nullptr,
       DetailsAction{DetailsAction::FindSources{show(5), 4}}, Page::details(show(5)), "discover 5 ep 4 gen 1 auto=false",
       [](App& a) { EXPECT_EQ(a.pending_resume, std::nullopt); }},
      {"details: mark up to", nullptr, DetailsAction{DetailsAction::MarkUpTo{show(5), 3}}, Page::details(show(5)),
       "save history", [](App& a) { EXPECT_EQ(a.history.size(), 3u); }},
      {"details: list entry", nullptr, DetailsAction{DetailsAction::SaveAniListEntry{5, "COMPLETED", 8}},
       Page::details(show(5)), "list entry tok 5 COMPLETED 8", nullptr},
  };
  for (const auto& c : cases) {
    // A new Rig per case keeps history, navigation and counters apart. The expected "gen 1" in
    // several rows depends on it: a shared App would have counted on from the case before.
    Rig rig(config);
    if (c.before) c.before(*rig.app);
    // Drops what construction and `before` logged, so that the count of exactly one below concerns
    // the action alone.
    rig.log->clear();
    rig.app->route_page_action(c.action, c.from);
    rig.settle();
    if (*c.logged) {
      EXPECT_EQ(rig.log->count(c.logged), 1u) << c.what;
    }
    if (c.check) {
      // The assertions inside `check` don't name their case; the trace adds the name to each
      // failure until the end of this block.
      SCOPED_TRACE(c.what);
      c.check(*rig.app);
    }
  }
}

// Walks Calendar, show 1, show 2, show 3. Opening a related show passes the current Details page
// as origin, yet the return page must stay Calendar, so one Back from show 3 skips shows 2 and 1.
TEST(PageRouter, RelatedShowsKeepTheFirstOriginToGoBackTo) {
  Rig rig;
  App& app = *rig.app;
  app.route_page_action(CalendarAction{CalendarAction::OpenDetails{show(1)}}, Page::of(Page::Kind::Calendar));
  app.route_page_action(DetailsAction{DetailsAction::OpenRelated{show(2)}}, app.nav.current());
  app.route_page_action(DetailsAction{DetailsAction::OpenRelated{show(3)}}, app.nav.current());
  EXPECT_EQ(app.nav.current().details_id(), 3u);
  EXPECT_EQ(app.nav.return_page()->kind, Page::Kind::Calendar);
  app.route_page_action(DetailsAction{DetailsAction::Back{}}, app.nav.current());
  EXPECT_EQ(app.nav.current().kind, Page::Kind::Calendar) << "the chain is left as a whole";
}

// The offline library's paths come from a file the user can edit: deleting an entry must never
// reach a file outside the offline folder.
TEST(PageRouter, DeletingAnOfflineEpisodeRemovesOnlyFilesInTheOfflineFolder) {
  // A sibling of the offline folder, which is what lets the path with ".." below lead from the one
  // into the other.
  const fs::path root = kHome / "offline-delete";
  const fs::path offline = kHome / "offline";
  fs::create_directories(offline);
  fs::create_directories(root);
  // Creates a small file and gives its path back. The stream is a temporary, so the file is
  // written and closed before the return.
  auto plant = [](const fs::path& p) {
    std::ofstream(p) << "video";
    return p;
  };
  const fs::path inside = plant(offline / "Show_Ep01.mkv");
  const fs::path outside = plant(root / "precious.txt");
  const fs::path link = offline / "link.mkv";
  // The test leaves the link in place at its end, and create_symlink throws if the name exists, so
  // a leftover has to go first.
  fs::remove(link);
  fs::create_symlink(outside, link);
  // One path for each way to be refused: plainly outside, inside by its text but leaving through
  // "..", a link whose target is outside, the folder itself, and a file that doesn't exist.
  const std::vector<fs::path> refused = {outside, offline / ".." / "offline-delete" / "precious.txt", link, offline,
                                         offline / "missing.mkv"};

  AppStartData data;
  for (const auto& p : std::vector<fs::path>{inside, outside, link}) {
    // The three entries share show and episode and differ only in their path, which is also all
    // that the delete action carries.
    data.offline_library.push_back(OfflineEpisode{1, "Show", 1, p.string(), 5, 0, std::nullopt});
  }
  Rig rig({}, std::move(data));
  App& app = *rig.app;
  // The file that may really be deleted goes last, so the status text checked below is the one
  // left by a real deletion.
  for (const auto& p : {outside, link, inside}) {
    app.route_page_action(HomeAction{HomeAction::DeleteOffline{p.string()}}, Page::of(Page::Kind::MyList));
  }
  rig.settle();
  EXPECT_TRUE(app.offline_library.empty()) << "every entry leaves the library";
  EXPECT_EQ(app.status_text, "Deleted offline episode");
  EXPECT_FALSE(app.status_is_error);
  // One save for each of the three deletions, including the two whose files stay on disk.
  ASSERT_TRUE(rig.log->wait_count("save offline", 3));
  EXPECT_FALSE(fs::exists(inside));
  EXPECT_TRUE(fs::exists(outside)) << "a file outside the offline folder stays";
  // is_symlink looks at the link itself; exists would follow it and report on the target.
  EXPECT_TRUE(fs::is_symlink(link)) << "a link out of the folder is left alone";

  // Asks the helper directly, which also covers the paths that were never in the library and shows
  // that a refusal is reported as false.
  for (const auto& p : refused) EXPECT_FALSE(remove_offline_file(p, offline)) << p;
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::is_directory(offline));
  // Appending an empty path gives the folder a trailing separator; a file in it must still be
  // recognised as inside.
  EXPECT_TRUE(remove_offline_file(plant(offline / "b.mkv"), offline / ""));
}

// Zero or one choice and a negative time all give index 0. In the last case 5,000,000,010 ns is
// first cut to the 10 ns past the full second, and 10 mod 7 is 3; taking the whole number mod 7
// would give 5.
TEST(PageRouter, RandomIndexUsesTheNanosecondsOfTheSecond) {
  EXPECT_EQ(random_index(0, 123), 0u);
  EXPECT_EQ(random_index(1, 123), 0u);
  EXPECT_EQ(random_index(7, -5), 0u);
  EXPECT_EQ(random_index(7, 5'000'000'010), 3u) << "10 ns into the second";
}

// Follows two shows through the history. Filter, filler switch and next episode travel with the
// history entry on back and forward, while opening a show anew starts from the defaults.
TEST(PageViews, DetailsStateBelongsToItsShowAndOpeningResetsIt) {
  Rig rig;
  App& app = *rig.app;
  Anime a = show(1);
  a.episodes = 120;
  app.open_anime_details(a, Page::home());
  app.views.details.episode_filter = "ep";
  app.views.details.hide_filler = true;
  app.details_next_episode = 70;
  app.open_anime_details(show(2), app.nav.current());
  EXPECT_TRUE(app.views.details.episode_filter.empty()) << "another show starts afresh";
  // Gives show 2 a value of its own, so that going forward later can be told from a reset, which
  // would yield 1.
  app.details_next_episode = 4;

  rig.frame();
  EXPECT_TRUE(app.navigate_back());
  rig.frame();
  EXPECT_EQ(app.nav.current().details_id(), 1u);
  EXPECT_EQ(app.views.details.episode_filter, "ep") << "going back finds the show as it was left";
  EXPECT_TRUE(app.views.details.hide_filler);
  EXPECT_EQ(app.details_next_episode, 70u);

  // Show 2 gets its 4 back and not the 70 of show 1, so each show's state was put away when it was
  // left.
  app.nav.navigate_forward();
  rig.frame();
  EXPECT_EQ(app.details_next_episode, 4u);
  EXPECT_TRUE(app.views.details.episode_filter.empty());

  // Reopening a show resets it even when it kept a state.
  app.open_anime_details(a, Page::home());
  EXPECT_TRUE(app.views.details.episode_filter.empty());
  EXPECT_FALSE(app.views.details.hide_filler);
  EXPECT_EQ(app.details_next_episode, 1u);
}

TEST(PageViews, CalendarStartsAtTodaysWeekday) {
  Rig rig;
  // Takes the time from the Rig's clock, not the machine's, so that the expected weekday and the
  // App's come from the same moment.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          rig.runtime->clock().system_now().time_since_epoch())
                          .count();
  const auto today = ui::local_weekday(now);
  ASSERT_TRUE(today);
  // Weekday 0 is also the default of the view, so on a Monday the last check would pass even if
  // the App had set nothing.
  ASSERT_NE(*today, 0) << "the test clock must not start on a Monday, the tab a fresh view shows";
  EXPECT_EQ(rig.app->views.calendar.selected_day, *today);
}

// The Details page drawn from the App, with what the details refresh brought, and a click on it
// carried out by the App.
TEST(BrowsePages, DetailsShowsTheCatalogueAndItsClicksReachTheApp) {
  Rig rig;
  App& app = *rig.app;
  Anime a = show(8, "Catalogued");
  a.status = "FINISHED";
  a.episodes = 12;
  app.open_anime_details(a, Page::home());
  EpisodeDates dates;
  dates.total = 12;
  dates.rows = {{"2020-01-01", 1}};
  // Episodes 3 and 4 carry the filler mark, which is where the 2 in "Hide Filler (2)" comes from.
  // Episode 9 has only the other flag and must not be counted.
  for (uint32_t e = 1; e <= 12; ++e) {
    dates.catalogue.push_back({e, fmt::format("Title {}", e), std::nullopt, e == 3 || e == 4, e == 9});
  }
  rig.send(msg::AnimeDetails{a, dates});
  rig.frame();

  velmora_anime::testing::HeadlessUi ui(1400, 1600);
  BrowsePages pages(app);
  const rt::Instant now = rig.runtime->clock().now();
  // Draws one frame of the page the App is on. An action, if the page returned one, is routed only
  // after the window has ended, so the App changes state when drawing is over.
  auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1100, 1600));
    ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
    std::optional<ui::PageAction> action;
    EXPECT_TRUE(pages.draw(app.nav.current(), 1'763'000'000, now, action));
    ImGui::End();
    if (action) app.route_page_action(std::move(*action), app.nav.current());
  };
  // Dear ImGui bases part of its layout on the frame before, so a second frame is drawn before the
  // page is searched.
  ui.frame(draw);
  ui.frame(draw);
  EXPECT_TRUE(ui.find("Hide Filler (2)")) << "the filler marks of the catalogue reach the page";
  ui.click("Add to My List", draw);
  EXPECT_TRUE(app.my_list_ids.count(8));
  ui.click("ep:5", draw);
  EXPECT_EQ(app.details_next_episode, 5u) << "the selection is the App's";
}

TEST(PlayerDeck, ShowsTheLoadedShow) {
  Rig rig;
  App& app = *rig.app;
  const rt::Instant now = rig.runtime->clock().now();
  EXPECT_FALSE(now_playing_deck(app, now)) << "no show loaded, no deck";

  Anime a = show(3, "Deck Show");
  a.status = "FINISHED";
  // The length matters with the episode numbers below: 12 of 12 leaves no next episode, 11 of 12
  // does.
  a.episodes = 12;
  a.cover_image = "https://img/deck.jpg";
  app.player.anime = a;
  app.player.title = "Deck Show";
  app.player.subtitle = "Streaming: release";
  app.player.episode = 12;
  app.player.position = 100;
  TorrentSource src;
  src.title = "[Group] Deck Show - 12 [720p]";
  app.player.sources = {src};
  app.player.source_index = 0;
  app.player.stream_stats = StreamStats{};
  app.player.stream_stats->download_mbps = 2.5;
  auto d = now_playing_deck(app, now);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->title, "Deck Show");
  EXPECT_EQ(d->status, "Streaming: release");
  EXPECT_FALSE(d->next_available) << "the last episode of a finished show";
  ASSERT_TRUE(d->stats);
  // The 720 is read from "[720p]" in the title of the source that source_index points to.
  EXPECT_EQ(d->stats->second, 720u);
  EXPECT_FALSE(d->cover) << "the cover is asked for first";
  // Building the deck is what queued the request for the cover, so the picture can only appear in
  // a deck built after it was decoded.
  EXPECT_EQ(app.covers.take_requests().count("https://img/deck.jpg"), 1u);

  // Only width and height are given, with no pixel data, as the deck is checked just for the size
  // it passes on.
  app.covers.on_decoded("https://img/deck.jpg", CoverImage{300, 450, {}});
  app.player.episode = 11;
  d = now_playing_deck(app, now);
  EXPECT_TRUE(d->next_available);
  ASSERT_TRUE(d->cover);
  EXPECT_EQ(d->cover->width, 300) << "the picture's size goes with it, so it is cropped, not stretched";
  EXPECT_EQ(d->cover->height, 450);
}

// Going on to an episode that nobody seeds: the deck shows that episode with no length, not the
// length of the one that played before.
TEST(PlayerDeck, AnEpisodeWithoutSourcesHasNoLengthYet) {
  Rig rig;
  App& app = *rig.app;
  Anime a = show(3, "Deck Show");
  a.episodes = 12;
  app.find_episode_sources(a, 2, true, false, std::nullopt);
  TorrentSource src;
  src.title = "[Group] Deck Show - 02 [720p]";
  // A BitTorrent v1 info hash has 40 hexadecimal digits, so forty times 'a' makes a well-formed
  // magnet link.
  src.magnet = "magnet:?xt=urn:btih:" + std::string(40, 'a');
  // Replies carry the playback generation they belong to; it is read from the App after the search
  // began, so this one counts as the answer to the current search.
  rig.send(msg::SourcesFound{{src}, app.playback_generation, 2, true});
  rig.frame();
  rig.send(msg::PlaybackStarted{"http://127.0.0.1:9/s", "t", app.playback_generation, 0, true, false});
  msg::PlayerStatus s;
  s.position = 140;
  // Chosen to differ from the 1440 placeholder, so a length reported by the player can't be
  // mistaken for it.
  s.duration = 150;
  s.generation = app.playback_generation;
  s.connected = s.loaded = true;
  s.paused = false;
  rig.send(s);
  rig.frame();
  const rt::Instant now = rig.runtime->clock().now();
  // Makes sure the deck did show a length for episode 2; without that, the 0 expected for episode
  // 3 would prove nothing.
  ASSERT_EQ(now_playing_deck(app, now)->duration, 150.0);

  app.play_next_episode();
  // An empty list for episode 3. The generation is read again because play_next_episode has
  // started a new search.
  rig.send(msg::SourcesFound{{}, app.playback_generation, 3, true});
  rig.frame();
  auto d = now_playing_deck(app, now);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->episode, 3u);
  EXPECT_EQ(d->status, "No sources found for Episode 3.");
  EXPECT_EQ(d->position, 0.0);
  // The deck gives 0 although the player state below holds 1440: the placeholder must not be shown
  // as if it were a known length.
  EXPECT_EQ(d->duration, 0.0);
  EXPECT_EQ(app.player.duration, 1440.0) << "the placeholder until a player reports a length";
}

TEST(EarlyReleases, OnlyEntriesWithAnEpisodeAreSaved) {
  Rig rig;
  App& app = *rig.app;
  const int64_t t = 1'763'000'000;
  Anime found = show(1);
  found.status = "NOT_YET_RELEASED";
  Anime gone = show(2);
  gone.status = "NOT_YET_RELEASED";
  // Both entries start out with an episode, 5 and 3, so it is the check's empty result that sets
  // them apart in the save.
  app.early_releases[1] = EarlyRelease{found, rig.runtime->clock().now(), t, t, 5};
  app.early_releases[2] = EarlyRelease{gone, rig.runtime->clock().now(), t, t, 3};
  // A check that no longer finds show 2's episode clears it; the save keeps only show 1.
  rig.send(msg::EarlyReleaseCheck{gone, 1, std::nullopt});
  rig.frame();
  ASSERT_TRUE(rig.log->wait_count("save early releases", 1));
  EXPECT_EQ(rig.log->count("save early releases 1"), 1u);
}

}  // namespace
}  // namespace app_test
