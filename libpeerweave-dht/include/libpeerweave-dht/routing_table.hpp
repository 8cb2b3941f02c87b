#pragma once
// A Kademlia routing table for one address family: a binary tree of buckets of at most 8 nodes, in
// which only the bucket holding the own id is ever split, with a table-wide maximum of nodes.
//
// Not synchronised: the node keeps each table behind its own reader-writer lock, and every call
// here runs under it. No call waits or does input or output.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "libpeerweave-core/compact.hpp"
#include "libpeerweave-dht/bprotocol.hpp"
#include "rt/clock.hpp"
#include "rt/result.hpp"

namespace libpeerweave::dht {

inline constexpr std::size_t kBucketSize = 8;
inline constexpr std::uint64_t kDefaultRoutingTableMaxSize = 512;
// How long a node's last answer or query keeps it Good.
inline constexpr rt::Duration kNodeInactivity = std::chrono::minutes(15);

// XOR of two ids; compared as 160-bit big-endian numbers through Id's byte order.
NodeId distance(const NodeId& a, const NodeId& b);
// Bit k counted from the most significant end.
bool id_bit(const NodeId& id, unsigned k);
void set_id_bit(NodeId& id, unsigned k, bool value);
// The largest distance of ids that agree in their first `bits` bits: that many 0 bits, then 1 bits.
NodeId prefix_distance(unsigned bits);

struct RoutingTableNode {
  NodeId id;
  SocketAddr addr;
  std::optional<rt::Instant> last_request;
  std::optional<rt::Instant> last_response;
  std::optional<rt::Instant> last_query;
  std::uint64_t errors_in_a_row = 0;
  friend bool operator==(const RoutingTableNode&, const RoutingTableNode&) = default;
};

// The record form of a node for log lines, its instants shown as their age at `now`.
std::string debug_string(const RoutingTableNode& n, rt::Instant now);

enum class RoutingTableNodeStatus { Good, Questionable, Bad, Unknown };
std::string_view to_string(RoutingTableNodeStatus s);

struct Leaf {
  std::vector<RoutingTableNode> nodes;  // ascending id order, at most kBucketSize
  rt::Instant last_refreshed;
};
struct LeftRight {
  std::size_t left = 0;
  std::size_t right = 0;
};
using BucketTreeNodeData = std::variant<Leaf, LeftRight>;

struct BucketTreeNode {
  std::uint8_t bits = 160;  // low-order bits that vary within the range
  NodeId start;
  NodeId end_inclusive;
  BucketTreeNodeData data;
};

struct BucketTree {
  std::vector<BucketTreeNode> data;  // root first; children appended; never removed
  std::uint64_t size = 0;            // nodes in all leaves
  std::uint64_t max_size = kDefaultRoutingTableMaxSize;
};

struct RoutingTable {
  NodeId id;
  std::uint64_t size = 0;  // insertions made, replacements included; never decreases
  BucketTree buckets;
};

enum class InsertOutcome { AlreadyPresent, ReplacedBadNode, Inserted, NotInserted };
struct InsertResult {
  InsertOutcome outcome = InsertOutcome::NotInserted;
  std::optional<RoutingTableNode> replaced;  // set for ReplacedBadNode
};

RoutingTable routing_table_new(const NodeId& own_id, rt::Instant now,
                               std::optional<std::uint64_t> max_size = std::nullopt);
InsertResult routing_table_add_node(RoutingTable& t, const NodeId& id, const SocketAddr& addr, rt::Instant now);
// The node, changeable in place; a refresh instant marks its bucket refreshed when it is found.
RoutingTableNode* routing_table_find_node(RoutingTable& t, const NodeId& id,
                                          std::optional<rt::Instant> refresh = std::nullopt);
// A reply from the node: answered now, no errors, its bucket refreshed. False when it is unknown.
bool routing_table_mark_response(RoutingTable& t, const NodeId& id, rt::Instant now);
RoutingTableNodeStatus routing_table_node_status(const RoutingTableNode& n, rt::Instant now);
// Every node, Good before Questionable before Unknown before Bad, then closest to `target` first.
std::vector<const RoutingTableNode*> routing_table_sorted_by_distance(const RoutingTable& t, const NodeId& target,
                                                                     rt::Instant now);
std::size_t routing_table_leaf_index(const RoutingTable& t, const NodeId& id);
// The leaves in ascending order of their ranges.
std::vector<const BucketTreeNode*> routing_table_leaves(const RoutingTable& t);

// A random id inside the leaf's range, for refreshing it.
NodeId random_id_in(const BucketTreeNode& leaf);

// Checks a table read from a file before any operation relies on it: child indices inside the
// array and each used once, children covering the halves of their parent, nodes inside their
// leaf, ids unique, buckets not over-full and the counters matching the content.
rt::Status routing_table_validate(const RoutingTable& t);

// Compact node info of the first `n` entries of a sorted list, for query answers.
CompactNodeInfo compact_nodes(const std::vector<const RoutingTableNode*>& sorted, std::size_t n, bool v6);

}  // namespace libpeerweave::dht
