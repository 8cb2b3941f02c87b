#pragma once
// The few session services a live torrent and its peers use, handed to the torrent when it goes
// live: the executor its tasks run on, the session's statistics, its rate limits, its block
// and allow lists, its own addresses, its TCP listening address, its DHT node and the IPv4-only
// switch. Torrent- and peer-level code reaches the session only through this view, never through
// the session itself.
//
// Every field is fixed when the view is built; the shared records it points to are thread-safe.
// The view keeps those records alive, but not the session: `session_alive()` tells whether the
// session still exists.

#include <memory>
#include <optional>

#include "libpeerweave-core/compact.hpp"
#include "libpeerweave-peer-protocol/limits.hpp"
#include "libpeerweave/ip_filter.hpp"
#include "libpeerweave/session_stats.hpp"
#include "own_addresses.hpp"
#include "rt/task.hpp"

namespace libpeerweave {

class DhtNode;
class Session;

struct SessionView {
  rt::Executor executor;
  std::weak_ptr<const void> session;  // only to tell whether the session still exists
  std::shared_ptr<SessionStats> stats = std::make_shared<SessionStats>(rt::Instant{});
  // The session's pair (never null): waited on after the torrent's, while the session exists.
  std::shared_ptr<const RateLimits> rate_limits = new_rate_limits(std::nullopt, std::nullopt);
  std::shared_ptr<const IpFilter> blocklist;      // null: empty
  std::shared_ptr<const IpFilter> allowlist;      // null: every address allowed
  std::shared_ptr<OwnAddresses> own_addresses = std::make_shared<OwnAddresses>();
  std::optional<SocketAddr> tcp_listen_addr;  // announced to peers as our port
  std::shared_ptr<DhtNode> dht;               // null: the session runs without a DHT
  bool ipv4_only = false;

  [[nodiscard]] bool session_alive() const { return !session.expired(); }
};

// The view of `session`, built by the session when one of its torrents goes live.
SessionView session_view(const std::shared_ptr<Session>& session);

}  // namespace libpeerweave
