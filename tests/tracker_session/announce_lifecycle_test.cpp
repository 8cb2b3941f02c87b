// What a torrent's trackers hear from a whole session: the counts and events of its announces, its
// announcer ended while it is paused and once it is removed, and a private torrent kept to its own
// first tracker.
#include <algorithm>

#include "engine_session/lifecycle_support.hpp"
#include "engine_session/tracker_record.hpp"
#include "libpeerweave/session_ops.hpp"
#include "support/fixture_server.hpp"
#include "support/wait.hpp"

namespace engine_test {
namespace {

using test_support::FixtureServer;
using test_support::Reply;

// The value of one query parameter of an announce, or none.
std::optional<std::string> param(const std::string& target, const std::string& name) {
  const auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::size_t at = q + 1;
  while (at < target.size()) {
    auto end = target.find('&', at);
    if (end == std::string::npos) end = target.size();
    const std::string_view kv(target.data() + at, end - at);
    if (kv.substr(0, name.size() + 1) == name + "=") return std::string(kv.substr(name.size() + 1));
    at = end + 1;
  }
  return std::nullopt;
}

struct AnnounceLifecycle : ::testing::Test {
  std::unique_ptr<rt::Runtime> rt = make_runtime();
  TempDir dir;
  SessionHandle session;
  std::shared_ptr<TrackerRecord> announcers;

  void start(std::vector<std::string> default_trackers = {}) {
    auto o = quiet_options(dir / "bitv");
    o.trackers = std::move(default_trackers);
    announcers = std::make_shared<TrackerRecord>();
    auto services = default_session_services();
    services.trackers = announcers->wrap(services.trackers);
    session = start_session(*rt, dir / "out", std::move(o), std::move(services));
    ASSERT_TRUE(session);
  }
  void TearDown() override {
    if (session) session->config.token.cancel();
  }
  ManagedTorrentHandle add(const BuiltTorrent& t, AddTorrentOptions o = {}) {
    auto r = rt->block_on(session_add_torrent(session, torrent_bytes_input(t.bytes), std::move(o)));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().one_line());
    return r.ok() ? std::get<Added>(*r).handle : nullptr;
  }
  // Waits until no announcer of the session runs; an ended announcer sends nothing more.
  ::testing::AssertionResult announcers_ended(std::string_view why) const {
    return test_support::wait_until([&] { return announcers->running() == 0; }, 10s, why);
  }
};

TEST_F(AnnounceLifecycle, AnnouncesCarryTheCountsAndStopWhilePausedAndOnceRemoved) {
  FixtureServer tracker;
  tracker.route("/announce", Reply::text("d8:intervali1800e5:peers0:e"));
  const std::vector<TestFile> files = {{{"a.mkv"}, random_bytes(40000, 31)}};
  auto t = build_torrent("Counted", files, 16384, true, false, {tracker.url("/announce")});
  start();
  AddTorrentOptions o;
  o.forced_interval = 200ms;  // announce often, so several announces' counts and keys show quickly
  auto h = add(t, o);
  ASSERT_TRUE(h);
  ASSERT_TRUE(rt->block_on(rt::timeout(30s, wait_state(h, is_live))).ok()) << "the torrent did not go live";
  ASSERT_TRUE(tracker.wait_for_requests(3, 10s));

  auto first = tracker.requests().at(0).target;
  EXPECT_EQ(param(first, "event"), "started") << first;
  EXPECT_EQ(param(first, "left"), "40000") << first;
  EXPECT_EQ(param(first, "downloaded"), "0") << first;
  EXPECT_EQ(param(first, "uploaded"), "0") << first;
  EXPECT_EQ(param(first, "port"), "4240") << first;  // no listener: the fallback port
  const auto key = param(first, "key");
  ASSERT_TRUE(key);
  auto later = tracker.requests().at(2).target;
  EXPECT_EQ(param(later, "event"), std::nullopt) << later;
  EXPECT_EQ(param(later, "key"), key) << later;
  ASSERT_EQ(announcers->announcers().size(), 1u);

  ASSERT_TRUE(rt->block_on(session_pause(session, h)).ok());
  ASSERT_TRUE(announcers_ended("the paused torrent's announcer to end"));
  // A request in flight at the pause may still land; what comes after the resume is new.
  const auto heard_while_paused = tracker.requests().size();
  EXPECT_EQ(announcers->announcers().size(), 1u) << "announced while paused";

  ASSERT_TRUE(rt->block_on(session_unpause(session, h)).ok());
  // A new start: "started" again, under a key of its own.
  std::string resumed;
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        const auto all = tracker.requests();
        for (std::size_t i = heard_while_paused; i < all.size(); ++i) {
          if (param(all[i].target, "event") != "started") continue;
          resumed = all[i].target;
          return true;
        }
        return false;
      },
      10s, "the resumed torrent's first announce"));
  EXPECT_NE(param(resumed, "key"), key) << resumed;
  EXPECT_EQ(announcers->announcers().size(), 2u);

  ASSERT_TRUE(rt->block_on(session_delete(session, h->id(), false)).ok());
  EXPECT_TRUE(announcers_ended("the removed torrent's announcer to end"));
  EXPECT_EQ(announcers->announcers().size(), 2u) << "announced after removal";
}

