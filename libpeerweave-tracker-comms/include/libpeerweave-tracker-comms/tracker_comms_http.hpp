#pragma once
// Announcing one torrent to one HTTP(S) tracker, again and again (BEP 3 with the compact peer lists
// of BEP 23 and "peers6" of BEP 7), through the session's HTTP client.

#include "libpeerweave-tracker-comms/tracker_comms.hpp"

#include <libpeerweave-core/compact.hpp>
#include <rt/result.hpp>
#include <rt/task.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace libpeerweave {

// Announces after a reply asking for less than this come no sooner; a tracker answering
// "interval" 0 would otherwise be asked again at once, without end.
inline constexpr rt::Duration kHttpMinAnnounceInterval = std::chrono::seconds(5);

// The values of one announce, in the order the query writes them.
struct HttpAnnounceRequest {
  InfoHash info_hash;
  PeerId peer_id;
  std::optional<std::string> event;  // "started", "stopped" or "completed"
  std::uint16_t port = 0;
  std::uint64_t uploaded = 0;
  std::uint64_t downloaded = 0;
  std::uint64_t left = 0;
  std::uint8_t compact = 1;
  std::uint8_t no_peer_id = 0;
  std::optional<IpAddr> ip;
  std::optional<std::uint32_t> numwant;
  std::optional<std::uint32_t> key;
  std::optional<std::string> trackerid;
};

// The query text (no leading "?"), parameters in the fixed order of BEP 3 as trackers expect them.
std::string build_announce_url(const HttpAnnounceRequest& r);

// The tracker URL with `query` as its query; the tracker's own query (such as a pass key), even an
// empty one, follows after "&". Path and fragment stay. Fails on text that is no URL.
rt::Result<std::string> announce_request_url(std::string_view tracker_url, std::string_view query);

struct HttpAnnounceResult {
  rt::Duration interval;                      // the reply's "min interval" when present, else "interval"
  std::optional<rt::Duration> min_interval;  // as the reply gave it
  AnnounceEvent event = AnnounceEvent::none;  // what the announce carried
};

// One announce attempt: takes a permit, sends the GET ("started" until `history` has a success), decodes
// the reply and sends its peers into the peer channel; records the outcome in the cooldown table.
rt::Task<rt::Result<HttpAnnounceResult>> http_tracker_announce(TrackerAnnounceContext& ctx, std::string_view url,
                                                               AnnounceHistory history);

// Announces to `url` until cancelled: "started" until the first success, no event after it,
// whatever the torrent's state; every failure retried
// with back-off (10 s doubling up to 600 s, jitter). Keeps `ctx` alive.
rt::Task<rt::Status> http_tracker_monitor(std::shared_ptr<TrackerAnnounceContext> ctx, TrackerUrl url);

}  // namespace libpeerweave
