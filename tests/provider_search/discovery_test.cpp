// The discovery entry over a scripted search: the result cache (key, lifetimes, capacity, re-rank
// on a hit), shared searches for one key, forced searches and a cancelled leader.

#include "support.hpp"
#include "rt/select.hpp"
#include "torrent/provider/discovery.hpp"

namespace {

using namespace provider_test;
using provider::SourceDiscovery;
using Rows = std::vector<TorrentSource>;

// Counts searches; each takes `took` on the clock and finds `found` (nothing for episode 99).
TorrentSource with_quality(TorrentSource s, std::string q) {
  s.quality = std::move(q);
  return s;
}

struct ScriptedSearch {
  int searches = 0;
  rt::Duration took = 2s;
  Rows found{with_quality(row("[A] Starlit Harbor - 05 [720p]", 50, hash_of(1)), "720p"),
             with_quality(row("[B] Starlit Harbor - 05 [1080p]", 50, hash_of(2)), "1080p")};
};

rt::Task<Rows> scripted_search(ScriptedSearch* s, uint32_t episode) {
  ++s->searches;
  co_await rt::sleep(s->took);
  co_return episode == 99 ? Rows{} : s->found;
}

SourceDiscovery make(ScriptedSearch& s) {
  return SourceDiscovery([sp = &s](std::string, std::string, std::string, Anime, uint32_t episode) {
    return scripted_search(sp, episode);
  });
}

rt::Task<Rows> discovery_discover(SourceDiscovery& d, std::string quality, std::string group, std::string language,
                        uint32_t episode = 5, bool force = false, uint32_t id = 21) {
  auto r = co_await d.discover(std::move(quality), std::move(group), std::move(language), show(id, "Starlit Harbor"),
                               episode, force);
  co_return r;
}

std::vector<std::string> discovery_titles(const Rows& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.title);
  return out;
}

TEST(Discovery, Key) {
  EXPECT_EQ(provider::discovery_key(21, 5, "SubsPlease", "Japanese (Sub)"), "21:5:subsplease:japanese (sub)");
  EXPECT_EQ(provider::discovery_key(21, 5, "ANY", "ÉN"), "21:5:any:Én");
}

rt::Task<std::pair<Rows, Rows>> two_at_once(SourceDiscovery& d, std::string q1, std::string q2) {
  auto a = discovery_discover(d, std::move(q1), "Any", "Japanese (Sub)");
  auto b = discovery_discover(d, std::move(q2), "any", "Japanese (Sub)");
  auto [ra, rb] = co_await rt::join_all(std::move(a), std::move(b));
  co_return std::pair{std::move(ra), std::move(rb)};
}

TEST(Discovery, ConcurrentCallsShareOneSearchAndHitsAreReRanked) {
  Env env(true);
  ScriptedSearch search;
  auto d = make(search);
  auto [first, second] = env.run(two_at_once(d, "720p", "1080p"));
  EXPECT_EQ(search.searches, 1);
  // The leader returns what its search gave; the waiter reads the cache, ranked for its quality.
  EXPECT_EQ(discovery_titles(first), discovery_titles(search.found));
  EXPECT_EQ(discovery_titles(second), (std::vector<std::string>{"[B] Starlit Harbor - 05 [1080p]", "[A] Starlit Harbor - 05 [720p]"}));
  auto again = env.run(discovery_discover(d, "720p", "ANY", "japanese (sub)"));
  EXPECT_EQ(discovery_titles(again), discovery_titles(search.found));
  EXPECT_EQ(search.searches, 1);
  // Another language is another key.
  env.run(discovery_discover(d, "720p", "Any", "English (Dub)"));
  EXPECT_EQ(search.searches, 2);
}

