/*
 * Checks the DHT routing table and the peer store by direct calls on tables built in memory, with
 * times passed in as arguments instead of read from a clock. The routing tests fill a table
 * through routing_table_add_node, then edit entries through the pointer routing_table_find_node
 * returns, so that later calls see a chosen age or failure count. The peer store tests follow the
 * order of the protocol: a token is generated for an id and address, and an announce carrying it
 * from that same pair is then stored and read back.
 */
#include <gtest/gtest.h>

#include <set>

#include "dht_test_support.hpp"

namespace {

using namespace dht_test;
using S = RoutingTableNodeStatus;

// Far enough from the clock's zero that subtracting the ages below, at most 20 minutes, stays
// positive.
const rt::Instant T0 = rt::Instant(std::chrono::hours(100));

TEST(RoutingTable, StatusTable) {
  struct Case {
    // Ages counted back from T0; an empty one leaves the node's field unset, meaning the event
    // never happened.
    std::optional<rt::Duration> request_ago, response_ago, query_ago;
    std::uint64_t errors;
    S status;
  };
  const std::optional<rt::Duration> none;
  const Case cases[] = {
      {1min, 1min, none, 2, S::Bad},                 // two failures outweigh a recent answer
      {1min, 1min, none, 1, S::Good},
      {none, 1min, none, 2, S::Unknown},             // failures without a request of ours do not count
      {none, none, 1min, 0, S::Unknown},             // queried us but never answered
      {none, none, none, 0, S::Unknown},             // as restored from the file
      {20min, 900s, none, 0, S::Unknown},            // exactly 900 s is not yet stale
      {20min, 900500ms, none, 0, S::Questionable},
      {20min, none, 20min, 0, S::Questionable},
      {1min, none, 20min, 0, S::Unknown},
      {20min, 20min, 1min, 0, S::Good},              // answered once and queries us still
  };
  for (const auto& c : cases) {
    RoutingTableNode n{id_of(1), v4("10.0.0.1", 1), {}, {}, {}, c.errors};
    if (c.request_ago) n.last_request = T0 - *c.request_ago;
    if (c.response_ago) n.last_response = T0 - *c.response_ago;
    if (c.query_ago) n.last_query = T0 - *c.query_ago;
    EXPECT_EQ(routing_table_node_status(n, T0), c.status) << debug_string(n, T0);
  }
}

// Renders each leaf as first byte of its start, first byte of its end, bits and node count:
// "80..bf/158:0" is an empty leaf from 80 to bf. Two hex digits tell leaves apart only while they
// are at least 152 bits wide.
std::vector<std::string> leaves_text(const RoutingTable& t) {
  std::vector<std::string> out;
  for (const auto* l : routing_table_leaves(t))
    out.push_back(fmt::format("{}..{}/{}:{}", l->start.to_hex().substr(0, 2), l->end_inclusive.to_hex().substr(0, 2),
                              l->bits, std::get<Leaf>(l->data).nodes.size()));
  return out;
}

TEST(RoutingTable, OnlyTheOwnBucketSplits) {
  // Own id starts with a 1 bit: the upper half keeps splitting, the lower half fills and stops.
  RoutingTable t = routing_table_new(id_of(0xF0), T0);
  for (std::uint8_t i = 0; i < 8; ++i)
    EXPECT_EQ(routing_table_add_node(t, id_of(0x10, i), v4("10.0.0.1", i + 1), T0).outcome, InsertOutcome::Inserted);
  // Eight nodes fill the root but do not split it; only an insertion that finds the leaf full
  // does.
  EXPECT_EQ(leaves_text(t), (std::vector<std::string>{"00..ff/160:8"}));

  // The ninth lands in the lower half after the split, which is full and does not hold the own id.
  EXPECT_EQ(routing_table_add_node(t, id_of(0x10, 9), v4("10.0.0.1", 9), T0).outcome, InsertOutcome::NotInserted);
  // The refused insertion still changed the tree: the root holds the own id, so it was split
  // before the lower half turned the node away.
  EXPECT_EQ(leaves_text(t), (std::vector<std::string>{"00..7f/159:8", "80..ff/159:0"}));

  // Nine ids near the own id split [80..ff] into [80..bf] and [c0..ff], and so on down.
  for (std::uint8_t i = 0; i < 9; ++i)
    EXPECT_EQ(routing_table_add_node(t, id_of(0xC0 | (i % 2) * 0x20, i), v4("10.0.0.2", i + 1), T0).outcome,
              InsertOutcome::Inserted);
  // Even i gives 0xC0 and odd i gives 0xE0. The first eight fill 80..ff; the ninth splits it,
  // finds all eight in c0..ff, and splits that too, into four and four. Being i = 8, it joins
  // c0..df, which makes 5 and 4.
  EXPECT_EQ(leaves_text(t), (std::vector<std::string>{"00..7f/159:8", "80..bf/158:0", "c0..df/157:5", "e0..ff/157:4"}));
  EXPECT_EQ(t.size, 17U);
  EXPECT_EQ(t.buckets.size, 17U);
  EXPECT_TRUE(routing_table_validate(t).ok());

  // An id already present keeps its first address.
  EXPECT_EQ(routing_table_add_node(t, id_of(0x10, 0), v4("10.9.9.9", 9), T0).outcome, InsertOutcome::AlreadyPresent);
  EXPECT_EQ(to_string(routing_table_find_node(t, id_of(0x10, 0))->addr), "10.0.0.1:1");
}

TEST(RoutingTable, BadNodesAreReplacedEvenWhenFull) {
  // A leaf capacity of 3 fills the lower half with three nodes, so the fourth is refused after the
  // split.
  RoutingTable t = routing_table_new(id_of(0xF0), T0, 3);
  for (std::uint8_t i = 0; i < 3; ++i) (void)routing_table_add_node(t, id_of(0x10, i), v4("10.0.0.1", i + 1), T0);
  EXPECT_EQ(routing_table_add_node(t, id_of(0x20), v4("10.0.0.2", 1), T0).outcome, InsertOutcome::NotInserted);

  RoutingTableNode* bad = routing_table_find_node(t, id_of(0x10, 1));
  // Both fields are needed: failures count only for a node we have sent a request to. The pointer
  // is not used after the next insertion, which overwrites that entry.
  bad->last_request = T0;
  bad->errors_in_a_row = 2;
  auto r = routing_table_add_node(t, id_of(0x20), v4("10.0.0.2", 1), T0 + 1s);
  EXPECT_EQ(r.outcome, InsertOutcome::ReplacedBadNode);
  EXPECT_EQ(r.replaced->id, id_of(0x10, 1));
  // The two counters part here: one node left and one came, so the tree still holds 3, while the
  // insertions number 3 + 1.
  EXPECT_EQ(t.buckets.size, 3U);
  EXPECT_EQ(t.size, 4U);  // replacements count as insertions
}

TEST(RoutingTable, SortedByStatusThenDistance) {
  RoutingTable t = routing_table_new(id_of(0xF0), T0);
  (void)routing_table_add_node(t, id_of(0x01), v4("10.0.0.1", 1), T0);  // will be Bad, distance 0
  (void)routing_table_add_node(t, id_of(0x70), v4("10.0.0.2", 1), T0);  // Unknown, far
  (void)routing_table_add_node(t, id_of(0x40), v4("10.0.0.3", 1), T0);  // Questionable
  (void)routing_table_add_node(t, id_of(0x60), v4("10.0.0.4", 1), T0);  // Good
  auto* bad = routing_table_find_node(t, id_of(0x01));
  bad->last_request = T0;
  bad->errors_in_a_row = 2;
  // Twenty minutes is past the 900 s limit, and this node has never answered.
  routing_table_find_node(t, id_of(0x40))->last_query = T0 - 20min;
  EXPECT_TRUE(routing_table_mark_response(t, id_of(0x60), T0));
  // An id that is not in the table is reported as false.
  EXPECT_FALSE(routing_table_mark_response(t, id_of(0x99), T0));

  std::vector<NodeId> order;
  for (const auto* n : routing_table_sorted_by_distance(t, id_of(0x01), T0)) order.push_back(n->id);
  // Distances to 0x01 start with 0x61, 0x41, 0x71 and 0x00 in this order. Distance alone would put
  // 0x01 first and 0x40 ahead of 0x60, so status has to outrank it.
  EXPECT_EQ(order, (std::vector<NodeId>{id_of(0x60), id_of(0x40), id_of(0x70), id_of(0x01)}));
}

TEST(RoutingTable, ValidationRefusesBrokenTrees) {
  RoutingTable good = routing_table_new(id_of(0xF0), T0);
  // Nine ids from 0x90 to 0xD0 force the root to split, which the cases below rely on:
  // std::get<LeftRight> on the root would throw if it were still a leaf.
  for (std::uint8_t i = 0; i < 9; ++i) (void)routing_table_add_node(good, id_of(0x90 + i * 8), v4("10.0.0.1", i + 1), T0);
  ASSERT_TRUE(routing_table_validate(good).ok());

  struct Case {
    const char* name;
    std::function<void(RoutingTable&)> corrupt;
  };
  const Case cases[] = {
      {"child out of range", [](RoutingTable& t) { std::get<LeftRight>(t.buckets.data[0].data).right = 99; }},
      {"cycle", [](RoutingTable& t) { std::get<LeftRight>(t.buckets.data[0].data).left = 0; }},
      {"node outside its leaf",
       [](RoutingTable& t) {
         // Entry 1 has to be a leaf whose range leaves out 0xFF; for an inner node get_if would
         // give null.
         auto* leaf = std::get_if<Leaf>(&t.buckets.data[1].data);
         leaf->nodes.push_back(RoutingTableNode{id_of(0xFF), v4("1.1.1.1", 1), {}, {}, {}, 0});
         // Both counters follow the added node, so its position is the only thing left for the
         // validation to object to.
         ++t.buckets.size;
         ++t.size;
       }},
      {"counter", [](RoutingTable& t) { t.buckets.size += 1; }},
      {"bits", [](RoutingTable& t) { t.buckets.data[1].bits = 200; }},
      {"no root", [](RoutingTable& t) { t.buckets.data.clear(); }},
  };
  for (const auto& c : cases) {
    // Each case damages its own copy, so one corruption cannot hide behind another.
    RoutingTable t = good;
    c.corrupt(t);
    EXPECT_FALSE(routing_table_validate(t).ok()) << c.name;
  }
}

TEST(RoutingTable, RandomIdsStayInsideTheirLeaf) {
  RoutingTable t = routing_table_new(id_of(0xF0), T0);
  // The first byte runs from 0x80 to 0xF4 without wrapping. Some ids are refused once 80..bf is
  // full, which does not matter: the splits leave leaves of different widths, including an empty
  // 00..7f.
  for (std::uint8_t i = 0; i < 30; ++i) (void)routing_table_add_node(t, id_of(0x80 + i * 4, i), v4("10.0.0.1", i + 1), T0);
  for (const auto* leaf : routing_table_leaves(t))
    for (int k = 0; k < 50; ++k) {
      const NodeId id = random_id_in(*leaf);
      EXPECT_TRUE(leaf->start <= id && id <= leaf->end_inclusive);
    }
}

struct StoreFixture {
  NodeId self = id_hex("abcdef0000000000000000000000000000000000");
  std::shared_ptr<PeerStore> store = peer_store_new(self);
  rt::SystemTime now = rt::SystemTime(std::chrono::hours(500000));

