#pragma once
// The peer sources of one torrent (DHT search, trackers, local discovery, initial peers) merged
// into one stream, and which trackers a torrent announces to. A private torrent searches neither
// the DHT nor the local network and announces to its own first tracker only.

#include <cstdint>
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

// The trackers a torrent announces to (before duplicates are removed).
std::vector<std::string> announce_trackers(const Session& session, const InfoHash& info_hash,
                                           std::vector<std::string> torrent_trackers, bool is_private);

// make_peer_stream for a managed torrent: its trackers, private flag (false while its metadata is
// unknown), announce interval and initial peers.
PeerStream torrent_peer_sources(const ManagedTorrent& t, bool announce);

}  // namespace libpeerweave
