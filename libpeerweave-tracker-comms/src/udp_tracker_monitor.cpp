/*
 * Keeps one torrent announced to one UDP tracker in an endless loop: wait, sit out a cooldown,
 * resolve the host, announce, then record the outcome for the next round. An announce first gets a
 * connection id, cached or fresh, and passes the peers it receives to the context's peer sender.
 * Resolving and announcing each take a permit from the context's announce semaphore and give it
 * back before sleeping. Failed announces are absorbed into the loop; it ends on a bad URL, a
 * closed semaphore or a resolve that gives up.
 */
#include "libpeerweave-tracker-comms/udp_tracker_monitor.hpp"

#include "libpeerweave-core/backoff.hpp"
#include "libpeerweave-tracker-comms/tracker_cooldown.hpp"
#include "libpeerweave-tracker-comms/udp_tracker_client.hpp"
#include "tracker_log.hpp"

#include <rt/select.hpp>
#include <rt/span.hpp>
#include <rt/text.hpp>
#include <rt/time.hpp>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace libpeerweave {

namespace {


struct UdpTarget {
  std::string host;
  std::uint16_t port = 0;
};

rt::Result<UdpTarget> check_udp_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  const std::string scheme = parsed ? rt::text::ascii_lower(parsed->scheme()) : std::string();
  // A URL that does not parse leaves scheme empty and returns here, so the uses of parsed below
  // have a value.
  if (scheme != "udp") return rt::fail(fmt::format("expected UDP scheme in {}", tracker_url_for_log(text)));
  UdpTarget t;
  // host() would keep the square brackets of an IPv6 literal, which are URL syntax and not part of
  // the address; host_address() drops them.
  if (parsed->host_type() == boost::urls::host_type::ipv6)
    t.host = std::string(parsed->host_address());
  else
    t.host = parsed->host();
  if (!parsed->has_authority() || t.host.empty()) return rt::fail("missing host");
  if (!parsed->has_port() || parsed->port().empty()) return rt::fail("missing port");
  const std::string_view port = parsed->port();
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The port must be digits to its end and fit 16 bits: 70000 fits in value but is turned away by
  // the range check, before the cast could cut it to 4464.
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return rt::fail("invalid port number");
  t.port = static_cast<std::uint16_t>(value);
  return t;
}

// Returns the connection id to announce with: a cached one younger than 60 s, or a fresh one.
rt::Task<rt::Result<std::uint64_t>> connection_id_for(const std::shared_ptr<UdpTrackerClient>& client,
                                                      const TrackerAddr& tracker) {
  const rt::Instant now = co_await rt::now();
  // The cache lives in the client and is keyed by tracker address, so monitors sharing a client
  // also share ids. At exactly the lifetime an id counts as expired.
  if (auto cached = client->connection_id(tracker); cached && now - cached->second < kUdpConnectionIdLifetime)
    co_return cached->first;
  auto reply = co_await udp_tracker_request(client, tracker, UdpConnectRequest{});
  if (!reply) co_return std::move(reply).error();
  const auto* connect = std::get_if<UdpConnectResponse>(&*reply);
  if (connect == nullptr) co_return rt::fail("expected connect response");
  // The clock is read again because the connect may have taken several tries; the id's age counts
  // from its arrival, not from the earlier check.
  const rt::Instant received = co_await rt::now();
  client->store_connection_id(tracker, connect->connection_id, received);
  co_return connect->connection_id;
}

// Connection id and announce: the part of the flow whose failures are logged.
rt::Task<rt::Result<AnnounceResponse>> connect_and_announce(const std::shared_ptr<UdpTrackerClient>& client,
                                                            const TrackerAddr& tracker, const AnnounceFields& fields) {
  auto cid = co_await connection_id_for(client, tracker);
  if (!cid) co_return std::move(cid).error();
  auto reply = co_await udp_tracker_request(client, tracker, UdpAnnounceRequest{*cid, fields});
  if (!reply) co_return std::move(reply).error();
  auto* announce = std::get_if<AnnounceResponse>(&*reply);
  if (announce == nullptr) co_return rt::fail(fmt::format("unexpected response {}, expected announce", to_string(*reply)));
  co_return std::move(*announce);
}

