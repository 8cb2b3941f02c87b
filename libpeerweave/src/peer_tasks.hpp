#pragma once
// Turning addresses into running peers: the peer adder (address filters, the live-peer limit and
// the eviction of an idle peer when it is reached) and the outgoing and incoming peer tasks (each
// runs the connection beside the peer's chunk requester, then reports the peer's death).
//
// Events go to "libpeerweave::torrent_state::live".

#include <cstdint>

#include "incoming_check.hpp"
#include "peer_context.hpp"

namespace libpeerweave {

rt::Task<EvStatus> peer_adder_loop(LiveHandle live, rt::mpsc::UnboundedReceiver<SocketAddr> rx);
// Dials one queued address and runs it until it ends; then reports its death.
rt::Task<EvStatus> manage_peer_task(LiveHandle live, SocketAddr addr, rt::SemaphorePermit permit);

enum class IncomingAdmission { Accepted, AlreadyActive, LimitReached, Banned };
// Admits a checked incoming connection and starts its task.
IncomingAdmission add_incoming_peer(const LiveHandle& live, CheckedIncomingConnection conn);

// Asks the oldest live peer idle for 20 s that never sent a chunk to leave.
bool evict_idle_peer(LiveTorrentState& live);

}  // namespace libpeerweave
