// The feeds task against a local AniList fixture, its messages applied by the application object.

#include <gtest/gtest.h>

#include "anilist/home_cache.hpp"
#include "app/app_adapters.hpp"
#include "app_fakes.hpp"
#include "records/paths.hpp"
#include "support/anilist_fixture.hpp"

namespace app_test {
namespace {

using test_support::AniListFixture;
using test_support::Reply;
using test_support::anilist_data;

TEST(Feeds, LoadedThroughTheAniListClientAndCached) {
  AniListFixture fixture;
  fixture.on("trending", Reply::json(anilist_data("trending_page.json")));
  fixture.on("seasonal", Reply::json(anilist_data("seasonal_page.json")));
  fixture.on("airing", Reply::json(anilist_data("airing_page.json")));
  Rig rig;
  auto client = anilist::anilist_client_new(fixture.endpoint(), 300s);
  rig.runtime->block_on(refresh_feeds_task(client, rig.app->ui_sender()));
  rig.frame();

  App& app = *rig.app;
  EXPECT_FALSE(app.home_loading);
  EXPECT_TRUE(app.home_loaded);
  EXPECT_FALSE(app.trending.empty());
  EXPECT_FALSE(app.seasonal.empty());
  EXPECT_FALSE(app.airing.empty());
  EXPECT_EQ(fixture.requests("trending").size(), 1u);
  EXPECT_EQ(fixture.requests("trending")[0].variables["perPage"], 18);

  auto cached = anilist::load_home_feed_cache();
  ASSERT_TRUE(cached.has_value()) << "anilist_home.json in the cache folder";
  EXPECT_EQ(cached->trending, app.trending);
}

TEST(Feeds, AllThreeFailingIsOneError) {
  AniListFixture fixture;
  for (const char* op : {"trending", "seasonal", "airing"}) fixture.on(op, Reply::with_status(500, "down"));
  Rig rig;
  auto client = anilist::anilist_client_new(fixture.endpoint(), 300s);
  rig.runtime->block_on(refresh_feeds_task(client, rig.app->ui_sender()));
  rig.frame();
  ASSERT_TRUE(rig.app->status_text.has_value());
  EXPECT_TRUE(rig.app->status_text->starts_with("Failed to load AniList feeds: ")) << *rig.app->status_text;
  EXPECT_TRUE(rig.app->status_is_error);
  EXPECT_FALSE(rig.app->home_loading);
}

TEST(Feeds, OneFeedFailingCountsAsEmpty) {
  AniListFixture fixture;
  fixture.on("trending", Reply::json(anilist_data("trending_page.json")));
  fixture.on("seasonal", Reply::with_status(500, "down"));
  fixture.on("airing", Reply::with_status(500, "down"));
  Rig rig;
  auto client = anilist::anilist_client_new(fixture.endpoint(), 300s);
  rig.runtime->block_on(refresh_feeds_task(client, rig.app->ui_sender()));
  rig.frame();
  EXPECT_FALSE(rig.app->trending.empty());
  EXPECT_TRUE(rig.app->seasonal.empty());
  EXPECT_FALSE(rig.app->status_is_error);
}

}  // namespace
}  // namespace app_test
