// Routing-table upkeep per address family: pinging nodes whose standing is unclear, and refreshing
// buckets nobody touched for a while.
#include <rt/select.hpp>
#include <rt/time.hpp>

#include <random>

#include "dht_internal.hpp"
#include "step_set.hpp"

namespace libpeerweave::dht {

namespace {

constexpr rt::Duration kPingEvery = std::chrono::seconds(225);
constexpr rt::Duration kRefreshEvery = std::chrono::seconds(900);

// Pings one node and records the outcome in its table entry. The lock is released during the
// request, and the entry is looked up again by id afterwards, because the node may have moved or
// left the table while the reply was awaited.
rt::Task<DhtStatus> ping_in_span(DhtHandle dht, NodeId id, SocketAddr addr) {
  LockedTable& t = dht->table_for(addr);
  {
    std::unique_lock lock(t.mutex);
    // The time is stamped before the request goes out, so the table shows the attempt even while
    // no answer has come.
    if (RoutingTableNode* n = routing_table_find_node(t.table, id)) n->last_request = dht->now();
  }
  QueryReply r = co_await dht_request(dht, PingQuery{}, addr);
  std::unique_lock lock(t.mutex);
  if (auto* e = std::get_if<DhtError>(&r)) {
    if (RoutingTableNode* n = routing_table_find_node(t.table, id)) ++n->errors_in_a_row;
    // Logging needs nothing from the table, so the lock is given up first.
    lock.unlock();
    log_debug(kDhtTarget, "error: {}", e->text());
  } else {
    // Any answer counts, from whichever id answers at that address.
    routing_table_mark_response(t.table, id, dht->now());
  }
  // A failed ping is a normal outcome that lives on in the error counter, not a failure of the
  // task.
  co_return DhtStatus{};
}

rt::Task<DhtStatus> ping_one(DhtHandle dht, NodeId id, SocketAddr addr) {
  rt::log::Span span = dht_span("ping", fmt::format("addr={}", to_string(addr)));
  return rt::in_span(std::move(span), ping_in_span(std::move(dht), id, addr));
}

// Waits for the next tick while reaping the steps that end meanwhile.
rt::Task<void> tick_reaping(rt::Interval& interval, StepSet& steps) {
  while (true) {
    // The results are dropped; reaping just keeps ended steps from piling up between ticks.
    while (steps.try_next()) {
    }
    if (steps.empty()) {
      co_await interval.tick();
      co_return;
    }
    // The end of a step leads back into the loop, and the tick alone ends the wait.
    auto r = co_await rt::select(interval.tick(), steps.next());
    if (r.index() == 0) co_return;
  }
}

}  // namespace

// The first tick comes at once and is used, so the first pass over the table runs at the start and
// later ones every 225 s.
rt::Task<DhtStatus> pinger_task(DhtHandle dht, bool v6) {
  LockedTable& t = v6 ? dht->table_v6 : dht->table;
  StepSet pings(dht->executor);
  // Ticks missed during a long pass are skipped, not made up for in a burst.
  auto interval = co_await rt::interval(kPingEvery, rt::MissedTick::skip);
  for (std::int32_t iteration = 0;; ++iteration) {
    co_await tick_reaping(interval, pings);
    const rt::Instant now = dht->now();
    std::vector<std::pair<NodeId, SocketAddr>> due;
    {
      // The due nodes are copied out under a shared lock and pinged after its release, since each
      // ping takes the same mutex exclusively.
      std::shared_lock lock(t.mutex);
      for (const BucketTreeNode* leaf : routing_table_leaves(t.table))
        for (const auto& n : std::get<Leaf>(leaf->data).nodes) {
          const auto s = routing_table_node_status(n, now);
          if (s == RoutingTableNodeStatus::Questionable || s == RoutingTableNodeStatus::Unknown)
            due.emplace_back(n.id, n.addr);
        }
    }
    log_trace(kDhtTarget, "iteration {}, pinging {} nodes", iteration, due.size());
    for (auto& [id, addr] : due) pings.spawn(ping_one(dht, id, addr));
  }
}

// Works in two passes: it first picks a random target inside each stale bucket, then starts a
// find_node round for each target from the nearest known nodes.
rt::Task<DhtStatus> dht_refresh_bucket(DhtHandle dht, bool v6) {
  LockedTable& t = v6 ? dht->table_v6 : dht->table;
  StepSet rounds(dht->executor);
  auto interval = co_await rt::interval(kRefreshEvery, rt::MissedTick::skip);
  co_await interval.tick();  // the first tick comes at once and does nothing
  for (std::int32_t iteration = 0;; ++iteration) {
    co_await tick_reaping(interval, rounds);
    const rt::Instant now = dht->now();
    std::vector<NodeId> targets;
    {
      std::shared_lock lock(t.mutex);
      for (const BucketTreeNode* leaf : routing_table_leaves(t.table)) {
        const Leaf& l = std::get<Leaf>(leaf->data);
        // `now` was read before the lock was taken, so a bucket refreshed in between can carry a
        // later time; it is not due.
        if (l.last_refreshed > now) continue;
        // The age is cut to whole seconds: 899.9 s counts as 899 and is not due, 900 s is. A
        // bucket touched just after one tick can thus wait until the second tick after it, almost
        // 30 minutes.
        if (std::chrono::duration_cast<std::chrono::seconds>(now - l.last_refreshed) < kRefreshEvery) continue;
        targets.push_back(random_id_in(*leaf));
      }
    }
    log_trace(kDhtTarget, "iteration {}, refreshing {} buckets", iteration, targets.size());
    for (const NodeId& target : targets) {
      std::vector<SocketAddr> seeds;
      {
        // The lock is taken anew for each target, which lets writers in between the sorts. With an
        // empty table there are no seeds and the round ends at once without success.
        std::shared_lock lock(t.mutex);
        for (const RoutingTableNode* n : routing_table_sorted_by_distance(t.table, target, dht->now())) {
          if (seeds.size() == kBucketSize) break;
          seeds.push_back(n->addr);
        }
      }
      // A round without success is dropped silently; the bucket stays due.
      rounds.spawn(rt::in_span(dht_span("refresh_bucket"), dht_bootstrap_round(dht, std::move(seeds), target)));
    }
  }
}

}  // namespace libpeerweave::dht
