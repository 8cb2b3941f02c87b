#pragma once
// What other nodes announced to this node, and the announce tokens it issued. Tokens are bound to
// the node id and the exact socket address they were issued to; only the last 1000 stay valid.
// Announced peers are kept for info hashes close to the own id, at most 1000 in all.
//
// Thread-safe: queries are answered while the save task reads the store.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "libpeerweave-core/compact.hpp"
#include "libpeerweave-core/sharded_map.hpp"
#include "libpeerweave-dht/bprotocol.hpp"
#include "rt/clock.hpp"

namespace libpeerweave::dht {

inline constexpr std::uint32_t kMaxRememberedTokens = 1000;
inline constexpr std::uint32_t kMaxRememberedPeers = 1000;
// The peers of one get_peers reply take at most this many bytes as compact values (a 6-byte IPv4
// entry costs 8, an 18-byte IPv6 entry 21): 100 IPv4 peers, so that the reply with its node lists
// fits one unfragmented datagram, as other nodes keep theirs.
inline constexpr std::size_t kMaxReplyPeerBytes = 800;
inline constexpr std::size_t kReplyPeerBytesV4 = 8;
inline constexpr std::size_t kReplyPeerBytesV6 = 21;

using Token = std::array<std::uint8_t, 4>;

struct StoredToken {
  Token token{};
  NodeId node_id;
  SocketAddr addr;
  friend bool operator==(const StoredToken&, const StoredToken&) = default;
};

struct StoredPeer {
  SocketAddr addr;
  rt::SystemTime time;
  friend bool operator==(const StoredPeer&, const StoredPeer&) = default;
};

// 00 00 0F FF .. FF: info hashes that agree with the own id in their first 20 bits.
NodeId default_max_distance();

struct PeerStore {
  explicit PeerStore(const NodeId& self) : self_id(self), max_distance(default_max_distance()) {}

  NodeId self_id;
  std::uint32_t max_remembered_tokens = kMaxRememberedTokens;
  std::uint32_t max_remembered_peers = kMaxRememberedPeers;
  NodeId max_distance;

  mutable std::shared_mutex tokens_mutex;
  std::deque<StoredToken> tokens;  // oldest first; guarded by tokens_mutex
  ShardedMap<NodeId, std::vector<StoredPeer>> peers;
  std::atomic<std::uint32_t> peers_len{0};
};

std::shared_ptr<PeerStore> peer_store_new(const NodeId& self_id);
Token peer_store_gen_token(PeerStore& s, const NodeId& node_id, const SocketAddr& addr);
// Stores or refreshes the announcing peer after checking distance, token and capacity. A stored
// peer is never dropped: once the store is full only the peers in it are refreshed.
bool peer_store_store_peer(PeerStore& s, const AnnouncePeer& announce, const SocketAddr& sender, rt::SystemTime now);
// The peers of the info hash in the families `want` selects: in stored order when they fit
// kMaxReplyPeerBytes, else a random sample that fits, one address per host first.
std::vector<SocketAddr> peer_store_get_peers(const PeerStore& s, const NodeId& info_hash, Want want);

}  // namespace libpeerweave::dht
