/*
 * Serves a remote web stream to a local player connection. The upstream is opened once with the
 * player's range; a playlist is read whole, rewritten and sent, while for other content the reply
 * head goes out first and the body follows. body_span decides whether that body can be fetched in
 * parts: if so, chunked_mode writes the first part from the open reply and the rest from parallel
 * range requests, with one plain range request as fallback; if not, pass_through copies it. The
 * Pipeline's `delivered` offset ties these together, since each path resumes from it.
 */
#include "torrent/engine/direct_proxy.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <vector>

#include "rt/log.hpp"
#include "rt/text.hpp"
#include "torrent/engine/socket_io.hpp"
#include "rt/spawn.hpp"
#include "rt/time.hpp"
#include "torrent/engine/hls_playlist.hpp"
#include "torrent/engine/local_request.hpp"
#include "torrent/engine/stream_server.hpp"

namespace velmora_anime::torrent::engine {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using rt::http::BodyStream;

namespace {

constexpr std::string_view kBadGateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kGatewayTimeout =
    "HTTP/1.1 504 Gateway Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Header values the player may see: visible ASCII, blanks and tabs; nothing that could end a line.
bool visible_ascii(std::string_view v) {
  // Bytes of 0x80 and above fail whether char is signed or not: they are either negative or not
  // below 0x7F.
  return std::all_of(v.begin(), v.end(), [](char c) { return (c >= 0x20 && c < 0x7F) || c == '\t'; });
}

std::optional<uint64_t> decimal(std::string_view text) { return parse_decimal_u64(rt::text::trim(text)); }

// Only web addresses go upstream: a link from a provider or a Debrid service is outside input.
bool fetchable_url(std::string_view url) {
  // The text must parse as an absolute URI with a non-empty host, so relative paths and other
  // schemes such as file: are refused.
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return false;
  const auto scheme = parsed->scheme_id();
  return (scheme == boost::urls::scheme::http || scheme == boost::urls::scheme::https) && parsed->has_authority() &&
         !parsed->encoded_host().empty();
}

// The value of the first line that begins "range:" in any case, for the upstream.
std::optional<std::string> forwarded_range(std::string_view request) {
  for (auto line : request_lines(request)) {
    if (line.size() < 6 || !rt::text::ascii_iequals(line.substr(0, 6), "range:")) continue;
    return std::string(rt::text::trim(line.substr(6)));
  }
  return std::nullopt;
}

// What the proxy keeps of the upstream's answer to the main request.
struct Upstream {
  // Owns the open upstream reply; chunked_mode moves it out, so the body must not be read through
  // this struct afterwards.
  BodyStream body;
  std::string final_url;
  std::string content_type;
  std::optional<std::string> content_range;
  // Both flags stay false when the header is absent or not visible ASCII. body_span reads that as
  // "unknown" and may probe.
  bool ranges_bytes = false;
  bool ranges_none = false;
  std::optional<uint64_t> content_length;
  rt::Duration head_latency{};
};

Upstream describe(BodyStream body, rt::Duration latency) {
  Upstream u{std::move(body)};
  u.final_url = u.body.final_url();
  u.head_latency = latency;
  const auto& h = u.body.headers();
  const auto type = h.get("Content-Type");
  // A missing type, or one with bytes that could break the reply head, is replaced by a plain
  // video type.
  u.content_type = type && visible_ascii(*type) ? std::string(*type) : "video/mp4";
  if (auto range = h.get("Content-Range"); range && visible_ascii(*range)) u.content_range = std::string(*range);
  if (auto accept = h.get("Accept-Ranges"); accept && visible_ascii(*accept)) {
    const std::string lower = rt::text::ascii_lower(*accept);
    u.ranges_bytes = lower.find("bytes") != std::string::npos;
    u.ranges_none = lower.find("none") != std::string::npos;
  }
  if (auto length = h.get("Content-Length")) u.content_length = decimal(*length);
  return u;
}

// The next body piece within the stall limit; none at the end, on an error or a stall.
enum class PieceEnd { end, error, stalled };
struct Piece {
  std::optional<std::string> bytes;
  PieceEnd why = PieceEnd::end;
};
rt::Task<Piece> next_piece(BodyStream& body, StreamLimits::ms stall) {
  // The result has three layers: the outer one is empty on a timeout, the middle one on a read
  // error, the inner one at the end of the body. They must be tested in this order before the
  // bytes are taken.
  auto got = co_await rt::timeout(stall, body.next());
  if (!got) co_return Piece{std::nullopt, PieceEnd::stalled};
  if (!*got) co_return Piece{std::nullopt, PieceEnd::error};
  if (!**got) co_return Piece{std::nullopt, PieceEnd::end};
  co_return Piece{std::move(***got)};
}

rt::Task<std::optional<std::string>> read_playlist(BodyStream& body, const StreamLimits& limits) {
  std::string text;
  while (true) {
    auto piece = co_await body.next();
    if (!piece) co_return std::nullopt;
    if (!*piece) co_return text;
    text += **piece;
    // Tested after each piece, so the text can pass the limit by no more than one piece before the
    // playlist is refused.
    if (text.size() > limits.proxy_playlist_max) co_return std::nullopt;
  }
}

// Copies the body piece by piece until it ends, fails or stalls, or the player stops accepting
// data. The next piece is read only after the last one is written, so a slow player slows the
// reading.
rt::Task<void> pass_through(tcp::socket& conn, BodyStream& body, const StreamLimits& limits) {
  while (true) {
    auto piece = co_await next_piece(body, limits.proxy_stall);
    if (!piece.bytes) {
      if (piece.why == PieceEnd::stalled)
        rt::log::warn(kLogTarget, "Direct stream: upstream stalled > {}, closing", duration_text(limits.proxy_stall));
      co_return;
    }
    const bool written = co_await write_all(conn, *piece.bytes);
    if (!written) co_return;
  }
}

// One chunk of a parallel fetch: up to four attempts at one exact range request; a chunk that is
// still short after the last comes back short, and the delivery falls back.
rt::Task<std::string> proxy_chunk_fetch_task(rt::http::Client http, std::string url, uint64_t start, uint64_t end,
                                             StreamLimits limits, std::string buffer) {
  const uint64_t want = end - start;
  for (std::size_t attempt = 0; attempt <= limits.proxy_chunk_retry.size(); ++attempt) {
    if (attempt > 0) {
      co_await rt::sleep(limits.proxy_chunk_retry[attempt - 1]);
      // A retry asks for the whole range again, so the partial bytes of the last attempt must go
      // or they would be delivered twice.
      buffer.clear();
    }
    auto reply =
        co_await proxy_range_request(http, url, start, end, limits.proxy_headers, limits.proxy_upstream_buffer);
    if (!reply) continue;
    buffer.reserve(want);
    while (buffer.size() < want) {
      auto piece = co_await next_piece(*reply, limits.proxy_stall);
      if (!piece.bytes) break;
      // Bytes beyond the wanted count are cut off, so the buffer never grows past `want` and the
      // size test below is exact.
      buffer.append(piece.bytes->data(), std::min<uint64_t>(piece.bytes->size(), want - buffer.size()));
    }
    if (buffer.size() == want) co_return buffer;
  }
  co_return buffer;
}

// Parallel range fetches ahead of the player, delivered strictly in order.
struct Pipeline {
  // Offsets are absolute positions in the upstream file. `delivered` counts what has been written
  // to the player, `next` is where the next chunk to schedule begins, and delivered <= next <= end
  // holds throughout.
  uint64_t start = 0;
  uint64_t end = 0;  // exclusive
  uint64_t delivered = 0;
  uint64_t first_part_end = 0;
  uint64_t next = 0;
  uint64_t window = 0;  // how far past `delivered` a scheduled chunk may end
  rt::Instant started{};
  struct InFlight {
    uint64_t end = 0;
    rt::JoinHandle<std::string> task;
  };
  std::deque<InFlight> queue;  // dropping an entry cancels its fetch
  // Emptied buffers of delivered chunks, handed to later fetches so that their capacity is reused.
  std::vector<std::string> free_buffers;
};

rt::Task<void> schedule_proxy_chunks(Pipeline& p, const rt::http::Client& http, const std::string& url,
                                     const StreamLimits& limits) {
  const auto ex = co_await asio::this_coro::executor;
  // The floor of one millisecond keeps the division below from dividing by zero right after the
  // start.
  const double secs = std::max(std::chrono::duration<double>(co_await rt::now() - p.started).count(), 0.001);
  const uint64_t sent = p.delivered - p.start;
  // Large chunks are used once enough bytes have been sent and the average rate since the start is
  // high enough; both conditions must hold, so the first call, with nothing sent, uses the normal
  // size.
  const uint64_t chunk = sent > limits.proxy_accel_bytes && static_cast<double>(sent) / secs > limits.proxy_accel_rate
                             ? limits.proxy_large_chunk
                             : limits.proxy_chunk;
  while (p.queue.size() < limits.proxy_in_flight && p.next < p.end) {
    // Compares the remaining length instead of adding first, so the sum cannot overflow near the
    // top of the range. With next 70, end 100 and chunk 40, the remaining 30 is not above 40 and
    // the chunk ends at 100.
    const uint64_t chunk_end = p.end - p.next > chunk ? p.next + chunk : p.end;
    // Bounds how much may be held ahead of a slow player. With delivered at 0 and a window of 32,
    // a chunk ending at 40 has to wait until 8 bytes are delivered.
    if (chunk_end - p.delivered > p.window) break;
    std::string buffer;
    if (!p.free_buffers.empty()) {
      buffer = std::move(p.free_buffers.back());
      p.free_buffers.pop_back();
    }
    p.queue.push_back(
        {chunk_end, rt::spawn(ex, proxy_chunk_fetch_task(http, url, p.next, chunk_end, limits, std::move(buffer)))});
    p.next = chunk_end;
  }
}

// The rest of the span from `delivered` in one range request; whatever it gives is written.
rt::Task<void> fallback(tcp::socket& conn, Pipeline& p, const rt::http::Client& http, const std::string& url,
                        const StreamLimits& limits) {
  // Cancels the parallel fetches first, since the single request below covers their ranges as
  // well.
  p.queue.clear();
  p.free_buffers.clear();
  // Makes the call harmless after a complete delivery, which is why chunked_mode can end with it
  // in each case.
  if (p.delivered >= p.end) co_return;
  auto rest =
      co_await proxy_range_request(http, url, p.delivered, p.end, limits.proxy_headers, limits.proxy_upstream_buffer);
  if (!rest) co_return;
  while (p.delivered < p.end) {
    auto piece = co_await next_piece(*rest, limits.proxy_stall);
    if (!piece.bytes) co_return;
    const auto n = static_cast<std::size_t>(std::min<uint64_t>(piece.bytes->size(), p.end - p.delivered));
    const bool written = co_await write_all(conn, std::string_view(piece.bytes->data(), n));
    if (!written) co_return;
    p.delivered += n;
  }
}

rt::Task<void> chunked_mode(tcp::socket& conn, Upstream& up, uint64_t start, uint64_t end, const rt::http::Client& http,
                            const std::string& url, const StreamLimits& limits) {
  Pipeline p;
  p.start = start;
  p.end = end;
  p.delivered = start;
  // With start 0, end 100 and a chunk of 30, bytes 0 to 29 come from the open reply and the
  // parallel fetches begin at 30.
  p.first_part_end = std::min(end, start + limits.proxy_chunk);
  p.next = p.first_part_end;
  // When playback starts at the beginning and the upstream answered quickly, the window is one
  // large chunk smaller; seeks and slow upstreams get the extra room.
  const bool fast = start == 0 && up.head_latency < limits.proxy_fast_start;
  p.window = limits.proxy_large_chunk * (fast ? limits.proxy_in_flight : limits.proxy_in_flight + 1);
  p.started = co_await rt::now();
  // Scheduled before the first part is copied, so the following chunks already load while the
  // player receives it.
  co_await schedule_proxy_chunks(p, http, url, limits);

  {
    // The first part comes from the main reply; then that reply goes.
    BodyStream main = std::move(up.body);
    while (p.delivered < p.first_part_end) {
      auto piece = co_await next_piece(main, limits.proxy_stall);
      if (!piece.bytes) break;
      const auto n = static_cast<std::size_t>(std::min<uint64_t>(piece.bytes->size(), p.first_part_end - p.delivered));
      const bool written = co_await write_all(conn, std::string_view(piece.bytes->data(), n));
      if (!written) co_return;
      p.delivered += n;
    }
  }
  // The open reply ended early, failed or stalled. The fallback goes on from the last byte
  // written, without a gap or a repeat.
  if (p.delivered != p.first_part_end) {
    co_await fallback(conn, p, http, url, limits);
    co_return;
  }

  while (!p.queue.empty()) {
    Pipeline::InFlight oldest = std::move(p.queue.front());
    p.queue.pop_front();
    // Refills the place just freed before waiting for the oldest chunk, so up to proxy_in_flight
    // other fetches can run beside it.
    co_await schedule_proxy_chunks(p, http, url, limits);
    std::optional<std::string> bytes;
    try {
      bytes = co_await oldest.task.join();
    } catch (...) {
      // Cancellation goes on up; a chunk task that failed only ends the parallel fetch.
      if (rt::is_cancellation(std::current_exception())) throw;
    }
    if (!bytes) break;
    const bool written = co_await write_all(conn, *bytes);
    if (!written) co_return;
    p.delivered += bytes->size();
    // A short chunk has been written as far as it goes. If chunk 30 to 60 gave only 20 bytes,
    // `delivered` is 50 and the fallback asks for the rest from 50; writing the next chunk here
    // would leave a hole.
    if (p.delivered != oldest.end) break;
    if (p.next < p.end) {
      bytes->clear();
      p.free_buffers.push_back(std::move(*bytes));
    }
  }
  co_await fallback(conn, p, http, url, limits);
}

// The span of the body to deliver (end exclusive), or none for a pass-through.
rt::Task<std::optional<std::pair<uint64_t, uint64_t>>> body_span(Upstream& up, int status, const rt::http::Client& http,
                                                                 const std::string& url, const StreamLimits& limits) {
  std::optional<std::pair<uint64_t, uint64_t>> span;
  if (status == 206) {
    // The header's last byte is inclusive, so "bytes 1000-4999/5000" becomes the span 1000 to
    // 5000. The largest 64-bit value is refused because adding one would wrap to 0. Without a
    // usable header the body is passed through.
    if (auto range = up.content_range ? parse_content_range(*up.content_range) : std::nullopt;
        range && range->second < std::numeric_limits<uint64_t>::max())
      span.emplace(range->first, range->second + 1);
  } else if (up.ranges_bytes && up.content_length) {
    span.emplace(0, *up.content_length);
  } else if (!up.ranges_none && up.content_length && *up.content_length >= limits.proxy_chunked_min) {
    // The upstream did not say whether it takes ranges, so one byte is requested; only an exact
    // 206 answer allows parallel fetching of the whole length.
    auto probe = co_await proxy_range_request(http, url, 0, 1, limits.proxy_probe, limits.proxy_upstream_buffer);
    if (probe) {
      (void)co_await rt::timeout(limits.proxy_probe_drain, probe->next());
      span.emplace(0, *up.content_length);
    }
  }
  // Small spans are not worth splitting and go through the open reply instead.
  if (span && span->second - span->first < limits.proxy_chunked_min) span.reset();
  co_return span;
}

}  // namespace

// Examples: 2000 gives "2s", 250 gives "250ms" and 1500 gives "1.5s". Whole seconds have left
// already, so the zero stripping stops at a nonzero decimal.
std::string duration_text(StreamLimits::ms d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string s = fmt::format("{:.3f}", static_cast<double>(ms) / 1000.0);
  while (s.ends_with('0')) s.pop_back();
  return s + "s";
}

std::optional<std::pair<uint64_t, uint64_t>> parse_content_range(std::string_view value) {
  value = rt::text::trim(value);
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  const std::string_view span = rt::text::trim(value.substr(0, value.find('/')));
  const size_t dash = span.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = decimal(span.substr(0, dash));
  const auto last = decimal(span.substr(dash + 1));
  if (!first || !last || *last < *first) return std::nullopt;
  return std::pair{*first, *last};
}

// Opens the range from `start` up to but not including `end`, which must be greater than `start`.
// For 100 and 200 it sends "bytes=100-199" and accepts only a 206 whose Content-Range names
// exactly those bytes. A server that ignores or shortens the range is refused, since its data
// would land at the wrong offsets.
rt::Task<std::optional<BodyStream>> proxy_range_request(const rt::http::Client& http, std::string url, uint64_t start,
                                                        uint64_t end, StreamLimits::ms limit, std::size_t buffer) {
  auto request = rt::http::Request::get(std::move(url));
  request.header("Range", fmt::format("bytes={}-{}", start, end - 1));
  auto reply = co_await rt::timeout(limit, BodyStream::open(http, std::move(request), buffer));
  if (!reply || !*reply || (*reply)->status() != 206) co_return std::nullopt;
  const auto value = (*reply)->headers().get("Content-Range");
  if (!value || !visible_ascii(*value)) co_return std::nullopt;
  const auto range = parse_content_range(*value);
  if (!range || range->first != start || range->second != end - 1) co_return std::nullopt;
  co_return std::move(**reply);
}

rt::Task<void> proxy_direct_url(tcp::socket& conn, std::string_view request, bool head, std::string url,
                                const rt::http::Client& http, const StreamLimits& limits) {
  boost::system::error_code ignored;
  conn.set_option(tcp::no_delay(true), ignored);
  url = std::string(rt::text::trim(url));
  if (!fetchable_url(url)) {
    co_await write_all(conn, kBadGateway);
    co_return;
  }

  const bool playlist_url = url.find(".m3u8") != std::string::npos;
  // A HEAD for a playlist still goes upstream as GET, because the length to report is that of the
  // rewritten text.
  auto main = rt::http::Request::make(head && !playlist_url ? "HEAD" : "GET", url);
  if (auto range = forwarded_range(request)) main.header("Range", std::move(*range));
  const rt::Instant sent_at = co_await rt::now();
  auto opened =
      co_await rt::timeout(limits.proxy_headers, BodyStream::open(http, std::move(main), limits.proxy_upstream_buffer));
  if (!opened) {
    rt::log::warn(kLogTarget, "Direct stream: upstream headers timed out after {}",
                  duration_text(limits.proxy_headers));
    co_await write_all(conn, kGatewayTimeout);
    co_return;
  }
  if (!*opened || (*opened)->status() < 200 || (*opened)->status() > 299) {
    co_await write_all(conn, kBadGateway);
    co_return;
  }
  const int status = (*opened)->status();
  Upstream up = describe(std::move(**opened), co_await rt::now() - sent_at);

  // The address after redirects and the content type are checked too, since a playlist may hide
  // behind a URL without ".m3u8".
  if (playlist_url || up.final_url.find(".m3u8") != std::string::npos ||
      rt::text::ascii_lower(up.content_type).find("mpegurl") != std::string::npos) {
    auto text = co_await rt::timeout(limits.proxy_playlist, read_playlist(up.body, limits));
    if (!text || !*text) {
      co_await write_all(conn, kBadGateway);
      co_return;
    }
    // The final address is passed because relative entries resolve against where the playlist was
    // really found.
    const std::string rewritten = rewrite_hls_playlist(**text, up.final_url);
    // The length is counted anew because rewriting changes the size. The status is a plain 200
    // with the full text, even if the player had sent a range.
    std::string reply = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n",
        rewritten.size());
    if (!head) reply += rewritten;
    co_await write_all(conn, reply);
    co_return;
  }

  std::string reply_head =
      fmt::format("{}\r\nContent-Type: {}\r\nAccept-Ranges: bytes\r\n",
                  status == 206 ? "HTTP/1.1 206 Partial Content" : "HTTP/1.1 200 OK", up.content_type);
  if (up.content_range) reply_head += fmt::format("Content-Range: {}\r\n", *up.content_range);
  if (up.content_length) reply_head += fmt::format("Content-Length: {}\r\n", *up.content_length);
  reply_head += "Connection: close\r\n\r\n";
  // Once this head is out, no error status can be sent any more; an upstream failure later can
  // only cut the body short.
  const bool head_written = co_await write_all(conn, reply_head);
  if (!head_written || head) co_return;

  // The probe inside body_span runs after the head is written, so the player has its headers while
  // the choice is made.
  if (auto span = co_await body_span(up, status, http, url, limits); span) {
    co_await chunked_mode(conn, up, span->first, span->second, http, url, limits);
  } else {
    co_await pass_through(conn, up.body, limits);
  }
}

}  // namespace velmora_anime::torrent::engine
