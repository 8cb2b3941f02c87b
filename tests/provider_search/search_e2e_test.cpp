// One discovery across every provider's real client, each answered by a local fixture over https
// with recorded replies (one of them stalling), on a virtual clock: order and merged fields of the
// result, the stalled provider cut off, the TorBox promotion, and a second identical call answered
// from the cache without a request.

#include <condition_variable>
#include <mutex>

#include "support.hpp"
#include "support/provider_fixtures.hpp"
#include "torrent/provider/addon_streams.hpp"
#include "torrent/provider/anizip.hpp"
#include "torrent/provider/debrid_check.hpp"
#include "torrent/provider/discovery.hpp"
#include "torrent/provider/index_fetch.hpp"
#include "torrent/provider/magnet_links.hpp"
#include "torrent/provider/provider_search.hpp"
#include "torrent/provider/search_plan.hpp"

namespace {

using namespace provider_test;
using test_support::FixtureServer;
using test_support::RecordedRequest;
using test_support::Reply;
using test_support::test_data;

std::string search_e2e_data(const char* name) { return test_data(std::string("provider_search/data/") + name); }

// Counts batches as the search takes them, for the helper thread that moves the clock.
struct Arrivals {
  std::mutex m;
  std::condition_variable cv;
  size_t n = 0;
  void add() {
    std::lock_guard l(m);
    ++n;
    cv.notify_all();
  }
  bool wait_for(size_t k) {
    std::unique_lock l(m);
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return n >= k; });
  }
};

// Every service of the search on one server, told apart by path.
void route_services(FixtureServer& web) {
  web.route("/", [](const RecordedRequest& r) {
    const std::string q = test_support::query_value(r, "q");
    if (q == "Starlit Harbor 05") return Reply::text(search_e2e_data("nyaa_show_05.xml"), "application/rss+xml");
    if (q == "Starlit Harbor") return Reply::text(search_e2e_data("nyaa_show_other_episode.xml"), "application/rss+xml");
    return Reply::text(search_e2e_data("nyaa_empty.xml"), "application/rss+xml");
  });
  web.route("/mappings", Reply::json(search_e2e_data("anizip_starlit.json")));
  web.route("/v1", Reply::json(search_e2e_data("e2e_knaben.json")));
  web.route("/api/", Reply::json(search_e2e_data("e2e_subsplease.json")));
  web.route("/service/search", Reply::json(search_e2e_data("e2e_torrents_csv.json")));
  web.route("/q.php", Reply::json(search_e2e_data("e2e_apibay.json")));
  web.route("/advancedsearch.php", Reply::json(search_e2e_data("e2e_archive_search.json")));
  web.route("/json", test_support::stalled());  // AnimeTosho never answers
  web.route("/api/collections/entries/records", Reply::json(R"({"page":1,"perPage":500,"totalItems":0,"totalPages":0,"items":[]})"));
  // Torrentio by the Kitsu id AniZip gives; its IMDb form and TorrentsDB find nothing (404).
  web.route("/" + std::string(provider::kTorrentioOptions) + "/stream/anime/kitsu:48000:5.json",
            Reply::json(search_e2e_data("e2e_torrentio.json")));
  web.route("/v1/api/torrents/checkcached",
            Reply::json(R"({"success":true,"data":{"abcdefabcdefabcdefabcdefabcdefabcdef0005":{"name":"x","size":1}}})"));
}

// TorBox as the Debrid service, through the fixture; the hash helper of the stream service is stood
// in for by the row's own hash.
struct TorBoxUser {
  TorBoxUser() {
    provider::DebridHook hook;
    hook.config = [] { return std::optional<provider::DebridSettings>({"secret-key", "TorBox"}); };
    hook.torbox_free_plan = [](std::string) { return no_free_plan(); };
    hook.info_hash_hex = [](const TorrentSource& s) { return s.info_hash; };
    hook.torbox_api_base = [] { return std::string("https://api.torbox.app/v1/api"); };
    provider::set_debrid_hook(hook);
  }
  ~TorBoxUser() { provider::set_debrid_hook({}); }
  static rt::Task<bool> no_free_plan() { co_return false; }
};

rt::Task<std::vector<TorrentSource>> search_e2e_discover(provider::SourceDiscovery& d, Anime anime) {
  auto r = co_await d.discover("Best (Highest)", "Any", "Japanese (Sub)", std::move(anime), 5, false);
  co_return r;
}

size_t count_path(const FixtureServer& s, std::string_view path) {
  size_t n = 0;
  for (const auto& r : s.requests()) n += r.path == path;
  return n;
}

