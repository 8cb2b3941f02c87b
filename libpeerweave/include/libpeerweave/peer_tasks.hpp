#pragma once
// Turning addresses into running peers: the peer adder (address filters, the live-peer limit and
// the eviction of an idle peer when it is reached), the outgoing and incoming peer tasks (each runs
// the connection beside the peer's chunk requester), the handshake hook (connections to ourselves,
// duplicate clients) and the choice between two addresses of one client.
//
// Events go to "libpeerweave::torrent_state::live".

#include <cstdint>
#include <string>

#include "libpeerweave/incoming_check.hpp"
#include "libpeerweave/peer_context.hpp"

namespace libpeerweave {

rt::Task<EvStatus> peer_adder_loop(LiveHandle live, rt::mpsc::UnboundedReceiver<SocketAddr> rx);
// Dials one queued address and runs it until it ends; then reports its death.
rt::Task<EvStatus> manage_peer_task(LiveHandle live, SocketAddr addr, rt::SemaphorePermit permit);

enum class IncomingAdmission { Accepted, AlreadyActive, LimitReached };
// Admits a checked incoming connection and starts its task.
IncomingAdmission add_incoming_peer(const LiveHandle& live, CheckedIncomingConnection conn);

// Why the handshake hook refused a peer. The reconnect rules decide on the kind; the texts are
// what the logs show.
struct HandshakeRefusal {
  enum class Kind {
    ConnectedToSelf,  // "connected to self"
    DuplicateClient,  // "duplicate peer id (alias of {kept})"
  };
  Kind kind = Kind::ConnectedToSelf;
  SocketAddr kept;  // DuplicateClient: the address kept for the client

  [[nodiscard]] std::string text() const;
};

// The peer's handshake was read: refuses ourselves and duplicate clients (a `HandshakeRefusal`
// at the error's root), else marks it live.
HandlerResult on_peer_handshake(PeerContext& ctx, const Handshake& h, ConnectionKind kind);
// Decides which of two addresses of one client is kept.
void resolve_duplicate_client(LiveTorrentState& live, const SocketAddr& a, const SocketAddr& b);
// Asks the oldest live peer idle for 20 s that never sent a chunk to leave.
bool evict_idle_peer(LiveTorrentState& live);

// Whether the peer adder skips an address as junk: port 0, or an unusable IP unless it is a
// loopback address given exactly as an initial peer.
bool is_junk_peer_addr(const SocketAddr& a, const std::vector<SocketAddr>& initial_peers);

}  // namespace libpeerweave
