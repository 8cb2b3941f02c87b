/*
 * Keeps the known DHT nodes in a binary tree of id ranges and ranks them by health and by XOR
 * distance to a target. The tree is a flat array: entry 0 is the root over the whole 160-bit
 * space, and an inner entry holds the indexes of its two halves. Adding a node walks to its leaf
 * and splits a full leaf only if the table's own id lies in it, so detail grows near that id. The
 * walks do not check indexes, so a table read from outside must pass routing_table_validate first.
 * No function here locks the table.
 */
#include "libpeerweave-dht/routing_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "dht_log.hpp"
#include "libpeerweave-core/digest.hpp"

namespace libpeerweave::dht {

namespace {

// The time must be set, because it is dereferenced without a check; recent, stale and instant_text
// test it first. A time later than now counts as age zero.
rt::Duration routing_table_age(std::optional<rt::Instant> at, rt::Instant now) {
  return *at > now ? rt::Duration::zero() : now - *at;
}
// An age of exactly kNodeInactivity is neither recent nor stale, and an unset time is neither as
// well.
bool recent(std::optional<rt::Instant> at, rt::Instant now) { return at && routing_table_age(at, now) < kNodeInactivity; }
bool stale(std::optional<rt::Instant> at, rt::Instant now) { return at && routing_table_age(at, now) > kNodeInactivity; }

// Lower ranks sort first in routing_table_sorted_by_distance, so a node of unknown health still
// comes before a bad one.
int status_rank(RoutingTableNodeStatus s) {
  switch (s) {
    case RoutingTableNodeStatus::Good: return 0;
    case RoutingTableNodeStatus::Questionable: return 1;
    case RoutingTableNodeStatus::Unknown: return 2;
    case RoutingTableNodeStatus::Bad: return 3;
  }
  return 3;
}

bool in_range(const BucketTreeNode& n, const NodeId& id) { return n.start <= id && id <= n.end_inclusive; }

void sort_by_id(std::vector<RoutingTableNode>& nodes) {
  std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
}

std::string instant_text(std::optional<rt::Instant> at, rt::Instant now) {
  if (!at) return "None";
  return fmt::format("Some({:.3f}s ago)", std::chrono::duration<double>(routing_table_age(at, now)).count());
}

// Splits leaf `index` into two halves appended at the end of the array.
void split(BucketTree& tree, std::size_t index, rt::Instant now) {
  // This reference dies with the first push_back below, which may move the array; the last line
  // therefore indexes tree.data again.
  BucketTreeNode& parent = tree.data[index];
  // The leading 160 - bits bits are the same for the whole range, so bit k is the first one that
  // varies. For the root k is 0, and the halves are 00..00 to 7f..ff and 80..00 to ff..ff. A range
  // with bits 0 would put k past the id, so callers must not split it.
  const unsigned k = 160u - parent.bits;
  BucketTreeNode left{static_cast<std::uint8_t>(parent.bits - 1), parent.start, parent.end_inclusive, Leaf{{}, now}};
  BucketTreeNode right{static_cast<std::uint8_t>(parent.bits - 1), parent.start, parent.end_inclusive, Leaf{{}, now}};
  set_id_bit(left.end_inclusive, k, false);
  set_id_bit(right.start, k, true);
  // Nodes are moved in their old order, so both halves stay sorted by id. One half may get all of
  // them and the other none.
  for (auto& n : std::get<Leaf>(parent.data).nodes)
    std::get<Leaf>(n.id < right.start ? left.data : right.data).nodes.push_back(std::move(n));
  const std::size_t li = tree.data.size();
  tree.data.push_back(std::move(left));
  tree.data.push_back(std::move(right));
  // The entry keeps its index and range and turns from a leaf into an inner node, so indexes held
  // by its parent stay valid.
  tree.data[index].data = LeftRight{li, li + 1};
}

}  // namespace

// XOR byte by byte; since byte 0 is the most significant, comparing two results compares the
// distances as big numbers.
NodeId distance(const NodeId& a, const NodeId& b) {
  NodeId d;
  for (std::size_t i = 0; i < d.bytes.size(); ++i) d.bytes[i] = a.bytes[i] ^ b.bytes[i];
  return d;
}

// Bit 0 is the top bit of byte 0. For k = 10 this tests byte 1 with mask 0x20. k must be below
// 160.
bool id_bit(const NodeId& id, unsigned k) { return (id.bytes[k / 8] & (0x80u >> (k % 8))) != 0; }

void set_id_bit(NodeId& id, unsigned k, bool value) {
  const auto mask = static_cast<std::uint8_t>(0x80u >> (k % 8));
  if (value) id.bytes[k / 8] |= mask;
  else id.bytes[k / 8] &= static_cast<std::uint8_t>(~mask);
}

// Gives the largest distance between two ids that share their first bits: 8 yields 00 followed by
// nineteen ff bytes. Values above 160 act like 160 and yield zero.
NodeId prefix_distance(unsigned bits) {
  NodeId d;
  d.bytes.fill(0xFF);
  for (unsigned k = 0; k < bits && k < 160; ++k) set_id_bit(d, k, false);
  return d;
}

std::string debug_string(const RoutingTableNode& n, rt::Instant now) {
  return fmt::format(
      "RoutingTableNode {{ id: {}, addr: {}, last_request: {}, last_response: {}, last_query: {}, errors_in_a_row: {} }}",
      n.id.to_hex(), to_string(n.addr), instant_text(n.last_request, now), instant_text(n.last_response, now),
      instant_text(n.last_query, now), n.errors_in_a_row);
}

std::string_view to_string(RoutingTableNodeStatus s) {
  switch (s) {
    case RoutingTableNodeStatus::Good: return "Good";
    case RoutingTableNodeStatus::Questionable: return "Questionable";
    case RoutingTableNodeStatus::Bad: return "Bad";
    case RoutingTableNodeStatus::Unknown: return "Unknown";
  }
  return "Unknown";
}

RoutingTable routing_table_new(const NodeId& own_id, rt::Instant now, std::optional<std::uint64_t> max_size) {
  RoutingTable t;
  t.id = own_id;
  NodeId end;
  end.bytes.fill(0xFF);
  // The table starts as one leaf over all ids, the same root that routing_table_validate demands.
  t.buckets.data.push_back(BucketTreeNode{160, NodeId{}, end, Leaf{{}, now}});
  t.buckets.max_size = max_size.value_or(kDefaultRoutingTableMaxSize);
  return t;
}

// The order of the tests matters: two errors in a row make a node bad even if it answered
// recently. A node without any times, such as a fresh one, matches no test and is Unknown.
RoutingTableNodeStatus routing_table_node_status(const RoutingTableNode& n, rt::Instant now) {
  const bool request_unset_or_stale = !n.last_request || stale(n.last_request, now);
  if (n.last_request && n.errors_in_a_row > 1) return RoutingTableNodeStatus::Bad;
  if (n.last_request && recent(n.last_response, now)) return RoutingTableNodeStatus::Good;
  // An old response is enough here if the node has sent us a query recently.
  if (n.last_request && n.last_response && recent(n.last_query, now)) return RoutingTableNodeStatus::Good;
  if (stale(n.last_query, now) && request_unset_or_stale) return RoutingTableNodeStatus::Questionable;
  if (stale(n.last_response, now) && request_unset_or_stale) return RoutingTableNodeStatus::Questionable;
  return RoutingTableNodeStatus::Unknown;
}

// The two children cover their parent's range without a gap, so an id outside the left one belongs
// to the right one.
std::size_t routing_table_leaf_index(const RoutingTable& t, const NodeId& id) {
  const auto& data = t.buckets.data;
  std::size_t i = 0;
  while (const auto* lr = std::get_if<LeftRight>(&data[i].data)) i = in_range(data[lr->left], id) ? lr->left : lr->right;
  return i;
}

// Tries in turn: the id is already there, a bad node can be replaced, the table is full, the leaf
// has room, the leaf can be split. After a split the loop repeats with the half that holds id,
// since all old nodes may have landed in it. Each split lowers bits by one, so the loop ends.
InsertResult routing_table_add_node(RoutingTable& t, const NodeId& id, const SocketAddr& addr, rt::Instant now) {
  BucketTree& tree = t.buckets;
  std::size_t index = routing_table_leaf_index(t, id);
  InsertResult result;
  while (true) {
    Leaf& leaf = std::get<Leaf>(tree.data[index].data);
    if (std::any_of(leaf.nodes.begin(), leaf.nodes.end(), [&](const auto& n) { return n.id == id; })) {
      result.outcome = InsertOutcome::AlreadyPresent;
      break;
    }
    RoutingTableNode fresh{id, addr, std::nullopt, std::nullopt, std::nullopt, 0};
    auto bad = std::find_if(leaf.nodes.begin(), leaf.nodes.end(), [&](const auto& n) {
      return routing_table_node_status(n, now) == RoutingTableNodeStatus::Bad;
    });
    // This comes before the size limit because a swap does not add to the count, so it works in a
    // full table too.
    if (bad != leaf.nodes.end()) {
      result.replaced = std::exchange(*bad, std::move(fresh));
      sort_by_id(leaf.nodes);
      log_debug(kRoutingTableTarget, "replaced bad node {}", debug_string(*result.replaced, now));
      leaf.last_refreshed = now;
      result.outcome = InsertOutcome::ReplacedBadNode;
      break;
    }
    // Tested before a split as well, so a full tree does not grow empty buckets.
    if (tree.size >= tree.max_size) {
      log_trace(kRoutingTableTarget, "can't add node to routing table, max size of {} reached", tree.max_size);
      result.outcome = InsertOutcome::NotInserted;
      break;
    }
    if (leaf.nodes.size() < kBucketSize) {
      leaf.nodes.push_back(std::move(fresh));
      sort_by_id(leaf.nodes);
      leaf.last_refreshed = now;
      ++tree.size;
      result.outcome = InsertOutcome::Inserted;
      break;
    }
    const BucketTreeNode& node = tree.data[index];
    // A full leaf away from the own id turns the newcomer down, which bounds how many distant
    // nodes are kept.
    if (!in_range(node, t.id) || node.bits == 0) {
      result.outcome = InsertOutcome::NotInserted;
      break;
    }
    split(tree, index, now);
    const auto lr = std::get<LeftRight>(tree.data[index].data);
    index = id < tree.data[lr.right].start ? lr.left : lr.right;
  }
  // A replacement raises t.size but not tree.size, so t.size may run ahead of the number of nodes
  // held. The validation accepts that.
  if (result.outcome == InsertOutcome::ReplacedBadNode || result.outcome == InsertOutcome::Inserted) ++t.size;
  return result;
}

// The pointer leads into the leaf's vector and is good only until nodes are next added or the tree
// is split. The leaf's refresh time changes only if the id is found.
RoutingTableNode* routing_table_find_node(RoutingTable& t, const NodeId& id, std::optional<rt::Instant> refresh) {
  Leaf& leaf = std::get<Leaf>(t.buckets.data[routing_table_leaf_index(t, id)].data);
  auto it = std::find_if(leaf.nodes.begin(), leaf.nodes.end(), [&](const auto& n) { return n.id == id; });
  if (it == leaf.nodes.end()) return nullptr;
  if (refresh) leaf.last_refreshed = *refresh;
  return &*it;
}

bool routing_table_mark_response(RoutingTable& t, const NodeId& id, rt::Instant now) {
  RoutingTableNode* n = routing_table_find_node(t, id, now);
  if (n == nullptr) return false;
  n->last_response = now;
  // A node counts as good only with a request time set, so a response without a recorded request
  // supplies one.
  if (!n->last_request) n->last_request = now;
  n->errors_in_a_row = 0;
  return true;
}

std::vector<const BucketTreeNode*> routing_table_leaves(const RoutingTable& t) {
  std::vector<const BucketTreeNode*> out;
  std::vector<std::size_t> stack{0};
  while (!stack.empty()) {
    const std::size_t i = stack.back();
    stack.pop_back();
    const BucketTreeNode& n = t.buckets.data[i];
    if (const auto* lr = std::get_if<LeftRight>(&n.data)) {
      // The right child is pushed first so that the left one is popped first; the leaves come out
      // in rising id order.
      stack.push_back(lr->right);
      stack.push_back(lr->left);
    } else {
      out.push_back(&n);
    }
  }
  return out;
}

// Health comes before distance: a good node far away precedes an unknown one nearby. The pointers
// lead into the table and are good only while it does not change.
std::vector<const RoutingTableNode*> routing_table_sorted_by_distance(const RoutingTable& t, const NodeId& target,
                                                                     rt::Instant now) {
  struct Keyed {
    int rank;
    NodeId dist;
    const RoutingTableNode* node;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(t.buckets.size);
  for (const BucketTreeNode* leaf : routing_table_leaves(t))
    for (const auto& n : std::get<Leaf>(leaf->data).nodes)
      keyed.push_back({status_rank(routing_table_node_status(n, now)), distance(n.id, target), &n});
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return a.rank != b.rank ? a.rank < b.rank : a.dist < b.dist;
  });
  std::vector<const RoutingTableNode*> out;
  out.reserve(keyed.size());
  for (const auto& k : keyed) out.push_back(k.node);
  return out;
}

