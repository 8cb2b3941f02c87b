// A session announcing a torrent to a real opentracker over HTTP and UDP: the peers the tracker
// lists reach the torrent's peer adder, the torrent downloads from a libtorrent seeder registered
// there, and the tracker then counts our session as a seed (the session's counts reach the
// announces), and over UDP our download too.
#include <gtest/gtest.h>

#include "live_torrent_interop/harness.hpp"
#include "support/opentracker.hpp"

namespace live_test {
namespace {

// An integer of opentracker's reply, such as "complete"; -1 when absent.
long reply_count(const std::string& reply, const std::string& key) {
  const std::string needle = std::to_string(key.size()) + ":" + key + "i";
  const auto at = reply.find(needle);
  if (at == std::string::npos) return -1;
  return std::strtol(reply.c_str() + at + needle.size(), nullptr, 10);
}

struct Case {
  const char* name;
  bool udp;
};

class OpentrackerDownload : public ::testing::TestWithParam<Case> {};

TEST_P(OpentrackerDownload, TrackerPeersReachTheTorrentAndTheTrackerCountsItsDownload) {
  if (!test_support::Opentracker::available()) GTEST_SKIP() << "opentracker is not installed";
  const auto c = GetParam();
  Swarm swarm(1024 * 1024 + 333, 32768);
  const std::string hash = swarm.peers.at(0)->info_hash_hex();
  test_support::Opentracker tracker({hash});
  const std::uint16_t seeder = swarm.peers.at(0)->port();
  tracker.register_peer(hash, seeder, "started");
  const std::uint16_t listed_only = 2;  // a peer only the tracker knows of
  tracker.register_peer(hash, listed_only, "started");
  const std::uint16_t observer = 1;  // a port of ours that only reads the tracker's counts

  LogCapture log(rt::log::Level::debug);
  TempDir out;
  auto runtime = rt::Runtime::create({.worker_threads = 4}).value();
  SessionOptions so;
  so.disable_local_service_discovery = true;
  so.connect = test_connect_options();
  auto session = runtime->block_on(session_new(out.path, std::move(so), default_session_services())).value();

  AddTorrentOptions o;
  o.output_folder = out.path.string();
  // Loopback peers are refused as junk unless they are among the torrent's initial peers, so the
  // seeder is listed there too; the peer known only to the tracker shows what the tracker yields.
  o.initial_peers = std::vector<SocketAddr>{loopback(seeder)};
  o.trackers = std::vector<std::string>{c.udp ? tracker.udp_url() : tracker.http_url()};
  // opentracker's HTTP replies carry a long "min interval", which holds even while peers are
  // wanted; the UDP side re-announces within 15 s while the torrent has few peers.
  if (!c.udp) o.forced_interval = 2s;
  auto r = runtime->block_on(session_add_torrent(session, torrent_bytes_input(read_file(swarm.torrent)), o));
  ASSERT_TRUE(r.ok()) << r.error().one_line();
  auto t = std::get<Added>(r.value()).handle;
  LiveHandle live = wait_live(*runtime, t);
  ASSERT_TRUE(live);
  ASSERT_TRUE(runtime->block_on(Engine::wait_complete_task(live, 60s)));
  EXPECT_GE(log.count("skipping junk peer address addr=127.0.0.1:" + std::to_string(listed_only)), 1u);
  EXPECT_EQ(diff_at(read_file(out.path / swarm.name), swarm.data), "");

  // The announce after completion says left=0: opentracker then lists one seed, us (the seeder
  // itself was registered as a downloader). Over UDP it counts the one "completed" event as a
  // download; an HTTP tracker never hears "completed" and counts none.
  std::string reply;
  EXPECT_TRUE(test_support::wait_until(
      [&] {
        reply = tracker.register_peer(hash, observer);
        return reply_count(reply, "complete") == 1;
      },
      40s, "opentracker to list us as a seed", 250ms))
      << reply;
  if (c.udp) {
    EXPECT_TRUE(test_support::wait_until(
        [&] {
          reply = tracker.register_peer(hash, observer);
          return reply_count(reply, "downloaded") >= 1;
        },
        40s, "opentracker to count our download", 250ms))
        << reply;
    EXPECT_EQ(reply_count(reply, "downloaded"), 1) << reply;
  } else {
    EXPECT_EQ(reply_count(reply, "downloaded"), 0) << reply;
  }
  // Our peer entry: 127.0.0.1 with the fallback announce port 4240 (no listener).
  EXPECT_NE(reply.find(std::string("\x7f\x00\x00\x01\x10\x90", 6)), std::string::npos);

  session->config.token.cancel();
  t.reset();
  live.reset();
  session.reset();
  runtime->shutdown();
}

// A torrent complete from the start downloaded nothing: it announces "started" with nothing left
// and nothing received, and the tracker counts no finished download for it.
TEST_P(OpentrackerDownload, ASeedCompleteFromTheStartCountsNoDownload) {
  if (!test_support::Opentracker::available()) GTEST_SKIP() << "opentracker is not installed";
  const auto c = GetParam();
  Swarm swarm(256 * 1024 + 7, 32768);
  const std::string hash = swarm.peers.at(0)->info_hash_hex();
  test_support::Opentracker tracker({hash});
  const std::uint16_t observer = 1;
  TempDir out;
  write_file(out.path / swarm.name, swarm.data);
  auto runtime = rt::Runtime::create({.worker_threads = 4}).value();
  SessionOptions so;
  so.disable_local_service_discovery = true;
  auto session = runtime->block_on(session_new(out.path, std::move(so), default_session_services())).value();
  AddTorrentOptions o;
  o.output_folder = out.path.string();
  o.trackers = std::vector<std::string>{c.udp ? tracker.udp_url() : tracker.http_url()};
  o.forced_interval = 1s;
  o.allow_overwrite = true;
  auto r = runtime->block_on(session_add_torrent(session, torrent_bytes_input(read_file(swarm.torrent)), o));
  ASSERT_TRUE(r.ok()) << r.error().one_line();
  auto t = std::get<Added>(r.value()).handle;
  ASSERT_TRUE(wait_live(*runtime, t));
  std::string reply;
  EXPECT_TRUE(test_support::wait_until(
      [&] {
        reply = tracker.register_peer(hash, observer);
        return reply_count(reply, "complete") == 1;
      },
      40s, "opentracker to list us as a seed", 250ms))
      << reply;
  // Announces keep coming every second; a phantom "completed" would be counted by now.
  EXPECT_EQ(reply_count(reply, "downloaded"), 0) << reply;
  session->config.token.cancel();
  t.reset();
  session.reset();
  runtime->shutdown();
}

INSTANTIATE_TEST_SUITE_P(Trackers, OpentrackerDownload,
                         ::testing::Values(Case{"http", false}, Case{"udp", true}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace live_test