TEST(DiscoveryEndToEnd, EveryProviderAtOnceRankedMergedAndCached) {
  Env env;
  provider::set_pinned_skip_until(0);
  FixtureServer web;
  route_services(web);
  test_support::route_https_to(web);
  TorBoxUser torbox;

  Anime anime = show(unique_id(), "Starlit Harbor");
  // Tasks that answer: all but AnimeTosho.
  const auto plan = provider::build_search_plan(anime, 5, "Any", "Japanese (Sub)", {});
  ASSERT_FALSE(plan.alt_title);
  const size_t answering = 9 + plan.nyaa.size() - 1;
  // Requests before the window can close: every text of every provider, AniZip and IA's search,
  // AnimeTosho's AniDB search_e2e_search (the one that stalls), SeaDex, both forms of Torrentio and of
  // TorrentsDB.
  const size_t requests_sent = plan.nyaa.size() + plan.knaben.size() + plan.torrents_csv.size() +
                               plan.apibay.size() + plan.subsplease.size() + 3 + 5;

  Arrivals arrivals;
  provider::SearchEnv search_env;
  search_env.on_batch = [&](const provider::ProviderBatch&, rt::Duration) { arrivals.add(); };
  provider::SourceDiscovery discovery([search_env](std::string q, std::string g, std::string l, Anime a, uint32_t e) {
    return provider::search_all_providers(std::move(q), std::move(g), std::move(l), std::move(a), e, search_env);
  });

  // Once everything but AnimeTosho is in, time moves past the 3.5 s window.
  env.advance_after([&] { return arrivals.wait_for(answering) && web.wait_for_requests(requests_sent); }, 4s);
  auto rows = env.run(search_e2e_discover(discovery, anime));
  EXPECT_EQ(arrivals.n, answering);

  // Every provider was asked, each text once.
  for (const char* path : {"/", "/v1", "/api/", "/service/search", "/q.php", "/advancedsearch.php", "/json",
                           "/api/collections/entries/records", "/stream/series/tt20000000:1:5.json"})
    EXPECT_GE(count_path(web, path), 1u) << path;
  EXPECT_EQ(count_path(web, "/"), plan.nyaa.size());
  EXPECT_EQ(count_path(web, "/v1"), plan.knaben.size());
  // And the TorBox question; AnimeTosho's text search may have started as its AniDB search timed out
  // at the same moment the window closed.
  EXPECT_GE(web.requests().size(), requests_sent + 1);
  EXPECT_LE(web.requests().size(), requests_sent + 2);

  // The release TorBox holds comes first; then the SubsPlease release that Nyaa, Knaben and
  // SubsPlease all reported, folded into one row; other episodes and other shows are gone.
  ASSERT_GE(rows.size(), 4u);
  EXPECT_EQ(rows[0].info_hash, "abcdefabcdefabcdefabcdefabcdefabcdef0005");
  const TorrentSource& merged = rows[1];
  // The title is the first reporter's (arrival order is not fixed).
  EXPECT_TRUE(merged.title.starts_with("[SubsPlease] Starlit Harbor - 05 (1080p)")) << merged.title;
  EXPECT_EQ(merged.info_hash, "5a3c7e1f9b2d4c6e8a0b1c2d3e4f5a6b7c8d9e0f");
  EXPECT_EQ(merged.seeders, 1500u);
  EXPECT_EQ(merged.torrent_url, "https://nyaa.si/download/1840001.torrent");
  EXPECT_EQ(merged.quality, "1080p");
  size_t same_hash = 0;
  for (const auto& r : rows) {
    same_hash += r.info_hash == merged.info_hash;
    EXPECT_EQ(r.title.find("- 04"), std::string::npos) << r.title;
    EXPECT_EQ(r.title.find("Other Show"), std::string::npos) << r.title;
  }
  EXPECT_EQ(same_hash, 1u);
  // The apibay release that Torrentio also streams: one row, with Torrentio's larger count.
  const auto tpb = std::find_if(rows.begin(), rows.end(), [](const TorrentSource& r) {
    return r.info_hash == "1234123412341234123412341234123412340005";
  });
  ASSERT_NE(tpb, rows.end());
  EXPECT_EQ(tpb->seeders, 64u);
  // The 720p release of both Nyaa and SubsPlease is one row too, with the Nyaa row's swarm.
  const auto erai = std::find_if(rows.begin(), rows.end(), [](const TorrentSource& r) {
    return r.info_hash == "0123456789abcdef0123456789abcdef01234567";
  });
  ASSERT_NE(erai, rows.end());
  EXPECT_EQ(erai->seeders, 310u);
  EXPECT_EQ(erai->torrent_url, "https://nyaa.si/download/1840002.torrent");

  // The TorBox question named the first rows' hashes, sorted, with the user's key.
  ASSERT_EQ(count_path(web, "/v1/api/torrents/checkcached"), 1u);
  for (const auto& r : web.requests()) {
    if (r.path != "/v1/api/torrents/checkcached") continue;
    EXPECT_EQ(r.headers.get("Authorization"), "Bearer secret-key");
    EXPECT_EQ(test_support::query_value(r, "format"), "list");
    std::vector<std::string> hashes;
    std::string list = test_support::query_value(r, "hash");
    for (size_t at = 0; at <= list.size();) {
      size_t comma = std::min(list.find(',', at), list.size());
      hashes.push_back(list.substr(at, comma - at));
      at = comma + 1;
    }
    EXPECT_EQ(hashes.size(), rows.size());
    EXPECT_TRUE(std::is_sorted(hashes.begin(), hashes.end()));
    EXPECT_NE(std::find(hashes.begin(), hashes.end(), "5a3c7e1f9b2d4c6e8a0b1c2d3e4f5a6b7c8d9e0f"), hashes.end());
  }

  // The same discovery again within the cache lifetime sends nothing.
  const size_t requests = web.requests().size();
  auto again = env.run(search_e2e_discover(discovery, anime));
  EXPECT_EQ(web.requests().size(), requests);
  EXPECT_EQ(again.size(), rows.size());
}

