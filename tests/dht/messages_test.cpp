// Queries and their replies on a node state built by hand: what it would send is read from its
// outgoing queue, and replies are handed to it as the socket loop would.
#include <gtest/gtest.h>

#include "dht_test_support.hpp"

namespace {

using namespace dht_test;

// The answer echoes the transaction id of the query it is built from and sets no field but the
// sender's id. The tests below therefore choose only who answers and from which address it
// arrives.
Message reply_to(const OutgoingMessage& q, NodeId from) {
  Response r;
  r.id = from;
  return Message{r, q.message.transaction_id, std::nullopt, std::nullopt};
}

TEST(DhtMessages, QueriesCarryCountingIdsAndTheFamilysWant) {
  VirtualRt v;
  BareNode n(v, id_of(1));
  const auto q0 = dht_build_query(*n.dht, PingQuery{}, v4("10.0.0.1", 1));
  const auto q1 = dht_build_query(*n.dht, FindNodeQuery{id_of(2)}, v4("10.0.0.1", 1));
  const auto q2 = dht_build_query(*n.dht, GetPeersQuery{id_of(3)}, SocketAddr(asio::ip::make_address("::1"), 1));
  EXPECT_EQ(q0.message.transaction_id, bytes({0, 0}));
  EXPECT_EQ(q1.message.transaction_id, bytes({0, 1}));
  EXPECT_EQ(q2.message.transaction_id, bytes({0, 2}));
  EXPECT_EQ(std::get<FindNodeRequest>(q1.message.kind).want, Want::V4);
  EXPECT_EQ(std::get<GetPeersRequest>(q2.message.kind).want, Want::V6);
  // The bencoded form keeps its keys in sorted order (a, q, t, y), as the format demands. The
  // node's id follows its length as 20 raw bytes, and the unset optional fields add no key.
  EXPECT_EQ(encode(q0.message), "d1:ad2:id20:" + std::string(id_of(1).view()) + "e1:q4:ping1:t2:" + bytes({0, 0}) + "1:y1:qe");

  // The counter has 16 bits and is written high byte first: 65535 goes out as ff ff, and the next
  // query wraps round to 0.
  n.dht->next_tid = 65535;
  EXPECT_EQ(dht_build_query(*n.dht, PingQuery{}, v4("10.0.0.1", 1)).message.transaction_id, bytes({0xff, 0xff}));
  EXPECT_EQ(dht_build_query(*n.dht, PingQuery{}, v4("10.0.0.1", 1)).tid, 0);
}

// The script collects one string per outcome and the whole list is compared at the end, so the
// order of the push_back calls must match the order of the expected strings.
TEST(DhtMessages, RepliesAreMatchedByIdAndSender) {
  VirtualRt v;
  BareNode n(v, id_of(1));
  const SocketAddr to = v4("10.0.0.1", 6881);
  auto script = [&]() -> rt::Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto describe = [](const QueryReply& r) {
      return std::visit(
          [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, DhtError>) return x.text();
            else return to_string(x);
          },
          r);
    };
    // Answered by the node asked.
    auto h = rt::spawn(co_await asio::this_coro::executor, dht_request(n.dht, PingQuery{}, to));
    // The spawned request has to run before there is anything to take, so the script yields for 10
    // ms, far less than the 5 s after which a query times out.
    co_await rt::sleep(10ms);
    auto q = n.take();
    EXPECT_TRUE(dht_on_message(*n.dht, reply_to(*q, id_of(9)), to).ok());
    out.push_back(describe(co_await h.join()));

