/*
 * Keeps the peers other nodes have announced per info hash and hands them out again. A get_peers
 * query earns its sender a random token, remembered with the sender's id and address; a later
 * announce is stored just when all three match and the info hash is close enough to this node's
 * id. Both tokens and peers are capped in number, and an answer is cut to a size that fits one
 * datagram.
 */
#include "libpeerweave-dht/peer_store.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "dht_log.hpp"
#include "libpeerweave-core/digest.hpp"
#include "libpeerweave-core/thread_rng.hpp"
#include "libpeerweave-dht/routing_table.hpp"

namespace libpeerweave::dht {

namespace {

bool wanted(const SocketAddr& a, Want want) {
  switch (want) {
    case Want::V4: return a.address().is_v4();
    case Want::V6: return a.address().is_v6();
    case Want::Both: return true;
    case Want::None: return false;
  }
  return false;
}

}  // namespace

NodeId default_max_distance() { return prefix_distance(20); }

std::shared_ptr<PeerStore> peer_store_new(const NodeId& self_id) { return std::make_shared<PeerStore>(self_id); }

Token peer_store_gen_token(PeerStore& s, const NodeId& node_id, const SocketAddr& addr) {
  // Unpredictable to other nodes: a guessed token would let anyone announce for anyone.
  Token t;
  secure_random(MutByteSpan(t));
  std::unique_lock lock(s.tokens_mutex);
  s.tokens.push_back(StoredToken{t, node_id, addr});
  // The oldest token goes first, so an announce that comes too late is refused. Using a token does
  // not remove it.
  if (s.tokens.size() > s.max_remembered_tokens) s.tokens.pop_front();
  return t;
}

bool peer_store_store_peer(PeerStore& s, const AnnouncePeer& announce, const SocketAddr& sender, rt::SystemTime now) {
  if (distance(announce.info_hash, s.self_id) > s.max_distance) {
    log_trace(kPeerStoreTarget, "peer store: info_hash too far to store");
    return false;
  }
  bool valid = false;
  // The length has to be checked first, as std::equal below reads as many bytes of the announced
  // token as the stored one has.
  if (announce.token.size() == 4) {
    std::shared_lock lock(s.tokens_mutex);
    valid = std::any_of(s.tokens.begin(), s.tokens.end(), [&](const StoredToken& t) {
      return std::equal(t.token.begin(), t.token.end(), announce.token.begin(),
                        [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }) &&
             t.addr == sender && t.node_id == announce.id;
    });
  }
  if (!valid) {
    log_trace(kPeerStoreTarget, "peer store: can't find this token / addr combination");
    return false;
  }
  SocketAddr peer = sender;
  // A non-zero implied_port keeps the port the announce came from, in place of the one it states.
  if (announce.implied_port == 0) peer.port(announce.port);

  auto stored = s.peers.with_or_insert(
      announce.info_hash, [] { return std::vector<StoredPeer>{}; },
      [&](std::vector<StoredPeer>& list, bool) -> std::optional<bool> {
        for (auto& p : list) {
          if (p.addr == peer) {
            p.time = now;
            return true;
          }
        }
        // The cap counts peers across all info hashes. Known peers were handled above, so they can
        // still renew their time when the store is full.
        if (s.peers_len.load() >= s.max_remembered_peers) return std::nullopt;
        list.push_back(StoredPeer{peer, now});
        s.peers_len.fetch_add(1);
        return true;
      });
  if (!stored) {
    // An entry made only for this attempt stays empty; drop it so it costs nothing.
    s.peers.remove_if(announce.info_hash, [](const std::vector<StoredPeer>& l) { return l.empty(); });
    log_trace(kPeerStoreTarget, "peer store: out of capacity");
    return false;
  }
  return true;
}

std::vector<SocketAddr> peer_store_get_peers(const PeerStore& s, const NodeId& info_hash, Want want) {
  std::vector<SocketAddr> out;
  s.peers.with(info_hash, [&](const std::vector<StoredPeer>& list) {
    for (const auto& p : list)
      if (wanted(p.addr, want)) out.push_back(p.addr);
    return 0;
  });
  const auto cost = [](const SocketAddr& a) { return a.address().is_v4() ? kReplyPeerBytesV4 : kReplyPeerBytesV6; };
  std::size_t total = 0;
  for (const auto& a : out) total += cost(a);
  if (total <= kMaxReplyPeerBytes) return out;
  // Too many for one datagram: a random sample that takes one address of every host before a
  // second of any, so that a host announcing many ports of its own cannot crowd the others out.
  std::shuffle(out.begin(), out.end(), thread_rng());
  std::unordered_set<IpAddr> hosts;
  // The insert succeeds just for a host's first address. Shuffled as A:1, A:2, B:1, the list
  // becomes A:1, B:1, A:2.
  std::stable_partition(out.begin(), out.end(), [&](const SocketAddr& a) { return hosts.insert(a.address()).second; });
  std::vector<SocketAddr> reply;
  std::size_t bytes = 0;
  for (const auto& a : out) {
    // Skips instead of stopping, since a smaller IPv4 entry may still fit where an IPv6 one does
    // not.
    if (bytes + cost(a) > kMaxReplyPeerBytes) continue;
    bytes += cost(a);
    reply.push_back(a);
  }
  return reply;
}

}  // namespace libpeerweave::dht
