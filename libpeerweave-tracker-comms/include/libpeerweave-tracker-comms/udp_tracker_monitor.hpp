#pragma once
// Announcing one torrent to one UDP tracker (BEP 15) for as long as the torrent's tracker stream
// runs: resolve the host with back-off, reuse a connection id younger than 60 s or connect, announce
// (to the IPv4 and IPv6 address at once when the host has both), pass the peers on, wait.

#include "libpeerweave-tracker-comms/tracker_comms.hpp"
#include "libpeerweave-tracker-comms/tracker_resolve.hpp"
#include "libpeerweave-tracker-comms/udp_tracker_codec.hpp"

#include <rt/result.hpp>
#include <rt/task.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace libpeerweave {

class UdpTrackerClient;

inline constexpr rt::Duration kUdpConnectionIdLifetime = std::chrono::seconds(60);
inline constexpr rt::Duration kUdpMinAnnounceInterval = std::chrono::seconds(5);
inline constexpr rt::Duration kUdpFailedCycleInterval = std::chrono::seconds(60);

struct UdpAnnounceOutcome {
  rt::Duration interval;   // the tracker's, at least 5 s
  AnnounceEvent event;  // what was sent
};

// Announces once to `tracker`: connection id (cached or fresh), announce, peers into the channel.
// Runs in the TRACE span "udp request{addr=}".
rt::Task<rt::Result<UdpAnnounceOutcome>> udp_tracker_announce_flow(std::shared_ptr<UdpTrackerClient> client,
                                                                   TrackerAnnounceContext& ctx, TrackerAddr tracker,
                                                                   AnnounceHistory history);

// Resolves the tracker host, retrying with back-off (15 s doubling up to 600 s, jitter) while no
// earlier addresses exist; with earlier addresses a failure returns those at once. Runs in the
// TRACE span "resolve{host=}".
rt::Task<rt::Result<ResolvedTrackerAddrs>> tracker_resolve_task(TrackerAnnounceContext& ctx, std::string host,
                                                                std::uint16_t port,
                                                                std::optional<ResolvedTrackerAddrs> last);

// Runs until an error ends it ("expected UDP scheme in {}", "missing host", "missing port", or a
// closed semaphore). Keeps `ctx` and `client` alive.
rt::Task<rt::Status> udp_tracker_monitor(std::shared_ptr<TrackerAnnounceContext> ctx,
                                         std::shared_ptr<UdpTrackerClient> client, TrackerUrl url);

}  // namespace libpeerweave
