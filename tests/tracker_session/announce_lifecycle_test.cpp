// What a torrent's trackers hear from a whole session: the counts and events of its announces, no
// announce at all while it is paused or once it is removed, and a private torrent kept to its own
// first tracker.
#include "engine_session/lifecycle_support.hpp"
#include "libpeerweave/session_ops.hpp"
#include "support/fixture_server.hpp"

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

  void start(std::vector<std::string> default_trackers = {}) {
    auto o = quiet_options(dir / "bitv");
    o.trackers = std::move(default_trackers);
    session = start_session(*rt, dir / "out", std::move(o));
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
  // Requests seen after `settle` and then again after `quiet`: a request in flight when the
  // torrent stopped may still land during `settle`, none may after.
  static std::pair<std::size_t, std::size_t> counts_over(const FixtureServer& s, rt::Duration settle,
                                                         rt::Duration quiet) {
    std::this_thread::sleep_for(settle);
    const auto before = s.requests().size();
    std::this_thread::sleep_for(quiet);
    return {before, s.requests().size()};
  }
};

TEST_F(AnnounceLifecycle, AnnouncesCarryTheCountsAndStopWhilePausedAndOnceRemoved) {
  FixtureServer tracker;
  tracker.route("/announce", Reply::text("d8:intervali1800e5:peers0:e"));
  const std::vector<TestFile> files = {{{"a.mkv"}, random_bytes(40000, 31)}};
  auto t = build_torrent("Counted", files, 16384, true, false, {tracker.url("/announce")});
  start();
  AddTorrentOptions o;
  o.forced_interval = 1s;  // announce every second, so a missing stop shows quickly
  auto h = add(t, o);
  ASSERT_TRUE(h);
  rt->block_on(wait_state(h, is_live));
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

  ASSERT_TRUE(rt->block_on(session_pause(session, h)).ok());
  auto [paused_before, paused_after] = counts_over(tracker, 500ms, 3s);
  EXPECT_EQ(paused_after, paused_before) << "announced while paused";

  ASSERT_TRUE(rt->block_on(session_unpause(session, h)).ok());
  ASSERT_TRUE(tracker.wait_for_requests(paused_after + 1, 10s));
  // A new start: "started" again, under a key of its own.
  auto resumed = tracker.requests().at(paused_after).target;
  EXPECT_EQ(param(resumed, "event"), "started") << resumed;
  EXPECT_NE(param(resumed, "key"), key) << resumed;

  ASSERT_TRUE(rt->block_on(session_delete(session, h->id(), false)).ok());
  auto [removed_before, removed_after] = counts_over(tracker, 500ms, 3s);
  EXPECT_EQ(removed_after, removed_before) << "announced after removal";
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
    if (is_private) {
      std::this_thread::sleep_for(2s);  // the others would have been asked at the same moment
      EXPECT_EQ(second.requests().size(), 0u);
      EXPECT_EQ(session_default.requests().size(), 0u);
    } else {
      EXPECT_TRUE(second.wait_for_requests(1, 10s));
      EXPECT_TRUE(session_default.wait_for_requests(1, 10s));
    }
    session->config.token.cancel();
    session.reset();
  }
}

}  // namespace
}  // namespace engine_test
