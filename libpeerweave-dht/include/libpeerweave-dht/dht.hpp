#pragma once
// One node of the Mainline DHT: a dual-stack UDP socket, a routing table per address family, the
// peer store, and the node's task set (socket loop, reply handling, bootstrap, pingers and bucket
// refreshers). Reached through the shared `Dht` handle: queries (`dht_request`), peer searches
// (`dht_get_peers`) and node hints (`dht_add_node_hint`).
//
// The node stops when its cancellation token fires; afterwards every query ends at once with
// "dht is dead" while the tables and the peer store stay readable.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "libpeerweave-core/compact.hpp"
#include "libpeerweave-core/sharded_map.hpp"
#include "libpeerweave-dht/bprotocol.hpp"
#include "libpeerweave-dht/dht_error.hpp"
#include "libpeerweave-dht/peer_store.hpp"
#include "libpeerweave-dht/routing_table.hpp"
#include "rt/cancellation_token.hpp"
#include "rt/clock.hpp"
#include "rt/mpsc.hpp"
#include "rt/oneshot.hpp"
#include "rt/semaphore.hpp"
#include "rt/spawn.hpp"
#include "rt/task.hpp"

namespace libpeerweave::dht {

inline constexpr rt::Duration kQueryTimeout = std::chrono::seconds(5);
inline constexpr std::size_t kGetPeersPermits = 64;
inline constexpr std::uint64_t kDefaultQueriesPerSecond = 400;

struct DhtOptions {
  std::optional<std::vector<std::string>> bootstrap_routers;  // "host:port"; none: the public routers
  std::optional<RoutingTable> table;
  std::optional<RoutingTable> table_v6;
  std::optional<SocketAddr> bind_addr;  // none: [::]:0 dual-stack
  std::shared_ptr<PeerStore> peer_store;
  std::optional<rt::CancellationToken> cancel_token;
  std::optional<std::string> bind_device;
  std::optional<NodeId> node_id;
};

// The five public routers used when no list is given.
const std::vector<std::string>& default_bootstrap_routers();

// Pace of outgoing queries: a bucket of `capacity` tokens that starts with `refill` and gains
// `refill` every 100 ms. Waiting callers are not served in arrival order.
class QueryLimiter {
 public:
  static constexpr rt::Duration kRefillEvery = std::chrono::milliseconds(100);
  QueryLimiter(std::uint64_t queries_per_second, rt::Instant start);

  // Waits for one token on the calling task's clock.
  rt::Task<void> acquire();
  // Takes a token now, or returns when the next one comes.
  std::optional<rt::Instant> try_take(rt::Instant now);
  [[nodiscard]] std::uint64_t capacity() const { return capacity_; }
  [[nodiscard]] std::uint64_t refill() const { return refill_; }

 private:
  std::mutex m_;
  std::uint64_t capacity_;
  std::uint64_t refill_;
  std::uint64_t tokens_;  // guarded by m_
  rt::Instant last_;      // guarded by m_
};

// `DHT_QUERIES_PER_SECOND`: an unsigned decimal with an optional "+"; none when set but not one.
std::optional<std::uint64_t> parse_queries_per_second(std::string_view value);

struct OutgoingMessage {
  Message message;
  SocketAddr addr;
  std::optional<std::uint16_t> tid;  // queries only: lets a failed send fail its waiter at once
};

using QueryReply = std::variant<Response, ErrorDescription, DhtError>;

struct OutstandingKey {
  std::uint16_t tid = 0;
  SocketAddr addr;
  friend bool operator==(const OutstandingKey&, const OutstandingKey&) = default;
};
struct OutstandingKeyHash {
  std::size_t operator()(const OutstandingKey& k) const noexcept { return SocketAddrHash{}(k.addr) * 31 + k.tid; }
};
struct OutstandingRequest {
  std::uint64_t serial = 0;  // tells a waiter's own entry from a newer one under the same key
  std::shared_ptr<rt::oneshot::Sender<QueryReply>> reply;
};

// A routing table with its lock.
struct LockedTable {
  mutable std::shared_mutex mutex;
  RoutingTable table;
};

struct Dht {
  Dht(rt::Executor ex, std::uint64_t queries_per_second, rt::Instant now) : executor(std::move(ex)), query_limiter(queries_per_second, now) {}

