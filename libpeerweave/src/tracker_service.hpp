#pragma once
// The session's trackers: one UDP tracker socket per session and, per started torrent, the tracker
// announcer's peer stream, told the torrent's transfer counts at every announce.

#include <memory>

#include "libpeerweave-tracker-comms/tracker_stats.hpp"
#include "libpeerweave/session_services.hpp"

namespace libpeerweave {

inline constexpr std::uint32_t kThinSwarmPeers = 20;

// A torrent's counts as its trackers are told them: what the torrent's brief statistics say, or
// zeros once the session or the torrent is gone.
class SessionTrackerStats final : public TrackerStatsProvider {
 public:
  SessionTrackerStats(std::weak_ptr<Session> session, InfoHash info_hash)
      : session_(std::move(session)), info_hash_(info_hash) {}
  [[nodiscard]] TrackerStats get_stats() override;

 private:
  std::weak_ptr<Session> session_;
  InfoHash info_hash_;
};

std::shared_ptr<TrackerProvider> tracker_comms_provider();

}  // namespace libpeerweave
