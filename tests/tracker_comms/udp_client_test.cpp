/*
 * Tests the UDP tracker client one request at a time against scripted trackers on loopback, with a
 * virtual clock that makes the retry times exact. A request takes a transaction id, sends its
 * datagram up to twice, and waits for the reader to hand it the reply that carries this id from
 * the right address. The id is held by a guard, so several tests also count the transactions in
 * flight to see that it is released after success, timeout or abort.
 */
#include "libpeerweave-tracker-comms/udp_tracker_client.hpp"
#include "support/no_ipv6.hpp"
#include "tracker_test_support.hpp"

#include <gtest/gtest.h>

namespace {

using namespace libpeerweave;
using namespace tracker_test;

// Members are destroyed in reverse order, so the client goes before the run time it works on, and
// the log capture goes last.
struct UdpFixture {
  LogCapture logs;
  VirtualRt v;
  rt::CancellationToken token;
  std::shared_ptr<UdpTrackerClient> client;

  explicit UdpFixture(bool ipv4_only = false) {
    auto c = UdpTrackerClient::create(v.ex(), {.ipv4_only = ipv4_only}, token);
    EXPECT_TRUE(c.ok()) << c.error().chain();
    client = std::move(c).value();
  }
  ~UdpFixture() {
    // Cancelling only asks the client's tasks to stop; running until idle lets them finish while
    // the run time and the client still exist.
    token.cancel();
    v.rt->run_until_idle();
  }