  rt::Executor executor;  // where the node's tasks run
  std::shared_ptr<rt::Clock> clock;
  QueryLimiter query_limiter;
  SocketAddr listen_addr;
  ShardedMap<OutstandingKey, OutstandingRequest, OutstandingKeyHash> outstanding_requests;
  std::shared_ptr<rt::Semaphore> get_peers_semaphore = std::make_shared<rt::Semaphore>(kGetPeersPermits);
  rt::mpsc::UnboundedSender<OutgoingMessage> outgoing;
  rt::CancellationToken cancel_token;
  std::shared_ptr<PeerStore> peer_store;
  LockedTable table;
  LockedTable table_v6;
  NodeId id;
  std::atomic<std::uint16_t> next_tid{0};
  std::atomic<std::uint64_t> next_serial{0};
  std::atomic<std::size_t> outgoing_backlog{0};  // datagrams queued on `outgoing`, not yet sent

  [[nodiscard]] bool is_v6() const { return listen_addr.address().is_v6(); }
  LockedTable& table_for(const SocketAddr& a) { return a.address().is_v6() ? table_v6 : table; }
  [[nodiscard]] rt::Instant now() const { return clock->now(); }
};

using DhtHandle = std::shared_ptr<Dht>;

// Binds the socket and starts the node's task set on the calling task's executor.
rt::Task<DhtResult<DhtHandle>> dht_new(DhtOptions options);

// Queries.
struct GetPeersQuery {
  NodeId info_hash;
};
struct FindNodeQuery {
  NodeId target;
};
struct AnnouncePeerQuery {
  NodeId info_hash;
  std::uint16_t port = 0;
  std::string token;
};
struct PingQuery {};
using OutgoingQuery = std::variant<GetPeersQuery, FindNodeQuery, AnnouncePeerQuery, PingQuery>;

struct BuiltQuery {
  std::uint16_t tid = 0;
  Message message;
};

BuiltQuery dht_build_query(Dht& dht, const OutgoingQuery& q, const SocketAddr& addr);
// Sends one query under the rate limit and waits at most 5 s for its reply.
rt::Task<QueryReply> dht_request(DhtHandle dht, OutgoingQuery q, SocketAddr addr);
// Handles one received message: delivers a reply to its waiter, answers a query.
DhtStatus dht_on_message(Dht& dht, const Message& m, const SocketAddr& from);

struct ClosestNodes {
  std::optional<CompactNodeInfo> nodes;
  std::optional<CompactNodeInfo> nodes6;
};
ClosestNodes dht_closest_nodes(Dht& dht, const NodeId& target, std::optional<Want> want, const SocketAddr& from);

// The peers of an info hash as the searches find them. Dropping it ends the searches.
class DhtPeerStream {
 public:
  DhtPeerStream(rt::mpsc::Receiver<SocketAddr> peers, rt::JoinHandle<void> v4, std::optional<rt::JoinHandle<void>> v6)
      : search_v4_(std::move(v4)), search_v6_(std::move(v6)), peers_(std::move(peers)) {}
  DhtPeerStream(DhtPeerStream&&) noexcept = default;
  DhtPeerStream& operator=(DhtPeerStream&&) noexcept = default;
  ~DhtPeerStream() {
    // The searches go first, then the channel.
    search_v4_.abort();
    if (search_v6_) search_v6_->abort();
  }

  // The next address; none once the searches have ended and the queue is empty.
  rt::Task<std::optional<SocketAddr>> next() { return peers_.recv(); }

 private:
  rt::JoinHandle<void> search_v4_;
  std::optional<rt::JoinHandle<void>> search_v6_;
  rt::mpsc::Receiver<SocketAddr> peers_;
};

DhtPeerStream dht_get_peers(const DhtHandle& dht, const NodeId& info_hash, std::optional<std::uint16_t> announce_port);
// A peer's DHT port: one find_node for the own id to that address (port 0, and an IPv6 address on
// an IPv4 node, are ignored). The session sends one hint per connection.
void dht_add_node_hint(const DhtHandle& dht, const SocketAddr& addr);

}  // namespace libpeerweave::dht
