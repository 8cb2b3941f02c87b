#include "libpeerweave-tracker-comms/tracker_cooldown.hpp"
#include "libpeerweave-tracker-comms/tracker_resolve.hpp"
#include "libpeerweave-tracker-comms/udp_tracker_client.hpp"
#include "libpeerweave-tracker-comms/udp_tracker_monitor.hpp"
#include "tracker_test_support.hpp"

#include <rt/select.hpp>

#include <gtest/gtest.h>

#include <atomic>

namespace {

using namespace libpeerweave;
using namespace tracker_test;

struct MonitorFixture {
  LogCapture logs;
  VirtualRt v;
  rt::CancellationToken token;
  std::shared_ptr<UdpTrackerClient> client;
  TestContext t{v.clock};

  MonitorFixture() {
    auto c = UdpTrackerClient::create(v.ex(), {}, token);
    EXPECT_TRUE(c.ok());
    client = std::move(c).value();
  }
  ~MonitorFixture() {
    token.cancel();
    v.rt->run_until_idle();
  }

  // Runs the monitor of `url` for `d` of virtual time; its error when it ended by itself.
  std::optional<std::string> run_monitor(const std::string& url, rt::Duration d) {
    auto r = v.rt->block_on(rt::select(udp_tracker_monitor(t.ctx, client, TrackerUrl{TrackerUrl::Kind::Udp, url}),
                                       rt::sleep(d)));
    if (r.index() == 1) return std::nullopt;
    const auto& st = std::get<0>(r);
    return st ? std::string("ended without error") : st.error().chain();
  }
  // Runs the monitor of `url` until `stop` is notified. For runs that resolve host names: a
  // lookup runs on the blocking pool, and no timer of the test's own may be due meanwhile.
  void run_monitor_until(const std::string& url, rt::Notify& stop) {
    v.rt->block_on(rt::select(udp_tracker_monitor(t.ctx, client, TrackerUrl{TrackerUrl::Kind::Udp, url}), stop.notified()));
  }
  // A URL of its own, so the process-wide cooldown table holds nothing of other tests.
  const std::string name = unique_name();
  std::string url_of(const ScriptedUdpTracker& s, std::string_view host = "127.0.0.1") const {
    return fmt::format("udp://{}:{}/{}", host, s.endpoint().port(), name);
  }
};

// Announce datagrams: (seconds since start, event code).
std::vector<std::pair<long, std::uint32_t>> announces(const ScriptedUdpTracker& s, rt::Instant start) {
  std::vector<std::pair<long, std::uint32_t>> out;
  for (const auto& d : s.received())
    if (action_of(d.bytes) == 1)
      out.emplace_back(std::chrono::duration_cast<std::chrono::seconds>(d.at - start).count(), get_be32(d.bytes, 80));
  return out;
}

TEST(AnnounceEvent, EventTable) {
  struct Case {
    const char* name;
    TrackerStats stats;
    AnnounceHistory history;
    AnnounceEvent expect;
  };
  TrackerStats init;
  init.state = TrackerTorrentState::initializing;
  TrackerStats paused;
  paused.state = TrackerTorrentState::paused;
  const TrackerStats seeding = live_stats(false, 0, 100);  // complete from the start: left 0, never finished here
  TrackerStats complete_from_start = seeding;
  complete_from_start.left = 0;
  const TrackerStats finished = live_stats(false, 100, 100, true);
  const Case cases[] = {
      {"initializing", init, {}, AnnounceEvent::started},
      {"initializing, announced", init, {.announced_once = true}, AnnounceEvent::none},
      {"downloading", live_stats(false, 10, 100), {}, AnnounceEvent::started},
      {"downloading, announced", live_stats(false, 10, 100), {.announced_once = true}, AnnounceEvent::none},
      {"complete from the start", complete_from_start, {}, AnnounceEvent::started},
      {"complete from the start, announced", complete_from_start, {.announced_once = true}, AnnounceEvent::none},
      {"finished before the first success", finished, {}, AnnounceEvent::started},
      {"finished", finished, {.announced_once = true}, AnnounceEvent::completed},
      {"finished, told", finished, {true, true}, AnnounceEvent::none},
      {"paused", paused, {true, true}, AnnounceEvent::stopped},
      {"unknown", TrackerStats{}, {}, AnnounceEvent::none},
  };
  for (const auto& c : cases) EXPECT_EQ(announce_event(c.stats, c.history), c.expect) << c.name;
}

TEST(UdpTrackerAnnounceFlow, ConnectionIdReusedUnder60SecondsAcrossTorrents) {
  MonitorFixture f;
  const udp::endpoint peer(asio::ip::make_address("10.0.0.9"), 6881);
  ScriptedUdpTracker tracker(f.v.ex(), ScriptedUdpTracker::answering(0, {peer, peer}));
  const TrackerAddr to(asio::ip::make_address("127.0.0.1"), tracker.endpoint().port());
  TestContext other(f.v.clock);  // a second torrent of the same session
  f.t.box->set(live_stats(false, 0, 100));
  other.box->set(live_stats(false, 100, 100, true));

  auto run = [&]() -> rt::Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto a = co_await udp_tracker_announce_flow(f.client, *f.t.ctx, to, {});
    co_await rt::sleep(59s);
    auto b = co_await udp_tracker_announce_flow(f.client, *other.ctx, to, {.announced_once = true});
    co_await rt::sleep(1s);
    auto c = co_await udp_tracker_announce_flow(f.client, *f.t.ctx, to, {.announced_once = true});
    for (auto* r : {&a, &b, &c})
      out.push_back(*r ? fmt::format("{}s/{}", std::chrono::duration_cast<std::chrono::seconds>((*r)->interval).count(),
                                     static_cast<int>((*r)->event))
                       : (*r).error().chain());
    co_return out;
  };
  EXPECT_EQ(f.v.rt->block_on(run()), (std::vector<std::string>{"5s/2", "5s/1", "5s/0"}));  // interval 0 → 5 s
  EXPECT_EQ(tracker.count_action(0), 2U);  // at 0 s and again at 60 s
  EXPECT_EQ(tracker.count_action(1), 3U);
  EXPECT_EQ(f.t.drain().size(), 4U);  // duplicates are passed on
  EXPECT_EQ(other.drain().size(), 2U);
  EXPECT_TRUE(f.logs.contains("received announce response len=2"));
}

