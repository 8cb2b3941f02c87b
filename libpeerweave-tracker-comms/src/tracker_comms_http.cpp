/*
 * Announces a torrent to one HTTP tracker over and over until its monitor is cancelled. Each round
 * of the monitor waits out a cooldown recorded for the URL, retries with growing delays until one
 * announce succeeds, and then sleeps until the next is due. An attempt holds a permit of the
 * semaphore shared by the torrent's monitors while it builds the URL, sends the request, decodes
 * the reply and passes the peers on. Its outcome clears or feeds the cooldown record that a later
 * round looks up.
 */
#include "libpeerweave-tracker-comms/tracker_comms_http.hpp"

#include "libpeerweave-core/backoff.hpp"
#include "libpeerweave-tracker-comms/http_tracker_reply.hpp"
#include "libpeerweave-tracker-comms/tracker_cooldown.hpp"
#include "tracker_log.hpp"

#include <rt/time.hpp>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

namespace libpeerweave {

namespace {


// For raw binary values: unreserved characters stay, and other bytes become a percent sign and two
// hex digits. Byte 0x61 is written "a", and 0xAB is written "%AB".
void append_percent_encoded(std::string& out, ByteSpan bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const std::uint8_t b : bytes) {
    const bool unreserved = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
                            b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out += static_cast<char>(b);
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
}

rt::Duration seconds(std::uint32_t s) { return std::chrono::seconds(s); }

// Steps 2 to 11 of an attempt, with the permit already held.
rt::Task<rt::Result<HttpAnnounceResult>> announce_once(TrackerAnnounceContext& ctx, std::string_view url,
                                                       AnnounceHistory history) {
  // One snapshot, so the uploaded, downloaded and left counts in the request belong together.
  const TrackerStats stats = ctx.stats->get_stats();
  // An HTTP tracker hears "started" until one announce of this monitor succeeds, and no other
  // event, whatever the torrent's state.
  const AnnounceEvent event = history.announced_once ? AnnounceEvent::none : AnnounceEvent::started;
  HttpAnnounceRequest req;
  req.info_hash = ctx.info_hash;
  req.peer_id = ctx.peer_id;
  if (const char* text = announce_event_text(event)) req.event = text;
  req.port = ctx.port;
  req.uploaded = stats.uploaded;
  req.downloaded = stats.downloaded;
  req.left = stats.left;
  req.numwant = 200;
  req.key = ctx.key;
  auto full_url = announce_request_url(url, build_announce_url(req));
  if (!full_url) co_return std::move(full_url).error();
  if (!ctx.http) co_return rt::fail("no HTTP client for HTTP trackers");

  auto response = co_await ctx.http->send(rt::http::Request::get(std::move(*full_url)));
  if (!response) co_return std::move(response).error();
  // Checked before the body is read, so a failure reason sent with such a status is not reported.
  if (!response->is_success()) co_return rt::fail(fmt::format("tracker responded with {}", response->status));

  const ByteSpan body = as_bytes(response->body);
  // Has to come before the normal decoding, which skips "failure reason" as an unknown key and
  // would at best complain of a missing interval.
  if (auto reason = decode_tracker_failure(body))
    co_return rt::fail(fmt::format("tracker returned failure. Failure reason: {}", failure_reason_text(*reason)));
  auto decoded = decode_tracker_response(body);
  if (!decoded) {
    rt::log::trace(detail::kTrackerTarget, "error deserializing TrackerResponse: {}", decoded.error().chain());
    co_return std::move(decoded).error();
  }

  for (const SocketAddr& addr : tracker_response_peers(*decoded, ctx.ipv4_only)) {
    const bool sent = co_await ctx.peer_sender.send(addr);
    if (!sent) co_return rt::fail("peer channel closed");
  }
  // The minimum interval, when sent, also takes the place of the normal one: 1800 with a minimum
  // of 900 gives 900 for both, while 1800 alone gives 1800 and no minimum.
  HttpAnnounceResult result{seconds(decoded->min_interval.value_or(decoded->interval)), std::nullopt, event};
  if (decoded->min_interval) result.min_interval = seconds(*decoded->min_interval);
  co_return result;
}

}  // namespace

// Writes only the query, with no leading "?"; announce_request_url() joins it to the tracker's
// URL. Optional fields that are unset leave no trace.
std::string build_announce_url(const HttpAnnounceRequest& r) {
  std::string q;
  q.reserve(256);
  q += "info_hash=";
  append_percent_encoded(q, r.info_hash.span());
  q += "&peer_id=";
  append_percent_encoded(q, r.peer_id.span());
  if (r.event) fmt::format_to(std::back_inserter(q), "&event={}", *r.event);
  fmt::format_to(std::back_inserter(q), "&port={}&uploaded={}&downloaded={}&left={}&compact={}&no_peer_id={}", r.port,
                 r.uploaded, r.downloaded, r.left, r.compact, r.no_peer_id);
  if (r.ip) fmt::format_to(std::back_inserter(q), "&ip={}", r.ip->to_string());
  if (r.numwant) fmt::format_to(std::back_inserter(q), "&numwant={}", *r.numwant);
  if (r.key) fmt::format_to(std::back_inserter(q), "&key={}", *r.key);
  if (r.trackerid) fmt::format_to(std::back_inserter(q), "&trackerid={}", *r.trackerid);
  return q;
}

rt::Result<std::string> announce_request_url(std::string_view tracker_url, std::string_view query) {
  auto parsed = boost::urls::parse_uri(tracker_url);
  if (!parsed) return rt::fail(fmt::format("invalid tracker URL: {}", parsed.error().message()));
  boost::urls::url u(*parsed);
  std::string q(query);
  // A query already in the tracker's URL is kept after the new one: "/announce?k=1" with "port=80"
  // becomes "/announce?port=80&k=1".
  if (u.has_query()) {
    q += '&';
    q += std::string_view(u.encoded_query());
  }
  // The query is already percent-encoded; the encoded setter keeps its "%" signs from being
  // escaped a second time.
  u.set_encoded_query(q);
  return std::string(u.buffer());
}

rt::Task<rt::Result<HttpAnnounceResult>> http_tracker_announce(TrackerAnnounceContext& ctx, std::string_view url,
                                                               AnnounceHistory history) {
  auto permit = co_await ctx.announce_semaphore->acquire();
  if (!permit) co_return rt::fail("announce semaphore closed");
  auto result = co_await announce_once(ctx, url, history);
  // Read after the attempt, so a cooldown counts from the failure and not from the start of a slow
  // request.
  const rt::Instant now = co_await rt::now();
  if (result)
    tracker_cooldown_clear(url);
  else
    tracker_cooldown_set(url, now);
  co_return result;  // the permit goes back only now, after the peers were sent
}

// Leaves the loop by itself only if the back-off yields no further delay; otherwise it runs until
// cancelled. `ctx` is held by value, which keeps it alive for the announces that take it by
// reference.
rt::Task<rt::Status> http_tracker_monitor(std::shared_ptr<TrackerAnnounceContext> ctx, TrackerUrl url) {
  rt::log::trace(detail::kTrackerTarget, "starting monitor url={}", tracker_url_for_log(url.url));
  AnnounceHistory history;
  const std::string key = url.url;  // the cooldown table's key
  for (;;) {
    const rt::Instant now = co_await rt::now();
    // Looked up once per round; the retries below follow the back-off alone.
    if (auto wait = tracker_cooldown_get(key, now)) co_await rt::sleep(*wait);

    // Made anew each round, so a success brings the delay back to its first step of 10 s, which
    // then doubles up to 600 s.
    ExponentialBackoff backoff({.first = std::chrono::seconds(10), .factor = 2.0, .max = std::chrono::seconds(600)});
    std::optional<HttpAnnounceResult> announced;
    while (!announced) {
      auto r = co_await http_tracker_announce(*ctx, key, history);
      if (r) {
        announced = std::move(*r);
        break;
      }
      auto delay = backoff.next_delay();
      if (!delay) co_return rt::Error("this shouldn't fail").caused_by(std::move(r).error());
      rt::log::debug(detail::kTrackerTarget, "error calling tracker: {} retry_in={}", r.error().chain(),
                     format_seconds(*delay));
      co_await rt::sleep(*delay);
    }

    // Set only after a success, so the retries before it all carry "started" and later announces
    // carry no event.
    history.announced_once = true;
    rt::Duration interval = announced->interval;
    // A forced interval replaces the tracker's and is not held to the minimum that applies below.
    if (ctx->forced_interval)
      interval = *ctx->forced_interval;
    else
      interval = std::max(interval, kHttpMinAnnounceInterval);
    rt::log::debug(detail::kTrackerTarget, "sleeping for {} after calling tracker", format_seconds(interval));
    // No history is passed: these trackers are not told of completion, so a finished download has
    // no reason to end the wait early.
    co_await tracker_wait_next_announce(interval, announced->min_interval, *ctx);
  }
}

}  // namespace libpeerweave
