#pragma once
// The tracker announcer: turns a torrent's tracker list into one stream of peer socket addresses.
//
// Every tracker URL gets a monitor (HTTP or UDP) that announces, sends the peers of each reply into
// the torrent's peer channel, waits for the next announce and repeats. The monitors of one torrent
// share one `TrackerAnnounceContext` and run on the task that reads the stream, interleaved, never
// in parallel; dropping the stream cancels all of them where they stand, in-flight requests
// included, and no "stopped" announce is sent.
//
// What a session does (the UDP client once per session, the stream once per started torrent):
//   auto udp = UdpTrackerClient::create(ex, {.ipv4_only = v4_only, .bind_device = device}, session_token);
//   auto stream = tracker_comms_start({.info_hash = h, .peer_id = id, .trackers = urls,
//                                      .stats = std::make_unique<MyStats>(...), .port = listen_port,
//                                      .http = http_client, .udp = *udp});
//   if (stream) while (auto addr = co_await stream->next()) add_peer(*addr);  // on the torrent's task

#include "libpeerweave-tracker-comms/tracker_stats.hpp"
#include "libpeerweave-tracker-comms/tracker_url.hpp"

#include <libpeerweave-core/compact.hpp>
#include <libpeerweave-core/ids.hpp>
#include <rt/clock.hpp>
#include <rt/http_client.hpp>
#include <rt/mpsc.hpp>
#include <rt/result.hpp>
#include <rt/semaphore.hpp>
#include <rt/task.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace libpeerweave {

class UdpTrackerClient;

inline constexpr std::size_t kTrackerPeerChannelCapacity = 256;
inline constexpr std::size_t kTrackerAnnouncePermits = 48;  // tracker requests of one torrent at once
inline constexpr std::uint16_t kDefaultAnnouncePort = 4240;

// The per-torrent state shared by all monitors of one tracker stream.
struct TrackerAnnounceContext {
  // When set, HTTP monitors announce at this interval instead of the tracker's, and waits are no
  // longer shortened for a torrent that needs peers.
  std::optional<rt::Duration> forced_interval;
  std::unique_ptr<TrackerStatsProvider> stats;
  rt::mpsc::Sender<SocketAddr> peer_sender;
  std::optional<rt::http::Client> http;  // the session's client; HTTP monitors need it
  std::shared_ptr<rt::Semaphore> announce_semaphore;
  InfoHash info_hash;
  PeerId peer_id;
  std::uint32_t key = 0;  // the same in every announce of this stream
  std::uint16_t port = kDefaultAnnouncePort;
  bool ipv4_only = false;  // IPv6 peers dropped, IPv6 tracker addresses not used
};

// Completes when a monitor should announce again: after `interval`, or after the short interval
// (the smaller of `interval` and 15 s, raised to `min_interval`) while the torrent needs peers and
// no forced interval is set, or as soon as the monitor's `history` has a "completed" to send.
// Reads the stats when it starts and at least every 8 s.
rt::Task<void> tracker_wait_next_announce(rt::Duration interval, std::optional<rt::Duration> min_interval,
                                          TrackerAnnounceContext& ctx, const AnnounceHistory* history = nullptr);

// What `tracker_comms_start` needs to start announcing one torrent.
struct TrackerStartArgs {
  InfoHash info_hash;
  PeerId peer_id;
  std::vector<std::string> trackers;  // no duplicates; the order carries no meaning
  std::unique_ptr<TrackerStatsProvider> stats;
  std::optional<rt::Duration> forced_interval;
  std::uint16_t port = kDefaultAnnouncePort;  // the session's TCP listen port, or 4240
  std::optional<rt::http::Client> http;
  std::shared_ptr<UdpTrackerClient> udp;
};

// The stream of peer addresses of one torrent's trackers. Not copyable; owned by the task that reads
// it. Nothing happens until the first `next()`.
class TrackerPeerStream {
 public:
  explicit TrackerPeerStream(TrackerStartArgs args, std::vector<TrackerUrl> urls);
  TrackerPeerStream(TrackerPeerStream&&) noexcept;
  TrackerPeerStream& operator=(TrackerPeerStream&&) noexcept;
  ~TrackerPeerStream();  // cancels every monitor

  // The next peer address, or none once every monitor has ended (UDP monitors end on an unusable
  // URL; HTTP monitors never end, so with one the stream lasts until dropped). The first call builds
  // the context and starts the monitors on the calling task's executor. One caller at a time; the
  // stream must outlive the await. Cancelling the await loses no address.
  rt::Task<std::optional<SocketAddr>> next();

  // Monitors still running (0 before the first `next()`).
  [[nodiscard]] std::size_t live_monitors() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Starts announcing one torrent; no network activity until the stream is first read. Nothing when
// no tracker URL has a supported scheme (DEBUG "trackers list is empty").
std::optional<TrackerPeerStream> tracker_comms_start(TrackerStartArgs args);

}  // namespace libpeerweave
