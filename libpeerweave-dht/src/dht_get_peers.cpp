// Peer searches of an info hash over each address family, and node hints from peers.
#include <rt/select.hpp>
#include <rt/time.hpp>

#include <fmt/format.h>

#include "dht_internal.hpp"
#include "step_set.hpp"

namespace libpeerweave::dht {

namespace {

// At most this many of the nearest table nodes are queued per round of get_peers_root.
constexpr std::size_t kRootBatch = 16;
constexpr std::size_t kStepsPerSearch = 64;

// The pause grows with the number of nodes queued: 1 node gives 3.75 s, 4 give 15 s, and 8 would
// give exactly the 30 s cap. With an empty table the next look comes after 1 s, so that a search
// started before bootstrap gets going soon.
rt::Duration root_pause(std::size_t sent) {
  using namespace std::chrono;
  if (sent == 0) return seconds(1);
  if (sent >= 8) return seconds(30);
  return duration_cast<rt::Duration>(milliseconds(3750) * static_cast<int>(sent));
}

// Feeds the search again and again with the table's nodes nearest to the target, at depth 0. The
// loop has no normal end: it returns when the request channel no longer accepts nodes, and
// otherwise runs until it is cancelled.
rt::Task<DhtStatus> get_peers_root(SearchHandle search, bool v4) {
  Dht& dht = *search->dht;
  LockedTable& t = v4 ? dht.table : dht.table_v6;
  for (std::uint64_t round = 0;; ++round) {
    log_trace(kDhtTarget, "iteration {}", round);
    std::size_t sent = 0;
    {
      // The sorted list points into the table, so the lock must cover the whole loop. The block
      // ends before the sleep; a lock held across it would keep writers out for up to 30 s.
      std::shared_lock lock(t.mutex);
      for (const RoutingTableNode* n : routing_table_sorted_by_distance(t.table, search->target, dht.now())) {
        if (sent == kRootBatch) break;
        if (!search->node_requests.send(NodeRequest{n->addr, n->id, 0})) {
          rt::log::error(kDhtTarget, "dht: error in get_peers_root(): {}", DhtError::of(DhtError::Kind::DhtDead).text());
          co_return unexpected(DhtError::of(DhtError::Kind::DhtDead));
        }
        ++sent;
      }
    }
    co_await rt::sleep(root_pause(sent));
  }
}

// The error is logged here because drive_steps throws the results of its steps away.
rt::Task<DhtStatus> logged_step(SearchHandle search, NodeRequest req) {
  auto r = co_await dht_search_step(std::move(search), req.addr, req.id, req.depth);
  if (!r) log_debug(kDhtTarget, "error: {}", r.error().text());
  co_return r;
}

// Not a coroutine itself, so the span is made at the call and becomes a child of the span current
// in drive_steps.
rt::Task<DhtStatus> step_logged(SearchHandle search, NodeRequest req) {
  rt::log::Span span = dht_span("addr", fmt::format("addr={}", to_string(req.addr)));
  return rt::in_span(std::move(span), logged_step(std::move(search), req));
}

// Starts steps for the waiting node requests (at most 64 at once) and reaps the ended ones.
rt::Task<DhtStatus> drive_steps(SearchHandle search, rt::mpsc::Receiver<NodeRequest>& requests) {
  StepSet steps(search->dht->executor);
  while (true) {
    // At the limit no further request is taken; the rest wait in the channel until a step ends.
    if (steps.size() < kStepsPerSearch) {
      if (auto req = requests.try_recv()) {
        steps.spawn(step_logged(search, std::move(*req)));
        continue;
      }
    }
    // Goes back to the top after reaping, so that the freed place can go to a waiting request
    // first.
    if (steps.try_next()) continue;
    if (steps.empty()) {
      // With no step running, a new request is the one thing to wait for. The channel stays open
      // meanwhile, since `search` holds its sender.
      auto req = co_await requests.recv();
      if (req) steps.spawn(step_logged(search, std::move(*req)));
    } else if (steps.size() >= kStepsPerSearch) {
      (void)co_await steps.next();
    } else {
      auto r = co_await rt::select(requests.recv(), steps.next());
      if (r.index() == 0) {
        if (auto& req = std::get<0>(r)) steps.spawn(step_logged(search, std::move(*req)));
      }
    }
  }
}

rt::Task<DhtStatus> dht_search_task(SearchHandle search, rt::mpsc::Receiver<NodeRequest> requests, bool v4) {
  // `requests` lives in this coroutine's frame, which outlasts drive_steps, so handing it over by
  // reference holds. drive_steps has no return, so a result here comes from get_peers_root.
  auto r = co_await rt::select(drive_steps(search, requests), get_peers_root(search, v4));
  // Both alternatives have the same type, so std::get by type would not compile; the visit takes
  // whichever is set.
  co_return std::visit([](auto& v) { return std::move(v); }, r);
}

rt::JoinHandle<void> dht_get_peers_search(const NodeId& info_hash, std::optional<std::uint16_t> announce_port, bool v4,
                                          const DhtHandle& dht, rt::mpsc::UnboundedSender<SocketAddr> peers) {
  auto search = std::make_shared<SearchRequest>();
  search->announce_port = announce_port;
  search->query = GetPeersQuery{info_hash};
  search->dht = dht;
  search->peer_output = std::move(peers);
  auto [tx, rx] = rt::mpsc::unbounded_channel<NodeRequest>();
  search->node_requests = std::move(tx);
  search->max_depth = kGetPeersMaxDepth;
  search->max_nodes = kGetPeersMaxNodes;
  search->target = info_hash;
  return spawn_named(dht->executor, "get_peers",
                     dht_span("get_peers", fmt::format("is_v4={} info_hash={}", v4, info_hash.to_hex())), std::nullopt,
                     dht_search_task(std::move(search), std::move(rx), v4));
}

// The reply is dropped and the task reports success either way, so a hinted node that does not
// answer is not logged as a failed task.
rt::Task<DhtStatus> node_hint(DhtHandle dht, SocketAddr addr) {
  const NodeId target = dht->id;
  (void)co_await dht_request(dht, FindNodeQuery{target}, addr);
  co_return DhtStatus{};
}

}  // namespace

// Runs one search per address family, both writing to the same channel. The v4 search gets a copy
// of the sender and the v6 search the original. The stream receives the join handles along with
// the receiver; without IPv6 the second handle stays empty.
DhtPeerStream dht_get_peers(const DhtHandle& dht, const NodeId& info_hash, std::optional<std::uint16_t> announce_port) {
  auto [tx, rx] = rt::mpsc::unbounded_channel<SocketAddr>();
  auto v4 = dht_get_peers_search(info_hash, announce_port, true, dht, tx);
  std::optional<rt::JoinHandle<void>> v6;
  if (dht->is_v6()) v6 = dht_get_peers_search(info_hash, announce_port, false, dht, std::move(tx));
  return DhtPeerStream(std::move(rx), std::move(v4), std::move(v6));
}

// Port 0 cannot be contacted, and an IPv6 address is of no use to a node without IPv6; such hints
// are ignored without a message. The task is detached, so the child token is what ties it to the
// node's shutdown.
void dht_add_node_hint(const DhtHandle& dht, const SocketAddr& addr) {
  if (addr.port() == 0) return;
  if (addr.address().is_v6() && !dht->is_v6()) return;
  spawn_named(dht->executor, "dht_node_hint", dht_span("dht_node_hint", fmt::format("addr={}", to_string(addr))),
              dht->cancel_token.child_token(), node_hint(dht, addr))
      .detach();
}

}  // namespace libpeerweave::dht
