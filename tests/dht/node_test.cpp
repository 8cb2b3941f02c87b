// A node with its socket on loopback, asked by a bare UDP socket that plays the remote side.
#include <gtest/gtest.h>

#include <random>

#include "dht_internal.hpp"
#include "dht_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/no_ipv6.hpp"

namespace {

using namespace dht_test;

struct NodeFixture {
  VirtualRt v;
  rt::CancellationToken token;
  RemoteNode router{v.ex()};
  DhtHandle dht;

  explicit NodeFixture(std::optional<std::vector<std::string>> routers = std::nullopt) {
    DhtOptions o;
    o.bind_addr = v4("127.0.0.1", 0);
    o.cancel_token = token;
    o.node_id = id_hex("abcdef0000000000000000000000000000000000");
    o.bootstrap_routers = routers.value_or(std::vector<std::string>{to_string(router.addr())});
    auto r = v.rt->block_on(dht_new(std::move(o)));
    EXPECT_TRUE(r.ok()) << (r ? "" : r.error().text());
    if (r) dht = std::move(*r);
  }
  ~NodeFixture() {
    token.cancel();
    v.rt->run_until_idle();
  }
};

TEST(DhtNode, AnswersOverItsSocket) {
  NodeFixture f;
  EXPECT_TRUE(f.dht->listen_addr.address().is_v4());
  RemoteNode peer(f.v.ex());
  auto script = [&]() -> rt::Task<std::optional<std::pair<Message, SocketAddr>>> {
    peer.send(Message{PingRequest{id_of(5)}, "pp", std::nullopt, std::nullopt}, f.dht->listen_addr);
    co_return co_await peer.recv();
  };
  auto got = f.v.rt->block_on(script());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first.transaction_id, "pp");
  EXPECT_EQ(got->first.ip, peer.addr());
  EXPECT_EQ(std::get<Response>(got->first.kind).id, f.dht->id);
  EXPECT_EQ(got->second, f.dht->listen_addr);
}

TEST(DhtNode, BootstrapAsksTheRouterForItsOwnId) {
  NodeFixture f;
  auto got = f.v.rt->block_on(f.router.recv());
  ASSERT_TRUE(got);
  const auto& q = std::get<FindNodeRequest>(got->first.kind);
  EXPECT_EQ(q.target, f.dht->id);
  EXPECT_EQ(q.want, Want::V4);
  EXPECT_EQ(got->first.transaction_id, bytes({0, 0}));  // the node's first query
}

