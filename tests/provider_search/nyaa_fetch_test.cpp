// The Nyaa fetch with its pinned-address first choice and 60 s skip, the RSS search end to end,
// and the .torrent download, against a local fixture on a virtual clock.

#include <atomic>

#include "support.hpp"
#include "support/provider_fixtures.hpp"
#include "torrent/provider/index_fetch.hpp"
#include "torrent/provider/nyaa.hpp"
#include "torrent/provider/torrent_download.hpp"

namespace {

using namespace provider_test;
using test_support::FixtureServer;
using test_support::RecordedRequest;
using test_support::Reply;

// The stand-in for the pinned torrent-index client: told apart by its user agent.
rt::http::Client first_choice_client() {
  rt::http::ClientConfig c;
  c.user_agent = "first-choice";
  return rt::http::Client::create(c).value();
}

bool from_first_choice(const RecordedRequest& r) { return r.headers.get("User-Agent") == "first-choice"; }

size_t count_first_choice(const FixtureServer& s) {
  size_t n = 0;
  for (const auto& r : s.requests()) n += from_first_choice(r);
  return n;
}

uint64_t virtual_millis(const Env& env) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(env.clock->system_now().time_since_epoch()).count());
}

rt::Task<rt::Result<provider::IndexReply>> get(std::string url) {
  auto first = first_choice_client();
  auto r = co_await provider::provider_http_get(std::move(url), "Failed to fetch Nyaa RSS feed", std::move(first));
  co_return r;
}