rt::Task<rt::Result<UdpAnnounceOutcome>> announce_flow(std::shared_ptr<UdpTrackerClient> client,
                                                       TrackerAnnounceContext& ctx, TrackerAddr tracker,
                                                       AnnounceHistory history) {
  const std::string addr_text = to_string(tracker);
  // Counters and event come from one snapshot, so the event is chosen from the same numbers the
  // tracker is sent.
  const TrackerStats stats = ctx.stats->get_stats();
  AnnounceFields fields;
  fields.info_hash = ctx.info_hash;
  fields.peer_id = ctx.peer_id;
  fields.downloaded = stats.downloaded;
  fields.left = stats.left;
  fields.uploaded = stats.uploaded;
  fields.event = announce_event(stats, history);
  fields.key = ctx.key;
  fields.port = ctx.port;

  auto announced = co_await connect_and_announce(client, tracker, fields);
  if (!announced) {
    rt::log::debug(detail::kTrackerTarget, "error reading announce response: {} addr={}", announced.error().chain(),
                   addr_text);
    co_return std::move(announced).error();
  }
  rt::log::trace(detail::kTrackerTarget, "received announce response len={}", announced->addrs.size());
  for (const auto& peer : announced->addrs) {
    if (ctx.ipv4_only && peer.address().is_v6()) continue;
    const bool sent = co_await ctx.peer_sender.send(SocketAddr(peer.address(), peer.port()));
    if (!sent) co_return rt::fail("rx closed");
  }
  // A tracker that asks for 0 seconds, or for less than the minimum, gets the minimum.
  const rt::Duration interval = std::max<rt::Duration>(std::chrono::seconds(announced->interval), kUdpMinAnnounceInterval);
  // The event goes back with the interval so the monitor can record that completed was delivered.
  co_return UdpAnnounceOutcome{interval, fields.event};
}

rt::Task<rt::Result<ResolvedTrackerAddrs>> resolve_with_retry(TrackerAnnounceContext& ctx, std::string host,
                                                              std::uint16_t port,
                                                              std::optional<ResolvedTrackerAddrs> last) {
  ExponentialBackoff backoff({.first = std::chrono::seconds(15), .factor = 2.0, .max = std::chrono::seconds(600)});
  for (;;) {
    rt::Error error;
    auto permit = co_await ctx.announce_semaphore->acquire();
    if (!permit) {
      error = rt::Error("announce semaphore closed");
    } else {
      auto resolved = co_await tracker_resolve(host, port, ctx.ipv4_only);
      // The permit would otherwise live to the end of this pass and hold a slot through the
      // backoff sleep.
      permit.reset();
      if (resolved) co_return resolved;
      if (last) co_return *last;  // keep announcing where the tracker was last found
      error = std::move(resolved).error();
    }
    auto delay = backoff.next_delay();
    if (!delay) co_return error;
    rt::log::debug(detail::kTrackerTarget, "error resolving tracker: {} retry_in={}", error.chain(),
                   format_seconds(*delay));
    co_await rt::sleep(*delay);
  }
}

}  // namespace

// ctx is held by reference across suspensions, so the caller must keep it alive until the flow
// ends; the monitor does so with its shared_ptr.
rt::Task<rt::Result<UdpAnnounceOutcome>> udp_tracker_announce_flow(std::shared_ptr<UdpTrackerClient> client,
                                                                   TrackerAnnounceContext& ctx, TrackerAddr tracker,
                                                                   AnnounceHistory history) {
  rt::log::Span span(rt::log::Level::trace, std::string(detail::kTrackerTarget), "udp request",
                     fmt::format("addr={}", to_string(tracker)));
  co_return co_await rt::in_span(std::move(span), announce_flow(std::move(client), ctx, tracker, history));
}

