#include "libpeerweave-tracker-comms/tracker_comms_http.hpp"
#include "libpeerweave-tracker-comms/tracker_cooldown.hpp"
#include "support/fixture_server.hpp"
#include "tracker_test_support.hpp"

#include <rt/notify.hpp>
#include <rt/select.hpp>

#include <gtest/gtest.h>

namespace {

using namespace libpeerweave;
using namespace tracker_test;
using test_support::FixtureServer;
using test_support::RecordedRequest;
using test_support::Reply;

// An HTTP tracker whose replies the test scripts; it notes the virtual time of every announce.
// Time stands still while a request is in flight (the monitor waits for it and no timer is due),
// so the times seen here are exactly when the monitor sent.
struct HttpFixture {
  LogCapture logs;
  VirtualRt v;
  TestContext t{v.clock};
  rt::Notify enough;
  std::mutex m;
  std::vector<rt::Duration> at;      // guarded by m
  std::vector<std::string> targets;  // guarded by m

  // `reply(n)` answers the n-th announce (from 0); after `count` announces the run ends.
  void script(std::function<Reply(std::size_t)> reply, std::size_t count) {
    if (t.box->stats.state == TrackerTorrentState::error) t.box->set(live_stats(false));  // a torrent under way
    server.route("/announce", [this, reply, count](const RecordedRequest& r) {
      std::size_t n;
      {
        std::lock_guard lock(m);
        at.push_back(v.clock->now() - v.start);
        targets.push_back(r.target);
        n = at.size();
      }
      if (n == count) enough.notify_one();
      return reply(n - 1);
    });
    auto client = rt::http::Client::create({});
    EXPECT_TRUE(client.ok());
    t.ctx->http = std::move(client).value();
  }
  const std::string name = unique_name();
  // Last, so that it goes first: its thread answers with the members above until it is stopped.
  FixtureServer server;
  std::string url() const { return server.url("/announce?test=") + name; }
  void run() {
    v.rt->block_on(rt::select(http_tracker_monitor(t.ctx, TrackerUrl{TrackerUrl::Kind::Http, url()}), enough.notified()));
  }
  std::vector<rt::Duration> gaps() {
    std::lock_guard lock(m);
    std::vector<rt::Duration> out;
    for (std::size_t i = 1; i < at.size(); ++i) out.push_back(at[i] - at[i - 1]);
    return out;
  }
};

TEST(HttpTrackerMonitor, RetriesWithGrowingBackoffAndKeepsStarted) {
  HttpFixture f;
  f.script([](std::size_t) { return Reply::with_status(503); }, 8);
  f.run();
  const auto gaps = f.gaps();
  ASSERT_EQ(gaps.size(), 7U);
  rt::Duration d = 10s;
  for (const auto g : gaps) {
    EXPECT_GE(g, d);
    EXPECT_LT(g, 2 * d);
    d = std::min<rt::Duration>(2 * d, 600s);
  }
  for (const auto& target : f.targets) {
    EXPECT_NE(target.find("&event=started&"), std::string::npos) << target;
    EXPECT_TRUE(target.ends_with("&test=" + f.name)) << target;  // the tracker's own query last
  }
  EXPECT_EQ(f.logs.count("error calling tracker: tracker responded with 503 retry_in="), 7U);
  // Failures are counted for the URL, cooling it for other torrents.
  const auto entry = tracker_cooldown_table().entry(f.url());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->failures, 7U);
  EXPECT_TRUE(entry->until);
}

