#pragma once
// Statistics of a whole session: byte counters fed by the peer connections, refused-connection
// counters, the peer counts summed over every torrent, and the download and upload rates that the
// session's `speed_estimator` task derives once a second; and what one live torrent reports.
//
// Counters are lock-free atomics; any task may add to them and read them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libpeerweave/connection_kind.hpp"
#include "rt/clock.hpp"

namespace libpeerweave {

// Peers per state, for one torrent and summed over the session. The session's block is shared by
// every torrent; each peer state change updates both blocks.
struct PeerStateCounts {
  std::atomic<std::uint32_t> queued{0};
  std::atomic<std::uint32_t> connecting{0};
  std::atomic<std::uint32_t> live{0};
  std::atomic<std::uint32_t> live_tcp{0};
  std::atomic<std::uint32_t> live_utp{0};
  std::atomic<std::uint32_t> live_socks{0};
  std::atomic<std::uint32_t> live_seeders{0};
  std::atomic<std::uint32_t> seen{0};  // never decremented
  std::atomic<std::uint32_t> dead{0};
  std::atomic<std::uint32_t> not_needed{0};
  std::atomic<std::uint32_t> steals{0};  // never decremented
};

// A plain copy of the counts, for statistics snapshots.
struct PeerStateSnapshot {
  std::uint32_t queued = 0, connecting = 0, live = 0, live_tcp = 0, live_utp = 0, live_socks = 0,
                live_seeders = 0, seen = 0, dead = 0, not_needed = 0, steals = 0;
  friend bool operator==(const PeerStateSnapshot&, const PeerStateSnapshot&) = default;
};
PeerStateSnapshot snapshot(const PeerStateCounts& c);

// What a live torrent has done since it went live, and its peers and rates now.
struct LiveTorrentStats {
  std::uint64_t checked_bytes = 0;   // verified since going live
  std::uint64_t fetched_bytes = 0;   // every chunk received
  std::uint64_t uploaded_bytes = 0;
  std::uint64_t checked_pieces = 0;
  std::uint64_t piece_download_ms_total = 0;
  bool finished_downloading = false;  // a download finished since going live
  PeerStateSnapshot peers;
  double download_speed = 0;  // MiB/s
  double upload_speed = 0;    // MiB/s
  std::optional<rt::Duration> average_piece_download_time;
  std::optional<rt::Duration> time_remaining;
};

// One peer of a torrent's table: its client and transport while live, its state's text ("queued",
// "connecting", "live", "dead", "not needed") and its counters.
struct PeerStats {
  std::optional<std::string> client_name;
  std::string state;
  std::uint64_t fetched_bytes = 0, uploaded_bytes = 0, total_time_connecting_ms = 0, total_piece_download_ms = 0;
  std::uint32_t incoming_connections = 0, outgoing_connection_attempts = 0, outgoing_connections = 0, errors = 0,
                fetched_chunks = 0, downloaded_and_checked_pieces = 0, pieces_stolen_from = 0, pieces_stolen = 0;
  std::optional<ConnectionKind> connection_kind;
};

// Rate over a window of progress snapshots: the bytes between the oldest kept snapshot and the new
// one, divided by the time between them.
class SpeedEstimator {
 public:
  // `window_seconds` must be above 1; anything else stops the process.
  explicit SpeedEstimator(std::size_t window_seconds);

  // Adds a snapshot (progress in bytes, bytes still to go or none, its instant) and recomputes the
  // rate and the time remaining. Allocates nothing.
  void add_snapshot(std::uint64_t progress, std::optional<std::uint64_t> remaining, rt::Instant at);

  [[nodiscard]] std::uint64_t bytes_per_second() const { return bps_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t time_remaining_millis() const { return remaining_ms_.load(std::memory_order_relaxed); }

 private:
  struct Snapshot {
    std::uint64_t progress = 0;
    rt::Instant at;
  };
  std::mutex m_;
  std::vector<Snapshot> ring_;  // guarded by m_; capacity fixed at the window
  std::size_t head_ = 0;        // guarded by m_: index of the oldest snapshot
  std::size_t len_ = 0;         // guarded by m_
  std::atomic<std::uint64_t> bps_{0};
  std::atomic<std::uint64_t> remaining_ms_{0};
};

// A floating-point value as an unsigned count: negative or not-a-number gives 0, too large the
// largest value.
std::uint64_t saturating_u64(double v);

inline constexpr std::size_t kSessionSpeedWindow = 5;

struct SessionStats {
  explicit SessionStats(rt::Instant now) : startup_time(now) {}

  std::atomic<std::uint64_t> fetched_bytes{0};
  std::atomic<std::uint64_t> uploaded_bytes{0};
  std::atomic<std::uint64_t> blocked_incoming{0};
  std::atomic<std::uint64_t> blocked_outgoing{0};
  SpeedEstimator down_speed{kSessionSpeedWindow};
  SpeedEstimator up_speed{kSessionSpeedWindow};
  std::shared_ptr<PeerStateCounts> peers = std::make_shared<PeerStateCounts>();
  const rt::Instant startup_time;
};

}  // namespace libpeerweave