    // The same id from another address is not the answer; the query times out after 5 s.
    const rt::Instant sent = co_await rt::now();
    h = rt::spawn(co_await asio::this_coro::executor, dht_request(n.dht, PingQuery{}, to));
    co_await rt::sleep(10ms);
    q = n.take();
    // The id matches but the sender does not, so the lookup finds no request. The entry must stay
    // in place after such a refusal, or a stranger could end a query early; the join below shows
    // that it still runs to its time-out.
    auto other = dht_on_message(*n.dht, reply_to(*q, id_of(9)), v4("10.0.0.2", 6881));
    out.push_back(other ? "delivered" : other.error().text());
    // Nor the IPv4-mapped form of the same address.
    auto mapped = dht_on_message(*n.dht, reply_to(*q, id_of(9)), SocketAddr(asio::ip::make_address("::ffff:10.0.0.1"), 6881));
    out.push_back(mapped ? "delivered" : mapped.error().text());
    out.push_back(describe(co_await h.join()));
    // The start was noted before the request was spawned, so the 10 ms sleep is part of the 5000
    // ms and the result is exact on the virtual clock.
    out.push_back(fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(co_await rt::now() - sent).count()));
    // A reply after the time-out finds nobody.
    auto late = dht_on_message(*n.dht, reply_to(*q, id_of(9)), to);
    out.push_back(late ? "delivered" : late.error().text());

    // A KRPC error is the query's answer, not a failure of it.
    h = rt::spawn(co_await asio::this_coro::executor, dht_request(n.dht, PingQuery{}, to));
    co_await rt::sleep(10ms);
    q = n.take();
    // Delivery succeeds because the id and the sender match. The remote error then reaches the
    // caller as a value of QueryReply beside Response and DhtError.
    EXPECT_TRUE(dht_on_message(*n.dht, Message{ErrorDescription{203, "no"}, q->message.transaction_id, {}, {}}, to).ok());
    out.push_back(describe(co_await h.join()));

    Message three = reply_to(*q, id_of(9));
    // Three bytes cannot be one of this node's ids, which have two. The message is refused for its
    // form, with a different error from the one for a well-formed id that nobody is waiting on.
    three.transaction_id = "abc";
    auto bad = dht_on_message(*n.dht, three, to);
    out.push_back(bad ? "delivered" : bad.error().text());
    co_return out;
  };
  const auto out = v.rt->block_on(script());
  EXPECT_EQ(out, (std::vector<std::string>{
                     "Response { values: None, id: 0900000000000000000000000000000000000000, nodes: None, nodes6: "
                     "None, token: None }",
                     "outstanding request not found", "outstanding request not found", "timeout at 5s", "5000ms",
                     "outstanding request not found", "ErrorDescription { code: 203, description: \"no\" }",
                     "bad transaction id"}));
  // Each way a query ended above, by an answer, a time-out or a remote error, has to take its
  // entry out of the map.
  EXPECT_EQ(n.dht->outstanding_requests.size(), 0U);
}

// Destroying the join handles at the end of the inner block ends the ten requests. The second
// sleep lets them unwind, and since it is far shorter than the 5 s time-out, the entries cannot
// have gone by expiring.
TEST(DhtMessages, DroppedRequestsLeaveNoEntry) {
  VirtualRt v;
  BareNode n(v, id_of(1));
  auto script = [&]() -> rt::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    {
      std::vector<rt::JoinHandle<QueryReply>> hs;
      for (int i = 0; i < 10; ++i) hs.push_back(rt::spawn(ex, dht_request(n.dht, PingQuery{}, v4("10.0.0.1", 1))));
      co_await rt::sleep(10ms);
      EXPECT_EQ(n.dht->outstanding_requests.size(), 10U);
    }
    co_await rt::sleep(10ms);
  };
  v.rt->block_on(script());
  EXPECT_EQ(n.dht->outstanding_requests.size(), 0U);
}

// With a limit of 10 queries per second the twenty requests, all spawned at once, leave 100 ms
// apart: the first at 0 ms, the last at 1900 ms.
TEST(DhtMessages, QueryRateLimitOnTheVirtualClock) {
  VirtualRt v;
  BareNode n(v, id_of(1), v4("0.0.0.0", 6881), 10);
  auto script = [&]() -> rt::Task<std::vector<long>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<rt::JoinHandle<QueryReply>> hs;
    for (int i = 0; i < 20; ++i) hs.push_back(rt::spawn(ex, dht_request(n.dht, PingQuery{}, v4("10.0.0.1", 1))));
    std::vector<long> sent_at;
    const rt::Instant start = co_await rt::now();
    // The queue is emptied once per virtual millisecond, so a query may be seen up to 1 ms after
    // it was sent. The upper bound below allows for that.
    while (sent_at.size() < 20) {
      while (n.take()) sent_at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(co_await rt::now() - start).count());
      co_await rt::sleep(1ms);
    }
    co_return sent_at;
  };
  const auto sent_at = v.rt->block_on(script());
  ASSERT_EQ(sent_at.size(), 20U);
  for (std::size_t i = 0; i < sent_at.size(); ++i) {
    EXPECT_GE(sent_at[i], static_cast<long>(i) * 100) << i;
    EXPECT_LE(sent_at[i], static_cast<long>(i) * 100 + 1) << i;
  }

  // One leading plus is accepted, but no minus, space or hex prefix. The last refused text is 2 to
  // the power of 64, one more than 64 bits can hold.
  EXPECT_EQ(parse_queries_per_second("+25"), 25U);
  EXPECT_EQ(parse_queries_per_second("25"), 25U);
  for (const char* bad : {"", "+", "-1", " 5", "0x10", "5 ", "18446744073709551616"})
    EXPECT_EQ(parse_queries_per_second(bad), std::nullopt) << bad;
  // A rate of 0 still gives a capacity and a refill of 1, so the limiter never stands still for
  // good. For 25 the refill is the whole number 2.
  QueryLimiter zero(0, v.clock->now());
  EXPECT_EQ(zero.capacity(), 1U);
  EXPECT_EQ(zero.refill(), 1U);
  QueryLimiter q25(25, v.clock->now());
  EXPECT_EQ(q25.capacity(), 25U);
  EXPECT_EQ(q25.refill(), 2U);
}