TEST(HttpTrackerMonitor, MinIntervalDecidesAndStartedIsSentOnlyUntilASuccess) {
  HttpFixture f;
  const std::string peer("\x7f\x00\x00\x01\x1a\xe1", 6);
  // By value: the server's thread may answer a late request after `peer`, declared after the
  // fixture, is gone.
  f.script([peer](std::size_t n) {
    if (n == 0) return Reply::text("d14:failure reason6:deniede");
    return Reply::text("d8:intervali1800e12:min intervali900e5:peers6:" + peer + "e");
  }, 4);
  f.t.box->set(live_stats(true));  // needs peers, yet the tracker's 900 s minimum holds
  f.run();
  const auto gaps = f.gaps();
  ASSERT_EQ(gaps.size(), 3U);
  EXPECT_GE(gaps[0], 10s);
  EXPECT_LT(gaps[0], 20s);
  EXPECT_EQ(gaps[1], 900s);
  EXPECT_EQ(gaps[2], 900s);
  EXPECT_NE(f.targets[0].find("&event=started&"), std::string::npos);
  EXPECT_NE(f.targets[1].find("&event=started&"), std::string::npos);
  EXPECT_EQ(f.targets[2].find("event="), std::string::npos);
  EXPECT_NE(f.targets[2].find("&key=3735928559&"), std::string::npos);  // the context's key on every announce
  EXPECT_TRUE(f.logs.contains("error calling tracker: tracker returned failure. Failure reason: denied retry_in="));
  EXPECT_EQ(f.logs.count("sleeping for 900s after calling tracker"), 2U);
  EXPECT_EQ(f.t.drain().size(), 2U);
  EXPECT_EQ(tracker_cooldown_table().entry(f.url()), std::nullopt);  // the success cleared the failure
}

// Over HTTP the event is "started" until a success and none after it, in every state of the torrent:
// one the session no longer knows, a paused one, one whose download finishes meanwhile.
TEST(HttpTrackerMonitor, OnlyStartedIsEverSentWhateverTheState) {
  TrackerStats unknown;
  TrackerStats paused = live_stats(false);
  paused.state = TrackerTorrentState::paused;
  const TrackerStats finishing = live_stats(false, 0, 1000);
  TrackerStats finished = live_stats(false, 1000, 1000, true);
  finished.left = 0;
  const struct {
    const char* name;
    TrackerStats first, later;
  } cases[] = {{"unknown", unknown, unknown}, {"paused", paused, paused}, {"finishing", finishing, finished}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpFixture f;
    f.script([](std::size_t n) {
      if (n == 0) return Reply::with_status(503);
      return Reply::text("d8:intervali1800ee");
    }, 4);
    const rt::Instant start = f.v.clock->now();
    f.t.box->by_time = [&](rt::Instant now) { return now - start < 60s ? c.first : c.later; };
    f.run();
    ASSERT_EQ(f.targets.size(), 4U);
    EXPECT_NE(f.targets[0].find("&event=started&"), std::string::npos) << f.targets[0];
    EXPECT_NE(f.targets[1].find("&event=started&"), std::string::npos) << f.targets[1];
    EXPECT_EQ(f.targets[2].find("event="), std::string::npos) << f.targets[2];
    EXPECT_EQ(f.targets[3].find("event="), std::string::npos) << f.targets[3];
    const auto gaps = f.gaps();
    EXPECT_EQ(gaps[1], 1800s);  // a finished download does not cut the wait short
    EXPECT_EQ(gaps[2], 1800s);
  }
}

TEST(HttpTrackerMonitor, ForcedIntervalAndFloorReplaceTheTrackersInterval) {
  struct Case {
    std::optional<rt::Duration> forced;
    std::string body;
    rt::Duration gap;
    const char* line;
  };
  const Case cases[] = {
      {300s, "d8:intervali1800ee", 300s, "sleeping for 300s after calling tracker"},
      {std::nullopt, "d8:intervali0ee", 5s, "sleeping for 5s after calling tracker"},
      {std::nullopt, "d8:intervali1800ee", 15s, "sleeping for 1800s after calling tracker"},  // needs peers
  };
  for (const auto& c : cases) {
    HttpFixture f;
    f.script([&](std::size_t) { return Reply::text(c.body); }, 2);
    f.t.ctx->forced_interval = c.forced;
    f.t.box->set(live_stats(true));
    f.run();
    ASSERT_EQ(f.gaps().size(), 1U);
    EXPECT_EQ(f.gaps()[0], c.gap) << c.line;
    EXPECT_TRUE(f.logs.contains(c.line)) << c.line;
  }
}

TEST(HttpTrackerAnnounce, UndecodableReplyIsRetriedWithItsError) {
  HttpFixture f;
  f.script([](std::size_t n) { return Reply::text(n == 0 ? "d5:peers0:e" : "d8:intervali60ee"); }, 2);
  f.run();
  EXPECT_TRUE(f.logs.contains("error deserializing TrackerResponse: missing field `interval`"));
  EXPECT_TRUE(f.logs.contains("error calling tracker: missing field `interval` retry_in="));
}

}  // namespace
