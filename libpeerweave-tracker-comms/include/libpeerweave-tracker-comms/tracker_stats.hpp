#pragma once
// What the tracker announcer asks of the session about one torrent.

#include <cstdint>

namespace libpeerweave {

// The torrent's state as trackers see it; the values are the codes the session reports.
enum class TrackerTorrentState : std::uint8_t {
  error = 0,  // an error, or a torrent the session no longer knows
  initializing = 1,
  paused = 2,
  live = 3,
};

struct TrackerStats {
  std::uint64_t uploaded = 0;     // bytes
  std::uint64_t downloaded = 0;   // bytes
  std::uint64_t total_bytes = 0;  // bytes
  TrackerTorrentState state = TrackerTorrentState::error;
  bool needs_peers = false;  // the torrent wants more peers (live with fewer than 20)

  // Bytes still missing as trackers are told: total − downloaded, or 0 when more was downloaded.
  [[nodiscard]] std::uint64_t left() const noexcept {
    return downloaded > total_bytes ? 0 : total_bytes - downloaded;
  }
};

// The session's view of one torrent. `get_stats` is called at every announce and while waiting for
// the next one, from the task that reads the tracker stream: it must be cheap and must not fail
// (a torrent the session no longer knows answers with every value zero).
class TrackerStatsProvider {
 public:
  virtual ~TrackerStatsProvider() = default;
  [[nodiscard]] virtual TrackerStats get_stats() = 0;
};

}  // namespace libpeerweave