// Strangers may send anything, as fast as they like: the node answers what it can, drops the rest,
// and what it keeps for them stays within its limits.
TEST(DhtNode, FloodOfJunkAndQueriesStaysBounded) {
  NodeFixture f;
  RemoteNode peer(f.v.ex());
  std::mt19937 rng(7);
  auto random_bytes = [&](std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  auto random_id = [&] { return *NodeId::from_bytes(as_bytes(random_bytes(20))); };
  auto script = [&]() -> rt::Task<int> {
    int answered = 0;
    for (int round = 0; round < 40; ++round) {
      for (int i = 0; i < 100; ++i) {
        switch (i % 5) {
          case 0: peer.send_raw(random_bytes(1 + rng() % 200), f.dht->listen_addr); break;
          case 1: peer.send(Message{GetPeersRequest{random_id(), random_id(), std::nullopt}, "g", {}, {}}, f.dht->listen_addr); break;
          case 2: peer.send(Message{AnnouncePeer{random_id(), 0, f.dht->id, 1, random_bytes(4)}, "a", {}, {}}, f.dht->listen_addr); break;
          case 3: {
            Response r;
            r.id = random_id();
            r.values = std::vector<SocketAddr>{v4("10.0.0.1", 1)};
            peer.send(Message{r, random_bytes(2), {}, {}}, f.dht->listen_addr);  // answers nobody asked for
            break;
          }
          case 4: peer.send_raw("d1:ad2:id20:" + random_bytes(20) + "e1:q4:ping1:t2:aa1:y1:qe" + random_bytes(3), f.dht->listen_addr); break;
        }
      }
      peer.send_raw(std::string(20000, 'd'), f.dht->listen_addr);  // larger than the receive buffer
      co_await rt::sleep(1ms);
      while (true) {
        auto m = co_await peer.recv(50ms);
        if (!m) break;
        ++answered;
      }
    }
    peer.send(Message{PingRequest{id_of(5)}, "ok", {}, {}}, f.dht->listen_addr);
    while (true) {
      auto m = co_await peer.recv(500ms);
      if (!m) break;
      if (m->first.transaction_id == "ok") co_return answered;
    }
    co_return -1;
  };
  const int answered = f.v.rt->block_on(script());
  EXPECT_GT(answered, 0);  // still answering after all of it
  EXPECT_LE(f.dht->peer_store->tokens.size(), kMaxRememberedTokens);
  EXPECT_EQ(f.dht->peer_store->peers_len.load(), 0U);  // no announce carried a token of ours
  EXPECT_EQ(f.dht->table.table.buckets.size, 0U);     // queries never add nodes
  EXPECT_LE(f.dht->outstanding_requests.size(), 1U);  // at most bootstrap's own query
  EXPECT_LE(f.dht->outgoing_backlog.load(), 4096U);
}

// Answers every query with `id`; find_node also with `nodes`. Counts what it received.
rt::Task<void> respond(RemoteNode& r, NodeId id, CompactNodeInfo nodes, int& received) {
  while (true) {
    auto q = co_await r.recv(10000s);
    if (!q) co_return;
    ++received;
    Response resp;
    resp.id = id;
    if (std::holds_alternative<FindNodeRequest>(q->first.kind)) resp.nodes = nodes;
    r.send(Message{resp, q->first.transaction_id, std::nullopt, q->second}, q->second);
  }
}

rt::Task<void> count_only(RemoteNode& r, int& received) {
  while (true) {
    auto q = co_await r.recv(10000s);
    if (!q) co_return;
    ++received;
  }
}

TEST(DhtNode, BootstrapFillsTheTableAndSilentNodesTurnBad) {
  test_support::LogCapture logs;  // before the node: spans made earlier show nowhere
  NodeFixture f;
  RemoteNode answering(f.v.ex()), silent(f.v.ex());
  CompactNodeInfo listed;
  listed.append(id_of(0x11), answering.addr());
  listed.append(id_of(0x22), silent.addr());
  int router_got = 0, answering_got = 0, silent_got = 0;
  auto h1 = f.v.rt->spawn(respond(f.router, id_of(0x99), listed, router_got));
  auto h2 = f.v.rt->spawn(respond(answering, id_of(0x11), {}, answering_got));
  auto h3 = f.v.rt->spawn(count_only(silent, silent_got));

  auto status = [&](std::uint8_t first) {
    std::shared_lock lock(f.dht->table.mutex);
    const RoutingTableNode* n = routing_table_find_node(f.dht->table.table, id_of(first));
    return n ? std::string(to_string(routing_table_node_status(*n, f.dht->now()))) : std::string("absent");
  };
  f.v.rt->block_on(rt::sleep(6s));
  EXPECT_EQ(status(0x99), "absent");  // a router has no id the node knows: never entered
  EXPECT_EQ(status(0x11), "Good");
  EXPECT_EQ(status(0x22), "Unknown");  // one failure
  EXPECT_EQ(silent_got, 1);

  // The pinger's next round (225 s) asks the silent node again; a second failure makes it Bad, and a
  // Bad node is pinged no more.
  f.v.rt->block_on(rt::sleep(230s));
  EXPECT_EQ(status(0x22), "Bad");
  EXPECT_EQ(status(0x11), "Good");
  f.v.rt->block_on(rt::sleep(240s));
  EXPECT_EQ(silent_got, 2);
  EXPECT_GE(answering_got, 1);
  EXPECT_EQ(router_got, 1);
  // Each failure is written inside the spans of what it belongs to, outermost first.
  const std::string silent_addr = to_string(silent.addr());
  EXPECT_TRUE(logs.contains(fmt::format("dht:bootstrap{{hostname={}}}:v4:find_node{{target={} addr={}}}: "
                                        "libpeerweave_dht::dht: error: ",
                                        to_string(f.router.addr()), f.dht->id.to_hex(), silent_addr)));
  EXPECT_TRUE(logs.contains(fmt::format("dht:pinger_v4:ping{{addr={}}}: libpeerweave_dht::dht: error: ", silent_addr)));
  // The node's task says every 5 s that it still runs: 476 s went by.
  EXPECT_EQ(logs.count("TRACE dht: libpeerweave_dht::dht: still running name=dht"), 95u);
  // The tasks wait on the remote nodes' sockets, which go before the fixture runs the cancels.
  h1.abort();
  h2.abort();
  h3.abort();
  f.v.rt->run_until_idle();
}

TEST(DhtNode, EndsWhenBootstrapHasNoRouterOrItsTokenFires) {
  for (bool empty_routers : {true, false}) {
    NodeFixture f(empty_routers ? std::optional<std::vector<std::string>>(std::vector<std::string>{}) : std::nullopt);
    if (!empty_routers) f.token.cancel();
    auto script = [&]() -> rt::Task<std::string> {
      co_await rt::sleep(10ms);
      auto r = co_await dht_request(f.dht, PingQuery{}, v4("127.0.0.1", 9));
      co_return std::get<DhtError>(r).text();
    };
    EXPECT_EQ(f.v.rt->block_on(script()), "dht is dead") << empty_routers;
  }
}

TEST(DhtNode, BindFailureIsReported) {
  NodeFixture f;
  DhtOptions o;
  o.bind_addr = f.dht->listen_addr;
  auto r = f.v.rt->block_on(dht_new(std::move(o)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, DhtError::Kind::Bind);
  EXPECT_EQ(r.error().text().rfind("error binding UDP socket: ", 0), 0U);
}

// On a host without IPv6 the node asked for [::] (as the session always asks) runs on 0.0.0.0,
// where the bind used to fail and the engine never started.
TEST(DhtNodeDeathTest, WithoutIpv6TheNodeBindsIpv4) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!test_support::forbid_ipv6_sockets()) std::_Exit(2);
        VirtualRt v;
        RemoteNode router{v.ex()};
        DhtOptions o;
        o.bind_addr = SocketAddr(boost::asio::ip::address_v6::any(), 0);
        o.bootstrap_routers = std::vector<std::string>{to_string(router.addr())};
        auto r = v.rt->block_on(dht_new(std::move(o)));
        const bool v4 = r.ok() && (*r)->listen_addr.address() == boost::asio::ip::address_v4::any() && !(*r)->is_v6();
        std::_Exit(v4 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A DHT task runs through the engine's named-task helper, whose error line shows the error with
// every cause.
TEST(DhtNode, AFailedTaskLogsItsErrorWithItsCauses) {
  test_support::LogCapture logs;
  VirtualRt v;
  auto failing = []() -> rt::Task<DhtStatus> {
    co_return unexpected(DhtError::task_failed("framer", DhtError::with_cause(DhtError::Kind::Recv, "boom")));
  };
  auto h = spawn_named(v.ex(), "dht", dht_span("dht"), std::nullopt, failing());
  v.rt->run_until_idle();
  EXPECT_TRUE(logs.contains("started name=dht"));
  EXPECT_TRUE(logs.contains("ERROR dht: libpeerweave_dht::dht: dht finished with error: framer failed: Recv(\"boom\"): "
                            "error in recv: boom: boom"))
      << logs.text();
}

TEST(DhtNode, ErrorTexts) {
  EXPECT_EQ(DhtError::task_failed("framer", DhtError::with_cause(DhtError::Kind::Recv, "boom")).text(),
            "framer failed: Recv(\"boom\")");
  EXPECT_EQ(DhtError::no_successful_lookups(3).text(), "no successful lookups, 3 errors");
  EXPECT_EQ(DhtError::no_successful_lookups(3).debug(), "NoSuccessfulLookups { errors: 3 }");
  EXPECT_EQ(DhtError::task_quit("pinger_v4").text(), "pinger_v4 finished unexpectedly with no error");
  EXPECT_EQ(short_duration(3250ms), "3.25s");
  EXPECT_EQ(short_duration(std::chrono::microseconds(1000500)), "1.0005s");
  EXPECT_EQ(short_duration(std::chrono::microseconds(1500)), "1.5ms");
  EXPECT_EQ(short_duration(std::chrono::nanoseconds(12000)), "12µs");
  EXPECT_EQ(short_duration(std::chrono::nanoseconds(7)), "7ns");
}

}  // namespace