rt::Task<std::vector<TorrentSource>> program_search(Anime anime) {
  auto r = co_await provider::discover_sources("Best (Highest)", "Any", "Japanese (Sub)", std::move(anime), 5, false);
  co_return r;
}

// The program's own search_e2e_search (its default provider table) on several workers, as the app runs it:
// the table must stay alive until the last provider task lets go of it. A table released once too
// often was freed under the search and corrupted the heap (a memory checker sees every round).
TEST(DiscoveryEndToEnd, ProgramSearchOnSeveralWorkers) {
  provider::set_pinned_skip_until(0);
  FixtureServer web;
  route_services(web);
  web.route("/json", Reply::json("[]"));  // AnimeTosho answers with nothing, so no round waits out the window
  test_support::route_https_to(web);
  rt::RuntimeOptions o;
  o.worker_threads = 4;
  auto runtime = std::move(rt::Runtime::create(std::move(o))).value();
  for (int round = 0; round < 3; ++round) {
    // A new show each round: the search cache must not answer.
    auto rows = runtime->block_on(program_search(show(unique_id(), "Starlit Harbor")));
    const auto merged = std::find_if(rows.begin(), rows.end(), [](const TorrentSource& r) {
      return r.info_hash == "5a3c7e1f9b2d4c6e8a0b1c2d3e4f5a6b7c8d9e0f";
    });
    EXPECT_NE(merged, rows.end()) << "round " << round;
  }
}

struct NyaaLog {
  std::vector<std::string> asked;
};
rt::Task<provider::RowsResult> logged_nyaa(NyaaLog* log, provider::NyaaQuery q) {
  log->asked.push_back(provider::nyaa_search_queries(q) + "@" + q.category.value_or("1_2"));
  co_return provider::SourceRows{};
}

rt::Task<void> fresh_anizip_reply(uint32_t id) {
  co_await provider::store_anizip_mappings(id, provider::AniZipMappings{});
  provider::AniZipEpisode e;
  e.seasonNumber = 2;
  e.episodeNumber = 3;
  e.absoluteEpisodeNumber = 27;
  provider::AniZipEpisodes episodes{{"3", e}};
  co_await provider::anizip_cache_access(std::move(episodes), id);
}

rt::Task<std::vector<TorrentSource>> search_e2e_search(Anime anime, uint32_t episode, provider::SearchEnv env) {
  auto r = co_await provider::search_all_providers("Best (Highest)", "Any", "Japanese (Sub)", std::move(anime), episode,
                                                   std::move(env));
  co_return r;
}

TEST(DiscoveryTrace, AbsoluteNumbersSearchedFirstAndTraced) {
  Env env(true);
  const uint32_t id = unique_id();
  env.run(fresh_anizip_reply(id));
  NyaaLog log;
  provider::SearchEnv search_env;
  auto ops = std::make_shared<provider::ProviderOps>();
  ops->nyaa = [lp = &log](provider::NyaaQuery q) { return logged_nyaa(lp, std::move(q)); };
  search_env.ops = ops;
  setenv("VELMORA_DISC_DEBUG", "1", 1);
  testing::internal::CaptureStderr();
  auto rows = env.run(search_e2e_search(show(id, "Starlit Harbor"), 3, search_env));
  const std::string trace = testing::internal::GetCapturedStderr();
  unsetenv("VELMORA_DISC_DEBUG");
  EXPECT_TRUE(rows.empty());
  ASSERT_GE(log.asked.size(), 2u);
  EXPECT_EQ(log.asked[0], "Starlit Harbor 27@1_0");
  EXPECT_EQ(log.asked[1], "Starlit Harbor 03@1_2");
  EXPECT_TRUE(trace.starts_with("ABS ep 3 -> 27\nARRIVE ")) << trace;
  // Nothing was found: the fallback pass asked Nyaa once more, in category "1_0".
  EXPECT_EQ(log.asked.back(), "Starlit Harbor 03@1_0");
}

}  // namespace