TEST(IndexFetch, PinnedAddressFallsBackAndIsSkippedForAMinute) {
  Env env;
  provider::set_pinned_skip_until(0);
  FixtureServer server;
  std::atomic<bool> pinned_stalls{true};
  server.route("/x", [&](const RecordedRequest& r) {
    if (from_first_choice(r)) return pinned_stalls ? test_support::stalled() : Reply::text("pinned");
    return Reply::text("fallback");
  });
  const uint64_t t0 = virtual_millis(env);

  // The pinned address holds the request: after 0.9 s the provider client answers.
  env.advance_after([&] { return server.wait_for_requests(1); }, 900ms);
  auto r1 = env.run(get(server.url("/x")));
  ASSERT_TRUE(r1) << r1.error().chain();
  EXPECT_EQ(*r1->body, "fallback");
  EXPECT_EQ(provider::pinned_skip_until(), t0 + 60'000);
  EXPECT_TRUE(server.wait_for_closed(1));  // the abandoned request was dropped

  // Within the minute the pinned address is not tried.
  pinned_stalls = false;
  EXPECT_TRUE(env.run(get(server.url("/x"))));
  EXPECT_EQ(count_first_choice(server), 1u);
  env.clock->advance(59'099ms);
  EXPECT_TRUE(env.run(get(server.url("/x"))));
  EXPECT_EQ(count_first_choice(server), 1u);

  // At the skip time it is tried again, and its answer is used.
  env.clock->advance(1ms);
  ASSERT_EQ(virtual_millis(env), t0 + 60'000);
  auto r4 = env.run(get(server.url("/x")));
  ASSERT_TRUE(r4);
  EXPECT_EQ(*r4->body, "pinned");
  EXPECT_EQ(count_first_choice(server), 2u);
}

// The pinned address is given 0.9 s for its headers, not for its body: headers in time and a body
// that is slow to come keep the request there (no fallback, no skip).
TEST(IndexFetch, HeadersInTimeKeepThePinnedAttempt) {
  // Real time: on the virtual clock a jump past 0.9 s could come before the headers do.
  auto runtime = std::move(rt::Runtime::create({})).value();
  provider::set_pinned_skip_until(0);
  FixtureServer server;
  server.route("/x", [&](const RecordedRequest& r) {
    if (!from_first_choice(r)) return Reply::text("fallback");
    Reply head_only = Reply::text("pinned body");
    head_only.stall_after_body_bytes = 0;
    return head_only;
  });
  auto r = runtime->block_on(rt::timeout(1500ms, get(server.url("/x"))));
  EXPECT_FALSE(r) << "still reading the pinned body when the caller gave up";
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(provider::pinned_skip_until(), 0u);
}

TEST(IndexFetch, ErrorStatusOfThePinnedAddressIsAnAnswer) {
  Env env;
  provider::set_pinned_skip_until(0);
  FixtureServer server;
  server.route("/x", [](const RecordedRequest& r) {
    return from_first_choice(r) ? Reply::with_status(503, "busy") : Reply::text("fallback");
  });
  auto r = env.run(get(server.url("/x")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(provider::pinned_skip_until(), 0u);
}

TEST(IndexFetch, FailureDuringTheSkipClearsIt) {
  Env env;
  FixtureServer server;
  Reply drop;
  drop.drop = true;
  server.route("/x", drop);
  provider::set_pinned_skip_until(virtual_millis(env) + 30'000);
  auto r = env.run(get(server.url("/x")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to fetch Nyaa RSS feed");
  ASSERT_TRUE(r.error().cause);
  EXPECT_EQ(count_first_choice(server), 0u);
  EXPECT_EQ(provider::pinned_skip_until(), 0u);

  // Failing on both in one call keeps the skip that the pinned failure set.
  const uint64_t t0 = virtual_millis(env);
  const size_t before = server.requests().size();
  env.advance_after([&] { return server.wait_for_requests(before + 1); }, 900ms);
  server.route("/x", [](const RecordedRequest& r) {
    if (from_first_choice(r)) return test_support::stalled();
    Reply d;
    d.drop = true;
    return d;
  });
  auto both = env.run(get(server.url("/x")));
  ASSERT_FALSE(both);
  EXPECT_EQ(provider::pinned_skip_until(), t0 + 60'000);
  provider::set_pinned_skip_until(0);
}

rt::Task<rt::Result<std::vector<TorrentSource>>> nyaa_fetch_search(provider::NyaaClient client, provider::NyaaQuery q) {
  auto r = co_await provider::fetch_nyaa_rss(std::move(client), std::move(q));
  co_return r;
}

TEST(NyaaSearch, RequestAndErrors) {
  Env env;
  provider::set_pinned_skip_until(0);
  test_support::KeyedFixture nyaa("/", "q", Reply::text(test_support::test_data("provider_search/data/nyaa_empty.xml")));
  nyaa.on("Starlit Harbor 05", Reply::text(test_support::test_data("provider_search/data/nyaa_show_05.xml"), "application/rss+xml"));
  nyaa.on("Busy 05", test_support::failing(503));
  nyaa.on("Junk 05", test_support::garbage("text/html"));
  test_support::route_https_to(nyaa.server());

  provider::NyaaQuery q = provider::nyaa_query_new("Starlit Harbor");
  q.episode = 5;
  auto rows = env.run(nyaa_fetch_search(provider::NyaaClient(), q));
  ASSERT_TRUE(rows) << rows.error().chain();
  EXPECT_EQ(rows->size(), 3u);
  const auto sent = nyaa.server().requests().at(0);
  EXPECT_EQ(sent.target, "/?page=rss&q=Starlit%20Harbor%2005&c=1_2&f=0&s=seeders&o=desc");
  EXPECT_EQ(sent.headers.get("User-Agent"), "velmora-anime/0.3");

  const struct {
    const char* query;
    const char* error;
  } failures[] = {{"Busy", "Nyaa RSS feed returned error status"}, {"Junk", "XML parse error: "}};
  for (const auto& f : failures) {
    provider::NyaaQuery fq = provider::nyaa_query_new(f.query);
    fq.episode = 5;
    auto r = env.run(nyaa_fetch_search(provider::NyaaClient(), fq));
    ASSERT_FALSE(r) << f.query;
    EXPECT_TRUE(r.error().message.starts_with(f.error)) << r.error().message;
  }
}

rt::Task<rt::Result<std::vector<uint8_t>>> download(std::string url) {
  auto r = co_await provider::download_torrent_with_timeout(std::move(url));
  co_return r;
}

TEST(TorrentDownload, BytesErrorsAndTimeLimit) {
  Env env;
  provider::set_pinned_skip_until(0);
  FixtureServer server;
  const std::string bytes("d8:announce3:x\0\xff\x01" "e", 18);
  server.route("/a.torrent", Reply::text(bytes, "application/x-bittorrent"));
  server.route("/missing.torrent", Reply::with_status(404));
  server.route("/slow.torrent", test_support::stalled());

  auto ok = env.run(download(server.url("/a.torrent")));
  ASSERT_TRUE(ok) << ok.error().chain();
  EXPECT_EQ(std::string(ok->begin(), ok->end()), bytes);

  auto missing = env.run(download(server.url("/missing.torrent")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Torrent download endpoint returned error status");

  auto bad = env.run(download("http://127.0.0.1:1/refused.torrent"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Failed to download .torrent metadata");
  EXPECT_TRUE(bad.error().cause);

  // The headers came, the body broke off: a read failure, not a failed download.
  Reply cut = Reply::text(bytes, "application/x-bittorrent");
  cut.cut_after_body_bytes = 5;
  server.route("/cut.torrent", cut);
  auto broken = env.run(download(server.url("/cut.torrent")));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "Failed to read .torrent bytes");
  EXPECT_TRUE(broken.error().cause);

  const auto before = env.clock->now();
  const size_t sent = server.requests().size();
  env.advance_after([&] { return server.wait_for_requests(sent + 1); }, 2600ms);
  auto slow = env.run(download(server.url("/slow.torrent")));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message, "Timed out downloading .torrent file");
  EXPECT_FALSE(slow.error().cause);
  EXPECT_EQ(env.clock->now() - before, 2600ms);

  // On the Nyaa host the download goes through the pinned-address fetch.
  test_support::route_https_to(server);
  auto nyaa = env.run(download("https://nyaa.si/a.torrent"));
  ASSERT_TRUE(nyaa);
  EXPECT_EQ(nyaa->size(), bytes.size());
}

}  // namespace
