#pragma once
// The checks an outgoing connection passes before it is dialled, in this order: an IPv6 address
// while the session is IPv4-only, a junk address, one of our own addresses, the block list, and
// outside the allow list. The torrent's peer adder and the metadata fetch of a magnet both run
// them, so a list keeps every dial of the session away from the peers it names.
//
// Events go to "libpeerweave::torrent_state::live".

#include <vector>

#include "libpeerweave-core/compact.hpp"
#include "session_view.hpp"

namespace libpeerweave {

enum class OutgoingRefusal { None, Ipv6Off, Junk, OwnAddress, Blocklisted, NotAllowlisted };

// Whether the peer adder and the metadata fetch skip an address as junk: port 0, or an unusable IP
// unless it is a loopback address given exactly as an initial peer.
bool is_junk_peer_addr(const SocketAddr& a, const std::vector<SocketAddr>& initial_peers);

// Why `addr` is not to be dialled; None when it may be. `ours` marks an address learned to be ours
// by other means (the peer adder's "yourip" rule). Logs the refusal at DEBUG and counts a list
// refusal in the session's `blocked_outgoing`.
OutgoingRefusal outgoing_refusal(const SessionView& session, const SocketAddr& addr,
                                 const std::vector<SocketAddr>& initial_peers, bool ours = false);

}  // namespace libpeerweave