TEST(UdpTrackerMonitor, StartedUntilASuccessThenNoneAnd60SecondsAfterAFailure) {
  MonitorFixture f;
  ScriptedUdpTracker tracker(f.v.ex(), [n_announce = 0](const Datagram& d, std::size_t) mutable {
    if (action_of(d.bytes) == 0) return std::vector<ScriptedReply>{{connect_reply(tid_of(d.bytes), 7)}};
    if (n_announce++ == 0) return std::vector<ScriptedReply>{{error_reply(tid_of(d.bytes), "busy")}};
    return std::vector<ScriptedReply>{{announce_reply(tid_of(d.bytes), 0)}};
  });
  f.t.box->set(live_stats(false, 0, 100));
  EXPECT_EQ(f.run_monitor(f.url_of(tracker), 71s), std::nullopt);
  // 0 s fails → next after 60 s; the success asks for 0 s → 5 s from then on.
  EXPECT_EQ(announces(tracker, f.v.start),
            (std::vector<std::pair<long, std::uint32_t>>{{0, 2}, {60, 2}, {65, 0}, {70, 0}}));
  EXPECT_EQ(tracker.count_action(0), 2U);  // the id from 0 s is too old at 60 s
  EXPECT_TRUE(f.logs.contains("error reading announce response: remote errored: busy addr=127.0.0.1:"));
}

TEST(UdpTrackerMonitor, CompletedOnceAndCooldownAfterThreeFailures) {
  MonitorFixture f;
  int announces_seen = 0;
  ScriptedUdpTracker tracker(f.v.ex(), [&](const Datagram& d, std::size_t) {
    if (action_of(d.bytes) == 0) return std::vector<ScriptedReply>{{connect_reply(tid_of(d.bytes), 7)}};
    ++announces_seen;
    // Two good answers, then the tracker errors on every announce.
    if (announces_seen <= 2) return std::vector<ScriptedReply>{{announce_reply(tid_of(d.bytes), 100)}};
    return std::vector<ScriptedReply>{{error_reply(tid_of(d.bytes), "down")}};
  });
  f.t.box->set(live_stats(false, 100, 100, true));  // finished downloading
  EXPECT_EQ(f.run_monitor(f.url_of(tracker), 1001s), std::nullopt);
  // "started" first, then "completed" at once; failures at 100, 200 and 300 s keep the 100 s
  // interval, and the third starts a 600 s cooldown.
  EXPECT_EQ(announces(tracker, f.v.start),
            (std::vector<std::pair<long, std::uint32_t>>{{0, 2}, {0, 1}, {100, 0}, {200, 0}, {300, 0}, {900, 0}}));
}