TEST(Discovery, LifetimesAndForcedSearches) {
  Env env(true);
  ScriptedSearch search;
  auto d = make(search);
  env.run(discovery_discover(d, "Best", "Any", "Japanese (Sub)"));
  env.clock->advance(299s);  // the entry was stored when the 2 s search ended
  env.run(discovery_discover(d, "Best", "Any", "Japanese (Sub)"));
  EXPECT_EQ(search.searches, 1);
  env.clock->advance(1s);
  env.run(discovery_discover(d, "Best", "Any", "Japanese (Sub)"));
  EXPECT_EQ(search.searches, 2);

  // Nothing found: kept 25 s.
  EXPECT_TRUE(env.run(discovery_discover(d, "Best", "Any", "Japanese (Sub)", 99)).empty());
  env.clock->advance(24s);
  env.run(discovery_discover(d, "Best", "Any", "Japanese (Sub)", 99));
  EXPECT_EQ(search.searches, 3);
  env.clock->advance(1s);
  env.run(discovery_discover(d, "Best", "Any", "Japanese (Sub)", 99));
  EXPECT_EQ(search.searches, 4);

  // A forced call searches whatever the cache holds and replaces the entry.
  search.found = {row("[C] Starlit Harbor - 05 [1080p]", 9, hash_of(3))};
  auto forced = env.run(discovery_discover(d, "Best", "Any", "Japanese (Sub)", 5, true));
  EXPECT_EQ(search.searches, 5);
  EXPECT_EQ(discovery_titles(env.run(discovery_discover(d, "Best", "Any", "Japanese (Sub)"))), discovery_titles(forced));
  EXPECT_EQ(search.searches, 5);
}

rt::Task<std::pair<Rows, Rows>> forced_and_plain(SourceDiscovery& d) {
  auto a = discovery_discover(d, "Best", "Any", "Japanese (Sub)", 5, true);
  auto b = discovery_discover(d, "Best", "Any", "Japanese (Sub)", 5, false);
  auto [ra, rb] = co_await rt::join_all(std::move(a), std::move(b));
  co_return std::pair{std::move(ra), std::move(rb)};
}

TEST(Discovery, PlainCallDoesNotJoinAForcedSearch) {
  Env env(true);
  ScriptedSearch search;
  auto d = make(search);
  env.run(forced_and_plain(d));
  EXPECT_EQ(search.searches, 2);
}

rt::Task<Rows> cancelled_leader_and_waiter(SourceDiscovery& d) {
  auto leader = discovery_discover(d, "Best", "Any", "Japanese (Sub)");
  auto bounded = rt::timeout(1s, std::move(leader));  // gives up halfway through its search
  auto waiter = discovery_discover(d, "Best", "Any", "Japanese (Sub)");
  auto [dropped, got] = co_await rt::join_all(std::move(bounded), std::move(waiter));
  EXPECT_FALSE(dropped);
  co_return got;
}

TEST(Discovery, CancelledLeaderHandsOverToAWaiter) {
  Env env(true);
  ScriptedSearch search;
  auto d = make(search);
  auto got = env.run(cancelled_leader_and_waiter(d));
  EXPECT_EQ(search.searches, 2);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(env.elapsed(), 3s);  // the waiter searched from the moment the leader gave up
}

rt::Task<size_t> entries(SourceDiscovery& d) {
  auto n = co_await d.cached_entries();
  co_return n;
}

TEST(Discovery, AtMost128Entries) {
  Env env(true);
  ScriptedSearch search;
  search.took = 0s;
  auto d = make(search);
  for (uint32_t id = 1; id <= 128; ++id) {
    env.run(discovery_discover(d, "Best", "Any", "Japanese (Sub)", 5, false, id));
    env.clock->advance(1s);
  }
  EXPECT_EQ(env.run(entries(d)), 128u);
  env.run(discovery_discover(d, "Best", "Any", "Japanese (Sub)", 5, false, 129));  // none stale: id 1 goes
  EXPECT_EQ(env.run(entries(d)), 128u);
  env.run(discovery_discover(d, "Best", "Any", "Japanese (Sub)", 5, false, 2));
  EXPECT_EQ(search.searches, 129);
  env.run(discovery_discover(d, "Best", "Any", "Japanese (Sub)", 5, false, 1));
  EXPECT_EQ(search.searches, 130);

  // With stale entries, all of them go first.
  env.clock->advance(240s);  // ids 3..69 (stored at 2 s .. 68 s) have had their 300 s
  env.run(discovery_discover(d, "Best", "Any", "Japanese (Sub)", 5, false, 500));
  EXPECT_EQ(env.run(entries(d)), 128u - 67u + 1u);
}

}  // namespace
