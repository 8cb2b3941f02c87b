// The node list of a search, its announce hook and node hints, on a node state built by hand.
#include <gtest/gtest.h>

#include <set>

#include "dht_internal.hpp"
#include "dht_test_support.hpp"

namespace {

using namespace dht_test;

struct SearchFixture {
  VirtualRt v;
  BareNode n{v, id_of(1)};
  std::shared_ptr<SearchRequest> s = std::make_shared<SearchRequest>();
  rt::Instant t0 = v.clock->now();

  explicit SearchFixture(std::size_t max_nodes = kGetPeersMaxNodes) {
    s->query = GetPeersQuery{id_hex("abcd000000000000000000000000000000000000")};
    s->target = std::get<GetPeersQuery>(s->query).info_hash;
    s->dht = n.dht;
    s->max_nodes = max_nodes;
  }
  NodeId near(std::uint8_t last) {  // shares 16 bits with the target
    NodeId id = s->target;
    id.bytes[19] = last;
    return id;
  }
};

TEST(DhtSearch, DepthAndReaskRules) {
  SearchFixture f;
  const SocketAddr a = v4("10.0.0.1", 1);
  EXPECT_FALSE(dht_should_request(*f.s, id_of(5), a, kGetPeersMaxDepth, f.t0));
  EXPECT_TRUE(dht_should_request(*f.s, id_of(5), a, kGetPeersMaxDepth - 1, f.t0));
  EXPECT_FALSE(dht_should_request(*f.s, id_of(5), a, 0, f.t0 + 60s));                 // exactly 60 s: not yet
  EXPECT_TRUE(dht_should_request(*f.s, id_of(5), v4("10.0.0.9", 9), 0, f.t0 + 60001ms));  // renewed
  EXPECT_FALSE(dht_should_request(*f.s, id_of(5), a, 0, f.t0 + 61s));
  // The entry keeps the address it was first listed with.
  EXPECT_EQ(f.s->nodes.size(), 1U);
  EXPECT_EQ(f.s->nodes[0].addr, a);
  EXPECT_FALSE(search_mark_error(*f.s, v4("10.0.0.9", 9)));
  EXPECT_TRUE(search_mark_error(*f.s, a));
}

TEST(DhtSearch, AFullListTakesOnlyCloserNodesInPlaceOfSilentOnes) {
  SearchFixture f(3);
  const NodeId far = id_hex("5432000000000000000000000000000000000000");  // at distance ffff00..
  const NodeId mid = id_hex("a000000000000000000000000000000000000000");
  ASSERT_TRUE(dht_should_request(*f.s, far, v4("10.0.0.1", 1), 0, f.t0));
  ASSERT_TRUE(dht_should_request(*f.s, mid, v4("10.0.0.2", 1), 0, f.t0));
  ASSERT_TRUE(dht_should_request(*f.s, f.near(1), v4("10.0.0.3", 1), 0, f.t0));
  Response peers;
  peers.values = std::vector<SocketAddr>{v4("10.9.9.9", 1)};
  EXPECT_TRUE(search_mark_response(*f.s, v4("10.0.0.3", 1), peers, f.t0));

  // The worst silent entry is `far`: a node no closer is refused, a closer one takes its place.
  EXPECT_FALSE(dht_should_request(*f.s, id_hex("5432000000000000000000000000000000000001"), v4("10.0.0.4", 1), 0, f.t0));
  EXPECT_TRUE(dht_should_request(*f.s, f.near(2), v4("10.0.0.5", 1), 0, f.t0));
  EXPECT_EQ(f.s->nodes[0].id, f.near(2));

  // Once every entry has answered, nobody new gets in.
  for (const char* ip : {"10.0.0.5", "10.0.0.2"}) EXPECT_TRUE(search_mark_response(*f.s, v4(ip, 1), Response{}, f.t0));
  EXPECT_FALSE(dht_should_request(*f.s, f.near(3), v4("10.0.0.6", 1), 0, f.t0));
}

TEST(DhtSearch, AnnouncesOnlyToCloseNodesThatGaveAToken) {
  SearchFixture f;
  Response with_token;
  with_token.token = "tk";
  const SocketAddr addr = v4("10.0.0.1", 1);

  dht_announce_filter(*f.s, f.near(1), addr, with_token);  // no announce port
  f.s->announce_port = 7777;
  dht_announce_filter(*f.s, f.near(1), addr, Response{});  // no token
  dht_announce_filter(*f.s, id_hex("abce000000000000000000000000000000000000"), addr, with_token);  // too far
  dht_announce_filter(*f.s, f.near(1), addr, ErrorDescription{201, "x"});
  EXPECT_FALSE(f.n.take());

  dht_announce_filter(*f.s, f.near(1), addr, with_token);
  auto m = f.n.take();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->addr, addr);
  EXPECT_TRUE(m->tid);
  const auto& a = std::get<AnnouncePeer>(m->message.kind);
  EXPECT_EQ(a.port, 7777);
  EXPECT_EQ(a.implied_port, 0);
  EXPECT_EQ(a.token, "tk");
  EXPECT_EQ(a.info_hash, f.s->target);
  EXPECT_EQ(f.n.dht->outstanding_requests.size(), 0U);  // nobody waits for its answer
}

// Every hint but one with port 0, or an IPv6 one on an IPv4 node, is one find_node for the own id,
// a repeated address included.
TEST(DhtSearch, EachNodeHintSendsOneFindNodeForTheOwnId) {
  VirtualRt v;
  BareNode n(v, id_of(0xAB));
  dht_add_node_hint(n.dht, v4("10.0.0.1", 0));
  dht_add_node_hint(n.dht, SocketAddr(boost::asio::ip::make_address("2001:db8::1"), 6881));  // a v4-only node
  const std::vector<SocketAddr> hinted = {v4("10.0.0.1", 1000), v4("10.0.0.1", 1000), v4("10.0.0.2", 1001)};
  for (const auto& a : hinted) dht_add_node_hint(n.dht, a);
  v.rt->block_on(rt::sleep(10ms));
  std::multiset<SocketAddr> to;
  while (auto m = n.take()) {
    EXPECT_EQ(std::get<FindNodeRequest>(m->message.kind).target, n.dht->id);
    to.insert(m->addr);
  }
  EXPECT_EQ(to, std::multiset<SocketAddr>(hinted.begin(), hinted.end()));
  v.rt->block_on(rt::sleep(6s));  // the unanswered queries time out and their tasks end
}

}  // namespace
