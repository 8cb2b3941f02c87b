#pragma once
// Time limits of peer connections and the per-peer request count, as the session keeps them and a
// torrent's add may override them field by field. Every field is optional; an absent one takes its
// default where it is used.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

namespace libpeerweave {

using Duration = std::chrono::steady_clock::duration;

inline constexpr Duration kDefaultConnectTimeout = std::chrono::seconds(10);
inline constexpr Duration kDefaultRwTimeout = std::chrono::seconds(10);
inline constexpr Duration kDefaultKeepaliveInterval = std::chrono::seconds(120);

struct PeerConnectionOptions {
  // Requests a peer may have outstanding ("reqq"); read by the live torrent, never by the
  // connection itself.
  std::optional<std::uint64_t> max_requests_per_peer;
  std::optional<Duration> connect_timeout;     // each connect attempt
  std::optional<Duration> rw_timeout;          // handshake steps, loop reads and writes
  std::optional<Duration> keepalive_interval;  // idle time before the writer sends a keep-alive

  [[nodiscard]] Duration connect_timeout_or_default() const { return connect_timeout.value_or(kDefaultConnectTimeout); }
  [[nodiscard]] Duration rw_timeout_or_default() const { return rw_timeout.value_or(kDefaultRwTimeout); }
  [[nodiscard]] Duration keepalive_interval_or_default() const {
    return keepalive_interval.value_or(kDefaultKeepaliveInterval);
  }
};

// Outgoing handshake limits derived from the read/write limit: the encrypted retry gets at most
// 8 s per step, the plain attempt at most 2 s, so a peer that silently drops plain connections is
// retried under encryption within seconds.
[[nodiscard]] inline Duration fallback_handshake_timeout(const PeerConnectionOptions& o) {
  return std::min<Duration>(o.rw_timeout_or_default(), std::chrono::seconds(8));
}
[[nodiscard]] inline Duration plain_handshake_timeout(const PeerConnectionOptions& o) {
  return std::min<Duration>(fallback_handshake_timeout(o), std::chrono::seconds(2));
}

}  // namespace libpeerweave