  AnnouncePeer announce(const NodeId& from, const Token& token, const NodeId& hash, std::uint16_t port = 6881,
                        std::uint8_t implied = 0) {
    return AnnouncePeer{from, implied, hash, port, std::string(token.begin(), token.end())};
  }
};

// Distance is XOR, which undoes itself, so the distance between self and a given value is the id
// lying exactly that far from self. With self abcdef00.. and 00001000.. the result is abcdff00..
NodeId at_distance(const NodeId& self, std::string_view hex) {
  NodeId d = id_hex(hex);
  return distance(self, d);
}

TEST(PeerStore, DistanceTokensAndImpliedPort) {
  StoreFixture f;
  const SocketAddr x = v4("10.0.0.1", 50000);
  const NodeId a = id_of(1);
  const Token tok = peer_store_gen_token(*f.store, a, x);
  // The two ids sit on either side of the limit: near shares 20 leading bits with the own id and
  // is accepted, far shares 19 and is refused.
  const NodeId near = at_distance(f.self, "00000fffffffffffffffffffffffffffffffffff");
  const NodeId far = at_distance(f.self, "0000100000000000000000000000000000000000");

  EXPECT_TRUE(peer_store_store_peer(*f.store, f.announce(a, tok, near), x, f.now));
  EXPECT_FALSE(peer_store_store_peer(*f.store, f.announce(a, tok, far), x, f.now));
  // A token holds only for the id and the full address it was generated for: another port on the
  // same host fails, and so does another id from the same address.
  EXPECT_FALSE(peer_store_store_peer(*f.store, f.announce(a, tok, near), v4("10.0.0.1", 50001), f.now));
  EXPECT_FALSE(peer_store_store_peer(*f.store, f.announce(id_of(2), tok, near), x, f.now));
  Token wrong = tok;
  wrong[0] ^= 1;
  EXPECT_FALSE(peer_store_store_peer(*f.store, f.announce(a, wrong, near), x, f.now));
  AnnouncePeer short_token = f.announce(a, tok, near);
  short_token.token.pop_back();
  EXPECT_FALSE(peer_store_store_peer(*f.store, short_token, x, f.now));

  // With implied_port set, the sender's port 50000 is stored in place of the announced 6881. That
  // makes a second peer beside the first one, and the refused announces above add none.
  EXPECT_TRUE(peer_store_store_peer(*f.store, f.announce(a, tok, near, 6881, 1), x, f.now));
  std::vector<std::string> got;
  for (const auto& p : peer_store_get_peers(*f.store, near, Want::V4)) got.push_back(to_string(p));
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.1:6881", "10.0.0.1:50000"}));
  EXPECT_TRUE(peer_store_get_peers(*f.store, near, Want::V6).empty());
  EXPECT_TRUE(peer_store_get_peers(*f.store, near, Want::None).empty());
}

TEST(PeerStore, OnlyTheLastThousandTokensHold) {
  StoreFixture f;
  const SocketAddr x = v4("10.0.0.1", 1);
  std::vector<Token> tokens;
  // The cast wraps at 256, so id_of(1, 0) gets further tokens later on. tokens[0] is refused all
  // the same, because its own entry was the one pushed out by the 1001st.
  for (int i = 0; i < 1001; ++i) tokens.push_back(peer_store_gen_token(*f.store, id_of(1, static_cast<std::uint8_t>(i)), x));
  EXPECT_EQ(f.store->tokens.size(), 1000U);
  EXPECT_FALSE(peer_store_store_peer(*f.store, f.announce(id_of(1, 0), tokens[0], f.self), x, f.now));
  EXPECT_TRUE(peer_store_store_peer(*f.store, f.announce(id_of(1, 1), tokens[1], f.self), x, f.now));
}

TEST(PeerStore, AFullStoreOnlyRefreshesItsPeers) {
  StoreFixture f;
  // The limit counts peers over all info hashes together: two under h1 and one under h2 fill the
  // store.
  f.store->max_remembered_peers = 3;
  const NodeId h1 = f.self;
  const NodeId h2 = at_distance(f.self, "0000000000000000000000000000000000000001");
  auto store_from = [&](const NodeId& hash, std::uint16_t port, rt::SystemTime at) {
    const SocketAddr from = v4("10.0.0.1", port);
    // A fresh token for each announce keeps a bad token from being the cause of a refusal.
    const Token t = peer_store_gen_token(*f.store, id_of(9), from);
    return peer_store_store_peer(*f.store, f.announce(id_of(9), t, hash, port), from, at);
  };
  EXPECT_TRUE(store_from(h1, 1, f.now));
  EXPECT_TRUE(store_from(h1, 2, f.now));
  EXPECT_TRUE(store_from(h2, 3, f.now));
  EXPECT_FALSE(store_from(h1, 4, f.now));  // full, for a known info hash
  EXPECT_FALSE(store_from(id_of(0xAB, 0xCD), 4, f.now));  // and a new one (too far anyway)
  const NodeId h3 = at_distance(f.self, "0000000000000000000000000000000000000002");
  EXPECT_FALSE(store_from(h3, 4, f.now));
  EXPECT_TRUE(store_from(h1, 1, f.now + 20min));  // a refresh still works when full
  EXPECT_EQ(f.store->peers_len.load(), 3U);
  // A refused announce must not leave an empty entry behind for its info hash.
  EXPECT_FALSE(f.store->peers.contains(h3));

  // Stored peers never go: long after their last announce a new address is still refused, and
  // the old ones are still handed out.
  EXPECT_FALSE(store_from(h3, 5, f.now + 24h));
  EXPECT_EQ(f.store->peers_len.load(), 3U);
  EXPECT_EQ(peer_store_get_peers(*f.store, h1, Want::Both).size(), 2U);
  EXPECT_EQ(peer_store_get_peers(*f.store, h2, Want::Both).size(), 1U);
}

// One host may announce many ports of its own: a reply still fits one datagram and names every
// other host that announced.
TEST(PeerStore, AReplyFitsADatagramAndNamesEveryHost) {
  StoreFixture f;
  const NodeId hash = f.self;
  auto announce_from = [&](const SocketAddr& from) {
    const Token t = peer_store_gen_token(*f.store, id_of(9), from);
    return peer_store_store_peer(*f.store, f.announce(id_of(9), t, hash, from.port()), from, f.now);
  };
  // These 505 announces generate 505 tokens, below the 1000 the store keeps.
  for (std::uint16_t port = 1; port <= 500; ++port) ASSERT_TRUE(announce_from(v4("10.0.0.1", port)));
  for (int host = 2; host <= 6; ++host) ASSERT_TRUE(announce_from(v4(fmt::format("10.0.0.{}", host), 6881)));
  // Repeated because a selection that varied between calls could name all five other hosts once by
  // luck.
  for (int round = 0; round < 20; ++round) {
    const auto reply = peer_store_get_peers(*f.store, hash, Want::V4);
    // The reply is filled to its cap: five places go to the other hosts and the rest to ports of
    // 10.0.0.1.
    EXPECT_EQ(reply.size(), kMaxReplyPeerBytes / kReplyPeerBytesV4);
    std::set<std::string> others;
    for (const auto& a : reply)
      if (a.address() != v4("10.0.0.1", 0).address()) others.insert(to_string(a));
    EXPECT_EQ(others.size(), 5U);
    // The peers are measured inside a whole response, since the token, node list and ip field
    // share the datagram. The nodes alone take 8 * 26 = 208 bytes, each being a 20-byte id, a
    // 4-byte address and a 2-byte port.
    Message m{Response{}, "tt", std::nullopt, std::nullopt};
    auto& r = std::get<Response>(m.kind);
    r.id = f.self;
    r.values = reply;
    r.token = std::string(4, 'k');
    r.nodes = CompactNodeInfo{std::string(8 * 26, 'n'), false};  // a full list of 8 nodes
    m.ip = v4("10.9.9.9", 9);
    EXPECT_LE(encode(m).size(), 1400U);  // one datagram in an Ethernet frame
  }
}

}  // namespace
