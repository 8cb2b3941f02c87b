/*
 * Exercises tracker_comms_start and the stream it returns over loopback, with an HTTP fixture
 * server and a scripted UDP tracker. Starting only sorts the URLs; the first next() sets the
 * monitors going, and their peers then meet in the one stream. The tests cover the three ways this
 * can end: no stream at all, a stream whose monitors have all stopped, and a stream dropped while
 * a request is still open. Tests that share a UDP client drop the stream first and cancel the
 * client's token last.
 */
#include "libpeerweave-tracker-comms/tracker_comms.hpp"
#include "libpeerweave-tracker-comms/udp_tracker_client.hpp"
#include "support/fixture_server.hpp"
#include "support/wait.hpp"
#include "tracker_test_support.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace libpeerweave;
using namespace tracker_test;
using test_support::FixtureServer;
using test_support::Reply;

// A run time on the real clock: these tests mix HTTP in flight with UDP monitors' timers, and their
// intervals (1800 s) never come round.
std::unique_ptr<rt::Runtime> real_rt() {
  rt::RuntimeOptions o;
  // On this flavor tasks advance while the test is inside block_on, so a test that waits for
  // something must keep calling it.
  o.flavor = rt::RuntimeOptions::Flavor::current_thread;
  o.shutdown_grace = 200ms;
  return std::move(rt::Runtime::create(std::move(o))).value();
}

// The UDP client may stay null when no URL in the list needs one. The stats come from a fresh box
// without a clock, so they are plain defaults.
TrackerStartArgs args_for(std::vector<std::string> trackers, std::shared_ptr<UdpTrackerClient> udp = nullptr) {
  TrackerStartArgs a;
  a.info_hash = hash_of(1);
  a.peer_id = test_peer_id();
  a.trackers = std::move(trackers);
  a.stats = std::make_unique<FakeStats>(std::make_shared<StatsBox>());
  a.http = std::move(rt::http::Client::create({})).value();
  a.udp = std::move(udp);
  return a;
}

TEST(TrackerCommsStart, NothingWithoutASupportedUrl) {
  LogCapture logs;
  // Each unsupported URL is logged and left out. Nothing remains here, which gives the third
  // message and an empty result. The hash in it is hash_of(1): 20 bytes counting up from 01, hence
  // the last byte 14 (20 in decimal).
  EXPECT_FALSE(tracker_comms_start(args_for({"wss://t.example/announce", "ftp://t.example/x"})));
  EXPECT_TRUE(logs.contains("tracker_comms: unsupported tracker URL: wss://t.example/announce"));
  EXPECT_TRUE(logs.contains("tracker_comms: unsupported tracker URL: ftp://t.example/x"));
  EXPECT_TRUE(logs.contains("tracker_comms: trackers list is empty info_hash=0102030405060708090a0b0c0d0e0f1011121314"));
  // Pass keys stay out of the log.
  EXPECT_FALSE(tracker_comms_start(args_for({"wss://t.example/announce?passkey=secret"})));
  EXPECT_FALSE(logs.contains("secret"));
}