rt::Task<rt::Result<ResolvedTrackerAddrs>> tracker_resolve_task(TrackerAnnounceContext& ctx, std::string host,
                                                                std::uint16_t port,
                                                                std::optional<ResolvedTrackerAddrs> last) {
  rt::log::Span span(rt::log::Level::trace, std::string(detail::kTrackerTarget), "resolve", fmt::format("host={}", host));
  co_return co_await rt::in_span(std::move(span), resolve_with_retry(ctx, std::move(host), port, std::move(last)));
}

rt::Task<rt::Status> udp_tracker_monitor(std::shared_ptr<TrackerAnnounceContext> ctx,
                                         std::shared_ptr<UdpTrackerClient> client, TrackerUrl url) {
  auto target = check_udp_url(url.url);
  if (!target) co_return std::move(target).error();
  const std::string key = url.url;  // the cooldown table's key

  std::optional<ResolvedTrackerAddrs> last_addrs;
  std::optional<rt::Duration> last_interval;
  AnnounceHistory history;
  for (;;) {
    if (last_interval) {
      rt::log::trace(detail::kTrackerTarget, "sleeping interval={}", format_seconds(*last_interval));
      co_await tracker_wait_next_announce(*last_interval, std::nullopt, *ctx, &history);
    }
    const rt::Instant now = co_await rt::now();
    if (auto wait = tracker_cooldown_get(key, now)) co_await rt::sleep(*wait);

    auto addrs = co_await tracker_resolve_task(*ctx, target->host, target->port, last_addrs);
    if (!addrs) co_return rt::Error("this shouldn't happen: failed resolving tracker addrs").caused_by(std::move(addrs).error());
    last_addrs = *addrs;

    // Resolving has given its own permit back by now. Taking this one earlier would make a round
    // hold two at once, and with few permits the rounds could block one another.
    auto permit = co_await ctx->announce_semaphore->acquire();
    if (!permit) co_return rt::fail("announce semaphore closed");
    const auto& list = addrs->addrs();
    std::optional<UdpAnnounceOutcome> success;
    bool completed = false;
    if (list.size() == 1) {
      auto r = co_await udp_tracker_announce_flow(client, *ctx, list[0], history);
      if (r) success = *r;
    } else {
      // This branch reads list[0] and list[1], so a list whose size isn't one must hold at least
      // two. Both announces run under one permit and start from the same history.
      auto both = co_await rt::join_all(udp_tracker_announce_flow(client, *ctx, list[0], history),
                                        udp_tracker_announce_flow(client, *ctx, list[1], history));
      auto& v4 = std::get<0>(both);
      auto& v6 = std::get<1>(both);
      // Each flow takes its own stats snapshot, so the download may finish between them and only
      // one may send completed. success keeps just the first working result, so the other's event
      // has to be noted here, or completed could be sent again.
      completed = (v4 && v4->event == AnnounceEvent::completed) || (v6 && v6->event == AnnounceEvent::completed);
      if (v4)
        success = *v4;
      else if (v6)
        success = *v6;
    }
    permit.reset();

    const rt::Instant judged = co_await rt::now();
    if (success) {
      tracker_cooldown_clear(key);
      history.announced_once = true;
      if (completed || success->event == AnnounceEvent::completed) history.completed_sent = true;
      last_interval = success->interval;
    } else {
      tracker_cooldown_set(key, judged);
      // After a failure the last interval stays in use, say 1800 s; only when there has been none
      // yet does kUdpFailedCycleInterval apply. The history is left alone, so nothing from the
      // failed round is recorded as sent.
      last_interval = last_interval.value_or(kUdpFailedCycleInterval);
    }
  }
}

}  // namespace libpeerweave