// The answers this node gives, read from its outgoing queue.
struct Answering {
  VirtualRt v;
  BareNode n{v, id_hex("abcdef0000000000000000000000000000000000")};
  const SocketAddr querier = v4("10.0.0.7", 7000);

  // Hands the query in as if it had arrived from the given address and takes the answer from the
  // queue. The answer must echo the query's id and report the sender's address back in ip. It
  // carries no tid of its own, because nothing is awaited in return.
  Response ask(MessageKind q, const SocketAddr& from, std::string tid = "tt") {
    EXPECT_TRUE(dht_on_message(*n.dht, Message{std::move(q), tid, std::nullopt, std::nullopt}, from).ok());
    auto out = n.take();
    EXPECT_TRUE(out);
    EXPECT_EQ(out->message.transaction_id, tid);
    EXPECT_EQ(out->message.ip, from);
    EXPECT_FALSE(out->tid);
    return std::get<Response>(out->message.kind);
  }
};

TEST(DhtMessages, AnswersQueries) {
  Answering a;
  {
    std::unique_lock lock(a.n.dht->table.mutex);
    // Ten IPv4 nodes, 0x10 to 0x19, are more than the eight that one answer lists, so the size
    // check below shows the limit at work.
    for (std::uint8_t i = 0; i < 10; ++i)
      (void)routing_table_add_node(a.n.dht->table.table, id_of(0x10 + i), v4("10.1.0.1", 100 + i), a.v.clock->now());
    (void)routing_table_add_node(a.n.dht->table_v6.table, id_of(0x20), SocketAddr(asio::ip::make_address("2001:db8::1"), 1), a.v.clock->now());
  }
  // The id here has three bytes. Ids chosen by others are echoed at whatever length they have,
  // though this node's own have two.
  Response ping = a.ask(PingRequest{id_of(0x10)}, a.querier, "\x01\x02\x03");
  EXPECT_EQ(ping.id, a.n.dht->id);
  EXPECT_FALSE(ping.nodes || ping.nodes6 || ping.values || ping.token);
  EXPECT_TRUE(routing_table_find_node(a.n.dht->table.table, id_of(0x10))->last_query);  // queries touch known nodes
  EXPECT_FALSE(routing_table_find_node(a.n.dht->table.table, id_of(0x77)));              // and add none

  Response fn = a.ask(FindNodeRequest{id_of(0x77), id_of(0x11), std::nullopt}, a.querier);
  ASSERT_TRUE(fn.nodes);
  EXPECT_EQ(fn.nodes->size(), 8U);
  // The entries come nearest first, and the node whose id equals the target is at distance zero.
  EXPECT_EQ(fn.nodes->entries()[0].first, id_of(0x11));
  EXPECT_FALSE(fn.nodes6);
  EXPECT_FALSE(a.ask(FindNodeRequest{id_of(0x77), id_of(0x11), Want::None}, a.querier).nodes);
  Response both = a.ask(FindNodeRequest{id_of(0x77), id_of(0x11), Want::Both}, a.querier);
  EXPECT_EQ(both.nodes6->size(), 1U);

  const SocketAddr v6querier(asio::ip::make_address("2001:db8::7"), 7000);
  // Without a want the querier's own address family decides, so an IPv6 querier gets only nodes6.
  // The values list is present but empty, since no peer is stored for this hash.
  Response gp6 = a.ask(GetPeersRequest{id_of(0x77), id_of(0x11), std::nullopt}, v6querier);
  EXPECT_FALSE(gp6.nodes);
  EXPECT_EQ(gp6.nodes6->size(), 1U);
  EXPECT_EQ(gp6.values, std::vector<SocketAddr>{});

  // A token issued to the querier lets it announce; a wrong one still gets an answer.
  const NodeId hash = a.n.dht->id;
  // The node's own id serves as the hash: at distance zero, no limit on distance can keep the
  // announce out of the store.
  Response gp = a.ask(GetPeersRequest{id_of(0x77), hash, std::nullopt}, a.querier);
  ASSERT_TRUE(gp.token);
  EXPECT_EQ(gp.token->size(), 4U);
  Response wrong = a.ask(AnnouncePeer{id_of(0x77), 0, hash, 9999, "nope"}, a.querier);
  EXPECT_EQ(wrong.id, a.n.dht->id);
  EXPECT_TRUE(peer_store_get_peers(*a.n.dht->peer_store, hash, Want::Both).empty());
  (void)a.ask(AnnouncePeer{id_of(0x77), 0, hash, 9999, *gp.token}, a.querier);
  Response again = a.ask(GetPeersRequest{id_of(0x78), hash, std::nullopt}, a.querier);
  // The stored peer joins the querier's IP with the port named in the announce, 9999, and not the
  // port 7000 it was sent from. The query comes with another node id, as peers are kept by hash
  // and not by who asks.
  EXPECT_EQ(again.values, (std::vector<SocketAddr>{v4("10.0.0.7", 9999)}));
}

}  // namespace
