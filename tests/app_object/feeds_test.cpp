// The feeds task against a local AniList fixture, its messages applied by the application object.

#include <gtest/gtest.h>

#include "anilist/client.hpp"
#include "anilist/home_cache.hpp"
#include "app/app_adapters.hpp"
#include "app_fakes.hpp"
#include "player/aniskip.hpp"
#include "records/paths.hpp"
#include "support/anilist_fixture.hpp"

namespace app_test {
namespace {

using test_support::AniListFixture;
using test_support::Reply;
using test_support::anilist_data;

// Replies are queued on the fixture by operation name before the task runs. block_on runs the task
// to its end, but the messages it sends reach the App only in rig.frame(), so the fields are read
// after that frame. The empty second argument stands for a page that has no lists yet; the later
// tests pass the App's current ones there.
TEST(Feeds, LoadedThroughTheAniListClientAndCached) {
  AniListFixture fixture;
  fixture.on("trending", Reply::json(anilist_data("trending_page.json")));
  fixture.on("seasonal", Reply::json(anilist_data("seasonal_page.json")));
  fixture.on("airing", Reply::json(anilist_data("airing_page.json")));
  Rig rig;
  // Each feed is asked for once here, so 300s will do. The tests that call one client twice and
  // need the second answer pass 0s instead.
  auto client = anilist::anilist_client_new(fixture.endpoint(), 300s);
  rig.runtime->block_on(refresh_feeds_task(client, {}, rig.app->ui_sender()));
  rig.frame();

  App& app = *rig.app;
  EXPECT_FALSE(app.home_loading);
  EXPECT_TRUE(app.home_loaded);
  EXPECT_FALSE(app.trending.empty());
  EXPECT_FALSE(app.seasonal.empty());
  EXPECT_FALSE(app.airing.empty());
  // One refresh makes exactly one trending request. The page size of 18 is pinned here, so a
  // change of perPage in the task must be made here too.
  EXPECT_EQ(fixture.requests("trending").size(), 1u);
  EXPECT_EQ(fixture.requests("trending")[0].variables["perPage"], 18);

  // The file is read back on its own and compared with the page's list, so page and cache must
  // hold the same trending entries.
  auto cached = anilist::load_home_feed_cache();
  ASSERT_TRUE(cached.has_value()) << "anilist_home.json in the cache folder";
  EXPECT_EQ(cached->trending, app.trending);
}

TEST(Feeds, AllThreeFailingIsOneError) {
  AniListFixture fixture;
  // All three operations have to fail for the feeds error to appear; with one answer among them
  // the status stays free of an error, as AFailingFeedKeepsItsLastList checks.
  for (const char* op : {"trending", "seasonal", "airing"}) fixture.on(op, Reply::with_status(500, "down"));
  Rig rig;
  auto client = anilist::anilist_client_new(fixture.endpoint(), 300s);
  rig.runtime->block_on(refresh_feeds_task(client, {}, rig.app->ui_sender()));
  rig.frame();
  ASSERT_TRUE(rig.app->status_text.has_value());
  EXPECT_TRUE(rig.app->status_text->starts_with("Failed to load AniList feeds: ")) << *rig.app->status_text;
  EXPECT_TRUE(rig.app->status_is_error);
  EXPECT_FALSE(rig.app->home_loading);
}

// Once the feeds load, the failure of an earlier refresh leaves the status line; another status stays.
TEST(Feeds, LoadedFeedsClearTheFailureOfAnEarlierRefresh) {
  AniListFixture fixture;
  for (const char* op : {"trending", "seasonal", "airing"}) fixture.on(op, Reply::with_status(500, "down"));
  Rig rig;
  App& app = *rig.app;
  auto client = anilist::anilist_client_new(fixture.endpoint(), 0s);
  auto refresh = [&] {
    // The three lists are read from the App at each call, not once when the lambda is made, so
    // every refresh hands the task what the page shows at that moment.
    rig.runtime->block_on(refresh_feeds_task(client, {app.trending, app.seasonal, app.airing}, app.ui_sender()));
    rig.frame();
  };
  refresh();
  ASSERT_TRUE(app.status_text.has_value());
  ASSERT_TRUE(app.status_is_error);
  // A second on() for the same operation takes the place of the 500 reply. The file name is built
  // from the operation: "airing" gives "airing_page.json".
  for (const char* op : {"trending", "seasonal", "airing"}) fixture.on(op, Reply::json(anilist_data(std::string(op) + "_page.json")));
  refresh();
  EXPECT_FALSE(app.trending.empty());
  // The streamed *app.status_text is evaluated only when the check fails, that is when there is a
  // text, so an empty optional is not dereferenced.
  EXPECT_FALSE(app.status_text.has_value()) << *app.status_text;

  // This status is an error as well and even names AniList, but it lacks the feeds' prefix. A
  // refresh that cleared any error it found would fail the check below.
  rig.send(msg::Error{"Search failed: AniList HTTP 500: down"});
  rig.frame();
  refresh();
  EXPECT_EQ(app.status_text, "Search failed: AniList HTTP 500: down") << "only the feeds' own failure goes";
}

// A feed that fails keeps its last list, on the page and in the cache file.
TEST(Feeds, AFailingFeedKeepsItsLastList) {
  AniListFixture fixture;
  for (const char* op : {"trending", "seasonal", "airing"}) fixture.on(op, Reply::json(anilist_data(std::string(op) + "_page.json")));
  Rig rig;
  App& app = *rig.app;
  auto client = anilist::anilist_client_new(fixture.endpoint(), 0s);
  auto refresh = [&] {
    rig.runtime->block_on(refresh_feeds_task(client, {app.trending, app.seasonal, app.airing}, app.ui_sender()));
    rig.frame();
  };
  refresh();
  // Copies, because the second refresh may replace the App's own lists.
  const auto seasonal = app.seasonal;
  const auto airing = app.airing;
  // With empty lists the comparisons further down would pass without proving anything.
  ASSERT_FALSE(seasonal.empty());

  // Trending is answered with the seasonal page on purpose: app.trending can equal the seasonal
  // list only if the new answer really replaced the old one.
  fixture.on("trending", Reply::json(anilist_data("seasonal_page.json")));
  fixture.on("seasonal", Reply::with_status(500, "down"));
  fixture.on("airing", Reply::with_status(500, "down"));
  refresh();
  EXPECT_EQ(app.trending, seasonal) << "the feed that answered is new";
  EXPECT_EQ(app.seasonal, seasonal);
  EXPECT_EQ(app.airing, airing);
  EXPECT_FALSE(app.status_is_error);
  // The cache is written with the kept lists too; storing just the feed that answered would lose
  // the other two at the next start.
  auto cached = anilist::load_home_feed_cache();
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->seasonal, seasonal);
  EXPECT_EQ(cached->airing, airing);
}

// The program's list-entry task reports the entry with its progress; the App keeps status and score.
TEST(Feeds, TheListEntryMessageCarriesTheProgress) {
  AniListFixture fixture;
  fixture.on("list_entry", Reply::json(R"({"data":{"Media":{"mediaListEntry":{"status":"PAUSED","score":7.5,"progress":5}}}})"));
  Rig rig;
  // A channel of the test's own holds the message back from the App, so its fields can be checked
  // before it is applied.
  auto [tx, rx] = rt::mpsc::unbounded_channel<UiMessage>();
  auto tasks = make_app_tasks(anilist::anilist_client_new(fixture.endpoint(), 300s),
                              rt::http::Client::unavailable(rt::Error("no covers here")),
                              player::aniskip_client_new(fixture.endpoint()));
  rig.runtime->block_on(tasks->load_list_entry("tok", 42, UiSender{tx, [] {}}));
  auto m = rx.try_recv();
  ASSERT_TRUE(m.has_value());
  ASSERT_TRUE(std::holds_alternative<msg::ListEntryLoaded>(*m));
  // A reference into *m, valid only until the message is moved into rig.send below.
  const auto& loaded = std::get<msg::ListEntryLoaded>(*m);
  EXPECT_EQ(loaded.anime_id, 42u);
  EXPECT_EQ(loaded.entry, (anilist::FetchedListEntry{"PAUSED", 7.5f, 5}));

  rig.send(std::move(*m));
  rig.frame();
  // Of the three fetched values the App's ListEntry has two, status and score; the progress of 5
  // travels in the message only.
  EXPECT_EQ(rig.app->list_entries.at(42), (ListEntry{"PAUSED", 7.5f}));
}

// The program's search task names its generation in its failure, so that only that search ends; a
// newer search started meanwhile keeps its spinner.
TEST(Feeds, AFailedSearchEndsOnlyItsOwnSearch) {
  AniListFixture fixture;
  fixture.on("browse", Reply::with_status(500, "down"));
  Rig rig;
  App& app = *rig.app;
  auto [tx, rx] = rt::mpsc::unbounded_channel<UiMessage>();
  auto tasks = make_app_tasks(anilist::anilist_client_new(fixture.endpoint(), 0s),
                              rt::http::Client::unavailable(rt::Error("no covers here")),
                              player::aniskip_client_new(fixture.endpoint()));
  app.search_page.search = "frieren";
  app.start_search(true);
  // Read before the second start_search, which makes a newer generation and so turns this one
  // stale.
  const uint64_t first = app.search_generation;
  rig.runtime->block_on(tasks->search(app.search_page, first, UiSender{tx, [] {}}));
  auto failed = rx.try_recv();
  ASSERT_TRUE(failed.has_value());
  app.start_search(true);
  // The failure carries the first generation while the App is already on the next one, so it must
  // not end the spinner.
  rig.send(*failed);
  rig.frame();
  EXPECT_TRUE(app.search_loading) << "the newer search is still running";

  // The same failure under the current generation does end the search and puts its text in the
  // status line.
  rig.runtime->block_on(tasks->search(app.search_page, app.search_generation, UiSender{tx, [] {}}));
  auto second = rx.try_recv();
  ASSERT_TRUE(second.has_value());
  rig.send(std::move(*second));
  rig.frame();
  EXPECT_FALSE(app.search_loading);
  ASSERT_TRUE(app.status_text.has_value());
  EXPECT_TRUE(app.status_text->starts_with("Search failed")) << *app.status_text;
}

// On the Home page the latest releases are fetched, never twice at once and not again within
// 120 s; other pages fetch none. The check rides on the two-second airing scan.
TEST(Feeds, LatestReleasesEveryTwoMinutesOnHome) {
  Rig rig;
  App& app = *rig.app;
  rig.frame();
  EXPECT_EQ(rig.log->count("latest releases"), 0u) << "the first airing scan comes 2 s after the start";
  rig.advance(2s);
  rig.frame();
  EXPECT_EQ(rig.log->count("latest releases"), 1u);
  EXPECT_TRUE(app.latest_releases_loading);
  // The clock is now at 202 s, well past the 120 s limit, so only the loading flag set at 2 s
  // holds the second fetch back.
  rig.advance(200s);
  rig.frame();
  EXPECT_EQ(rig.log->count("latest releases"), 1u) << "one is still running";
  // A failure ends the running fetch. The 120 s count from the start of a fetch, not its end, so
  // the next scan at 204 s may start one at once.
  rig.send(msg::LatestReleasesFailed{});
  rig.advance(2s);
  rig.frame();
  EXPECT_EQ(rig.log->count("latest releases"), 2u) << "the last one started 202 s ago";
  rig.send(msg::LatestReleases{});
  // Second fetch at 204 s, clock at 323 s: 119 s have passed, one short of the limit.
  rig.advance(119s);
  rig.frame();
  EXPECT_EQ(rig.log->count("latest releases"), 2u);
  // At the next frame 121 s have passed, so time alone would allow a fetch and only the page
  // prevents it. Back on Home, at 123 s, it starts.
  app.navigate_to(Page::of(Page::Kind::Calendar));
  rig.advance(2s);
  rig.frame();
  EXPECT_EQ(rig.log->count("latest releases"), 2u) << "only on Home";
  app.navigate_to(Page::home());
  rig.advance(2s);
  rig.frame();
  EXPECT_EQ(rig.log->count("latest releases"), 3u);
}

}  // namespace
}  // namespace app_test
