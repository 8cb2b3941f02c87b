#pragma once
// The peer sources of one torrent (DHT search, trackers, local discovery, initial peers) merged
// into one stream, and which trackers a torrent announces to. A private torrent searches neither
// the DHT nor the local network and announces to its own first tracker only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "libpeerweave/managed_torrent.hpp"
#include "libpeerweave/peer_source.hpp"
#include "libpeerweave/session.hpp"

namespace libpeerweave {

// Announced to trackers when the session has no announce port.
inline constexpr std::uint16_t kFallbackAnnouncePort = 4240;

struct PeerStreamRequest {
  InfoHash info_hash;
  std::vector<std::string> trackers;
  bool announce = true;  // announce our port to the DHT and local discovery
  std::optional<rt::Duration> forced_interval;
  std::vector<SocketAddr> initial_peers;
  bool is_private = false;
};

// The merged stream; null when no source exists at all.
PeerStream make_peer_stream(const SessionHandle& session, PeerStreamRequest request);

// A torrent's sources (any of them null when it does not exist).
struct PeerSources {
  PeerStream dht;
  PeerStream trackers;
  PeerStream thin_swarm;
  PeerStream initial_peers;
  PeerStream local_discovery;
};
// Fair merges, in this order: the DHT search with the trackers, that with the thin-swarm
// re-query, that with the initial peers, that with local discovery. Null when all are null.
PeerStream merge_peer_sources(PeerSources sources);

// The trackers a torrent announces to (before duplicates are removed).
std::vector<std::string> announce_trackers(const Session& session, const InfoHash& info_hash,
                                           std::vector<std::string> torrent_trackers, bool is_private);

// The live peer count of the session's torrent with this info hash; none when it is not live or
// not in the session.
std::optional<std::uint32_t> torrent_live_peers_by_info_hash(const Session& session, const InfoHash& info_hash);

// What the thin-swarm re-query learns at each check: the session is gone (the stream ends), or the
// torrent's live peer count (none while it is not live).
struct ThinSwarmCheck {
  bool session_gone = false;
  std::optional<std::uint32_t> live_peers;
};
using ThinSwarmLookup = std::function<ThinSwarmCheck()>;

// Every 15 s, while the torrent is live with fewer than 20 peers, a DHT search of up to 20 s whose
// addresses this stream passes on. Ends when the session is gone.
PeerStream thin_swarm_dht_requery(ThinSwarmLookup lookup, std::shared_ptr<DhtNode> dht, InfoHash info_hash,
                                  std::optional<std::uint16_t> announce_port);

// make_peer_stream for a managed torrent: its trackers, private flag (false while its metadata is
// unknown), announce interval and initial peers.
PeerStream torrent_peer_sources(const ManagedTorrent& t, bool announce);

}  // namespace libpeerweave
