#pragma once
// Reading the bencoded reply of an HTTP tracker announce: a failure dictionary, or a response with
// the announce interval and the peers in compact or dictionary form ("peers" and "peers6").
//
// Both readers take the body as received: bytes after the top-level dictionary are ignored, and
// nesting deeper than 128 levels is refused.

#include <libpeerweave-core/compact.hpp>
#include <libpeerweave-core/ids.hpp>
#include <rt/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace libpeerweave {

struct TrackerResponse {
  std::uint32_t interval = 0;                // seconds
  std::optional<std::uint32_t> min_interval;  // seconds
  std::optional<std::string> warning_message;
  std::optional<std::string> tracker_id;
  std::optional<std::uint64_t> complete;
  std::optional<std::uint64_t> incomplete;
  std::vector<SocketAddr> peers;   // in reply order
  std::vector<SocketAddr> peers6;  // in reply order
};

// The "failure reason" of a failure dictionary (any other key ignored); none when the body is not
// one.
std::optional<std::string> decode_tracker_failure(ByteSpan body);

// Errors name the first fault: "missing field `interval`", "duplicate field `peers`", "invalid
// type: integer `5`, expected a list of peers in dict or compact format", or the bencode reader's
// own text for malformed input.
rt::Result<TrackerResponse> decode_tracker_response(ByteSpan body);

// A failure reason as messages show it: the text when it is valid UTF-8 and not only zero bytes;
// otherwise "<N bytes: HEX>" (at most 20 bytes), "<N bytes, all zeroes>" or "<N bytes>".
std::string failure_reason_text(std::string_view reason);

// The peers of a reply in the order they are passed on: "peers" first, then "peers6" with
// IPv4-mapped addresses as plain IPv4; with `ipv4_only` the remaining IPv6 addresses are dropped.
std::vector<SocketAddr> tracker_response_peers(const TrackerResponse& r, bool ipv4_only);

}  // namespace libpeerweave
