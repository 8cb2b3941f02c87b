// The episode catalogue of the Details page: AniZip rows joined with Jikan's filler and recap flags,
// against fixtures of both services.

#include "support.hpp"
#include "support/provider_fixtures.hpp"
#include "torrent/provider/anizip.hpp"
#include "torrent/provider/episode_catalog.hpp"

namespace {

using namespace provider_test;
using provider::CatalogEpisode;
using test_support::RecordedRequest;
using test_support::Reply;

std::string episode_catalog_data(const char* name) { return test_support::test_data(std::string("provider_search/data/") + name); }

rt::Task<std::optional<provider::EpisodeCatalog>> load(bool on, uint32_t id) {
  auto c = co_await provider::load_episode_catalog(on, id);
  co_return c;
}

struct Services {
  test_support::FixtureServer web;
  Services() { test_support::route_https_to(web); }
  size_t count(std::string_view path) const {
    size_t n = 0;
    for (const auto& r : web.requests()) n += r.path == path;
    return n;
  }
};

// The recorded AniZip reply with its MyAnimeList id replaced by `mal`.
std::string catalog_reply(uint32_t mal) {
  std::string body = episode_catalog_data("anizip_catalog.json");
  body.replace(body.find("\"mal_id\":77"), 11, "\"mal_id\":" + std::to_string(mal));
  return body;
}

TEST(EpisodeCatalog, AniZipRowsWithJikanFlags) {
  Env env;
  Services s;
  const uint32_t id = unique_id(), mal = unique_id();
  const std::string jikan = "/v4/anime/" + std::to_string(mal) + "/episodes";
  s.web.route("/mappings", Reply::json(catalog_reply(mal)));
  s.web.route(jikan, [](const RecordedRequest& r) {
    const std::string page = test_support::query_value(r, "page");
    return page == "1" || page == "2" || page == "3" ? Reply::json(episode_catalog_data(("jikan_page" + page + ".json").c_str()))
                                                     : Reply::with_status(404);
  });

  EXPECT_FALSE(env.run(load(false, id)));
  EXPECT_TRUE(s.web.requests().empty());

  auto catalog = env.run(load(true, id));
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->episodes, (std::vector<CatalogEpisode>{{1, "Arrival", "2023-09-08", false, false},
                                                            {2, std::nullopt, "2023-09-15", false, false},
                                                            {10, "Umi no Oto", "2023-11-10", true, true}}));
  EXPECT_EQ(catalog->latest_episode, 24u);
  EXPECT_EQ(catalog->loaded_at, env.clock->now());
  // Three pages at most, although the third says more follow.
  EXPECT_EQ(s.count(jikan), 3u);
  EXPECT_EQ(s.web.requests().at(0).target, "/mappings?anilist_id=" + std::to_string(id));

  // The reply warmed discovery's AniZip caches.
  EXPECT_TRUE(env.run(provider::anizip_mappings_fresh(id)));

  // Within six hours the flags come from the cache; AniZip is asked every time.
  env.clock->advance(21599s);
  auto again = env.run(load(true, id));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->episodes.back().filler);
  EXPECT_EQ(s.count("/mappings"), 2u);
  EXPECT_EQ(s.count(jikan), 3u);
  env.clock->advance(1s);
  env.run(load(true, id));
  EXPECT_EQ(s.count(jikan), 6u);
}

TEST(EpisodeCatalog, FailuresAndLatestEpisode) {
  Env env;
  Services s;
  const uint32_t base = unique_id(), mal = unique_id();
  for (int i = 0; i < 4; ++i) unique_id();  // base .. base + 5 are this test's
  const std::string jikan = "/v4/anime/" + std::to_string(mal) + "/episodes";
  s.web.route("/mappings", [base, mal](const RecordedRequest& r) {
    const uint32_t id = static_cast<uint32_t>(std::stoul(test_support::query_value(r, "anilist_id")));
    if (id == base) return test_support::failing(503);
    if (id == base + 2) return test_support::garbage();
    if (id == base + 3)
      return Reply::json(R"({"episodes":{"13":{}},"episodeCount":12,"mappings":{"mal_id":)" + std::to_string(mal) + "}}");
    if (id == base + 4) return Reply::json(R"({"episodes":{},"mappings":{"kitsu_id":"spoilt","mal_id":7}})");
    return Reply::json(R"({"episodes":{"12":{}},"episodeCount":24})");
  });
  s.web.route(jikan, test_support::failing(500));

  EXPECT_FALSE(env.run(load(true, base)));
  EXPECT_FALSE(env.run(load(true, base + 2)));

  // Jikan failing on its first page costs the flags, for six hours.
  auto jikan_down = env.run(load(true, base + 3));
  ASSERT_TRUE(jikan_down);
  EXPECT_EQ(jikan_down->latest_episode, 13u);
  EXPECT_FALSE(jikan_down->episodes.at(0).title);
  env.run(load(true, base + 3));
  EXPECT_EQ(s.count(jikan), 1u);

  // Mappings that do not read mean no MyAnimeList id: no Jikan request, no rows, no count.
  auto spoilt = env.run(load(true, base + 4));
  ASSERT_TRUE(spoilt);
  EXPECT_TRUE(spoilt->episodes.empty());
  EXPECT_FALSE(spoilt->latest_episode);
  EXPECT_EQ(s.count("/v4/anime/7/episodes"), 0u);

  EXPECT_EQ(env.run(load(true, base + 5))->latest_episode, 24u);
}

}  // namespace
