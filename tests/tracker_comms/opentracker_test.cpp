/*
 * Runs the announce path against a real opentracker process, once over HTTP and once over UDP. The
 * test registers a peer with the tracker, starts a stream that announces the same info hash, reads
 * addresses until that peer appears, and then registers a second peer to see whether the reply
 * lists the stream's own announce.
 */
#include "libpeerweave-tracker-comms/tracker_comms.hpp"
#include "libpeerweave-tracker-comms/udp_tracker_client.hpp"
#include "support/opentracker.hpp"
#include "tracker_test_support.hpp"

#include <gtest/gtest.h>

namespace {

using namespace libpeerweave;
using namespace tracker_test;

// Another client (the test, over HTTP) registers a peer; our announce over `kind` must yield it,
// and our own announce must show up for the next client in compact form (127.0.0.1, port 4240).
void announce_through(bool over_udp) {
  if (!test_support::Opentracker::available()) GTEST_SKIP() << "opentracker is not installed";
  const InfoHash hash = hash_of(over_udp ? 0x40 : 0x20);
  test_support::Opentracker tracker({hash.to_hex()});
  tracker.register_peer(hash.to_hex(), 51413);

  auto rt = std::move(rt::Runtime::create({.worker_threads = 4})).value();  // as the program runs it
  rt::CancellationToken token;
  auto udp = UdpTrackerClient::create(rt->executor(), {}, token);
  ASSERT_TRUE(udp.ok()) << udp.error().chain();

  TrackerStartArgs args;
  args.info_hash = hash;
  args.peer_id = test_peer_id();
  args.trackers = {over_udp ? tracker.udp_url() : tracker.http_url()};
  auto box = std::make_shared<StatsBox>();
  box->set(live_stats(true, 0, 1 << 20));
  args.stats = std::make_unique<FakeStats>(box);
  args.port = 4240;
  args.http = std::move(rt::http::Client::create({})).value();
  args.udp = *udp;
  auto stream = tracker_comms_start(std::move(args));
  ASSERT_TRUE(stream);

  auto find_peer = [&]() -> rt::Task<bool> {
    for (;;) {
      // Other addresses are passed over rather than failed on. An empty result means the stream
      // has ended, so waiting longer could not bring the peer.
      auto a = co_await stream->next();
      if (!a) co_return false;
      if (to_string(*a) == "127.0.0.1:51413") co_return true;
    }
  };
  auto found = rt->block_on(rt::timeout(10s, find_peer()));
  ASSERT_TRUE(found.ok()) << "no reply within 10 s";
  EXPECT_TRUE(*found);

  const std::string reply = tracker.register_peer(hash.to_hex(), 51414);
  EXPECT_NE(reply.find(std::string("\x7f\x00\x00\x01\x10\x90", 6)), std::string::npos) << "our announce is not listed";
  rt->block_on([&]() -> rt::Task<void> {
    stream.reset();
    co_return;
  }());
  token.cancel();
}

TEST(Opentracker, HttpAnnounceYieldsThePeersOfAnotherClient) { announce_through(false); }
TEST(Opentracker, UdpAnnounceYieldsThePeersOfAnotherClient) { announce_through(true); }

}  // namespace
