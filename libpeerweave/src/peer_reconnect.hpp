#pragma once
// What a peer's death means: its unfinished work goes back, its next state is chosen, and a peer
// worth another try waits for its reconnect delay (or is given up). The retry of peers set aside
// as not needed is the live state's (LiveTorrentState::retry_not_needed_peers).
//
// Events go to "libpeerweave::torrent_state::live".

#include <cstdint>
#include <optional>

#include "peer_context.hpp"

namespace libpeerweave {

// What the error that ended a peer names, decided on its kinds and codes. Its text is never read:
// it carries system messages that may come translated and bytes a peer chose.
struct PeerEnding {
  bool connected_to_self = false;  // our own peer id came back in a handshake ("connected to self")
  bool dialled_ourselves = false;  // the connection's own self check ("connecting to ourselves")
  bool timeout = false;            // a step ran out of time ("timeout ...")
  bool refused = false;            // the peer or the proxy refused the connection ("... refused ...")
  bool duplicate = false;          // a second address of a client we know ("duplicate peer id ...")

  [[nodiscard]] bool self() const { return connected_to_self || dialled_ourselves; }
  friend bool operator==(const PeerEnding&, const PeerEnding&) = default;
};
PeerEnding peer_ending(const EngineError& error);

// Called once by each peer task after its connection and requester ended. `ChunkTrackerEmpty`
// when the torrent was paused meanwhile.
EngineResult<Ok> on_peer_died(PeerContext& ctx, const std::optional<EngineError>& error);

// Body of the wait_for_peer task.
rt::Task<EvStatus> wait_and_requeue_peer(LiveHandle live, SocketAddr addr, rt::Duration delay);
// Dead becomes queued (true); a peer that came back meanwhile is left alone.
bool requeue_dead_peer(PeerTable& peers, const SocketAddr& addr);

// The inputs of the reconnect rule.
struct ReconnectInputs {
  std::optional<rt::Duration> backoff;  // the next back-off delay; none when exhausted
  std::uint64_t fetched_bytes = 0;      // F0
  bool alias = false;                   // S: dropped as a duplicate
  bool recently_kept = false;           // R: kept as a duplicate less than 10 s ago
  rt::Duration task_time{};             // T
  std::size_t table_entries = 0;        // N
  std::uint32_t live_peers = 0;         // L
  PeerEnding ending;                    // what the ending error names
};
// The delay before the next dial, or none to give the peer up; updates `quick_reconnects`.
std::optional<rt::Duration> choose_reconnect_delay(const ReconnectInputs& in, std::atomic<std::uint32_t>& quick_reconnects);

}  // namespace libpeerweave
