// AniZip replies, the id cache with one request per id in flight, the episode caches and the two
// lookups that read them.

#include <atomic>

#include "net/http_clients.hpp"
#include "rt/select.hpp"
#include "support.hpp"
#include "support/provider_fixtures.hpp"
#include "torrent/provider/anizip.hpp"

namespace {

using namespace provider_test;
using provider::AniZipEpisode;
using provider::AniZipEpisodes;
using provider::AniZipMappings;
using provider::AniZipState;
using test_support::Reply;

TEST(AniZipReply, RecordedReply) {
  auto r = provider::decode_anizip_response(test_support::test_data("provider_search/data/anizip_long_show.json"));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->mappings, (AniZipMappings{48123, "tt21234567", 55123, 17999}));
  // The count is taken from its own field, not from the records, of which just five are kept.
  EXPECT_EQ(r->episodeCount, 12u);
  std::vector<std::string> keys;
  for (const auto& [k, e] : r->episodes) keys.push_back(k);
  // "5" has a non-string air date and "6" is no record: both left out; a string season only
  // loses that field.
  EXPECT_EQ(keys, (std::vector<std::string>{"1", "2", "3", "4", "S1"}));
  // Index 2 is key "3". `airDate` and `airdate` are separate fields, and a value in one does not
  // fill the other.
  EXPECT_EQ(r->episodes[2].second.airDate, "2024-01-20");
  EXPECT_FALSE(r->episodes[2].second.airdate);
}