  std::string request(const udp::endpoint& to, UdpTrackerRequest req = UdpConnectRequest{}) {
    auto r = v.rt->block_on(udp_tracker_request(client, to, std::move(req)));
    return r ? to_string(*r) : "error: " + r.error().chain();
  }
};

// On a host without IPv6 the client falls back to an IPv4 socket and says it is IPv4 only, so that
// the monitors skip IPv6 trackers instead of failing to send to them.
TEST(UdpTrackerClientDeathTest, WithoutIpv6TheClientIsIpv4Only) {
  // The threadsafe style starts the test binary afresh for the child, so it inherits no threads,
  // and the ban on IPv6 sockets stays in that child. Exit code 2 means the ban could not be set
  // up, 1 that the client is not IPv4 only, 0 success.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!test_support::forbid_ipv6_sockets()) std::_Exit(2);
        VirtualRt v;
        rt::CancellationToken token;
        auto c = UdpTrackerClient::create(v.ex(), {.ipv4_only = false, .start_reader = false}, token);
        std::_Exit(c.ok() && (*c)->ipv4_only() && (*c)->local_endpoint().address().is_v4() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(UdpTrackerClient, TwoTriesThenTimeout) {
  UdpFixture f;
  ScriptedUdpTracker silent(f.v.ex(), [](const Datagram&, std::size_t) { return std::vector<ScriptedReply>{}; });
  EXPECT_EQ(f.request(silent.endpoint()), "error: timeout connecting");
  // The first try waits 1.5 s and the second 2.5 s, 4 s together.
  EXPECT_EQ(f.v.elapsed(), 4s);
  ASSERT_EQ(silent.received().size(), 2U);
  EXPECT_EQ(silent.received()[0].at - f.v.start, 0s);
  EXPECT_EQ(silent.received()[1].at - f.v.start, 1500ms);
  EXPECT_EQ(silent.received()[0].bytes, silent.received()[1].bytes);  // same datagram, same id
  EXPECT_EQ(f.client->transactions_in_flight(), 0U);
}

TEST(UdpTrackerClient, LateReplyToTheFirstTryStillCounts) {
  UdpFixture f;
  ScriptedUdpTracker slow(f.v.ex(), [](const Datagram& d, std::size_t n) {
    if (n > 0) return std::vector<ScriptedReply>{};
    // The answer to the first datagram comes at 1.8 s, after the second was sent at 1.5 s. It
    // still matches because both tries carry one transaction id; a fresh id for each try would
    // lose it.
    return std::vector<ScriptedReply>{{connect_reply(tid_of(d.bytes), 99), 1800ms}};
  });
  EXPECT_EQ(f.request(slow.endpoint()), "Connect(99)");
  EXPECT_EQ(f.v.elapsed(), 1800ms);
  EXPECT_EQ(slow.received().size(), 2U);
}

TEST(UdpTrackerClient, RepliesNobodyWaitsForAreDropped) {
  UdpFixture f;
  // Datagrams are numbered across requests: 0 and 1 are the two tries of the first request, 2 is
  // the first try of the second.
  ScriptedUdpTracker tracker(f.v.ex(), [](const Datagram& d, std::size_t n) {
    if (n == 0) return std::vector<ScriptedReply>{{connect_reply(tid_of(d.bytes), 1), 5s}};  // after the request gave up
    if (n == 2) return std::vector<ScriptedReply>{{connect_reply(tid_of(d.bytes), 2), 0s, true}};  // from another address
    return std::vector<ScriptedReply>{};
  });
  auto late = [&]() -> rt::Task<std::string> {
    auto r = co_await udp_tracker_request(f.client, tracker.endpoint(), UdpConnectRequest{});
    // The request gives up at 4 s and the reply is due at 5 s. Sleeping to 6 s keeps the run time
    // going long enough for the reader to receive it.
    co_await rt::sleep(2s);
    co_return r ? to_string(*r) : r.error().message;
  };
  EXPECT_EQ(f.v.rt->block_on(late()), "timeout connecting");
  EXPECT_EQ(f.logs.count("udp_tracker: libpeerweave_tracker_comms::tracker_comms_udp: nowhere to send response tid="), 1U);

  // A reply carrying the waiting id but sent from elsewhere is not the tracker's answer.
  EXPECT_EQ(f.request(tracker.endpoint()), "error: timeout connecting");
  EXPECT_TRUE(f.logs.contains("response from an address the request did not go to"));
}

TEST(UdpTrackerClient, ErrorAndUnreadableRepliesFailTheRequest) {
  struct Case {
    std::function<Bytes(std::uint32_t tid)> reply;
    std::string expect;
  };
  // The second reply has a valid id but action 2, which the parser does not accept, so the waiting
  // request fails at once instead of timing out. The third answers a connect with an announce: the
  // request hands back whatever parsed, and checking the kind is left to the caller.
  const Case cases[] = {
      {[](std::uint32_t tid) { return error_reply(tid, "go away"); }, "error: remote errored: go away"},
      {[](std::uint32_t tid) { return Bytes{0, 0, 0, 2, Bytes::value_type(tid >> 24), Bytes::value_type(tid >> 16),
                                            Bytes::value_type(tid >> 8), Bytes::value_type(tid)}; },
       "error: remote replied with something we could not parse"},
      {[](std::uint32_t tid) { return announce_reply(tid, 60, {udp::endpoint(asio::ip::make_address("10.1.2.3"), 7)}); },
       "Announce(AnnounceResponse { interval: 60, leechers: 3, seeders: 4, addrs: [10.1.2.3:7] })"},
  };
  for (const auto& c : cases) {
    UdpFixture f;
    ScriptedUdpTracker tracker(f.v.ex(), [&](const Datagram& d, std::size_t) {
      return std::vector<ScriptedReply>{{c.reply(tid_of(d.bytes))}};
    });
    EXPECT_EQ(f.request(tracker.endpoint()), c.expect);
    EXPECT_EQ(f.v.elapsed(), 0s);
  }
}

TEST(UdpTrackerClient, TransactionIdsAreUniqueAndReleased) {
  UdpFixture f;
  const udp::endpoint to(asio::ip::make_address("127.0.0.1"), 9);
  std::vector<TransactionGuard> held;
  // The generator is replaced so that the ids are known. Holding the guards keeps ids 0 to 9 in
  // use.
  for (std::uint32_t id = 0; id < 10; ++id) {
    auto r = udp_tracker_new_transaction_id(f.client, to, {}, [id] { return id; });
    ASSERT_TRUE(r.ok());
    held.push_back(std::move(r->second));
  }
  std::uint32_t next = 0;
  // Ten draws give 0 to 9, all taken, and then the call gives up. An eleventh draw would have
  // returned the free id 10, so this fixes the limit from above; the next case, which succeeds on
  // its tenth draw, fixes it from below.
  auto busy = udp_tracker_new_transaction_id(f.client, to, {}, [&] { return next++; });
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().message, "cant generate transaction id");
  const std::vector<std::uint32_t> draws = {1, 2, 3, 4, 5, 6, 7, 8, 9, 77};  // nine in use, the tenth free
  std::size_t at = 0;
  auto tenth = udp_tracker_new_transaction_id(f.client, to, {}, [&] { return draws.at(at++); });
  ASSERT_TRUE(tenth.ok());
  EXPECT_EQ(tenth->first, 77U);
  held.clear();
  // Dropping the guards frees ten ids; the one left is 77, still held by `tenth`.
  EXPECT_EQ(f.client->transactions_in_flight(), 1U);

  // Abandoning a waiting request releases its id too.
  ScriptedUdpTracker silent(f.v.ex(), [](const Datagram&, std::size_t) { return std::vector<ScriptedReply>{}; });
  auto pending = rt::spawn(f.v.ex(), udp_tracker_request(f.client, silent.endpoint(), UdpConnectRequest{}));
  // Lets the request send its datagram and start waiting, so that the abort hits it in mid-wait.
  // After the abort a second run is needed for the task to unwind and drop its guard.
  f.v.rt->run_until_idle();
  EXPECT_EQ(f.client->transactions_in_flight(), 2U);
  pending.abort();
  f.v.rt->run_until_idle();
  EXPECT_EQ(f.client->transactions_in_flight(), 1U);
}

TEST(UdpTrackerClient, BindsDualStackUnlessIpv4Only) {
  UdpFixture v4(true);
  EXPECT_EQ(v4.client->local_endpoint().address(), asio::ip::make_address("0.0.0.0"));
  EXPECT_NE(v4.client->local_endpoint().port(), 0);
  UdpFixture dual(false);
  const auto a = dual.client->local_endpoint().address();
  // Either address is accepted, because on a host without IPv6 the client falls back to an IPv4
  // socket.
  EXPECT_TRUE(a == asio::ip::make_address("::") || a == asio::ip::make_address("0.0.0.0")) << a.to_string();
}

}  // namespace
