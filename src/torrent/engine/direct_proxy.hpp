#pragma once
// The local stream server in front of a direct link (a Debrid link, a provider's HLS playlist, any
// HTTP(S) file): the upstream's answer is relayed to the player. A playlist is served whole with
// absolute URIs. A large file whose upstream honours ranges is fetched ahead of the player in
// parallel range requests and delivered in order; anything else streams through as it arrives.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "rt/http_body_stream.hpp"
#include "rt/http_client.hpp"
#include "rt/task.hpp"
#include "torrent/stream_limits.hpp"

namespace velmora_anime::torrent::engine {

// Serves one request (its text and HEAD mode) from `url` through `http`. Replies 502 when the
// upstream fails or refuses, 504 when its head does not come in time; a body cut short is all the
// player sees of a later failure. Cancelling the task cancels every upstream request of it.
rt::Task<void> proxy_direct_url(boost::asio::ip::tcp::socket& connection, std::string_view request, bool head,
                                std::string url, const rt::http::Client& http, const StreamLimits& limits);

// "bytes S-E/..." with E >= S.
std::optional<std::pair<uint64_t, uint64_t>> parse_content_range(std::string_view value);

// A GET of bytes [start, end) of `url`, accepted only as a 206 whose Content-Range names exactly
// that span; none otherwise (also when the head does not come within `limit`).
rt::Task<std::optional<rt::http::BodyStream>> proxy_range_request(const rt::http::Client& http, std::string url,
                                                                  uint64_t start, uint64_t end, StreamLimits::ms limit,
                                                                  std::size_t buffer);

// A duration as the log shows it: "15s", "250ms", "1.5s".
std::string duration_text(StreamLimits::ms d);

}  // namespace velmora_anime::torrent::engine
