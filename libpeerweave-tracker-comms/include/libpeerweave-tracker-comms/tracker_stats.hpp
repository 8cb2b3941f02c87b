#pragma once
// What the tracker announcer asks of the session about one torrent, and the event each announce
// carries.

#include <cstdint>

namespace libpeerweave {

// The torrent's state as trackers see it; the values are the codes the session reports.
enum class TrackerTorrentState : std::uint8_t {
  error = 0,  // an error, or a torrent the session no longer knows
  initializing = 1,
  paused = 2,
  live = 3,
};

// Counted since the torrent started (since its announcer started), as trackers expect.
struct TrackerStats {
  std::uint64_t uploaded = 0;     // bytes sent to peers
  std::uint64_t downloaded = 0;   // bytes received from peers
  std::uint64_t left = 0;         // bytes still needed
  std::uint64_t total_bytes = 0;  // bytes selected
  TrackerTorrentState state = TrackerTorrentState::error;
  bool finished = false;     // a download finished meanwhile (one complete from the start never did)
  bool needs_peers = false;  // the torrent wants more peers (live with fewer than 20)
};

// The session's view of one torrent. `get_stats` is called at every announce and while waiting for
// the next one, from the task that reads the tracker stream: it must be cheap and must not fail
// (a torrent the session no longer knows answers with every value zero).
class TrackerStatsProvider {
 public:
  virtual ~TrackerStatsProvider() = default;
  [[nodiscard]] virtual TrackerStats get_stats() = 0;
};

// The event of an announce; the values are the BEP 15 codes.
enum class AnnounceEvent : std::uint32_t { none = 0, completed = 1, started = 2, stopped = 3 };

// What one monitor has announced so far; decides the event of its next announce.
struct AnnounceHistory {
  bool announced_once = false;  // an announce of this monitor has succeeded
  bool completed_sent = false;  // a "completed" announce of this monitor has succeeded
};

// "started" until an announce succeeds (whether or not the torrent is complete); "completed" once,
// after that, for a download that finished while the torrent ran: trackers count every
// "completed" as one more finished download, so a torrent complete from the start never sends it;
// "stopped" while paused; none otherwise.
AnnounceEvent announce_event(const TrackerStats& stats, const AnnounceHistory& history);

// "started", "completed", "stopped"; null for none.
const char* announce_event_text(AnnounceEvent e);

}  // namespace libpeerweave