TEST(TrackerPeerStream, AddressesOfEveryTrackerComeOutOfOneStream) {
  LogCapture logs;
  auto rt = real_rt();
  rt::CancellationToken token;
  auto udp = std::move(UdpTrackerClient::create(rt->executor(), {}, token)).value();
  // The port bytes 0x1a 0xe1 are 26 * 256 + 225 = 6881. The length is given because the address
  // contains zero bytes.
  const std::string same_peer("\x0a\x00\x00\x01\x1a\xe1", 6);  // 10.0.0.1:6881 from both HTTP trackers
  FixtureServer server;
  server.route("/a", Reply::text("d8:intervali1800e5:peers6:" + same_peer + "e"));
  server.route("/b", Reply::text("d8:intervali1800e5:peers6:" + same_peer + "e"));
  ScriptedUdpTracker tracker(rt->executor(),
                             ScriptedUdpTracker::answering(1800, {udp::endpoint(asio::ip::make_address("10.0.0.2"), 7)}));
  const std::string udp_url = fmt::format("udp://127.0.0.1:{}/stream", tracker.endpoint().port());

  // Four URLs are accepted, but the last one fails inside its monitor, not at the start, so the
  // stream still exists and serves the other three.
  auto stream = tracker_comms_start(args_for({server.url("/a"), server.url("/b"), udp_url, "udp://127.0.0.1/no-port"}, udp));
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->live_monitors(), 0U);  // nothing runs before the first read
  auto collect = [&]() -> rt::Task<std::map<std::string, int>> {
    std::map<std::string, int> seen;
    // Exactly three reads: one address from each working tracker. A fourth would wait for the next
    // announce, 1800 s away. The order among trackers is not fixed, so the map counts addresses
    // instead of listing them; the shared peer counts 2 because the stream does not remove
    // duplicates.
    for (int i = 0; i < 3; ++i) {
      auto a = co_await stream->next();
      if (!a) break;
      ++seen[to_string(*a)];
    }
    co_return seen;
  };
  const auto seen = rt->block_on(collect());
  EXPECT_EQ(seen, (std::map<std::string, int>{{"10.0.0.1:6881", 2}, {"10.0.0.2:7", 1}}));
  EXPECT_EQ(stream->live_monitors(), 3U);  // the URL without a port ended its monitor
  // Each monitor's lines stand in its span, before the target; the UDP flow nests its own ("a:b: ").
  const std::string hex = hash_of(1).to_hex();
  const std::string target = "libpeerweave_tracker_comms::tracker_comms: ";
  EXPECT_TRUE(logs.contains(fmt::format("udp_tracker{{tracker=udp://127.0.0.1/no-port info_hash={}}}: {}error: missing port",
                                        hex, target)));
  EXPECT_TRUE(logs.contains(fmt::format("http_tracker{{tracker={} info_hash={}}}: {}starting monitor", server.url("/a"),
                                        hex, target)));
  EXPECT_TRUE(logs.contains(fmt::format("udp_tracker{{tracker={} info_hash={}}}:udp request{{addr=127.0.0.1:{}}}: {}"
                                        "received announce response len=1",
                                        udp_url, hex, tracker.endpoint().port(), target)));
  rt->block_on([&]() -> rt::Task<void> {
    stream.reset();  // dropped on its own task
    co_return;
  }());
  token.cancel();
}

TEST(TrackerPeerStream, EndsWhenEveryMonitorHasEnded) {
  auto rt = real_rt();
  rt::CancellationToken token;
  auto udp = std::move(UdpTrackerClient::create(rt->executor(), {}, token)).value();
  // One URL lacks a port and the other a host. Both monitors therefore end by themselves, and
  // next() reports the end instead of waiting for ever.
  auto stream = tracker_comms_start(args_for({"udp://127.0.0.1/a", "udp://:80/b"}, udp));
  ASSERT_TRUE(stream);
  EXPECT_EQ(rt->block_on(stream->next()), std::nullopt);
  rt->block_on([&]() -> rt::Task<void> {
    stream.reset();
    co_return;
  }());
  token.cancel();
}

TEST(TrackerPeerStream, DroppingTheStreamCancelsRequestsInFlight) {
  auto rt = real_rt();
  FixtureServer server;
  Reply stall;
  stall.stall = true;
  server.route("/announce", stall);
  // The stream is a local of this coroutine, so aborting the task destroys it on the run time. The
  // arguments come in as a parameter, which the coroutine frame keeps; a capture would die with
  // the temporary lambda.
  auto reader = rt::spawn(rt->executor(), [](TrackerStartArgs args) -> rt::Task<void> {
    auto stream = tracker_comms_start(std::move(args));
    for (;;) co_await stream->next();
  }(args_for({server.url("/announce")})));
  const auto step = [&] { rt->block_on(rt::sleep(5ms)); };  // lets the stalled request and the server thread move
  ASSERT_TRUE(test_support::drive_until([&] { return server.requests().size() == 1; }, 10s, "the announce", step));
  reader.abort();
  ASSERT_TRUE(test_support::drive_until([&] { return reader.is_finished(); }, 10s, "the aborted reader to end", step));
  // Seen from the server's side: the connection was closed although no reply had been sent, so the
  // request did not outlive the stream.
  EXPECT_TRUE(server.wait_for_closed(1));
  EXPECT_EQ(server.requests().size(), 1U);  // and nothing after
}

}  // namespace