TEST(UdpTrackerMonitor, BothAddressFamiliesAtOnceAndEarlierAddressesWhenResolvingFails) {
  MonitorFixture f;
  rt::Notify stop;
  // One dual-stack socket plays the tracker's IPv4 and IPv6 addresses; only IPv6 answers.
  ScriptedUdpTracker tracker(
      f.v.ex(),
      [&stop, announces = 0](const Datagram& d, std::size_t) mutable {
        const bool v4 = d.from.address().to_v6().is_v4_mapped();
        if (action_of(d.bytes) == 0) return std::vector<ScriptedReply>{{connect_reply(tid_of(d.bytes), 7)}};
        if (++announces == 4) stop.notify_one();
        if (v4) return std::vector<ScriptedReply>{{error_reply(tid_of(d.bytes), "v4 down")}};
        return std::vector<ScriptedReply>{{announce_reply(tid_of(d.bytes), 1000)}};
      },
      Bind::dual);
  // The first lookup answers both families; every later one fails (the answer expires at 900 s).
  auto lookups = std::make_shared<std::atomic<int>>(0);
  tracker_dns_cache().replace_resolver([lookups](const std::string&, std::uint16_t) -> rt::Result<std::vector<asio::ip::address>> {
    if ((*lookups)++ > 0) return rt::fail("Temporary failure in name resolution");
    return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1"), asio::ip::make_address("::1")};
  });
  f.t.box->set(live_stats(false, 0, 100));
  f.run_monitor_until(f.url_of(tracker, "tracker.test"), stop);
  tracker_dns_cache().replace_resolver(system_tracker_resolver);

  // At 0 s both addresses at once; the IPv6 success decides (interval 1000 s, no cooldown). At
  // 1000 s the lookup fails and the earlier addresses are used without delay.
  std::vector<long> at;
  for (auto [t, e] : announces(tracker, f.v.start)) at.push_back(t);
  EXPECT_EQ(at, (std::vector<long>{0, 0, 1000, 1000}));
  EXPECT_EQ(*lookups, 2);
  EXPECT_EQ(tracker_cooldown_table().entry(f.url_of(tracker, "tracker.test")), std::nullopt);
  EXPECT_FALSE(f.logs.contains("error resolving tracker"));
}

TEST(UdpTrackerMonitor, ResolveFailuresRetryWithBackoff) {
  MonitorFixture f;
  tracker_dns_cache().replace_resolver([](const std::string&, std::uint16_t) -> rt::Result<std::vector<asio::ip::address>> {
    return rt::fail("Name or service not known");
  });
  rt::Notify stop;
  f.logs.notify_on("cached DNS failure for nowhere.test", &stop);
  f.run_monitor_until("udp://nowhere.test:6969/retry", stop);
  tracker_dns_cache().replace_resolver(system_tracker_resolver);
  const auto lines = f.logs.matching("error resolving tracker: ");
  ASSERT_GE(lines.size(), 2U);
  EXPECT_NE(lines[0].find("resolve{host=nowhere.test}: libpeerweave_tracker_comms::tracker_comms: error resolving tracker: error looking up hostname nowhere.test: "
                          "Name or service not known retry_in="),
            std::string::npos);
  EXPECT_NE(lines[1].find("error resolving tracker: cached DNS failure for nowhere.test retry_in="), std::string::npos);
}

TEST(UdpTrackerMonitor, UnusableUrlsEndTheMonitor) {
  MonitorFixture f;
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:80/announce", "expected UDP scheme in http://127.0.0.1:80/announce"},
      {"udp://127.0.0.1/announce", "missing port"},
      {"udp:///announce", "missing host"},
      {"udp://127.0.0.1:99999", "invalid port number"},
  };
  for (auto [url, expect] : cases) EXPECT_EQ(f.run_monitor(url, 1s), std::optional<std::string>(expect)) << url;
}

}  // namespace