TEST(AniZipReply, LenientAndStrictFields) {
  // A wrongly typed `kitsu_id` or `imdb_id` discards the whole mappings object, while a bad
  // `anidb_id` or `mal_id` loses just that field. A null counts as absent, so the object survives
  // with empty fields. The episode count must be a number that fits 32 bits: 4294967296 is one too
  // large and is dropped. The reply as a whole fails when it is not valid JSON or its top level is
  // not an object.
  const struct {
    const char* body;
    bool ok;
    std::optional<AniZipMappings> mappings;
    std::optional<uint32_t> count;
    size_t episodes;
  } cases[] = {
      {R"({"mappings":{"kitsu_id":"42","anidb_id":7}})", true, std::nullopt, std::nullopt, 0},
      {R"({"mappings":{"kitsu_id":42,"anidb_id":"7"}})", true, AniZipMappings{42, {}, {}, {}}, std::nullopt, 0},
      {R"({"mappings":{"kitsu_id":-1}})", true, std::nullopt, std::nullopt, 0},
      {R"({"mappings":{"kitsu_id":null,"imdb_id":null,"mal_id":1.5}})", true, AniZipMappings{}, std::nullopt, 0},
      {R"({"mappings":{"imdb_id":7}})", true, std::nullopt, std::nullopt, 0},
      {R"({"mappings":null,"episodeCount":-3})", true, std::nullopt, std::nullopt, 0},
      {R"({"mappings":[1],"episodeCount":4294967296})", true, std::nullopt, std::nullopt, 0},
      {R"({"episodeCount":"12","episodes":[]})", true, std::nullopt, std::nullopt, 0},
      {R"({"episodes":{"1":{"title":{"en":"A","ja":3}},"2":{"absoluteEpisodeNumber":true}}})", true, std::nullopt,
       std::nullopt, 2},
      {R"({})", true, std::nullopt, std::nullopt, 0},
      {R"([{"mappings":{}}])", false, std::nullopt, std::nullopt, 0},
      {R"("text")", false, std::nullopt, std::nullopt, 0},
      {R"({"mappings":)", false, std::nullopt, std::nullopt, 0},
      {"<html>502</html>", false, std::nullopt, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto r = provider::decode_anizip_response(c.body);
    ASSERT_EQ(r.ok(), c.ok) << c.body;
    // A failed decode has no value to read, so the checks below are for successful rows.
    if (!r) continue;
    EXPECT_EQ(r->mappings, c.mappings) << c.body;
    EXPECT_EQ(r->episodeCount, c.count) << c.body;
    EXPECT_EQ(r->episodes.size(), c.episodes) << c.body;
  }
  auto titled = provider::decode_anizip_response(R"({"episodes":{"1":{"title":{"en":"A","ja":3}}}})");
  // One non-string entry empties the whole title map, including the valid "en", yet the episode
  // record stays.
  EXPECT_TRUE(titled->episodes.at(0).second.title.empty());
}

AniZipEpisode ep(std::optional<uint32_t> season, std::optional<uint32_t> number, std::optional<uint32_t> absolute) {
  AniZipEpisode e;
  e.seasonNumber = season;
  e.episodeNumber = number;
  e.absoluteEpisodeNumber = absolute;
  return e;
}

rt::Task<std::vector<uint32_t>> candidates(AniZipState& s, uint32_t id, uint32_t episode) {
  auto r = co_await provider::anizip_episode_candidates(id, episode, s);
  co_return r;
}
rt::Task<provider::SeasonEpisode> season_of(AniZipState& s, uint32_t id, uint32_t episode) {
  auto r = co_await provider::anizip_season_episode(id, episode, s);
  co_return r;
}
// Takes the episodes by value and moves them on, so the coroutine owns them even when the caller
// passes a temporary.
rt::Task<void> store(AniZipState& s, AniZipEpisodes episodes, uint32_t id) {
  co_await provider::anizip_cache_access(std::move(episodes), id, s);
}

TEST(AniZipLookups, CandidatesAndSeasons) {
  Env env;
  AniZipState s;
  AniZipEpisodes second_season;
  // Key k stands for season 2, episode k, absolute episode k + 12, which gives id 1 a constant
  // offset of 12.
  for (uint32_t k = 1; k <= 12; ++k) second_season.emplace_back(std::to_string(k), ep(2, k, k + 12));
  env.run(store(s, second_season, 1));
  AniZipEpisodes first_season;
  for (uint32_t k = 1; k <= 3; ++k) first_season.emplace_back(std::to_string(k), ep(1, k, k));
  first_season.emplace_back("S1", ep(0, 1, 0));  // a special: nothing stored for it
  env.run(store(s, first_season, 2));

  // Episode 5 of id 1 is stored, giving 5 and 17. Episode 14 lies past the twelve stored records,
  // so the offset is carried on: 14 + 12 = 26, still in season 2. Episode 0 gets no second number.
  // For id 2 the absolute number equals the episode, so it is listed once, and id 3, which has
  // nothing stored, falls back to season 1.
  const struct {
    uint32_t id, episode;
    std::vector<uint32_t> candidates;
    provider::SeasonEpisode season;
  } cases[] = {
      {1, 5, {5, 17}, {2, 5}},    {1, 14, {14, 26}, {2, 14}}, {1, 13, {13, 25}, {2, 13}},
      {1, 20, {20, 32}, {2, 20}}, {1, 0, {0}, {2, 0}},        {2, 2, {2}, {1, 2}},
      {2, 7, {7}, {1, 7}},        {3, 5, {5}, {1, 5}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(env.run(candidates(s, c.id, c.episode)), c.candidates) << c.id << ":" << c.episode;
    EXPECT_EQ(env.run(season_of(s, c.id, c.episode)), c.season) << c.id << ":" << c.episode;
  }

  // Keys that do not read fall back to the episode number; an empty reply keeps the old maps.
  AniZipEpisodes odd{{"+3", ep(1, 9, 40)}, {"x", ep(1, 4, 41)}, {"0", ep(1, 1, 50)}};
  env.run(store(s, odd, 4));
  // "+3" reads as 3, so the record is filed under 3 and not under its episode number 9. "x" does
  // not read, so that record is filed under its episode number 4.
  EXPECT_EQ(env.run(candidates(s, 4, 3)), (std::vector<uint32_t>{3, 40}));
  EXPECT_EQ(env.run(candidates(s, 4, 4)), (std::vector<uint32_t>{4, 41}));
  env.run(store(s, {}, 1));
  EXPECT_EQ(env.run(candidates(s, 1, 5)), (std::vector<uint32_t>{5, 17}));

  // Extrapolation holds at the largest number.
  env.run(store(s, {{"1", ep(1, 4294967290u, 4294967290u)}}, 5));
  // Episode 100 is 99 past the stored key, and 4294967290 + 99 does not fit 32 bits, so the result
  // stops at 4294967295 instead of wrapping round to a small number.
  EXPECT_EQ(env.run(candidates(s, 5, 100)), (std::vector<uint32_t>{100, 4294967295u}));
  EXPECT_EQ(env.run(season_of(s, 5, 100)), (provider::SeasonEpisode{1, 4294967295u}));
}

rt::Task<size_t> episode_cache_size(AniZipState& s) {
  // The guard lives until the coroutine ends, so the size is read while the lock is held.
  auto guard = co_await s.absolute_lock.read();
  co_return s.absolute.size();
}
rt::Task<void> put_mappings(AniZipState& s, uint32_t id) { co_await provider::store_anizip_mappings(id, AniZipMappings{id}, s); }
rt::Task<bool> fresh(AniZipState& s, uint32_t id) {
  auto r = co_await provider::anizip_mappings_fresh(id, s);
  co_return r;
}

TEST(AniZipCaches, Capacity) {
  Env env;
  AniZipState s;
  for (uint32_t id = 1; id <= 128; ++id) env.run(store(s, {{"1", ep(1, 1, 2)}}, id));
  EXPECT_EQ(env.run(episode_cache_size(s)), 128u);
  env.run(store(s, {{"1", ep(1, 1, 3)}}, 50));  // an id already held is replaced, nothing cut
  EXPECT_EQ(env.run(episode_cache_size(s)), 128u);
  env.run(store(s, {{"1", ep(1, 1, 2)}}, 129));
  // The 129th id goes over the limit of 128 and the cache is cut to 96, so later inserts have room
  // before the next cut.
  EXPECT_EQ(env.run(episode_cache_size(s)), 96u);

  // Id cache: stale entries go first, then the oldest.
  for (uint32_t id = 1; id <= 128; ++id) {
    env.run(put_mappings(s, id));
    // Moving the clock one second per insert gives each id its own age: id k is stored at k - 1
    // seconds, which makes "the oldest" well defined.
    env.clock->advance(1s);
  }
  env.run(put_mappings(s, 129));  // none stale: id 1, the oldest, goes
  EXPECT_FALSE(env.run(fresh(s, 1)));
  EXPECT_TRUE(env.run(fresh(s, 2)));
  // The clock now stands at 128 + 3500 = 3628 s. Id 29, stored at 28 s, is exactly 3600 s old and
  // counts as stale; id 30 is 3599 s old and is still fresh.
  env.clock->advance(3500s);  // ids 2..29 (stored at 1 s .. 28 s) have had their hour
  env.run(put_mappings(s, 130));
  EXPECT_TRUE(env.run(fresh(s, 129)));
  EXPECT_TRUE(env.run(fresh(s, 30)));
  EXPECT_FALSE(env.run(fresh(s, 29)));
  // Of the 128 entries held, the 28 stale ones leave and id 130 comes in, which makes 101. No
  // fresh entry had to go.
  EXPECT_EQ(s.ids.size(), 128u - 28u + 1u);
}

// An AniZip stand-in keyed by anilist_id.
struct AniZipFixture {
  // An id without a reply of its own gets this default, a valid answer that has no mappings.
  test_support::KeyedFixture server{"/mappings", "anilist_id", Reply::json(R"({"mappings":null})")};
  // The member `server` is already running when this body points the HTTPS traffic at it.
  AniZipFixture() { test_support::route_https_to(server.server()); }
};

rt::Task<rt::Result<std::optional<AniZipMappings>>> fetch(AniZipState& s, uint32_t id) {
  auto client = velmora_anime::provider_client();
  auto r = co_await provider::fetch_anizip_mappings(std::move(client), id, s);
  co_return r;
}

// Starts two fetches for the same id side by side, so that one finds the other's request already
// in flight.
rt::Task<std::pair<rt::Result<std::optional<AniZipMappings>>, rt::Result<std::optional<AniZipMappings>>>> fetch_twice(
    AniZipState& s, uint32_t id) {
  auto a = fetch(s, id);
  auto b = fetch(s, id);
  auto [ra, rb] = co_await rt::join_all(std::move(a), std::move(b));
  co_return std::pair{std::move(ra), std::move(rb)};
}

TEST(AniZipFetch, OneRequestPerIdAndCachedForAnHour) {
  Env env;
  AniZipFixture anizip;
  anizip.server.on("7", Reply::json(test_support::test_data("provider_search/data/anizip_long_show.json")));
  AniZipState s;
  auto [a, b] = env.run(fetch_twice(s, 7));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ((*a)->anidb_id, 17999u);
  EXPECT_EQ(anizip.server.hits("7"), 1u);
  EXPECT_EQ(anizip.server.server().requests().at(0).target, "/mappings?anilist_id=7");
  // The fetch also filled the episode cache: no `store` was called for id 7, yet the absolute
  // number is known.
  EXPECT_EQ(env.run(candidates(s, 7, 2)), (std::vector<uint32_t>{2, 14}));

  // At 3599 s the entry still answers; one second later it is exactly an hour old and a new
  // request goes out.
  env.clock->advance(3599s);
  ASSERT_TRUE(env.run(fetch(s, 7)));
  EXPECT_EQ(anizip.server.hits("7"), 1u);
  env.clock->advance(1s);
  ASSERT_TRUE(env.run(fetch(s, 7)));
  EXPECT_EQ(anizip.server.hits("7"), 2u);

  // A show AniZip has no mappings for is cached too.
  EXPECT_EQ(*env.run(fetch(s, 8)), std::nullopt);
  EXPECT_EQ(*env.run(fetch(s, 8)), std::nullopt);
  EXPECT_EQ(anizip.server.hits("8"), 1u);
}

TEST(AniZipFetch, FailuresAreNotCachedAndWaitersRetry) {
  Env env;
  AniZipFixture anizip;
  AniZipState s;
  // Three ways to fail: an error status, a body that cannot be read, and valid JSON whose top
  // level is not an object.
  const struct {
    const char* id;
    Reply reply;
  } failures[] = {{"11", test_support::failing(503)}, {"12", test_support::garbage()}, {"13", Reply::json("[]")}};
  for (const auto& f : failures) {
    anizip.server.on(f.id, f.reply);
    auto [a, b] = env.run(fetch_twice(s, static_cast<uint32_t>(std::stoul(f.id))));
    EXPECT_FALSE(a) << f.id;
    EXPECT_FALSE(b) << f.id;
    // If the first failure were shared or stored, there would be one hit. Two hits also show that
    // neither caller repeated its request by itself.
    EXPECT_EQ(anizip.server.hits(f.id), 2u) << f.id;  // the waiter sent its own
  }
}

rt::Task<bool> fetch_abandoned(AniZipState& s, uint32_t id) {
  auto fetching = fetch(s, id);
  auto r = co_await rt::timeout(1200ms, std::move(fetching));
  co_return r.ok();
}

TEST(AniZipFetch, AbandonedFetchReleasesTheId) {
  Env env;
  AniZipFixture anizip;
  AniZipState s;
  anizip.server.on("21", test_support::stalled());
  // The clock may move only after the server has seen the request; otherwise the timeout could end
  // the fetch before anything was sent. This has to be set up first, because the `run` below does
  // not return until the timeout fires.
  env.advance_after([&] { return anizip.server.server().wait_for_requests(1); }, 1200ms);
  EXPECT_FALSE(env.run(fetch_abandoned(s, 21)));
  // Dropping the fetch must also close its connection.
  EXPECT_TRUE(anizip.server.server().wait_for_closed(1));
  anizip.server.on("21", Reply::json(R"({"mappings":{"anidb_id":5}})"));
  // If the abandoned fetch still held id 21 as in flight, this one would wait for a reply that is
  // not coming.
  auto again = env.run(fetch(s, 21));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->anidb_id, 5u);
}

}  // namespace
