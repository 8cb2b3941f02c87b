#pragma once
// Tracker URLs: which announce protocol a URL asks for, and the forms of a URL that logs show.

#include <libpeerweave-core/ids.hpp>
#include <rt/clock.hpp>
#include <rt/log.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace libpeerweave {

struct TrackerUrl {
  enum class Kind { Http, Udp };
  Kind kind = Kind::Http;
  std::string url;  // as given, unchanged

  friend bool operator==(const TrackerUrl&, const TrackerUrl&) = default;
};

// "udp" → Udp; "http" or "https" → Http (the scheme compared in lower case); anything else, or
// text that is no URL, → none, with the DEBUG event "unsupported tracker URL: {}".
std::optional<TrackerUrl> parse_tracker_url(std::string_view url);

// The URL as log lines show it. Private trackers put the user's pass key in the query or the user
// information, so both are masked; the scheme, host, port and path stay readable.
std::string tracker_url_for_log(std::string_view url);

// The DEBUG span one tracker monitor runs in: `name` ("http_tracker" or "udp_tracker") with the
// fields `tracker` (the URL as logs show it) and `info_hash`.
rt::log::Span tracker_span(std::string_view name, std::string_view url, const InfoHash& info_hash);

// Seconds as log lines show them: "1800s", "12.5s".
std::string format_seconds(rt::Duration d);

}  // namespace libpeerweave