// Walks from the root and checks each parent's split before its children are visited. As the root
// has 160 bits and every level one less, bits stays within 0 to 160 and the bit index k stays
// inside the id.
rt::Status routing_table_validate(const RoutingTable& t) {
  const auto& data = t.buckets.data;
  if (data.empty()) return rt::fail("bucket tree has no root");
  NodeId full_end;
  full_end.bytes.fill(0xFF);
  if (data[0].bits != 160 || data[0].start != NodeId{} || data[0].end_inclusive != full_end)
    return rt::fail("bucket tree root does not cover the whole id space");
  std::vector<bool> reached(data.size(), false);
  std::vector<std::size_t> stack{0};
  reached[0] = true;
  std::set<NodeId> ids;
  std::uint64_t nodes = 0;
  while (!stack.empty()) {
    const std::size_t i = stack.back();
    stack.pop_back();
    const BucketTreeNode& n = data[i];
    if (const auto* lr = std::get_if<LeftRight>(&n.data)) {
      if (n.bits == 0) return rt::fail(fmt::format("bucket {} of one id is split", i));
      for (std::size_t c : {lr->left, lr->right}) {
        // An index that was reached before would mean a loop or a shared child; refusing it also
        // guarantees that this walk ends.
        if (c >= data.size() || reached[c]) return rt::fail(fmt::format("bucket {} has a bad child index {}", i, c));
        reached[c] = true;
        stack.push_back(c);
      }
      const unsigned k = 160u - n.bits;
      NodeId left_end = n.end_inclusive, right_start = n.start;
      set_id_bit(left_end, k, false);
      set_id_bit(right_start, k, true);
      const BucketTreeNode& l = data[lr->left];
      const BucketTreeNode& r = data[lr->right];
      if (l.bits != n.bits - 1 || r.bits != n.bits - 1 || l.start != n.start || l.end_inclusive != left_end ||
          r.start != right_start || r.end_inclusive != n.end_inclusive)
        return rt::fail(fmt::format("children of bucket {} do not halve its range", i));
      // Only the bucket around the own id is ever split.
      if (!in_range(n, t.id)) return rt::fail(fmt::format("bucket {} is split but does not hold the own id", i));
    } else {
      const auto& leaf = std::get<Leaf>(n.data);
      if (leaf.nodes.size() > kBucketSize) return rt::fail(fmt::format("bucket {} holds more than 8 nodes", i));
      for (const auto& node : leaf.nodes) {
        if (!in_range(n, node.id)) return rt::fail(fmt::format("node {} lies outside its bucket", node.id.to_hex()));
        if (!ids.insert(node.id).second) return rt::fail(fmt::format("node {} occurs twice", node.id.to_hex()));
      }
      nodes += leaf.nodes.size();
    }
  }
  // Each entry must hang from the root; a stray bucket would take part in no lookup.
  if (std::find(reached.begin(), reached.end(), false) != reached.end())
    return rt::fail("bucket tree has entries outside the tree");
  if (nodes != t.buckets.size) return rt::fail("bucket tree size does not match its nodes");
  if (t.buckets.size > t.buckets.max_size) return rt::fail("bucket tree holds more nodes than its maximum");
  // Only a lower value is wrong, since replacements raise t.size beyond the node count.
  if (t.size < t.buckets.size) return rt::fail("routing table size is below its node count");
  return {};
}

NodeId random_id_in(const BucketTreeNode& leaf) {
  NodeId id;
  secure_random(MutByteSpan(id.bytes));
  const unsigned fixed = 160u - leaf.bits;
  // Overwrites the leading bits with the leaf's common prefix and leaves the rest random. A leaf
  // with 158 bits fixes bits 0 and 1, so the id always falls in its range.
  for (unsigned k = 0; k < fixed; ++k) set_id_bit(id, k, id_bit(leaf.start, k));
  return id;
}

// Takes up to n nodes of one address family in the order given, so the caller decides by sorting
// which ones are preferred. Nodes of the other family do not count towards n.
CompactNodeInfo compact_nodes(const std::vector<const RoutingTableNode*>& sorted, std::size_t n, bool v6) {
  CompactNodeInfo out{{}, v6};
  for (std::size_t i = 0; i < sorted.size() && out.size() < n; ++i)
    if (sorted[i]->addr.address().is_v6() == v6) out.append(sorted[i]->id, sorted[i]->addr);
  return out;
}

}  // namespace libpeerweave::dht