// What is on disk when the torrent goes live counts: a complete torrent is a seeder to its trackers,
// one that received nothing and so never finished a download.
TEST_F(AnnounceLifecycle, ATorrentCompleteWhenItGoesLiveAnnouncesNothingLeft) {
  FixtureServer tracker;
  tracker.route("/announce", Reply::text("d8:intervali1800e5:peers0:e"));
  const std::vector<TestFile> files = {{{"Complete"}, random_bytes(40000, 33)}};
  auto t = build_torrent("Complete", files, 16384, true, false, {tracker.url("/announce")});
  write_files(dir / "out", files);
  start();
  AddTorrentOptions o;
  o.forced_interval = 200ms;
  o.allow_overwrite = true;
  auto h = add(t, o);
  ASSERT_TRUE(h);
  ASSERT_TRUE(rt->block_on(rt::timeout(30s, wait_state(h, is_live))).ok()) << "the torrent did not go live";
  const auto live_from = tracker.requests().size();
  ASSERT_TRUE(tracker.wait_for_requests(live_from + 1, 10s));
  const auto target = tracker.requests().at(live_from).target;
  EXPECT_EQ(param(target, "left"), "0") << target;
  EXPECT_EQ(param(target, "downloaded"), "0") << target;
  ASSERT_TRUE(tracker.wait_for_requests(live_from + 3, 10s));
  const auto all = tracker.requests();
  EXPECT_EQ(param(all.at(0).target, "event"), "started") << all.at(0).target;
  for (const auto& r : all) EXPECT_NE(param(r.target, "event"), "completed") << r.target;
}

TEST_F(AnnounceLifecycle, APrivateTorrentAnnouncesOnlyToItsFirstTracker) {
  for (const bool is_private : {true, false}) {
    SCOPED_TRACE(is_private ? "private" : "public");
    FixtureServer first, second, session_default;
    for (auto* s : {&first, &second, &session_default})
      s->route("/announce", Reply::text("d8:intervali1800e5:peers0:e"));
    start({session_default.url("/announce")});
    const std::vector<TestFile> files = {{{"p.mkv"}, random_bytes(20000, is_private ? 41 : 42)}};
    auto t = build_torrent(is_private ? "Private" : "Public", files, 16384, true, is_private,
                           {first.url("/announce"), second.url("/announce")});
    auto h = add(t);
    ASSERT_TRUE(h);
    ASSERT_TRUE(first.wait_for_requests(1, 10s));
    // The one announcer is all the torrent announces through: its trackers are the whole list.
    const auto started = announcers->announcers();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].info_hash, t.parsed.info_hash);
    auto trackers = started[0].trackers;
    std::sort(trackers.begin(), trackers.end());
    std::vector<std::string> expected{first.url("/announce")};
    if (!is_private) expected = {first.url("/announce"), second.url("/announce"), session_default.url("/announce")};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(trackers, expected);
    if (!is_private) {
      EXPECT_TRUE(second.wait_for_requests(1, 10s));
      EXPECT_TRUE(session_default.wait_for_requests(1, 10s));
    }
    session->config.token.cancel();
    session.reset();
  }
}

}  // namespace
}  // namespace engine_test
