#pragma once
// What the node's modules share inside the library: searches and their steps, bootstrap rounds,
// maintenance activities and the named-task helper.

#include <rt/mpsc.hpp>

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "dht_log.hpp"
#include "libpeerweave-dht/dht.hpp"

namespace libpeerweave::dht {

// One node a search is to ask.
struct NodeRequest {
  SocketAddr addr;
  std::optional<NodeId> id;  // none for seed addresses
  unsigned depth = 0;
};

struct SearchedNode {
  rt::Instant request_time;
  std::optional<rt::Instant> response_time;
  SocketAddr addr;
  std::uint64_t errors = 0;
  NodeId id;
  bool returned_peers = false;
};

inline constexpr unsigned kGetPeersMaxDepth = 6;
inline constexpr std::size_t kGetPeersMaxNodes = 512;
inline constexpr unsigned kFindNodeMaxDepth = 4;
inline constexpr std::size_t kFindNodeMaxNodes = 32;
inline constexpr rt::Duration kReaskAfter = std::chrono::seconds(60);

// 00 00 FF .. FF: announce only to nodes whose id agrees with the info hash in the first 16 bits.
NodeId default_announce_limit();

struct SearchRequest {
  std::optional<std::uint16_t> announce_port;
  NodeId announce_limit = default_announce_limit();
  OutgoingQuery query;
  DhtHandle dht;
  rt::mpsc::UnboundedSender<SocketAddr> peer_output;
  rt::mpsc::UnboundedSender<NodeRequest> node_requests;
  unsigned max_depth = kGetPeersMaxDepth;
  std::size_t max_nodes = kGetPeersMaxNodes;
  mutable std::shared_mutex nodes_mutex;
  std::vector<SearchedNode> nodes;  // guarded by nodes_mutex
  NodeId target;

  [[nodiscard]] bool is_get_peers() const { return std::holds_alternative<GetPeersQuery>(query); }
};
using SearchHandle = std::shared_ptr<SearchRequest>;

// One step: ask `addr` with the search's query and follow the nodes of its answer.
rt::Task<DhtStatus> dht_search_step(SearchHandle search, SocketAddr addr, std::optional<NodeId> id, unsigned depth);
// The find_node step as bootstrap and refresh rounds run it: an error is logged before it is handed on.
rt::Task<DhtStatus> dht_find_node(SearchHandle search, std::optional<NodeId> id, SocketAddr addr, unsigned depth);
bool dht_should_request(SearchRequest& s, const NodeId& id, const SocketAddr& addr, unsigned depth, rt::Instant now);
bool search_mark_response(SearchRequest& s, const SocketAddr& addr, const QueryReply& reply, rt::Instant now);
bool search_mark_error(SearchRequest& s, const SocketAddr& addr);
void dht_announce_filter(SearchRequest& s, const NodeId& node_id, const SocketAddr& addr, const QueryReply& result);

// A find_node round for `target` from the seeds: success when any step succeeded.
rt::Task<DhtStatus> dht_bootstrap_round(DhtHandle dht, std::vector<SocketAddr> seeds, NodeId target);
rt::Task<DhtStatus> dht_bootstrap(DhtHandle dht, std::vector<std::string> routers);
rt::Task<DhtStatus> pinger_task(DhtHandle dht, bool v6);
rt::Task<DhtStatus> dht_refresh_bucket(DhtHandle dht, bool v6);

// The engine's named-task helper (libpeerweave-core/named_task.hpp) for a DHT task: its events go
// to the DHT's log target, and its error line shows the DhtError with its causes.
rt::JoinHandle<void> spawn_named(const rt::Executor& ex, std::string name, rt::log::Span span,
                                 std::optional<rt::CancellationToken> token, rt::Task<DhtStatus> body);

// Queue a datagram for the socket loop; false once the node has ended. Replies are dropped (and
// count as queued) while the queue is over its bound.
bool dht_queue_reply(Dht& dht, OutgoingMessage m);
bool dht_queue_query(Dht& dht, OutgoingMessage m);

// Waits until the task is cancelled.
rt::Task<void> park_forever();

}  // namespace libpeerweave::dht
