// Search steps: ask one node, record its answer, follow the nodes it lists and, in a get_peers
// search, pass on its peers and announce the port to it.
#include <rt/time.hpp>

#include <algorithm>

#include "dht_internal.hpp"

namespace libpeerweave::dht {

namespace {

// An absent time counts as infinitely long ago. A time later than now gives zero: concurrent
// search steps each read the clock once, so an entry may carry a stamp newer than the caller's
// now.
rt::Duration since(std::optional<rt::Instant> at, rt::Instant now) {
  if (!at) return rt::Duration::max();
  return *at > now ? rt::Duration::zero() : now - *at;
}

// Answers from strangers may list anything; addresses no node can have are not asked.
bool plausible_node(const SocketAddr& a) {
  const auto& ip = a.address();
  if (a.port() == 0 || ip.is_unspecified() || ip.is_multicast()) return false;
  if (ip.is_v4() && ip.to_v4() == boost::asio::ip::address_v4::broadcast()) return false;
  return true;
}

void mark_in_table(Dht& dht, const NodeId& id, const SocketAddr& addr, bool answered) {
  LockedTable& t = dht.table_for(addr);
  const rt::Instant now = dht.now();
  std::unique_lock lock(t.mutex);
  // Both branches change the table, hence the exclusive lock. A failure is counted just for a node
  // the table holds; an unknown one is passed over.
  if (answered) {
    routing_table_mark_response(t.table, id, now);
  } else if (RoutingTableNode* n = routing_table_find_node(t.table, id)) {
    ++n->errors_in_a_row;
  }
}

}  // namespace

NodeId default_announce_limit() { return prefix_distance(16); }

// Decides and reserves in one step: true means the node is already recorded as asked at now, so
// the caller has to send the request. The lock spans the whole decision, so two steps that learn
// of the same node at once cannot both get true.
bool dht_should_request(SearchRequest& s, const NodeId& id, const SocketAddr& addr, unsigned depth, rt::Instant now) {
  // The depth is that of the node that gave the listing. With max_depth 4, nodes listed at depth 3
  // are still asked, at depth 4, but what those list is not followed.
  if (depth >= s.max_depth) return false;
  std::unique_lock lock(s.nodes_mutex);
  for (auto& n : s.nodes) {
    if (n.id != id) continue;
    if (since(n.request_time, now) > kReaskAfter) {
      n.request_time = now;
      return true;
    }
    return false;
  }
  SearchedNode fresh{now, std::nullopt, addr, 0, id, false};
  if (s.nodes.size() < s.max_nodes) {
    s.nodes.push_back(std::move(fresh));
    return true;
  }
  // The worst entry: no peers, then never answered, then farther, then answered longer ago; the
  // later entry on a tie.
  auto worse = [&](const SearchedNode& a, const SearchedNode& b) {
    if (a.returned_peers != b.returned_peers) return !a.returned_peers;
    if (a.response_time.has_value() != b.response_time.has_value()) return !a.response_time.has_value();
    const NodeId da = distance(a.id, s.target), db = distance(b.id, s.target);
    if (da != db) return da > db;
    return since(a.response_time, now) > since(b.response_time, now);
  };
  auto worst = s.nodes.begin();
  for (auto it = s.nodes.begin() + 1; it != s.nodes.end(); ++it)
    if (!worse(*worst, *it)) worst = it;
  // An entry that has answered is not displaced, and a silent one gives way just to a strictly
  // closer node. Say the full list holds silent nodes at distances 8 and 5 and an answered one at
  // 9: the worst is the silent 8, so a newcomer at 6 replaces it and one at 8 is refused.
  if (worst->response_time || worst->returned_peers || !(distance(id, s.target) < distance(worst->id, s.target)))
    return false;
  *worst = std::move(fresh);
  return true;
}

// Looks up by address because a step may run without knowing the node's id. Returns false if no
// entry has that address, for instance after a closer node displaced it while the query was under
// way.
bool search_mark_response(SearchRequest& s, const SocketAddr& addr, const QueryReply& reply, rt::Instant now) {
  std::unique_lock lock(s.nodes_mutex);
  auto it = std::find_if(s.nodes.begin(), s.nodes.end(), [&](const SearchedNode& n) { return n.addr == addr; });
  if (it == s.nodes.end()) return false;
  it->response_time = now;
  it->errors = 0;
  const auto* r = std::get_if<Response>(&reply);
  // An error message from the node counts as a response too, but as one without peers.
  it->returned_peers = r != nullptr && r->values && !r->values->empty();
  return true;
}

bool search_mark_error(SearchRequest& s, const SocketAddr& addr) {
  std::unique_lock lock(s.nodes_mutex);
  auto it = std::find_if(s.nodes.begin(), s.nodes.end(), [&](const SearchedNode& n) { return n.addr == addr; });
  if (it == s.nodes.end()) return false;
  ++it->errors;
  return true;
}

// Must be called for get_peers searches alone, since std::get throws on any other query. Nothing
// is sent without a port to announce or without a token from the node; a distance equal to the
// limit still qualifies.
void dht_announce_filter(SearchRequest& s, const NodeId& node_id, const SocketAddr& addr, const QueryReply& result) {
  const auto* r = std::get_if<Response>(&result);
  if (!s.announce_port || r == nullptr || !r->token) return;
  const auto& q = std::get<GetPeersQuery>(s.query);
  if (distance(node_id, q.info_hash) > s.announce_limit) {
    log_trace(kDhtTarget, "not announcing, {} is too far from {}", node_id.to_hex(), q.info_hash.to_hex());
    return;
  }
  // Goes straight to the outgoing queue, without a turn at the query limiter or an entry among the
  // outstanding requests.
  BuiltQuery built = dht_build_query(*s.dht, AnnouncePeerQuery{q.info_hash, *s.announce_port, *r->token}, addr);
  // Fire and forget: the reply finds no waiter and is dropped.
  dht_queue_query(*s.dht, OutgoingMessage{std::move(built.message), addr, built.tid});
}

rt::Task<DhtStatus> dht_search_step(SearchHandle search, SocketAddr addr, std::optional<NodeId> id, unsigned depth) {
  Dht& dht = *search->dht;
  // Declared at function level so that the permit is held through the query and the handling of
  // its answer, not just inside the branch.
  std::optional<rt::SemaphorePermit> permit;
  if (search->is_get_peers()) {
    permit = co_await dht.get_peers_semaphore->acquire();
    if (!permit) co_return unexpected(DhtError::of(DhtError::Kind::DhtDead));
  } else if (id) {
    // The lock ends with this branch, before the query is awaited. Adding the node first lets
    // mark_in_table find it afterwards and count a failure.
    LockedTable& t = dht.table_for(addr);
    std::unique_lock lock(t.mutex);
    if (routing_table_add_node(t.table, *id, addr, dht.now()).outcome != InsertOutcome::NotInserted)
      if (RoutingTableNode* n = routing_table_find_node(t.table, *id)) n->last_request = dht.now();
  }

  QueryReply result = co_await dht_request(search->dht, search->query, addr);
  // An error message sent by the node is an answer as well: it marks the node as responsive here,
  // though the step later returns ErrorResponse.
  const bool answered = !std::holds_alternative<DhtError>(result);
  if (answered) search_mark_response(*search, addr, result, dht.now());
  if (id) {
    if (search->is_get_peers()) dht_announce_filter(*search, *id, addr, result);
    else mark_in_table(dht, *id, addr, answered);
  }

  if (auto* e = std::get_if<DhtError>(&result)) {
    search_mark_error(*search, addr);
    co_return unexpected(std::move(*e));
  }
  if (auto* e = std::get_if<ErrorDescription>(&result)) {
    log_debug(kDhtTarget, "error response: {}", to_string(*e));
    co_return unexpected(DhtError::of(DhtError::Kind::ErrorResponse));
  }
  const Response& r = std::get<Response>(result);
  if (r.values) {
    for (const auto& peer : *r.values)
      if (!search->peer_output.send(peer)) co_return unexpected(DhtError::of(DhtError::Kind::ReceiverDead));
  }
  // One reading serves the whole list, so a node listed twice in the same answer is asked once.
  const rt::Instant now = dht.now();
  // The query asked for the family of addr, so just the matching list is followed.
  const auto& list = addr.address().is_v6() ? r.nodes6 : r.nodes;
  if (list) {
    for (const auto& [node_id, node_addr] : list->entries()) {
      if (!plausible_node(node_addr)) continue;
      const bool ask = dht_should_request(*search, node_id, node_addr, depth, now);
      log_trace(kDhtTarget, "should_request={}, id={}, addr={}, depth={}/{}", ask, node_id.to_hex(),
                to_string(node_addr), depth, search->max_depth);
      if (ask && !search->node_requests.send(NodeRequest{node_addr, node_id, depth + 1}))
        co_return unexpected(DhtError::of(DhtError::Kind::ReceiverDead));
    }
  }
  co_return DhtStatus{};
}

namespace {

rt::Task<DhtStatus> logged_find_node(SearchHandle search, std::optional<NodeId> id, SocketAddr addr, unsigned depth) {
  auto r = co_await dht_search_step(std::move(search), addr, id, depth);
  if (!r) log_debug(kDhtTarget, "error: {}", r.error().text());
  co_return r;
}

}  // namespace

rt::Task<DhtStatus> dht_find_node(SearchHandle search, std::optional<NodeId> id, SocketAddr addr, unsigned depth) {
  // The text is taken from search in a statement of its own, because the next one moves search
  // into the task.
  rt::log::Span span = dht_span("find_node", fmt::format("target={} addr={}", search->target.to_hex(), to_string(addr)));
  return rt::in_span(std::move(span), logged_find_node(std::move(search), id, addr, depth));
}

}  // namespace libpeerweave::dht
